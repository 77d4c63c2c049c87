#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "StoreFixture.h"
#include "support/Digest.h"

namespace velka {
namespace {

// Starts a shell script in a child process; the child inherits HOME, so the tool works on the
// test's store.
pid_t StartScript(const std::string& script) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

int WaitFor(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs body in a child process and returns its pid; the child's exit code is body's result.
pid_t StartChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    return child;
}

class StoreConcurrencyTest : public test::StoreFixture {};

// Many short changes from two processes while a third keeps reading: every change is a fresh
// read-modify-write, so the overlap is as tight as it gets.
TEST_F(StoreConcurrencyTest, ParallelWritersAndReaderLoseAndTearNothing) {
    constexpr int kPerWriter = 40;
    std::vector<StoreCertificate> batches[2];
    std::set<std::vector<unsigned char>> expected;
    for (int i = 0; i < 2 * kPerWriter; ++i) {
        test::CertSpec params;
        params.subject = {{"CN", "Writer " + std::to_string(i)}};
        params.serialHex = "20" + std::to_string(100 + i);
        const test::IssuedCert issued = test::MakeCertificate(params);
        batches[i % 2].emplace_back(CertDer(issued.cert.get()));
        expected.insert(batches[i % 2].back().Der());
    }
    const std::string folder = StoreFolder();
    ASSERT_TRUE(stores.OpenSystemStore(SystemStore::My));

    std::vector<pid_t> children;
    for (const std::vector<StoreCertificate>& batch : batches) {
        children.push_back(StartChild([&] {
            UserCertificateStores own(folder);
            for (const StoreCertificate& certificate : batch) {
                const std::unique_ptr<CertStore> my = own.OpenSystemStore(SystemStore::My);
                if (!my || !my->AddNewer(certificate)) {
                    return 1;
                }
            }
            return 0;
        }));
    }
    children.push_back(StartChild([&] {
        UserCertificateStores own(folder);
        size_t seen = 0;
        for (int i = 0; i < 300 && seen < expected.size(); ++i) {
            const std::unique_ptr<CertStore> my = own.OpenSystemStore(SystemStore::My);
            if (!my || my->Certificates().size() < seen) {
                return 1;  // unreadable, or a change was lost between two reads
            }
            seen = my->Certificates().size();
        }
        return 0;
    }));
    for (pid_t child : children) {
        EXPECT_EQ(WaitFor(child), 0);
    }

    std::set<std::vector<unsigned char>> held;
    for (const StoreCertificate& certificate : Held(SystemStore::My)) {
        held.insert(certificate.Der());
    }
    EXPECT_TRUE(held == expected) << held.size() << " of " << expected.size() << " held";
}

// Two processes import certificates (each with the same intermediate and root) while a third
// lists the store over and over: nothing may be lost, duplicated or seen half-written.
TEST_F(StoreConcurrencyTest, ParallelImportsAndListingsLoseNothing) {
    constexpr int kFilesPerImporter = 6;
    const test::TestChain chain = test::MakeChain();
    std::set<std::vector<unsigned char>> expected;
    std::string importers[2];
    for (int i = 0; i < 2 * kFilesPerImporter; ++i) {
        test::CertSpec params;
        params.subject = {{"CN", "Parallel " + std::to_string(i)}};
        params.serialHex = "10" + std::to_string(10 + i);
        params.isCa = false;
        params.keyIndex = i % 3;
        const test::IssuedCert user = test::MakeCertificate(params, &chain.intermediate);
        expected.insert(CertDer(user.cert.get()));
        test::Pkcs12Spec pfx;
        pfx.entity = &user;
        pfx.chain = {&chain.intermediate, &chain.root};
        const std::string path = home / ("user" + std::to_string(i) + ".pfx");
        test::WriteFileBytes(path, test::MakePkcs12(pfx));
        importers[i % 2] +=
            "echo Pa55word | '" VELKA_CERTS_TOOL "' import '" + path + "' >/dev/null || exit 1\n";
    }
    const std::string lister =
        "for i in $(seq 1 25); do '" VELKA_CERTS_TOOL "' list >/dev/null || exit 1; done";

    const pid_t first = StartScript(importers[0]);
    const pid_t second = StartScript(importers[1]);
    const pid_t listing = StartScript(lister);
    EXPECT_EQ(WaitFor(first), 0);
    EXPECT_EQ(WaitFor(second), 0);
    EXPECT_EQ(WaitFor(listing), 0) << "a listing failed to read the store";

    std::set<std::vector<unsigned char>> held;
    for (const StoreCertificate& certificate : Held(SystemStore::My)) {
        held.insert(certificate.Der());
        EXPECT_TRUE(stores.PrivateKeyState(certificate).exportable);
    }
    EXPECT_TRUE(held == expected) << held.size() << " of " << expected.size() << " held";
    EXPECT_EQ(Held(SystemStore::My).size(), expected.size());
    EXPECT_EQ(Held(SystemStore::Ca).size(), 1u);
    EXPECT_EQ(Held(SystemStore::Root).size(), 1u);
}

}  // namespace
}  // namespace velka

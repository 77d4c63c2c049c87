/*
 * Drives the update path end to end. The fixture writes signing material, starts a local HTTPS
 * server that answers the portal's version and file-URL queries, writes a deployment into a client
 * folder and copies the old probe there as velkapc. Each test publishes a file signed by the
 * sign-update tool and runs the installed probe once or twice. It then checks the ran-<version>
 * files the probes leave, the executable in place, any leftover .tmp or .dl file, and lines in
 * velkapc.log. A last test checks that the tool will not sign an already signed file.
 */
#include <gtest/gtest.h>

#include <elf.h>

#include <atomic>
#include <filesystem>

#include "Programs.h"
#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "UpdateSigning.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::RunProgram;
using test::TempHome;
using test::WaitForFile;
using test::WriteFileBytes;

// The real thing: an installed client (the old probe) in its folder, and a local portal that
// announces the new version and serves a release signed with scripts/sign-update.
class UpdateEndToEndTest : public testing::Test {
  protected:
    UpdateEndToEndTest() {
        // The signing tool is a separate program that takes paths, so the publisher's signer
        // certificate and key are written out as PEM files.
        WriteFileBytes(home / "signer.pem", test::CertToPem(publisher.signer.cert.get()));
        WriteFileBytes(home / "signer.key", test::KeyToPem(publisher.signer.key.get()));
        server.http().Get("/VelkaV2/Velka",
                          [](const auto&, auto& res) { res.set_content("OK", "text/plain"); });
        server.http().Get("/VelkaV2/velkapfx/version", [](const auto&, auto& res) {
            // The announced version ends in CRLF, so the client must read the version with
            // trailing blanks allowed.
            res.set_content(VELKA_PROBE_NEW_VERSION "\r\n", "text/plain");
        });
        // The URL points back at this same server, so the handler reads origin() when a request
        // arrives, not when it is registered.
        server.http().Get("/VelkaV2/velkapfx/AtPcFileUrl", [this](const auto&, auto& res) {
            res.set_content(server.origin() + "/files/velkapc\r\n", "text/plain");
        });
        server.http().Get("/files/velkapc", [this](const auto&, auto& res) {
            // Counting fetches lets the rollback test show that a second launch does not download
            // the release again.
            ++downloads;
            res.set_content(release, "application/octet-stream");
        });
        // Handlers are registered before Start; the deployment needs the running server's origin
        // and CA, so it is written afterwards.
        server.Start();
        std::filesystem::create_directory(folder);
        test::WriteTestDeployment(folder, server.origin(), server.caPem(),
                                  test::CertToPem(publisher.root.cert.get()));
        std::filesystem::copy_file(VELKA_PROBE_OLD, folder + "/velkapc");
    }

    // Signs the file as a release is signed and offers it; false when signing failed.
    bool Publish(const std::string& unsigned_) {
        // A non-zero exit from the tool means failure, and release then keeps whatever it held
        // before.
        if (RunProgram({VELKA_SIGN_UPDATE, "--cert", home / "signer.pem", "--key",
                        home / "signer.key", unsigned_, home / "release"}) != 0) {
            return false;
        }
        release = ReadFileBytes(home / "release");
        return true;
    }

    std::string Log() const { return ReadFileBytes(folder + "/velkapc.log"); }
    void ExpectLogged(std::initializer_list<const char*> lines) const {
        const std::string log = Log();
        for (const char* line : lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
    // The client that ran first is in place as it was, and the attempt left nothing behind.
    void ExpectOldClientInPlace() const {
        // The executable in place must be byte for byte the old probe, so a restored copy counts
        // only if it is identical.
        EXPECT_EQ(ReadFileBytes(folder + "/velkapc"), ReadFileBytes(VELKA_PROBE_OLD));
        EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.tmp"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.dl"));
    }

    TempHome home;
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    test::TestHttpsServer server;
    std::string release;
    std::atomic<int> downloads{0};
    const std::string folder = home / "client";
};

// The new client starts, reports in, finds itself current and removes the kept copy.
TEST_F(UpdateEndToEndTest, InstalledClientHandsOverToTheSignedNewRelease) {
    ASSERT_TRUE(Publish(VELKA_PROBE_NEW));

    // The old probe exits with 0 even when it hands over, so success here says nothing yet about
    // the new version.
    ASSERT_EQ(RunProgram({folder + "/velkapc"}), 0);
    ASSERT_TRUE(WaitForFile(folder + "/ran-" VELKA_PROBE_NEW_VERSION)) << Log();

    // The old probe records ending=1 quit=1 because it handed over and ends the application; the
    // new one finds itself current, so it records 0 for both.
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=1 quit=1 error=\n");
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_NEW_VERSION), "ending=0 quit=0 error=\n");
    EXPECT_EQ(ReadFileBytes(folder + "/velkapc"), release);
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.dl"));
    ExpectLogged({"INFO - 產品版本號 : " VELKA_PROBE_OLD_VERSION, "INFO - 新版本已回報啟動成功",
                  "INFO - update success", "INFO - 產品版本號 : " VELKA_PROBE_NEW_VERSION,
                  "INFO - 已向前一版本回報啟動成功", "INFO - 版本檢查完成, 無須更新"});
}

TEST_F(UpdateEndToEndTest, SignedBuildForAnotherMachineIsRefused) {
    std::string bytes = ReadFileBytes(VELKA_PROBE_NEW);
    // XOR 0x40 touches only the first byte of e_machine and leaves e_ident unchanged, so the
    // signature is still valid and only the machine check can refuse the file.
    bytes[offsetof(Elf64_Ehdr, e_machine)] ^= 0x40;  // same class and byte order, other machine
    WriteFileBytes(home / "other-machine", bytes);
    ASSERT_TRUE(Publish(home / "other-machine"));

    ASSERT_EQ(RunProgram({folder + "/velkapc"}), 0);

    // ending=0 means the old probe went on running after it refused the file, instead of ending.
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=0 quit=0 error=\n");
    ExpectOldClientInPlace();
    ExpectLogged(
        {"ERROR - 自動更新失敗（略過，繼續啟動）: 新版本檔案未通過檢查, "
         "已刪除並略過本次更新: it is built for another machine ("});
}

// A genuine release that fails before it reports its start (as one linked against a library
// this machine lacks would) is rolled back, and the next launch does not try it again.
TEST_F(UpdateEndToEndTest, SignedBuildThatExitsAtOnceIsRolledBackAndNotTriedAgain) {
    ASSERT_TRUE(Publish(VELKA_PROBE_FAILING));

    ASSERT_EQ(RunProgram({folder + "/velkapc"}), 0);

    // The release exits with status 1 before reporting, and the old probe carries on as if no
    // update was offered.
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=0 quit=0 error=\n");
    ExpectOldClientInPlace();
    EXPECT_EQ(downloads.load(), 1);
    ExpectLogged(
        {"ERROR - 自動更新失敗（略過，繼續啟動）: 新版本啟動失敗, 已還原舊版本: "
         "the new version exited with status 1 before it reported its start"});
    // A rolled-back attempt must not log the success line, even though the new file was briefly in
    // place.
    EXPECT_EQ(Log().find("update success"), std::string::npos) << Log();

    // Removing the earlier ran file ensures the file checked below comes from the second launch.
    std::filesystem::remove(folder + "/ran-" VELKA_PROBE_OLD_VERSION);
    ASSERT_EQ(RunProgram({folder + "/velkapc"}), 0);

    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=0 quit=0 error=\n");
    ExpectOldClientInPlace();
    // The count is still 1, so the second launch skipped the version remembered as failing without
    // fetching it.
    EXPECT_EQ(downloads.load(), 1);
    ExpectLogged({"INFO - 此版本先前更新後無法啟動, 略過本次更新: " VELKA_PROBE_NEW_VERSION});
}

TEST(SignUpdateTool, RefusesToSignTwice) {
    TempHome home;
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    WriteFileBytes(home / "signer.pem", test::CertToPem(publisher.signer.cert.get()));
    WriteFileBytes(home / "signer.key", test::KeyToPem(publisher.signer.key.get()));
    WriteFileBytes(home / "once", test::SignUpdateBytes("payload", publisher.signer));
    // Exit status 1 and no output file: a file that already carries a signature is refused rather
    // than wrapped again.
    EXPECT_EQ(RunProgram({VELKA_SIGN_UPDATE, "--cert", home / "signer.pem", "--key",
                          home / "signer.key", home / "once", home / "twice"}),
              1);
    EXPECT_FALSE(std::filesystem::exists(home / "twice"));
}

}  // namespace
}  // namespace velka

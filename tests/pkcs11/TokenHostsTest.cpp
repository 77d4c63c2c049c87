// The token in the programs that load it, each run as a user would run it: curl with OpenSSL's
// pkcs11 engine as its default engine authenticating to a local TLS server that requires the
// client's certificate, pkcs11-tool's fork test, and p11tool's signing test. Run through
// tests/scripts/with-secret-service: the keys open with the store key in a real keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "StoreKeyHelpers.h"
#include "TokenFixture.h"

namespace velka::test {
namespace {

// A TCP port on the loopback that nothing listens on now.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Where OpenSSL looks for its engines, from `openssl version -e`.
std::string EnginesFolder() {
    const std::string output = RunCommand("openssl version -e").output;
    const size_t open = output.find('"');
    const size_t close = output.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : output.substr(open + 1, close - open - 1);
}

// An identifier as a PKCS #11 URI gives it: every byte percent-encoded.
std::string UriId(const std::string& hex) {
    std::string id;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        id += "%" + hex.substr(at, 2);
    }
    return id;
}

class TokenHostsTest : public TokenFixture {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through tests/scripts/with-secret-service";
        FillStore();
        WriteFileBytes(home / "rsa.pem", CertToPem(chain.user.cert.get()));
        WriteFileBytes(home / "ec.pem", CertToPem(ecUser.cert.get()));
    }
};

struct ClientCase {
    bool ec;
    const char* version;  // curl's and s_server's option for the one TLS version allowed
    const char* serverVersion;
};

class TokenCurlTest : public TokenHostsTest, public testing::WithParamInterface<ClientCase> {};

// curl --engine pkcs11 makes the engine OpenSSL's default for every algorithm in curl's
// process, the module's process too: the module's own signatures (RSA-PSS in both TLS
// versions, ECDSA) must not depend on it. The server requires the certificate and checks it.
TEST_P(TokenCurlTest, CurlAuthenticatesWithTheTokensKeyUnderADefaultEngine) {
    const ClientCase& c = GetParam();
    const std::string engine = EnginesFolder() + "/pkcs11.so";
    if (!std::filesystem::exists(engine)) {
        GTEST_SKIP() << "OpenSSL's pkcs11 engine (libengine-pkcs11-openssl) is not installed";
    }
    CertSpec serverSpec;
    serverSpec.subject = {{"CN", "127.0.0.1"}};
    serverSpec.serialHex = "5E01";
    serverSpec.isCa = false;
    serverSpec.keyIndex = 4;
    serverSpec.subjectAltName = "IP:127.0.0.1";
    const IssuedCert server = MakeCertificate(serverSpec, &chain.intermediate);
    WriteFileBytes(home / "server.pem", CertToPem(server.cert.get()));
    WriteFileBytes(home / "server.key", KeyToPem(server.key.get()));
    // The RSA user's issuers, and the EC user, whose certificate is its own issuer.
    WriteFileBytes(home / "clients.pem", CertToPem(chain.intermediate.cert.get()) +
                                             CertToPem(chain.root.cert.get()) +
                                             CertToPem(ecUser.cert.get()));
    WriteFileBytes(home / "engine.cnf",
                   "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                   "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\ndynamic_path = " +
                       engine + "\nMODULE_PATH = " + VELKA_PKCS11_MODULE + "\n");

    const int port = FreePort();
    ASSERT_NE(port, 0);
    // One connection, then the server ends. It says "ACCEPT" once it listens.
    std::thread serverThread([&] {
        RunCommand("timeout 20 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                   " -naccept 1 -www " + c.serverVersion + " -cert " + home / "server.pem" +
                   " -key " + home / "server.key" + " -Verify 2 -verify_return_error -CAfile " +
                   home / "clients.pem" + " > " + home / "server.log" + " 2>&1");
    });
    for (int i = 0;
         i < 200 && (!std::filesystem::exists(home / "server.log") ||
                     ReadFileBytes(home / "server.log").find("ACCEPT") == std::string::npos);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    X509* user = c.ec ? ecUser.cert.get() : chain.user.cert.get();
    const CommandResult fetched = RunWithModule(
        "env OPENSSL_CONF=" + home / "engine.cnf" + " curl -sS -k --max-time 20 " + c.version +
        " --engine pkcs11 --key-type ENG --key 'pkcs11:id=" + UriId(KeyIdHex(user)) +
        ";type=private' --cert " + home / (c.ec ? "ec.pem" : "rsa.pem") +
        " https://127.0.0.1:" + std::to_string(port) + "/");
    serverThread.join();
    const std::string log = ReadFileBytes(home / "server.log");
    ASSERT_EQ(fetched.status, 0) << fetched.output << "\nserver: " << log;
    EXPECT_NE(fetched.output.find("Client certificate"), std::string::npos) << fetched.output;
}

INSTANTIATE_TEST_SUITE_P(Versions, TokenCurlTest,
                         testing::Values(ClientCase{false, "--tlsv1.2 --tls-max 1.2", "-tls1_2"},
                                         ClientCase{false, "--tlsv1.3", "-tls1_3"},
                                         ClientCase{true, "--tlsv1.2 --tls-max 1.2", "-tls1_2"},
                                         ClientCase{true, "--tlsv1.3", "-tls1_3"}));

// pkcs11-tool's own checks of the module: a child forked from a process that used the token
// initialises it again, and a signature per key verified by the tool.
TEST_F(TokenHostsTest, PkcsToolTestsForkAndSigning) {
    const std::string tool = std::string("pkcs11-tool --module ") + VELKA_PKCS11_MODULE;
    const CommandResult signedOnce =
        RunWithModule(tool + " --sign -m SHA256-RSA-PKCS --id " + KeyIdHex(chain.user.cert.get()) +
                      " -i " + home / "rsa.pem" + " -o " + home / "rsa.sig");
    ASSERT_EQ(signedOnce.status, 0) << signedOnce.output;
    const auto start = std::chrono::steady_clock::now();
    const CommandResult forked = RunWithModule(tool + " --test-fork");
    EXPECT_EQ(forked.status, 0) << forked.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// GnuTLS's p11tool signs with each key and verifies the signature itself.
TEST_F(TokenHostsTest, P11toolSignsWithEachKey) {
    for (X509* certificate : {chain.user.cert.get(), ecUser.cert.get()}) {
        const CommandResult tested = RunWithModule(
            std::string("p11tool --provider ") + VELKA_PKCS11_MODULE +
            " --test-sign 'pkcs11:id=" + UriId(KeyIdHex(certificate)) + ";type=private'");
        EXPECT_EQ(tested.status, 0) << tested.output;
        EXPECT_NE(tested.output.find("Verifying against public key"), std::string::npos)
            << tested.output;
    }
}

}  // namespace
}  // namespace velka::test

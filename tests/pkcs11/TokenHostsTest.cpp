// The token in the programs that load it, each run as a user would run it: curl with OpenSSL's
// pkcs11 engine as its default engine and NSS's tstclnt authenticating to a local TLS server
// that requires the client's certificate, pkcs11-tool's fork test, OpenJDK's keytool and
// jarsigner, and p11tool's signing test. Run through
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
        ASSERT_NO_FATAL_FAILURE(FillStoreInTheKeyring());
        WriteCertificateFiles();
    }
};

struct ClientCase {
    bool ec;
    const char* curlVersion;    // the one TLS version allowed, in curl's options,
    const char* serverVersion;  // in s_server's,
    const char* nssVersion;     // and in tstclnt's
};

// A local TLS server (openssl s_server) that requires a client certificate issued by the test
// chain, or the EC user's own, answers one connection and ends.
class TokenTlsClientTest : public TokenHostsTest, public testing::WithParamInterface<ClientCase> {
  protected:
    void TearDown() override {
        if (server_.joinable()) {
            server_.join();
        }
        TokenHostsTest::TearDown();
    }

    // The port it listens on, once it listens.
    int StartServer() {
        CertSpec serverSpec;
        serverSpec.subject = {{"CN", "127.0.0.1"}};
        serverSpec.serialHex = "5E01";
        serverSpec.isCa = false;
        serverSpec.keyIndex = 4;
        serverSpec.subjectAltName = "IP:127.0.0.1";
        const IssuedCert server = MakeCertificate(serverSpec, &chain.intermediate);
        WriteFileBytes(home / "server.pem", CertToPem(server.cert.get()));
        WriteFileBytes(home / "server.key", KeyToPem(server.key.get()));
        WriteFileBytes(home / "clients.pem", CertToPem(chain.intermediate.cert.get()) +
                                                 CertToPem(chain.root.cert.get()) +
                                                 CertToPem(ecUser.cert.get()));
        const int port = FreePort();
        // It says "ACCEPT" once it listens.
        server_ = std::thread([this, port] {
            RunCommand("timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                       " -naccept 1 -www " + GetParam().serverVersion + " -cert " +
                       home / "server.pem" + " -key " + home / "server.key" +
                       " -Verify 2 -verify_return_error -CAfile " + home / "clients.pem" + " > " +
                       home / "server.log" + " 2>&1");
        });
        for (int i = 0;
             i < 200 && (!std::filesystem::exists(home / "server.log") ||
                         ReadFileBytes(home / "server.log").find("ACCEPT") == std::string::npos);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return port;
    }

    std::string ServerLog() {
        if (server_.joinable()) {
            server_.join();
        }
        return ReadFileBytes(home / "server.log");
    }

    X509* User() const { return GetParam().ec ? ecUser.cert.get() : chain.user.cert.get(); }

  private:
    std::thread server_;
};

// curl --engine pkcs11 makes the engine OpenSSL's default for every algorithm in curl's
// process, the module's process too: the module's own signatures (RSA-PSS in both TLS
// versions, ECDSA) must not depend on it.
TEST_P(TokenTlsClientTest, CurlAuthenticatesWithTheTokensKeyUnderADefaultEngine) {
#ifdef VELKA_SANITIZER_RUNTIME
    // curl (through GnuTLS) links p11-kit, whose exit handler hangs in freelocale under the
    // preloaded sanitizer runtime (seen with no module of ours configured); the optimised pass runs
    // this test.
    GTEST_SKIP() << "p11-kit hangs at exit under the preloaded sanitizer runtime";
#endif
    const ClientCase& c = GetParam();
    const std::string engine = EnginesFolder() + "/pkcs11.so";
    if (!std::filesystem::exists(engine)) {
        GTEST_SKIP() << "OpenSSL's pkcs11 engine (libengine-pkcs11-openssl) is not installed";
    }
    WriteFileBytes(home / "engine.cnf",
                   "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                   "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\ndynamic_path = " +
                       engine + "\nMODULE_PATH = " + VELKA_PKCS11_MODULE + "\n");
    const int port = StartServer();
    const CommandResult fetched = RunWithModule(
        "env OPENSSL_CONF=" + home / "engine.cnf" + " curl -sS -k --max-time 20 " + c.curlVersion +
        " --engine pkcs11 --key-type ENG --key 'pkcs11:id=" + UriId(KeyIdHex(User())) +
        ";type=private' --cert " + home / (c.ec ? "ec.pem" : "rsa.pem") +
        " https://127.0.0.1:" + std::to_string(port) + "/");
    const std::string log = ServerLog();
    ASSERT_EQ(fetched.status, 0) << fetched.output << "\nserver: " << log;
    EXPECT_NE(fetched.output.find("Client certificate"), std::string::npos) << fetched.output;
}

// NSS's tstclnt with the module in its database presents the certificate and signs the
// handshake with the token's key.
TEST_P(TokenTlsClientTest, NssClientAuthenticatesWithTheTokensKey) {
    const ClientCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeNssDatabaseWithModule());
    const std::string db = NssDatabase();
    const int port = StartServer();
    // Done once the handshake is: the server checked the certificate by then.
    const CommandResult connected = RunWithModule(
        std::string("timeout 20 tstclnt -Q -h 127.0.0.1 -p ") + std::to_string(port) + " -d " + db +
        " -o -V " + c.nssVersion + " -n 'velkapc 憑證存放區:" + (c.ec ? "EC User" : "RSA User") +
        "' < /dev/null");
    const std::string log = ServerLog();
    ASSERT_EQ(connected.status, 0) << connected.output << "\nserver: " << log;
    // OpenSSL 3.0's server prints "CN = RSA User", later releases "CN=RSA User".
    const std::string user = c.ec ? "EC User" : "RSA User";
    EXPECT_TRUE(log.find("CN = " + user) != std::string::npos ||
                log.find("CN=" + user) != std::string::npos)
        << log;
    EXPECT_EQ(log.find("verify error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TokenTlsClientTest,
    testing::Values(ClientCase{false, "--tlsv1.2 --tls-max 1.2", "-tls1_2", "tls1.2:tls1.2"},
                    ClientCase{false, "--tlsv1.3", "-tls1_3", "tls1.3:tls1.3"},
                    ClientCase{true, "--tlsv1.2 --tls-max 1.2", "-tls1_2", "tls1.2:tls1.2"},
                    ClientCase{true, "--tlsv1.3", "-tls1_3", "tls1.3:tls1.3"}));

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

// OpenJDK's SunPKCS11 provider: keytool lists each certificate with a key as a private key
// entry, and jarsigner signs a JAR with the RSA key, which jarsigner then verifies.
TEST_F(TokenHostsTest, JavaListsTheKeysAndSignsAJar) {
    if (RunCommand("command -v keytool && command -v jarsigner && command -v jar").status != 0) {
        GTEST_SKIP() << "OpenJDK's keytool, jar and jarsigner are not installed";
    }
    WriteFileBytes(home / "velkapc.cfg", std::string("name = velkapc\nlibrary = ") +
                                             VELKA_PKCS11_MODULE + "\nslotListIndex = 0\n");
    // The token needs no PIN; the tools ask for one all the same.
    const std::string store =
        " -keystore NONE -storetype PKCS11 -addprovider SunPKCS11 "
        "-providerArg " +
        home / "velkapc.cfg" + " -storepass unused";
    const CommandResult listed = RunWithModule("keytool -list" + store);
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (const std::string alias : {"RSA User", "EC User"}) {
        EXPECT_NE(listed.output.find(alias + ", PrivateKeyEntry"), std::string::npos)
            << listed.output;
    }
    WriteFileBytes(home / "signed.txt", "what the user signs\n");
    ASSERT_EQ(RunCommand("cd " + home.path() + " && jar cf signed.jar signed.txt").status, 0);
    const CommandResult signedJar =
        RunWithModule("jarsigner" + store + " " + home / "signed.jar" + " 'RSA User'");
    ASSERT_EQ(signedJar.status, 0) << signedJar.output;
    const CommandResult verified = RunCommand("jarsigner -verify " + home / "signed.jar");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("jar verified."), std::string::npos) << verified.output;
}

// GnuTLS's p11tool signs with each key and verifies the signature itself.
TEST_F(TokenHostsTest, P11toolSignsWithEachKey) {
#ifdef VELKA_SANITIZER_RUNTIME
    // p11tool links p11-kit, whose exit handler hangs in freelocale under the preloaded sanitizer
    // runtime (seen with no module of ours configured); the optimised pass runs this test.
    GTEST_SKIP() << "p11-kit hangs at exit under the preloaded sanitizer runtime";
#endif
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

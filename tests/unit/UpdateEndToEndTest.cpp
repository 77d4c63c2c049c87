/*
 * Runs an installed client against a local HTTPS server to watch it update itself, and checks that
 * the signing tool refuses a file it has already signed. Programs are started with posix_spawn and
 * awaited, and the test waits for files written by a process it did not start. The server answers
 * the routes the client asks for in turn: a reachability check, the current version, the download
 * address and the signed release.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "UpdateSigning.h"

// The current environment, passed on to each child.
extern char** environ;

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;
using test::WriteFileBytes;

// Runs a program to its end and returns its exit status (-1 when it did not exit normally).
int RunProgram(std::vector<std::string> arguments) {
    // arguments is taken by value, so the strings live here and data() gives the writable char
    // pointers that argv needs; the list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // argv[0] is used as a path and not searched on PATH; a failed spawn returns -1.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // Blocks until the child ends; a child ended by a signal also gives -1.
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForFile(const std::string& path) {
    // Polls every 50 ms, up to 600 times, so about 30 seconds in all.
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(path);
}

// The real thing: an installed client finds a newer release signed with scripts/sign-update,
// replaces itself, and the new client starts, finds itself current and clears the backup.
TEST(UpdateEndToEndTest, InstalledClientHandsOverToTheSignedNewRelease) {
    TempHome home;
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    WriteFileBytes(home / "signer.pem", test::CertToPem(publisher.signer.cert.get()));
    WriteFileBytes(home / "signer.key", test::KeyToPem(publisher.signer.key.get()));
    // Signs the new probe build with the test signer into home/release; the tool must exit with 0.
    ASSERT_EQ(RunProgram({VELKA_SIGN_UPDATE, "--cert", home / "signer.pem", "--key",
                          home / "signer.key", VELKA_PROBE_NEW, home / "release"}),
              0);
    const std::string release = ReadFileBytes(home / "release");

    test::TestHttpsServer server;
    server.http().Get("/VelkaV2/Velka",
                      [](const auto&, auto& res) { res.set_content("OK", "text/plain"); });
    server.http().Get("/VelkaV2/velkapfx/version", [](const auto&, auto& res) {
        // The version text ends in CRLF.
        res.set_content(VELKA_PROBE_NEW_VERSION "\r\n", "text/plain");
    });
    server.http().Get("/VelkaV2/velkapfx/AtPcFileUrl", [&server](const auto&, auto& res) {
        // The download address points back at this server's own origin.
        res.set_content(server.origin() + "/files/velkapc\r\n", "text/plain");
    });
    server.http().Get("/files/velkapc", [&release](const auto&, auto& res) {
        res.set_content(release, "application/octet-stream");
    });
    server.Start();

    const std::string folder = home / "client";
    std::filesystem::create_directory(folder);
    // The deployment names the server, the CA its certificate chains to, and the root that release
    // signatures must lead to.
    test::WriteTestDeployment(folder, server.origin(), server.caPem(),
                              test::CertToPem(publisher.root.cert.get()));
    std::filesystem::copy_file(VELKA_PROBE_OLD, folder + "/velkapc");

    // The old client exits with 0 after handing over. The new one runs on its own, so the test
    // waits for its marker file rather than its exit.
    ASSERT_EQ(RunProgram({folder + "/velkapc"}), 0);
    ASSERT_TRUE(WaitForFile(folder + "/ran-" VELKA_PROBE_NEW_VERSION))
        << ReadFileBytes(folder + "/velkapc.log");

    // The old client records that it ended and quit for the update; the new one did neither, and
    // neither had an error.
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=1 quit=1 error=\n");
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_NEW_VERSION), "ending=0 quit=0 error=\n");
    // The installed program is now the signed release file byte for byte, and neither temporary
    // file is left.
    EXPECT_EQ(ReadFileBytes(folder + "/velkapc"), release);
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.dl"));
    const std::string log = ReadFileBytes(folder + "/velkapc.log");
    // Each line is searched for on its own, so their order in the log is not checked.
    for (const char* line :
         {"INFO - 產品版本號 : " VELKA_PROBE_OLD_VERSION, "INFO - update success",
          "INFO - 產品版本號 : " VELKA_PROBE_NEW_VERSION, "INFO - 版本檢查完成, 無須更新"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(SignUpdateTool, RefusesToSignTwice) {
    TempHome home;
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    WriteFileBytes(home / "signer.pem", test::CertToPem(publisher.signer.cert.get()));
    WriteFileBytes(home / "signer.key", test::KeyToPem(publisher.signer.key.get()));
    // SignUpdateBytes makes a file that already carries a signature.
    WriteFileBytes(home / "once", test::SignUpdateBytes("payload", publisher.signer));
    // Signing it again exits with 1 and leaves no output file.
    EXPECT_EQ(RunProgram({VELKA_SIGN_UPDATE, "--cert", home / "signer.pem", "--key",
                          home / "signer.key", home / "once", home / "twice"}),
              1);
    EXPECT_FALSE(std::filesystem::exists(home / "twice"));
}

}  // namespace
}  // namespace velka

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Programs.h"
#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "UpdateSigning.h"
#include "support/ProductVersion.h"

namespace velka {
namespace {

using test::ReadFileBytes;

// The process running the executable at path, or 0.
pid_t ProcessRunning(const std::string& path) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == path) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, command, state;
    // A process nobody reaps stays a zombie ("Z"); it runs no more.
    return !(stat >> pidText >> command >> state) || state == "Z";
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The portal's connection check, held for the new client until the test lets go.
class HeldConnectionCheck {
  public:
    ~HeldConnectionCheck() { LetGo(); }

    // Called by the server; holds once the release was served (the checks before are the
    // installed client's own).
    void Answer() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!releaseServed_) {
            return;
        }
        ++held_;
        changed_.wait_for(lock, std::chrono::seconds(120), [this] { return letGo_; });
    }
    void ReleaseServed() {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseServed_ = true;
    }
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    void LetGo() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            letGo_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool releaseServed_ = false;
    bool letGo_ = false;
    int held_ = 0;
};

// The installed client (the old probe) hands over to the real client as its next release, whose
// portal holds the connection check until the installed client has decided. A new client only
// has to have its settings, its log, its window and its browser engine to report its start, so
// it is kept however long the portal takes, and it confirms the hand-over once it is running.
TEST(ClientHandOver, NewClientIsKeptWhileItsPortalHoldsTheConnectionCheck) {
    test::TempHome home;
    const test::UpdatePublisher publisher = test::MakeUpdatePublisher("Velka Release CA");
    const std::string clientVersion = ReadProductVersion(VELKA_CLIENT);
    const std::string release =
        test::SignUpdateBytes(ReadFileBytes(VELKA_CLIENT), publisher.signer);

    HeldConnectionCheck check;
    test::TestHttpsServer server;
    // Before the server stops: it waits for the handlers.
    const std::unique_ptr<HeldConnectionCheck, void (*)(HeldConnectionCheck*)> letGoAtEnd(
        &check, [](HeldConnectionCheck* held) { held->LetGo(); });
    server.http().Get("/VelkaV2/Velka", [&check](const httplib::Request& req, auto& res) {
        if (req.get_param_value("VelkaPCCheckConnection") == "true") {
            check.Answer();
            res.set_content("OK", "text/plain");
            return;
        }
        res.set_content("<!doctype html><title>portal</title>", "text/html");
    });
    server.http().Get("/VelkaV2/velkapfx/version", [&](const auto&, auto& res) {
        res.set_content(clientVersion, "text/plain");
    });
    server.http().Get("/VelkaV2/velkapfx/AtPcFileUrl", [&](const auto&, auto& res) {
        res.set_content(server.origin() + "/files/velkapc", "text/plain");
    });
    server.http().Get("/files/velkapc", [&](const auto&, auto& res) {
        check.ReleaseServed();
        res.set_content(release, "application/octet-stream");
    });
    server.Start();

    const std::string folder = home / "client";
    std::filesystem::create_directory(folder);
    test::WriteTestDeployment(folder, server.origin(), server.caPem(),
                              test::CertToPem(publisher.root.cert.get()));
    std::filesystem::copy_file(VELKA_PROBE_OLD, folder + "/velkapc");

    // Much less than a real client's wait, still ample for a start up to its window.
    ::setenv("VELKA_PROBE_START_CHECK_MS", "20000", 1);
    const int installed = test::RunProgram({folder + "/velkapc"});
    ::unsetenv("VELKA_PROBE_START_CHECK_MS");
    const pid_t client = ProcessRunning(folder + "/velkapc");
    struct Stopper {
        pid_t pid;
        ~Stopper() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                WaitUntil([this] { return Gone(pid); }, std::chrono::seconds(20));
            }
        }
    } stopper{client};

    ASSERT_EQ(installed, 0);
    const std::string installedLog = ReadFileBytes(folder + "/velkapc.log");
    EXPECT_EQ(ReadFileBytes(folder + "/ran-" VELKA_PROBE_OLD_VERSION), "ending=1 quit=1 error=\n")
        << installedLog;
    EXPECT_NE(installedLog.find("INFO - 新版本已回報啟動成功"), std::string::npos) << installedLog;
    // Not EXPECT_EQ: a failure would print tens of megabytes and their difference.
    EXPECT_TRUE(ReadFileBytes(folder + "/velkapc") == release) << "the release is not in place";
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.failed-update"));
    ASSERT_GT(client, 0);

    // The new client did ask; once the portal answers, it starts as any other.
    EXPECT_TRUE(WaitUntil([&] { return check.held() > 0; }, std::chrono::seconds(60)));
    check.LetGo();
    const std::string clientLog = home / ".velkapc/velkapc.log";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFileBytes(clientLog).find("INFO - 版本檢查完成, 無須更新") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << ReadFileBytes(clientLog);
    const std::string log = ReadFileBytes(clientLog);
    EXPECT_NE(log.find("INFO - 已向前一版本回報啟動成功"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(folder + "/velkapc.tmp"));
}

}  // namespace
}  // namespace velka

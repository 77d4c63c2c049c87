/*
 * Drives CheckAndUpdate against a local HTTPS portal whose version, download address and file
 * answers come from mutex-guarded fixture strings. The fixture installs the old probe build as the
 * executable in a temporary home. It replaces the UpdateSystem hooks with lambdas that record
 * process starts and can fail, or end the process at, any numbered rename or exchange. A test sets
 * fields such as Offer, failingSteps, crashAtStep, reports, startError and confirmedStart before
 * Run or RunWithBackgroundQuery. It then checks the result, the files left in the home, the
 * recorded starts and the log. Parameterised suites cover answers that lead to no update, refused
 * releases, failure paths and crashes mid-swap.
 */
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "Fakes.h"
#include "TempHome.h"
#include "TestDeployment.h"
#include "TestHttpsServer.h"
#include "UpdateSigning.h"
#include "portal/PortalStartQueries.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"
#include "update/FailedUpdates.h"
#include "update/LocalVersion.h"
#include "update/SelfUpdate.h"

namespace velka {
namespace {

using test::FileMode;
using test::ReadFileBytes;
using test::TempHome;
using test::TestHttpsServer;
using test::WriteFileBytes;

// A function-local static, so the publisher and its keys are built once and shared by every test;
// cases that need another publisher build their own.
const test::UpdatePublisher& Publisher() {
    static const test::UpdatePublisher publisher =
        test::MakeUpdatePublisher("Velka Test Update CA");
    return publisher;
}

// Each call rereads the new probe build and signs it with the shared publisher's signer.
std::string SignedNewRelease() {
    return test::SignUpdateBytes(ReadFileBytes(VELKA_PROBE_NEW), Publisher().signer);
}

// The new release with one byte of its ELF header changed, then signed: a genuine build, but
// not one for this machine.
std::string SignedNewReleaseWithHeaderByte(size_t offset, char value) {
    std::string bytes = ReadFileBytes(VELKA_PROBE_NEW);
    // The byte is changed before signing, so the signature stays valid and only the client's ELF
    // header check can turn the file down.
    bytes[offset] = value;
    return test::SignUpdateBytes(bytes, Publisher().signer);
}

// A machine number other than the one this test runs on.
char OtherMachine() {
    const std::string self = ReadFileBytes("/proc/self/exe");
    // Byte 18 is where e_machine starts in the ELF header of the running test binary; picking
    // x86-64 on aarch64 and aarch64 otherwise always gives a value other than this host's.
    return static_cast<unsigned char>(self[18]) == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
}

// Records what the update shows of its download; cancels once asked to.
struct RecordingProgress : UpdateProgress {
    // Lets a test check the download was announced once, for the offered version.
    void DownloadStarting(const std::string& version) override { versions.push_back(version); }
    void DownloadProgressed(uint64_t received, uint64_t total) override {
        lastReceived = received;
        lastTotal = total;
    }
    // Asks to cancel once the last reported count reaches cancelAfter; with cancelAfter 1 that is
    // the first report of any received bytes.
    bool CancelRequested() override { return cancelAfter != 0 && lastReceived >= cancelAfter; }
    // Counted so tests can see installing began exactly once, or never after a cancel.
    void Installing() override {
        ++installing;
        if (whenInstalling) {
            whenInstalling();
        }
    }

    std::function<void()> whenInstalling;  // what else happens once the download is complete

    std::vector<std::string> versions;
    uint64_t lastReceived = 0;
    uint64_t lastTotal = 0;
    uint64_t cancelAfter = 0;  // 0: never
    int installing = 0;
};

// The exit status of a process that the test stopped in the middle of the swap.
constexpr int kCrashed = 86;

// An installed client (the old probe) in a temporary folder, a portal that offers a release,
// and a system whose steps of the swap can be made to fail or to end the process, and whose
// process starts are recorded.
class SelfUpdateTest : public testing::Test {
  public:  // the failure table arranges its cases on the fixture
    // Routes are registered before Start; downloadAddress is set afterwards because it needs
    // server.origin(), which carries the port chosen at start.
    SelfUpdateTest() : savedVersion_(LocalVersionText()) {
        // The reachability check always answers OK.
        server.http().Get("/VelkaV2/Velka",
                          [](const auto&, auto& res) { res.set_content("OK", "text/plain"); });
        // Any versionStatus other than 200 is answered with that status and no body; otherwise the
        // version is copied under the lock, since handlers run on server threads.
        server.http().Get("/VelkaV2/velkapfx/version", [this](const auto&, auto& res) {
            if (versionStatus != 200) {
                res.status = versionStatus;
                return;
            }
            res.set_content(Locked(serverVersion), "text/plain");
        });
        server.http().Get("/VelkaV2/velkapfx/AtPcFileUrl", [this](const auto&, auto& res) {
            res.set_content(Locked(downloadAddress), "text/plain");
        });
        // An empty release is answered with 204 and no body, which the EmptyDownload case relies
        // on; every request is counted, answered or not.
        server.http().Get("/files/velkapc", [this](const auto&, auto& res) {
            ++downloads;
            const std::string body = Locked(release);
            if (body.empty()) {
                res.status = 204;
            } else {
                res.set_content(body, "application/octet-stream");
            }
        });
        server.Start();
        // The spaces and CRLF around the address mean each successful download also shows that the
        // client trims the answer.
        downloadAddress = " " + server.origin() + "/files/velkapc \r\n";

        // The log lives in the temporary home, so Log() reads what this fixture's runs wrote.
        Logger::Init(home / ".velkapc/velkapc.log");
        // The deployment points at this server, trusts its CA, and takes the update publisher's
        // root certificate as PEM.
        settings = test::WriteTestDeployment(home.path(), server.origin(), server.caPem(),
                                             test::CertToPem(Publisher().root.cert.get()));
        oldRelease = ReadFileBytes(VELKA_PROBE_OLD);
        // ExpectOldClientKept and the rollback checks compare the executable against these bytes.
        WriteFileBytes(exe, oldRelease);
        // The empty literal in front only compiles if the macro expands to a string literal.
        SetLocalVersionText("" VELKA_PROBE_OLD_VERSION);

        system.executablePath = [this] { return exe; };
        // Rename and exchange both go through SwapStep, so step numbers count every rename or
        // exchange of a run in order, whatever its kind.
        system.renameFile = [this](int folder, const std::string& from, const std::string& to) {
            // renameat gives 0 or -1 with errno set, which SwapStep turns into 0 or the error
            // number.
            return SwapStep([&] { return ::renameat(folder, from.c_str(), folder, to.c_str()); });
        };
        system.exchangeFiles = [this](int folder, const std::string& first,
                                      const std::string& second) {
            return SwapStep([&] {
                // RENAME_EXCHANGE swaps the two names in one call, and both names must exist.
                return ::renameat2(folder, first.c_str(), folder, second.c_str(), RENAME_EXCHANGE);
            });
        };
        // The timeout is ignored; every start is recorded even when it fails, and startError takes
        // precedence over reports.
        system.startExecutable = [this](const std::string& path, std::chrono::milliseconds) {
            started.push_back(path);
            if (startError != 0) {
                return StartCheck{startError, false, "cannot start it"};
            }
            return reports ? StartCheck{0, true, {}} : StartCheck{0, false, "it never reported"};
        };
        system.reportStarted = [this] { return confirmedStart; };
        // A 1 ms wait keeps retry loops short, such as the 20 removal attempts in
        // BackupStaysLocked.
        system.retryWait = std::chrono::milliseconds(1);
    }
    ~SelfUpdateTest() override { SetLocalVersionText(savedVersion_); }

    // One rename or exchange of the swap, counted from 1: fails when its number is in
    // failingSteps; the process ends at crashAtStep, before or after making the change.
    int SwapStep(const std::function<int()>& change) {
        // swapSteps is never reset between runs in one process. For example, with failingSteps {2,
        // 3}, step 1 makes its change, and steps 2 and 3 return EACCES and touch no file.
        ++swapSteps;
        // With crashAfterTheStep false the process ends before the step's change, so the files are
        // exactly as the previous step left them.
        if (swapSteps == crashAtStep && !crashAfterTheStep) {
            ::_exit(kCrashed);
        }
        // A failing step returns before the post-change exit below, so a step that both fails and
        // is crashAtStep with crashAfterTheStep set never ends the process.
        if (failingSteps.count(swapSteps) != 0) {
            return EACCES;
        }
        // errno is read right after the call, before anything else can overwrite it.
        const int error = change() == 0 ? 0 : errno;
        // _exit skips destructors and atexit handlers, so the fixture's own cleanup never runs in
        // the ended process.
        if (swapSteps == crashAtStep) {
            ::_exit(kCrashed);
        }
        return error;
    }
    // Returns a copy taken under the lock, since the test thread may call Offer while a handler
    // reads.
    std::string Locked(const std::string& value) {
        std::lock_guard<std::mutex> guard(lock);
        return value;
    }
    // Both fields change under one lock, so a request never pairs one offer's version with another
    // offer's bytes.
    void Offer(const std::string& version, const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        serverVersion = version;
        release = bytes;
    }
    // The result is kept for later checks; the return value is true for a handover and for the
    // ending failure cases.
    bool Run() {
        result = CheckAndUpdate(settings, system, progress);
        return result.EndsApplication();
    }
    // As the client runs it: the version was asked in the background since the start.
    bool RunWithBackgroundQuery() {
        // The third argument here is the version from queries instead of progress, so
        // RecordingProgress sees nothing on this path.
        PortalStartQueries queries(settings);
        result = CheckAndUpdate(settings, system, ServerVersionFrom(queries, settings));
        return result.EndsApplication();
    }
    // Rereads the whole file on each call, so it includes every earlier run of the test.
    std::string Log() const { return ReadFileBytes(home / ".velkapc/velkapc.log"); }

    // The old client is still the one in place, and nothing of the attempt is left.
    void ExpectOldClientKept() {
        // .dl and .tmp are the names of the download and of the backup; neither may remain after a
        // rejected attempt.
        EXPECT_EQ(ReadFileBytes(exe), oldRelease);
        EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
        EXPECT_FALSE(std::filesystem::exists(home / "velkapc.tmp"));
        EXPECT_TRUE(started.empty());
        EXPECT_NE(result.outcome, UpdateOutcome::HandedOver);
    }

    TempHome home;
    TestHttpsServer server;
    std::mutex lock;
    std::string serverVersion;
    std::string downloadAddress;
    std::string release;
    // Atomic because the handler thread reads it without taking the lock.
    std::atomic<int> versionStatus{200};

    DeploymentSettings settings;
    // home is declared before exe, so it is constructed first and exe can be built from its path.
    std::string exe = home / "velkapc";
    std::string oldRelease;
    UpdateResult result;
    UpdateSystem system;
    int swapSteps = 0;
    std::set<int> failingSteps;
    int crashAtStep = 0;  // 0: none
    bool crashAfterTheStep = false;
    std::vector<std::string> started;
    int startError = 0;
    bool reports = true;          // whether a started client reports that it came up
    bool confirmedStart = false;  // whether this start's report was taken by a previous version
    std::atomic<int> downloads{0};
    RecordingProgress progress;

  private:
    std::string savedVersion_;
};

// Happy path: a newer signed release is downloaded, swapped in under the executable's name,
// started once and handed over.
TEST_F(SelfUpdateTest, NewerSignedReleaseIsSwappedInAndStarted) {
    const std::string signedRelease = SignedNewRelease();
    Offer(VELKA_PROBE_NEW_VERSION, signedRelease);

    EXPECT_TRUE(Run());

    EXPECT_EQ(result.outcome, UpdateOutcome::HandedOver);
    EXPECT_TRUE(result.fatalMessage.empty());
    EXPECT_EQ(started, std::vector<std::string>{exe});
    EXPECT_EQ(ReadFileBytes(exe), signedRelease);  // the signature stays with the file
    EXPECT_EQ(FileMode(exe), 0700u);
    // After a handover the old build stays as the backup; only a later confirmed start removes it.
    EXPECT_EQ(ReadFileBytes(home / "velkapc.tmp"), oldRelease);
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
    const std::string log = Log();
    // Each line is searched anywhere in the log, so order is not checked here, unlike the
    // background-query test.
    for (const char* line :
         {"INFO - 查詢 Server Version",
          "INFO - 伺服器版本: " VELKA_PROBE_NEW_VERSION " , 目前版本: " VELKA_PROBE_OLD_VERSION,
          "INFO - === 發現新版本, 開始更新 ===", "INFO - 新版本檔案下載成功",
          "INFO - update success"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(SelfUpdateTest, NewerReleaseFoundInTheBackgroundIsDownloadedCheckedAndHandedOver) {
    const std::string signedRelease = SignedNewRelease();
    Offer(VELKA_PROBE_NEW_VERSION, signedRelease);

    EXPECT_TRUE(RunWithBackgroundQuery());

    EXPECT_EQ(result.outcome, UpdateOutcome::HandedOver);
    EXPECT_EQ(started, std::vector<std::string>{exe});
    EXPECT_EQ(ReadFileBytes(exe), signedRelease);
    const std::string log = Log();
    size_t at = 0;
    for (const char* line :
         {"INFO - 查詢 Server Version",
          "INFO - 伺服器版本: " VELKA_PROBE_NEW_VERSION " , 目前版本: " VELKA_PROBE_OLD_VERSION,
          "INFO - === 發現新版本, 開始更新 ===", "INFO - 新版本檔案下載成功",
          "INFO - 新版本檔案簽章與版本檢查通過: " VELKA_PROBE_NEW_VERSION,
          "INFO - update success"}) {
        // Each search starts at the previous match, so the lines must appear in this order.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    // Check, version, download address and download, each on a connection of its own: the
    // version query runs beside the check.
    EXPECT_EQ(server.requestCount(), 4);
    // Four handshakes for four requests means no TLS connection is reused between requests.
    EXPECT_EQ(server.handshakeCount(), 4);
}

TEST_F(SelfUpdateTest, FailedBackgroundQueryReadsAsAFailedQuery) {
    // The background query's 503 must surface as a standard-exception log line naming the version
    // URL, and the old client must keep running.
    versionStatus = 503;
    EXPECT_FALSE(RunWithBackgroundQuery());
    ExpectOldClientKept();
    const std::string log = Log();
    const size_t failure = log.find(
        "ERROR - 自動更新發生標準例外（略過，繼續啟動）: Unexpected HTTP status 503 for URL: " +
        server.origin() + "/VelkaV2/velkapfx/version");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_LT(log.find("INFO - 查詢 Server Version"), failure);
    // No version line means the comparison was never reached.
    EXPECT_EQ(log.find("伺服器版本"), std::string::npos);
}

TEST_F(SelfUpdateTest, DownloadProgressIsShownUpToTheWholeFile) {
    const std::string signedRelease = SignedNewRelease();
    Offer(VELKA_PROBE_NEW_VERSION, signedRelease);
    EXPECT_TRUE(Run());
    // Progress ends with both counts at the signed file's full size, and installing is reported
    // once.
    EXPECT_EQ(progress.versions, std::vector<std::string>{VELKA_PROBE_NEW_VERSION});
    EXPECT_EQ(progress.lastReceived, signedRelease.size());
    EXPECT_EQ(progress.lastTotal, signedRelease.size());
    EXPECT_EQ(progress.installing, 1);
}

TEST_F(SelfUpdateTest, CancelledDownloadLeavesNothingAndTheStartGoesOn) {
    Offer(VELKA_PROBE_NEW_VERSION, SignedNewRelease());
    // Cancels on the first progress report that shows any received bytes.
    progress.cancelAfter = 1;
    EXPECT_FALSE(Run());
    ExpectOldClientKept();
    EXPECT_EQ(progress.installing, 0);
    // A user's cancel leaves no notice and no ERROR line, only the info line.
    EXPECT_TRUE(result.notice.empty());
    EXPECT_NE(Log().find("INFO - 使用者取消下載新版本, 已刪除未完成的檔案, 以目前版本繼續啟動"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

// The previous executable is kept for a roll-back; only a start whose report a previous version
// took may remove it.
TEST_F(SelfUpdateTest, LeftoverBackupIsRemovedOnlyByAConfirmedStart) {
    WriteFileBytes(home / "velkapc.tmp", "previous client");
    // The same version with no file means nothing is downloaded, so only the leftover backup
    // handling is exercised.
    Offer(VELKA_PROBE_OLD_VERSION, "");
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFileBytes(home / "velkapc.tmp"), "previous client");

    // The second run takes the previous version's report, and only then is the backup removed.
    confirmedStart = true;
    EXPECT_FALSE(Run());
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.tmp"));
    EXPECT_NE(Log().find("INFO - 已向前一版本回報啟動成功"), std::string::npos);
}

// A new client that does not come up is rolled back, and its version is not tried again until
// the portal announces another one.
TEST_F(SelfUpdateTest, NewClientThatDoesNotReportIsRolledBackAndNotTriedAgain) {
    Offer(VELKA_PROBE_NEW_VERSION, SignedNewRelease());
    // Starts succeed but never report, so the start check fails with "it never reported".
    reports = false;
    EXPECT_FALSE(Run());
    EXPECT_EQ(result.outcome, UpdateOutcome::Continue);
    EXPECT_EQ(result.notice, kUpdateRolledBackNotice);
    EXPECT_EQ(ReadFileBytes(exe), oldRelease);
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.tmp"));
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
    EXPECT_NE(Log().find("ERROR - 自動更新失敗（略過，繼續啟動）: 新版本啟動失敗, 已還原舊版本: "
                         "it never reported"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("update success"), std::string::npos);
    // The failed version is remembered in the home's marker file.
    EXPECT_EQ(ReadFileBytes(home / ".velkapc/velkapc.failed-update"), VELKA_PROBE_NEW_VERSION);

    // The same announcement, even written differently: skipped without a download.
    Offer(VELKA_PROBE_NEW_VERSION "\r\n", SignedNewRelease());
    EXPECT_FALSE(Run());
    EXPECT_TRUE(result.notice.empty());
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_NE(Log().find("INFO - 此版本先前更新後無法啟動, 略過本次更新: " VELKA_PROBE_NEW_VERSION),
              std::string::npos)
        << Log();

    // An error page is no new announcement; another version is, and is tried again.
    Offer("<html>busy</html>", "");
    EXPECT_FALSE(Run());
    EXPECT_TRUE(std::filesystem::exists(home / ".velkapc/velkapc.failed-update"));
    reports = true;
    // A different announced version clears the marker and is downloaded again, bringing downloads
    // to 2.
    Offer("1.0.2.5", SignedNewRelease());
    EXPECT_TRUE(Run());
    EXPECT_EQ(downloads.load(), 2);
    EXPECT_FALSE(std::filesystem::exists(home / ".velkapc/velkapc.failed-update"));
}

TEST_F(SelfUpdateTest, FolderTheUserCannotWriteIsLeftAloneAndTheUserIsTold) {
    // A package install: the folder belongs to root (which a test running as root cannot
    // arrange with permissions, hence the stand-in).
    std::vector<std::string> asked;
    // Every folder asked about is recorded and refused.
    system.canWriteFolder = [&asked](const std::string& folder) {
        asked.push_back(folder);
        return false;
    };
    // With the current version announced, no update and no notice follow.
    Offer(VELKA_PROBE_OLD_VERSION, SignedNewRelease());
    EXPECT_FALSE(Run());
    EXPECT_EQ(result.outcome, UpdateOutcome::Continue);
    EXPECT_TRUE(result.notice.empty());

    // The announcement is trimmed before it is reported back as newerVersion and in the notice.
    Offer(" " VELKA_PROBE_NEW_VERSION "\r\n", SignedNewRelease());
    EXPECT_FALSE(Run());
    EXPECT_EQ(result.outcome, UpdateOutcome::NewerVersionAvailable);
    EXPECT_EQ(result.newerVersion, VELKA_PROBE_NEW_VERSION);
    EXPECT_EQ(result.notice, "已有新版本 " VELKA_PROBE_NEW_VERSION
                             " 可供使用。\n本程式由系統管理員或套件管理程式安裝, 無法自行更新; "
                             "請向系統管理員索取新版本, 或以套件管理程式更新。");
    // The hook is asked once per run, including the first run where the version was current.
    EXPECT_EQ(asked, (std::vector<std::string>{home.path(), home.path()}));
    // No rename or exchange was attempted.
    EXPECT_EQ(swapSteps, 0);
    ExpectOldClientKept();
    const std::string log = Log();
    EXPECT_NE(log.find("INFO - 發現新版本 " VELKA_PROBE_NEW_VERSION
                       ", 但執行檔目錄無法寫入, 不自動更新: " +
                       home.path()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("開始更新"), std::string::npos) << log;
}

class NoUpdateTest : public SelfUpdateTest, public testing::WithParamInterface<const char*> {};

TEST_P(NoUpdateTest, StartGoesOnWithTheRunningVersion) {
    Offer(GetParam(), SignedNewRelease());
    EXPECT_FALSE(Run());
    ExpectOldClientKept();
    EXPECT_NE(Log().find("INFO - 版本檢查完成, 無須更新"), std::string::npos);
}

// Each value is an announcement that must keep the running version without any download or swap.
INSTANTIATE_TEST_SUITE_P(Answers, NoUpdateTest,
                         testing::Values(VELKA_PROBE_OLD_VERSION, "1.0.1.20250101.0", "1.0.0.9",
                                         "<html><body>maintenance</body></html>", "99999999999"));

// bytes runs inside the test body, so files are read and signed there rather than when the suite
// is instantiated; name becomes the test name.
struct RefusedRelease {
    const char* name;
    std::function<std::string()> bytes;
    const char* reason;
};

class RefusedReleaseTest : public SelfUpdateTest,
                           public testing::WithParamInterface<RefusedRelease> {};

TEST_P(RefusedReleaseTest, IsDeletedAndTheOldClientKeepsRunning) {
    // The test body builds the file for this case here, at Offer time.
    Offer(VELKA_PROBE_NEW_VERSION, GetParam().bytes());
    EXPECT_FALSE(Run());
    ExpectOldClientKept();
    const std::string expected =
        std::string(
            "ERROR - 自動更新失敗（略過，繼續啟動）: 新版本檔案未通過檢查, "
            "已刪除並略過本次更新: ") +
        GetParam().reason;
    // find matches a substring, so reasons given only as a prefix, as in the machine cases, match
    // whatever follows.
    EXPECT_NE(Log().find(expected), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Releases, RefusedReleaseTest,
    testing::Values(
        RefusedRelease{"Unsigned", [] { return ReadFileBytes(VELKA_PROBE_NEW); },
                       "the file carries no signature"},
        RefusedRelease{"Tampered",
                       [] {
                           std::string bytes = SignedNewRelease();
                           // Flips the lowest bit of the byte one third of the way into the signed
                           // file.
                           bytes[bytes.size() / 3] ^= 0x01;
                           return bytes;
                       },
                       "the signature does not verify"},
        RefusedRelease{"OtherPublisher",
                       [] {
                           // Signed validly, but by a separate publisher whose root the deployment
                           // does not trust.
                           return test::SignUpdateBytes(
                               ReadFileBytes(VELKA_PROBE_NEW),
                               test::MakeUpdatePublisher("Someone Else CA").signer);
                       },
                       "the signature does not verify"},
        RefusedRelease{"NotForCodeSigning",
                       [] {
                           // The second argument false yields a signer that the client rejects for
                           // not being for code signing, as the expected reason states.
                           return test::SignUpdateBytes(
                               ReadFileBytes(VELKA_PROBE_NEW),
                               test::MakeUpdatePublisher("Velka Test Update CA", false).signer);
                       },
                       "the signing certificate is not for code signing"},
        RefusedRelease{"DamagedTrailer",
                       [] {
                           std::string bytes = SignedNewRelease();
                           bytes[bytes.size() - 24] = '\x7F';  // length's top byte
                           return bytes;
                       },
                       "the signature trailer is damaged"},
        RefusedRelease{
            "OlderSignedBuild",
            [] {
                // A correctly signed old build is refused because its version is older than the
                // one announced.
                return test::SignUpdateBytes(ReadFileBytes(VELKA_PROBE_OLD), Publisher().signer);
            },
            "its version " VELKA_PROBE_OLD_VERSION " is older than the server announced"},
        RefusedRelease{"OtherMachine",
                       [] { return SignedNewReleaseWithHeaderByte(18, OtherMachine()); },
                       "it is built for another machine (class 2, byte order 1, "
                       "machine "},
        RefusedRelease{"OtherClass",
                       [] { return SignedNewReleaseWithHeaderByte(EI_CLASS, ELFCLASS32); },
                       "it is built for another machine (class 1, "},
        RefusedRelease{"OtherByteOrder",
                       [] { return SignedNewReleaseWithHeaderByte(EI_DATA, ELFDATA2MSB); },
                       "it is built for another machine (class 2, byte order 2, "},
        RefusedRelease{
            "Library",
            [] { return SignedNewReleaseWithHeaderByte(offsetof(Elf64_Ehdr, e_type), ET_REL); },
            "it is not an ELF executable"},
        RefusedRelease{
            "NotAnExecutable",
            [] { return test::SignUpdateBytes("#!/bin/sh\nexit 0\n", Publisher().signer); },
            "it is not an ELF executable"}),
    [](const auto& info) { return std::string(info.param.name); });

// ending is what Run must return; $HOME in logLine is replaced by the temporary home's path before
// searching.
struct FailureCase {
    const char* name;
    std::function<void(SelfUpdateTest&)> arrange;
    bool ending;
    std::string logLine;
    std::string errorBox;  // empty: none shown
};

class UpdateFailureTest : public SelfUpdateTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailureTest, EndsWithItsLogLineAndResult) {
    Offer(VELKA_PROBE_NEW_VERSION, SignedNewRelease());
    // arrange runs after the default Offer, so a case can override it, as EmptyDownload does.
    GetParam().arrange(*this);
    EXPECT_EQ(Run(), GetParam().ending);
    std::string expected = GetParam().logLine;
    // Replaces every $HOME, five characters each time, until none is left.
    for (size_t at; (at = expected.find("$HOME")) != std::string::npos;) {
        expected.replace(at, 5, home.path());
    }
    EXPECT_NE(Log().find(expected), std::string::npos) << expected << "\n" << Log();
    if (GetParam().errorBox.empty()) {
        EXPECT_TRUE(result.fatalMessage.empty());
    } else {
        EXPECT_EQ(result.outcome, UpdateOutcome::Fatal);
        EXPECT_EQ(result.fatalMessage, GetParam().errorBox);
    }
    EXPECT_NE(result.outcome,
              UpdateOutcome::HandedOver);  // a fatal failure quits through the error box
    // When the run does not end the application, the old build must still be in place.
    if (!GetParam().ending) {
        EXPECT_EQ(ReadFileBytes(exe), oldRelease);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailureTest,
    testing::Values(
        FailureCase{"BackupFails", [](SelfUpdateTest& t) { t.failingSteps = {1}; }, false,
                    "ERROR - 自動更新失敗（略過，繼續啟動）: 備份舊檔失敗, 略過本次更新。"
                    "舊路徑: $HOME/velkapc",
                    ""},
        FailureCase{"SwapFailsAndIsUndone", [](SelfUpdateTest& t) { t.failingSteps = {2}; }, false,
                    "ERROR - 自動更新失敗（略過，繼續啟動）: 轉置新檔案失敗, 已還原舊版本, "
                    "略過本次更新",
                    ""},
        FailureCase{"SwapAndRestoreFail",
                    [](SelfUpdateTest& t) {
                        // Both the swap and its undo fail, so nothing runnable is known to be in
                        // place and the run ends with a fatal message.
                        t.failingSteps.insert(2);
                        t.failingSteps.insert(3);
                    },
                    true,
                    "ERROR - 自動更新失敗: 轉置新檔案失敗且舊版本還原失敗, "
                    "請手動重新下載用戶端軟體",
                    "轉置新檔案失敗且舊版本還原失敗, 請手動重新下載用戶端軟體"},
        FailureCase{"NewClientDoesNotStartAndIsRolledBack",
                    [](SelfUpdateTest& t) { t.startError = ENOEXEC; }, false,
                    "ERROR - 自動更新失敗（略過，繼續啟動）: 新版本啟動失敗, 已還原舊版本: "
                    "cannot start it",
                    ""},
        FailureCase{"NewClientDoesNotStartNorRestore",
                    [](SelfUpdateTest& t) {
                        // ENOENT is 2 on Linux, the error code the expected message ends with.
                        t.startError = ENOENT;
                        t.failingSteps = {3};
                    },
                    true,
                    "ERROR - 自動更新失敗: 新版本軟體已完成更新但重新啟動失敗, "
                    "請手動開啟程式。錯誤碼: 2",
                    "新版本軟體已完成更新但重新啟動失敗, 請手動開啟程式。錯誤碼: 2"},
        FailureCase{"NewClientDoesNotReportNorRestore",
                    [](SelfUpdateTest& t) {
                        t.reports = false;
                        t.failingSteps = {3};
                    },
                    true,
                    "ERROR - 自動更新失敗: 新版本啟動失敗且舊版本還原失敗, "
                    "請手動重新下載用戶端軟體",
                    "新版本啟動失敗且舊版本還原失敗, 請手動重新下載用戶端軟體"},
        FailureCase{
            "EmptyDownload", [](SelfUpdateTest& t) { t.Offer(VELKA_PROBE_NEW_VERSION, ""); }, false,
            "ERROR - 自動更新失敗（略過，繼續啟動）: 新版本檔案下載失敗, "
            "目前版本: " VELKA_PROBE_OLD_VERSION ", 錯誤訊息: The downloaded file is empty(0KB)",
            ""},
        FailureCase{"BackupStaysLocked",
                    [](SelfUpdateTest& t) {
                        // A confirmed start makes the run remove the backup; the non-empty folder
                        // at that name makes every attempt fail, 20 of 20.
                        t.confirmedStart = true;
                        // A folder in its place cannot be unlinked, not even by root.
                        std::filesystem::create_directories(t.home / "velkapc.tmp/inside");
                    },
                    false,
                    "ERROR - 自動更新失敗（略過，繼續啟動）: 嘗試刪除失敗(20/20): "
                    "$HOME/velkapc.tmp",
                    ""},
        FailureCase{"PortalUnreachable", [](SelfUpdateTest& t) { t.server.Stop(); }, false,
                    "ERROR - 自動更新發生標準例外（略過，繼續啟動）: Failed to connect host: "
                    "127.0.0.1 (libcurl error 7)",
                    ""},
        FailureCase{
            "SomethingElse",
            [](SelfUpdateTest& t) { t.system.executablePath = []() -> std::string { throw 42; }; },
            false, "ERROR - 自動更新發生未預期例外（略過，繼續啟動）", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The file that was downloaded and checked is the one that would be swapped in: a name that
// refers to another file by then is refused, and that file is left alone.
TEST_F(SelfUpdateTest, DownloadReplacedAfterItsCheckIsNotSwappedIn) {
    // A freshly signed release that must pass its checks before being refused.
    Offer(VELKA_PROBE_NEW_VERSION, SignedNewRelease());
    const std::string download = home / "velkapc.dl";
    // Runs while installing: the name now refers to a new file, not the one that was downloaded
    // and checked.
    progress.whenInstalling = [&download] {
        ::unlink(download.c_str());
        WriteFileBytes(download, "#!/bin/sh\necho not the release\n");
    };
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFileBytes(exe), oldRelease);
    EXPECT_TRUE(started.empty());
    // Not a single rename or exchange was made.
    EXPECT_EQ(swapSteps, 0);
    // The file put in its place is left untouched.
    EXPECT_EQ(ReadFileBytes(download), "#!/bin/sh\necho not the release\n");
    EXPECT_NE(Log().find("INFO - 新版本檔案簽章與版本檢查通過: " VELKA_PROBE_NEW_VERSION),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("ERROR - 自動更新失敗（略過，繼續啟動）: 新版本檔案在檢查後已被更換, "
                         "略過本次更新: " +
                         download),
              std::string::npos)
        << Log();
}

// A point in the swap at which the process ends, and which build must then be found where.
struct CrashCase {
    const char* name;
    int step;           // the rename or exchange of the swap, from 1
    bool afterTheStep;  // the process ends once the step is made, else just before
    bool newInPlace;    // the new release is the executable afterwards, else the old client
    const char* previousKeptAs;  // where the other build is then
};

class SwapCrashTest : public SelfUpdateTest, public testing::WithParamInterface<CrashCase> {};

// The process ends abruptly in the middle of the swap: the folder still holds a client that
// runs, under the executable's name, the other build is not lost, and the next attempt
// completes the update.
TEST_P(SwapCrashTest, LeavesARunnableClientInPlace) {
    const std::string signedRelease = SignedNewRelease();
    Offer(VELKA_PROBE_NEW_VERSION, signedRelease);
    ::chmod(exe.c_str(), 0700);
    crashAtStep = GetParam().step;
    crashAfterTheStep = GetParam().afterTheStep;

    // Run happens in a death-test child that ends through _exit; the checks below see the files it
    // left, while this process's fields such as swapSteps and started are unchanged.
    EXPECT_EXIT(Run(), testing::ExitedWithCode(kCrashed), "");

    // Which build a file holds, readable in a failure.
    const auto build = [&](const std::string& path) -> std::string {
        if (!std::filesystem::exists(path)) {
            return "missing";
        }
        const std::string bytes = ReadFileBytes(path);
        return bytes == signedRelease ? "new release"
                                      : (bytes == oldRelease ? "old client" : "something else");
    };
    EXPECT_EQ(FileMode(exe), 0700u);
    EXPECT_EQ(build(exe), GetParam().newInPlace ? "new release" : "old client");
    EXPECT_EQ(build(home / GetParam().previousKeptAs),
              GetParam().newInPlace ? "old client" : "new release");

    // Turns crashing off; the run that follows must finish the update from whatever the crash
    // left.
    crashAtStep = 0;
    EXPECT_TRUE(Run());
    EXPECT_EQ(result.outcome, UpdateOutcome::HandedOver);
    EXPECT_EQ(build(exe), "new release");
    EXPECT_FALSE(std::filesystem::exists(home / "velkapc.dl"));
}

// For example, BeforeTheExchange leaves the old client under the executable's name and the new
// release at velkapc.dl. AfterTheExchange has swapped the two, and AfterTheBackup has moved the
// old client to velkapc.tmp.
INSTANTIATE_TEST_SUITE_P(Points, SwapCrashTest,
                         testing::Values(CrashCase{"BeforeTheExchange", 1, false, false,
                                                   "velkapc.dl"},
                                         CrashCase{"AfterTheExchange", 1, true, true, "velkapc.dl"},
                                         CrashCase{"AfterTheBackup", 2, true, true, "velkapc.tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velka

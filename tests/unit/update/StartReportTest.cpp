/*
 * Runs StartAndAwaitReport against small shell scripts written into a temporary home and checks
 * the StartCheck it returns: whether a report arrived, the errno from starting, and the failure
 * text meant for the log. A script that reports writes "started" to descriptor 3, reads the reply
 * and leaves it in a file that the test polls for. Two further tests cover a path that does not
 * exist and ReportGoodStart when no channel was handed over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TempHome.h"
#include "update/StartReport.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;
using test::WriteFileBytes;

struct StartCase {
    const char* name;
    const char* script;  // body of a shell script started as the new executable
    bool reported;
    const char* failure;
};

class StartReportTest : public testing::TestWithParam<StartCase> {};

// The old side of the start check against stand-ins for a new executable: the channel number
// arrives in the environment, a report is answered, anything else ends in a reason for the log.
TEST_P(StartReportTest, TellsWhetherTheNewExecutableCameUp) {
    TempHome home;
    const std::string program = home / "velkapc";
    // The script first changes to its own folder, so answer.tmp and answer land in the temporary
    // home; chmod 0700 makes it executable.
    WriteFileBytes(program,
                   std::string("#!/bin/sh\ncd \"$(dirname \"$0\")\"\n") + GetParam().script + "\n");
    ::chmod(program.c_str(), 0700);

    const auto began = std::chrono::steady_clock::now();
    const StartCheck check = StartAndAwaitReport(program, std::chrono::milliseconds(1500));

    // The hanging scripts sleep for 30 seconds, so this bound shows the check gives up after its
    // 1500 ms wait instead of waiting for the child to end.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(check.error, 0);
    EXPECT_EQ(check.reported, GetParam().reported);
    EXPECT_EQ(check.failure, GetParam().failure);
    if (check.reported) {
        ASSERT_TRUE([&] {
            // The child writes its answer only after the check has returned, so the file is polled
            // up to 100 times at 50 ms, about 5 seconds; writing answer.tmp and renaming it keeps
            // a half-written file from being read.
            for (int i = 0; i < 100 && !std::filesystem::exists(home / "answer"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return std::filesystem::exists(home / "answer");
        }());
        // This expected text shows that the channel number passed in VELKAPC_START_REPORT_FD is 3
        // and that the reply read back on it is "ok".
        EXPECT_EQ(ReadFileBytes(home / "answer"), "fd=3 answer=ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartReportTest,
    testing::Values(
        StartCase{"Reports",
                  "printf 'started\\n' >&3; read -r answer <&3; "
                  "printf 'fd=%s answer=%s' \"$VELKAPC_START_REPORT_FD\" \"$answer\" > answer.tmp; "
                  "mv answer.tmp answer",
                  true, ""},
        StartCase{"ExitsAtOnce", "exit 3", false,
                  "the new version exited with status 3 before it reported its start"},
        StartCase{"NeverReports", "exec sleep 30", false,
                  "the new version did not report its start within 1500 ms"},
        StartCase{"HangsUpWithoutReport", "exec 3>&-; exec sleep 30", false,
                  "the new version closed its start report without reporting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartReport, ExecutableThatCannotBeStartedSaysWhy) {
    TempHome home;
    const StartCheck check = StartAndAwaitReport(home / "missing", std::chrono::milliseconds(1000));
    EXPECT_EQ(check.error, ENOENT);
    EXPECT_FALSE(check.reported);
    // The number in the text is the same ENOENT that the error field holds.
    EXPECT_EQ(check.failure, "the new version cannot be started (errno 2)");
}

TEST(StartReport, StartNotHandedOverReportsToNobody) {
    // The test binary was not started with a report channel, so there is no previous version to
    // answer.
    EXPECT_FALSE(ReportGoodStart());
}

}  // namespace
}  // namespace velka

/*
 * Checks TourReport from the outside: each step goes in as a JSON object through AddStep, Finish
 * writes the result file, and the tests read back that file and the printed stream. The
 * parameterized cases expect a first line of "passed" when every step passed, and "failed" for one
 * failure or for no step at all. The printed stream must carry each reply as compact JSON, and a
 * failed step is named with its detail.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "TempHome.h"
#include "TourReport.h"

namespace velka {
namespace {

// name labels the test instance, steps holds one outcome per step, and firstLine is the expected
// first line of the result file.
struct TourCase {
    const char* name;
    std::vector<bool> steps;
    const char* firstLine;
};

class TourOutcome : public ::testing::TestWithParam<TourCase> {};

TEST_P(TourOutcome, FirstLineSaysWhetherEveryStepPassed) {
    test::TempHome home;
    std::ostringstream printed;
    demo::TourReport report(printed, home / "result.txt");
    int number = 0;
    for (bool passed : GetParam().steps) {
        report.AddStep({{"number", ++number},
                        {"total", GetParam().steps.size()},
                        {"name", "GetVersion"},
                        {"request", {{"method", "GetVersion"}}},
                        {"reply", {{"method", "GetVersion"}, {"version", "1.0.2"}}},
                        {"passed", passed},
                        {"detail", passed ? "" : "version \"\""}});
    }
    report.Finish();

    const std::string result = test::ReadFileBytes(home / "result.txt");
    // With no newline, find gives npos and substr keeps the whole file.
    EXPECT_EQ(result.substr(0, result.find('\n')), GetParam().firstLine);
    // With no step added no reply can be printed, so the reply check applies only when steps ran.
    if (!GetParam().steps.empty()) {
        EXPECT_NE(printed.str().find(R"(reply:   {"method":"GetVersion","version":"1.0.2"})"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Tours, TourOutcome,
                         ::testing::Values(TourCase{"AllPassed", {true, true}, "passed"},
                                           TourCase{"OneFailed", {true, false, true}, "failed"},
                                           TourCase{"NoStepRan", {}, "failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TourReport, NamesTheFailedStepWithItsProblem) {
    test::TempHome home;
    std::ostringstream printed;
    demo::TourReport report(printed, home / "result.txt");
    report.AddStep({{"number", 1},
                    {"total", 1},
                    {"name", "CompareIECert"},
                    {"passed", false},
                    {"detail", "result false"}});
    report.Finish();
    EXPECT_NE(test::ReadFileBytes(home / "result.txt").find("FAIL CompareIECert: result false"),
              std::string::npos);
}

}  // namespace
}  // namespace velka

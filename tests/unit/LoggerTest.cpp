/*
 * Checks how the logger redacts national identity numbers and validates their check digit. It also
 * covers the line format, the folder and file permissions, the size limit, the routing of errors,
 * and the cutting of long text before it is logged. Each fixture test starts the static Logger
 * with a log path inside its own temporary home. Logger failures are expected to appear in the
 * recording event sink, never as an exception to the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "Fakes.h"
#include "TempHome.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;

// One row of the redaction table: the text given to RedactForLog and the exact text it must
// return.
struct RedactionCase {
    const wchar_t* input;
    const wchar_t* expected;
};

class RedactForLogTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactForLogTest, MasksValidNumbersOnly) {
    EXPECT_EQ(RedactForLog(GetParam().input), GetParam().expected);
}

// A valid number keeps its first four and last three characters and has the middle three replaced
// by asterisks, so A123456789 becomes A123***789. A changed last digit, a lowercase letter or a 3
// in the second place leaves the text untouched. A letter before the number or a digit after it
// does not stop a match, and text around the number, Chinese included, is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactForLogTest,
    testing::Values(
        RedactionCase{L"A123456789", L"A123***789"}, RedactionCase{L"A123456788", L"A123456788"},
        RedactionCase{L"a123456789", L"a123456789"}, RedactionCase{L"A323456789", L"A323456789"},
        RedactionCase{L"XA123456789", L"XA123***789"},
        RedactionCase{L"A1234567890", L"A123***7890"},
        RedactionCase{L"A123456789 A123456788 A123456789", L"A123***789 A123456788 A123***789"},
        // A wrong match is skipped whole: the valid number inside it is not seen.
        RedactionCase{L"A1A123456789", L"A1A123***789"},
        RedactionCase{L"身分證 A123456789 結束", L"身分證 A123***789 結束"},
        RedactionCase{L"", L""}, RedactionCase{L"no numbers here", L"no numbers here"}));

// Only the last digit separates the first two numbers, so that digit decides validity; a
// nine-digit number is refused on length alone.
TEST(NationalId, CheckDigitUsesTheLetterTable) {
    EXPECT_TRUE(IsValidNationalId(L"A123456789"));
    EXPECT_FALSE(IsValidNationalId(L"A123456788"));
    // I is 34 and O is 35: a table in plain alphabetical order would get these wrong.
    EXPECT_TRUE(IsValidNationalId(L"I123456781"));
    EXPECT_FALSE(IsValidNationalId(L"I123456789"));
    EXPECT_TRUE(IsValidNationalId(L"O223456784"));
    EXPECT_TRUE(IsValidNationalId(L"W123456789"));
    EXPECT_FALSE(IsValidNationalId(L"A12345678"));
}

// Each test gets a fresh temporary home and a sink that records what the logger reports; Start
// points the logger at the home's .velkapc/velkapc.log.
class LoggerTest : public testing::Test {
  protected:
    std::string LogPath() const { return home / ".velkapc/velkapc.log"; }
    void Start() { Logger::Init(Utf8ToWide(LogPath())); }

    TempHome home;
    test::RecordingEventSink events;
};

// Before Init there is no file to write to: the line is dropped without creating the folder and
// without any report to the sink.
TEST_F(LoggerTest, WritesBeforeInitAreLostSilently) {
    Logger::Info(L"nobody hears this");
    EXPECT_FALSE(std::filesystem::exists(home / ".velkapc"));
    EXPECT_TRUE(events.reports.empty());
}

TEST_F(LoggerTest, LineFormatLevelsAndRedaction) {
    Start();
    // Init itself creates the folder, private to its owner, before any line is written.
    EXPECT_EQ(test::FileMode(home / ".velkapc"), 0700u);
    Logger::Info(L"=== Start ===");
    Logger::Error(L"ID A123456789");
    // An empty message still yields a full line ending in the level, a dash and a space; the level
    // text is written as given, so TRACE needs no table entry.
    Logger::Write(L"", L"WARN");
    Logger::Write(L"custom", L"TRACE");
    const std::string log = ReadFileBytes(LogPath());
    const std::regex expected(
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] INFO - === Start ===\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] ERROR - ID A123\*\*\*789\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] WARN - \n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] TRACE - custom\n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    // The log file is created readable and writable by its owner only.
    EXPECT_EQ(test::FileMode(LogPath()), 0600u);
}

TEST_F(LoggerTest, ChineseTextReachesTheFileAsUtf8) {
    Start();
    Logger::Info(L"收到請求，處理 method: GetVersion");
    // Wide text reaches the file as its UTF-8 bytes.
    EXPECT_NE(ReadFileBytes(LogPath()).find("收到請求，處理 method: GetVersion\n"),
              std::string::npos);
}

TEST_F(LoggerTest, FailureGoesToTheEventSinkAndNotToTheCaller) {
    Start();
    // A lone high surrogate cannot be converted, so the write fails. The failure goes once to the
    // sink with the conversion error, the caller sees no exception, and the next line is still
    // written.
    Logger::Info(std::wstring(1, static_cast<wchar_t>(0xD800)));  // no UTF-8 form
    ASSERT_EQ(events.reports.size(), 1u);
    EXPECT_EQ(events.reports[0], "Logger exception: bad conversion");
    Logger::Info(L"next line");
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - next line"), std::string::npos);
}

TEST_F(LoggerTest, OversizedLogIsRemovedAtStartAndNeverGrowsPastTheLimit) {
    std::filesystem::create_directory(home / ".velkapc");
    // A file of exactly the limit survives Init; only a larger one is removed at start.
    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes, 'x'));
    Start();
    EXPECT_EQ(std::filesystem::file_size(LogPath()), kMaxLogFileBytes);

    // A line that would take the file past the limit starts it afresh.
    Logger::Info(L"would pass the limit during the run");
    const std::string restarted = ReadFileBytes(LogPath());
    // Under 100 bytes means the old content is gone and only the new line with its time stamp
    // remains.
    EXPECT_LT(restarted.size(), 100u);
    EXPECT_NE(restarted.find("INFO - would pass the limit during the run\n"), std::string::npos);

    // One byte over the limit: the second Init removes the file before any line, and the first
    // line creates it anew.
    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes + 1, 'x'));
    Start();  // the next start
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    Logger::Info(L"fresh");
    EXPECT_LT(std::filesystem::file_size(LogPath()), 100u);
}

// The limit counts characters while the marker counts the UTF-8 bytes cut off. In ab王小明 with limit
// 3, a, b and 王 are kept and 小明 is 6 bytes. In xA123456789y with limit 5 the cut would fall inside
// A123456789, so it moves back to just after x, and A123456789y is 11 bytes.
TEST(CutForLog, KeepsTheStartAndCountsTheBytesLeftOut) {
    EXPECT_EQ(CutForLog(L"short", 5), L"short");
    EXPECT_EQ(CutForLog(L"abcdef", 3), L"abc…（省略 3 位元組）");
    EXPECT_EQ(CutForLog(L"ab王小明", 3), L"ab王…（省略 6 位元組）");
    // Never through an identity number, whose start the redaction would no longer see.
    EXPECT_EQ(CutForLog(L"xA123456789y", 5), L"x…（省略 11 位元組）");
}

// Init leaves a folder that already exists with the mode it already has.
TEST_F(LoggerTest, ExistingFolderKeepsItsPermissions) {
    std::filesystem::create_directory(home / ".velkapc");
    std::filesystem::permissions(home / ".velkapc", std::filesystem::perms(0750));
    Start();
    EXPECT_EQ(test::FileMode(home / ".velkapc"), 0750u);
}

// A plain file stands where the folder must be, so the folder cannot be made. Init and the write
// fail quietly, the file stays as it was, and nothing is reported to the sink.
TEST_F(LoggerTest, UncreatableFolderLosesLinesSilently) {
    test::WriteFileBytes(home / ".velkapc", "a file where the folder should be");
    Start();
    Logger::Info(L"lost");
    EXPECT_EQ(ReadFileBytes(home / ".velkapc"), "a file where the folder should be");
    EXPECT_TRUE(events.reports.empty());
}

}  // namespace
}  // namespace velka

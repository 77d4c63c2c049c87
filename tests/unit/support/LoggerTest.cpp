#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include "Fakes.h"
#include "TempHome.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;

struct RedactionCase {
    const wchar_t* input;
    const wchar_t* expected;
};

class RedactForLogTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactForLogTest, MasksValidNumbersOnly) {
    EXPECT_EQ(RedactForLog(GetParam().input), GetParam().expected);
}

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

// The search as the pattern reads, through the standard regular expressions.
std::wstring RedactWithRegex(const std::wstring& message) {
    static const std::wregex pattern(L"[A-Z][12]\\d{8}", std::regex::ECMAScript);
    std::wstring result = message;
    for (auto it = std::wsregex_iterator(message.begin(), message.end(), pattern);
         it != std::wsregex_iterator(); ++it) {
        if (IsValidNationalId(it->str())) {
            result.replace(static_cast<size_t>(it->position()) + 4, 3, L"***");
        }
    }
    return result;
}

// Texts dense in numbers and near-misses: valid numbers, numbers with a wrong check digit, and
// single characters (letters around A and the end of the table, digits, lower case, full-width
// digits, Chinese, blanks) that make and break the pattern's shape at their edges.
std::wstring RandomRedactionText(std::mt19937& random) {
    const std::wstring letters = L"ABCDEFGHJKLMNPQRSTUVXYWZIO";
    const std::wstring singles = L"AIOZa12709０ 身";
    auto pick = [&random](const std::wstring& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    std::wstring text;
    for (int pieces = std::uniform_int_distribution<int>(0, 8)(random); pieces > 0; --pieces) {
        const int kind = std::uniform_int_distribution<int>(0, 2)(random);
        if (kind == 0) {
            text.push_back(pick(singles));
            continue;
        }
        std::wstring number(1, pick(letters));
        number.push_back(pick(L"12"));
        for (int i = 0; i < 7; ++i) {
            number.push_back(pick(L"0123456789"));
        }
        for (wchar_t last = L'0'; last <= L'9'; ++last) {
            number.push_back(last);
            if (IsValidNationalId(number) == (kind == 1)) {
                break;
            }
            number.pop_back();
        }
        text += number;
    }
    return text;
}

TEST(RedactForLog, FindsWhatThePatternFinds) {
    std::mt19937 random(20251105);
    int masked = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::wstring text = RandomRedactionText(random);
        const std::wstring expected = RedactWithRegex(text);
        ASSERT_EQ(RedactForLog(text), expected) << WideToUtf8(text);
        masked += expected != text;
    }
    EXPECT_GT(masked, 5000);  // the texts did reach valid numbers
}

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

class LoggerTest : public testing::Test {
  protected:
    std::string LogPath() const { return home / ".velkapc/velkapc.log"; }
    void Start() { Logger::Init(Utf8ToWide(LogPath())); }

    TempHome home;
    test::RecordingEventSink events;
};

TEST_F(LoggerTest, WritesBeforeInitAreLostSilently) {
    Logger::Info(L"nobody hears this");
    EXPECT_FALSE(std::filesystem::exists(home / ".velkapc"));
    EXPECT_TRUE(events.reports.empty());
}

TEST_F(LoggerTest, LineFormatLevelsAndRedaction) {
    Start();
    EXPECT_EQ(test::FileMode(home / ".velkapc"), 0700u);
    Logger::Info(L"=== Start ===");
    Logger::Error(L"ID A123456789");
    Logger::Write(L"", L"WARN");
    Logger::Write(L"custom", L"TRACE");
    const std::string log = ReadFileBytes(LogPath());
    const std::regex expected(
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] INFO - === Start ===\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] ERROR - ID A123\*\*\*789\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] WARN - \n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] TRACE - custom\n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_EQ(test::FileMode(LogPath()), 0600u);
}

TEST_F(LoggerTest, ChineseTextReachesTheFileAsUtf8) {
    Start();
    Logger::Info(L"收到請求，處理 method: GetVersion");
    EXPECT_NE(ReadFileBytes(LogPath()).find("收到請求，處理 method: GetVersion\n"),
              std::string::npos);
}

TEST_F(LoggerTest, FailureGoesToTheEventSinkAndNotToTheCaller) {
    Start();
    Logger::Info(std::wstring(1, static_cast<wchar_t>(0xD800)));  // no UTF-8 form
    ASSERT_EQ(events.reports.size(), 1u);
    EXPECT_EQ(events.reports[0], "Logger exception: bad conversion");
    Logger::Info(L"next line");
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - next line"), std::string::npos);
}

TEST_F(LoggerTest, OversizedLogIsRemovedAtStartAndNeverGrowsPastTheLimit) {
    std::filesystem::create_directory(home / ".velkapc");
    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes, 'x'));
    Start();
    EXPECT_EQ(std::filesystem::file_size(LogPath()), kMaxLogFileBytes);

    // A line that would take the file past the limit starts it afresh.
    Logger::Info(L"would pass the limit during the run");
    const std::string restarted = ReadFileBytes(LogPath());
    EXPECT_LT(restarted.size(), 100u);
    EXPECT_NE(restarted.find("INFO - would pass the limit during the run\n"), std::string::npos);

    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes + 1, 'x'));
    Start();  // the next start
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    Logger::Info(L"fresh");
    EXPECT_LT(std::filesystem::file_size(LogPath()), 100u);
}

// The file stays open between lines; it must never swallow lines once the path names another
// file, and lines of another writer in between keep their place.
TEST_F(LoggerTest, LinesFollowTheFileAtThePath) {
    Start();
    Logger::Info(L"first");
    std::filesystem::remove(LogPath());  // another start's size check, say
    Logger::Info(L"after removal");
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - after removal\n"), std::string::npos);

    std::filesystem::rename(LogPath(), home / "rotated.log");
    Logger::Info(L"after rotation");
    EXPECT_EQ(ReadFileBytes(home / "rotated.log").find("after rotation"), std::string::npos);
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - after rotation\n"), std::string::npos);

    const int other = ::open(LogPath().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "other instance\n", 15), 15);
    ::close(other);
    Logger::Info(L"last");
    const std::string log = ReadFileBytes(LogPath());
    EXPECT_LT(log.find("after rotation"), log.find("other instance\n"));
    EXPECT_LT(log.find("other instance\n"), log.find("INFO - last\n"));

    // A new path takes the lines from then on.
    const std::string second = home / "second/velkapc.log";
    Logger::Init(Utf8ToWide(second));
    Logger::Info(L"elsewhere");
    EXPECT_EQ(ReadFileBytes(LogPath()).find("elsewhere"), std::string::npos);
    EXPECT_NE(ReadFileBytes(second).find("INFO - elsewhere\n"), std::string::npos);
    Logger::Reset();
    Logger::Info(L"dropped");
    EXPECT_EQ(ReadFileBytes(second).find("dropped"), std::string::npos);
}

TEST(CutForLog, KeepsTheStartAndCountsTheBytesLeftOut) {
    EXPECT_EQ(CutForLog(L"short", 5), L"short");
    EXPECT_EQ(CutForLog(L"abcdef", 3), L"abc…（省略 3 位元組）");
    EXPECT_EQ(CutForLog(L"ab王小明", 3), L"ab王…（省略 6 位元組）");
    // Never through an identity number, whose start the redaction would no longer see.
    EXPECT_EQ(CutForLog(L"xA123456789y", 5), L"x…（省略 11 位元組）");
}

TEST_F(LoggerTest, ExistingFolderKeepsItsPermissions) {
    std::filesystem::create_directory(home / ".velkapc");
    std::filesystem::permissions(home / ".velkapc", std::filesystem::perms(0750));
    Start();
    EXPECT_EQ(test::FileMode(home / ".velkapc"), 0750u);
}

TEST_F(LoggerTest, UncreatableFolderLosesLinesSilently) {
    test::WriteFileBytes(home / ".velkapc", "a file where the folder should be");
    Start();
    Logger::Info(L"lost");
    EXPECT_EQ(ReadFileBytes(home / ".velkapc"), "a file where the folder should be");
    EXPECT_TRUE(events.reports.empty());
}

}  // namespace
}  // namespace velka

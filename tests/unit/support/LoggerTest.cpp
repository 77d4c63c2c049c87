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
    const char* input;
    const char* expected;
};

class RedactForLogTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactForLogTest, MasksValidNumbersOnly) {
    EXPECT_EQ(RedactForLog(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactForLogTest,
    testing::Values(
        RedactionCase{"A123456789", "A123***789"}, RedactionCase{"A123456788", "A123456788"},
        RedactionCase{"a123456789", "a123456789"}, RedactionCase{"A323456789", "A323456789"},
        RedactionCase{"XA123456789", "XA123***789"}, RedactionCase{"A1234567890", "A123***7890"},
        RedactionCase{"A123456789 A123456788 A123456789", "A123***789 A123456788 A123***789"},
        // A wrong match is skipped whole: the valid number inside it is not seen.
        RedactionCase{"A1A123456789", "A1A123***789"},
        RedactionCase{"身分證 A123456789 結束", "身分證 A123***789 結束"}, RedactionCase{"", ""},
        RedactionCase{"no numbers here", "no numbers here"}));

// The UTF-8 form of wide test text (every character here is a valid code point).
std::string Utf8Of(const std::wstring& wide) {
    std::string utf8;
    for (const wchar_t ch : wide) {
        const auto c = static_cast<uint32_t>(ch);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// The search as the pattern reads, through the standard regular expressions over the
// characters.
std::wstring RedactWithRegex(const std::wstring& message) {
    static const std::wregex pattern(L"[A-Z][12]\\d{8}", std::regex::ECMAScript);
    std::wstring result = message;
    for (auto it = std::wsregex_iterator(message.begin(), message.end(), pattern);
         it != std::wsregex_iterator(); ++it) {
        if (IsValidNationalId(Utf8Of(it->str()))) {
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
            if (IsValidNationalId(Utf8Of(number)) == (kind == 1)) {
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
        ASSERT_EQ(RedactForLog(Utf8Of(text)), Utf8Of(expected)) << Utf8Of(text);
        masked += expected != text;
    }
    EXPECT_GT(masked, 5000);  // the texts did reach valid numbers
}

TEST(NationalId, CheckDigitUsesTheLetterTable) {
    EXPECT_TRUE(IsValidNationalId("A123456789"));
    EXPECT_FALSE(IsValidNationalId("A123456788"));
    // I is 34 and O is 35: a table in plain alphabetical order would get these wrong.
    EXPECT_TRUE(IsValidNationalId("I123456781"));
    EXPECT_FALSE(IsValidNationalId("I123456789"));
    EXPECT_TRUE(IsValidNationalId("O223456784"));
    EXPECT_TRUE(IsValidNationalId("W123456789"));
    EXPECT_FALSE(IsValidNationalId("A12345678"));
}

class LoggerTest : public testing::Test {
  protected:
    std::string LogPath() const { return home / ".velkapc/velkapc.log"; }
    void Start() { Logger::Init(LogPath()); }

    TempHome home;
    test::RecordingEventSink events;
};

TEST_F(LoggerTest, WritesBeforeInitAreLostSilently) {
    Logger::Info("nobody hears this");
    EXPECT_FALSE(std::filesystem::exists(home / ".velkapc"));
    EXPECT_TRUE(events.reports.empty());
}

TEST_F(LoggerTest, LineFormatLevelsAndRedaction) {
    Start();
    EXPECT_EQ(test::FileMode(home / ".velkapc"), 0700u);
    Logger::Info("=== Start ===");
    Logger::Error("ID A123456789");
    Logger::Write("", LogLevel::Warn);
    const std::string log = ReadFileBytes(LogPath());
    const std::regex expected(
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] INFO - === Start ===\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] ERROR - ID A123\*\*\*789\n)"
        R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] WARN - \n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_EQ(test::FileMode(LogPath()), 0600u);
}

TEST_F(LoggerTest, ChineseTextReachesTheFileAsUtf8) {
    Start();
    Logger::Info("收到請求，處理 method: GetVersion");
    EXPECT_NE(ReadFileBytes(LogPath()).find("收到請求，處理 method: GetVersion\n"),
              std::string::npos);
}

TEST_F(LoggerTest, FailureGoesToTheEventSinkAndNotToTheCaller) {
    Start();
    Logger::Info("\xED\xA0\x80");  // a surrogate's code, which UTF-8 does not hold
    ASSERT_EQ(events.reports.size(), 1u);
    EXPECT_EQ(events.reports[0], "Logger exception: bad conversion");
    Logger::Info("next line");
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - next line"), std::string::npos);
}

TEST_F(LoggerTest, OversizedLogIsRemovedAtStartAndNeverGrowsPastTheLimit) {
    std::filesystem::create_directory(home / ".velkapc");
    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes, 'x'));
    Start();
    EXPECT_EQ(std::filesystem::file_size(LogPath()), kMaxLogFileBytes);

    // A line that would take the file past the limit starts it afresh.
    Logger::Info("would pass the limit during the run");
    const std::string restarted = ReadFileBytes(LogPath());
    EXPECT_LT(restarted.size(), 100u);
    EXPECT_NE(restarted.find("INFO - would pass the limit during the run\n"), std::string::npos);

    test::WriteFileBytes(LogPath(), std::string(kMaxLogFileBytes + 1, 'x'));
    Start();  // the next start
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    Logger::Info("fresh");
    EXPECT_LT(std::filesystem::file_size(LogPath()), 100u);
}

// The file stays open between lines; it must never swallow lines once the path names another
// file, and lines of another writer in between keep their place.
TEST_F(LoggerTest, LinesFollowTheFileAtThePath) {
    Start();
    Logger::Info("first");
    std::filesystem::remove(LogPath());  // another start's size check, say
    Logger::Info("after removal");
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - after removal\n"), std::string::npos);

    std::filesystem::rename(LogPath(), home / "rotated.log");
    Logger::Info("after rotation");
    EXPECT_EQ(ReadFileBytes(home / "rotated.log").find("after rotation"), std::string::npos);
    EXPECT_NE(ReadFileBytes(LogPath()).find("INFO - after rotation\n"), std::string::npos);

    const int other = ::open(LogPath().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "other instance\n", 15), 15);
    ::close(other);
    Logger::Info("last");
    const std::string log = ReadFileBytes(LogPath());
    EXPECT_LT(log.find("after rotation"), log.find("other instance\n"));
    EXPECT_LT(log.find("other instance\n"), log.find("INFO - last\n"));

    // A new path takes the lines from then on.
    const std::string second = home / "second/velkapc.log";
    Logger::Init(second);
    Logger::Info("elsewhere");
    EXPECT_EQ(ReadFileBytes(LogPath()).find("elsewhere"), std::string::npos);
    EXPECT_NE(ReadFileBytes(second).find("INFO - elsewhere\n"), std::string::npos);
    Logger::Reset();
    Logger::Info("dropped");
    EXPECT_EQ(ReadFileBytes(second).find("dropped"), std::string::npos);
}

TEST(CutForLog, KeepsTheStartAndCountsTheBytesLeftOut) {
    EXPECT_EQ(CutForLog("short", 5), "short");
    EXPECT_EQ(CutForLog("abcdef", 3), "abc…（省略 3 位元組）");
    EXPECT_EQ(CutForLog("ab王小明", 3), "ab王…（省略 6 位元組）");
    // Never through an identity number, whose start the redaction would no longer see.
    EXPECT_EQ(CutForLog("xA123456789y", 5), "x…（省略 11 位元組）");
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
    Logger::Info("lost");
    EXPECT_EQ(ReadFileBytes(home / ".velkapc"), "a file where the folder should be");
    EXPECT_TRUE(events.reports.empty());
}

}  // namespace
}  // namespace velka

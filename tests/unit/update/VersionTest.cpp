/*
 * Covers reading the product version from the note that an executable carries, with a problem kind
 * for each way that reading fails. Also covers reading the running program's own version,
 * ParseVersion's strict reading of dotted text, and CompareWithLocalVersion's component-wise
 * comparison against a local version text the test swaps in. The bad-note cases come from editing
 * single bytes of the old probe.
 */
#include <gtest/gtest.h>

#include "TempHome.h"
#include "support/FatalError.h"
#include "update/LocalVersion.h"
#include "update/VersionNote.h"
#include "update/Versions.h"

namespace velka {
namespace {

using test::ReadFileBytes;
using test::TempHome;
using test::WriteFileBytes;

TEST(VersionNoteTest, ReadsTheBuildVersionAlsoBehindASignature) {
    EXPECT_EQ(ReadProductVersion(VELKA_PROBE_OLD), VELKA_PROBE_OLD_VERSION);
    TempHome home;
    // 4096 bytes appended after the ELF image imitate a signature, and the version must still be
    // found.
    WriteFileBytes(home / "signed", ReadFileBytes(VELKA_PROBE_NEW) + std::string(4096, 'S'));
    EXPECT_EQ(ReadProductVersion(home / "signed"), VELKA_PROBE_NEW_VERSION);
}

// The probe's bytes with the note changed by edit (given the offset of the note's header).
template <typename Edit>
std::string EditedProbe(Edit edit) {
    std::string bytes = ReadFileBytes(VELKA_PROBE_OLD);
    // The pattern has an embedded NUL, so its length is given: "velkapc" is 7 bytes, the NUL 1 and
    // "ProductVersion=" 15, which makes 23.
    const size_t name = bytes.find(std::string("velkapc\0ProductVersion=", 23));
    EXPECT_NE(name, std::string::npos);
    // An ELF note header is three 4-byte words (name size, descriptor size, type), so the header
    // begins 12 bytes before the name.
    edit(bytes, name - 12);
    return bytes;
}

struct NoteCase {
    const char* name;
    std::string bytes;
    VersionNoteProblem problem;
};

class VersionNoteProblemTest : public testing::TestWithParam<NoteCase> {};

TEST_P(VersionNoteProblemTest, NamesWhatIsWrong) {
    TempHome home;
    WriteFileBytes(home / "exe", GetParam().bytes);
    try {
        ReadProductVersion(home / "exe");
        // Reaching this line means no VersionNoteError was thrown, which fails the case.
        FAIL() << "read a version";
    } catch (const VersionNoteError& error) {
        EXPECT_EQ(error.problem(), GetParam().problem) << error.what();
    }
}

// Offsets count from the note header: at+12 is the name's first byte, so 'V' gives another note
// name; at+5 is the second byte of the descriptor size, and 0x7F makes the content run past the
// section; at+20 is 8 bytes into the name, past "velkapc" and its NUL, so 'X' spoils
// "ProductVersion".
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionNoteProblemTest,
    testing::Values(NoteCase{"NotElf", "#!/bin/sh\necho hello\n", VersionNoteProblem::CannotRead},
                    NoteCase{"Truncated", ReadFileBytes(VELKA_PROBE_OLD).substr(0, 40),
                             VersionNoteProblem::CannotRead},
                    NoteCase{"OtherNoteName",
                             EditedProbe([](std::string& b, size_t at) { b[at + 12] = 'V'; }),
                             VersionNoteProblem::NoNote},
                    NoteCase{"ContentPastSection",
                             EditedProbe([](std::string& b, size_t at) { b[at + 5] = '\x7F'; }),
                             VersionNoteProblem::BadNote},
                    NoteCase{"NoProductVersion",
                             EditedProbe([](std::string& b, size_t at) { b[at + 20] = 'X'; }),
                             VersionNoteProblem::NoVersion}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionNoteTest, MissingFileCannotBeRead) {
    try {
        ReadProductVersion("/nonexistent/velkapc");
        FAIL();
    } catch (const VersionNoteError& error) {
        EXPECT_EQ(error.problem(), VersionNoteProblem::CannotRead);
    }
}

TEST(ReadLocalVersionTest, ExecutableWithoutNoteFails) {
    // The test program itself carries no version note.
    try {
        // The test binary has no version note, so ReadLocalVersion throws a FatalError with this
        // fixed message.
        ReadLocalVersion();
        FAIL();
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), "取得目前執行檔版本資訊失敗，GetFileVersionInfo");
    }
}

struct ParseCase {
    std::string text;
    std::vector<int32_t> components;
};

class ParseVersionTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersionTest, ReadsComponentsOrNothing) {
    // An empty vector is how ParseVersion rejects a whole text.
    EXPECT_EQ(ParseVersion(GetParam().text), GetParam().components);
}

// Blanks around a component are skipped and one trailing dot is dropped, while leading zeros read
// as numbers ("007" is 7). 2147483647 fits in int32_t but 2147483648 does not, so it rejects the
// whole text. Empty inner components, signs and letters also reject everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVersionTest,
    testing::Values(ParseCase{"1.0.2.20251105", {1, 0, 2, 20251105}},
                    ParseCase{" 1 . 0 .\t2\r\n", {1, 0, 2}},
                    ParseCase{"1.0\xA1\x40.3", {1, 0, 3}},  // Big5 ideographic space
                    ParseCase{"1.0.", {1, 0}}, ParseCase{"007", {7}},
                    ParseCase{"2147483647", {2147483647}}, ParseCase{"2147483648", {}},
                    ParseCase{"99999999999", {}}, ParseCase{"", {}}, ParseCase{".", {}},
                    ParseCase{"1..2", {}}, ParseCase{"1.-1", {}}, ParseCase{"1.0b", {}},
                    ParseCase{"<html><body>Service Unavailable</body></html>", {}}));

struct CompareCase {
    const char* server;
    const char* local;
    int expected;
};

class CompareVersionsTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionsTest, ComparesComponentWise) {
    // The local version text is process-wide state, so it is saved and restored around each case;
    // EXPECT_EQ does not abort, so the restore always runs.
    const std::string saved = LocalVersionText();
    const std::string local = GetParam().local;
    SetLocalVersionText(std::string(local.begin(), local.end()));
    EXPECT_EQ(CompareWithLocalVersion(GetParam().server), GetParam().expected);
    SetLocalVersionText(saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVersionsTest,
    testing::Values(CompareCase{"1.0.2.20251105", "1.0.2.20251105", 0},
                    CompareCase{"1.0.3", "1.0.2.20251105", 1}, CompareCase{"1.0.2", "1.0.2.0", 0},
                    CompareCase{"1.0.10", "1.0.9", 1}, CompareCase{"1.0.9", "1.0.10", -1},
                    CompareCase{"1.0.2", "", -1}, CompareCase{"<html></html>", "1.0.2", -1},
                    CompareCase{"99999999999", "1.0.2", -1}));

}  // namespace
}  // namespace velka

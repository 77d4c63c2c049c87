/*
 * Checks how [@user] paths are expanded from HOME and that the expanded paths work with the
 * certificate file writer and reader. It also checks how the PFX file name is picked from a
 * request.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "TempHome.h"
#include "certificates/CertificateFileLocations.h"
#include "certificates/CertificateFileReading.h"
#include "certificates/CertificateFileWriting.h"
#include "status/RequestStatus.h"

namespace velka {
namespace {

// HOME set to a given text for one test; TempHome restores the real one.
class ProfileFolder : public testing::Test {
  protected:
    // Overwrites HOME for the rest of the test; ExpandUserPath and UserProfileFolderText take the
    // profile folder from it.
    void SetHome(const std::string& folder) { ::setenv("HOME", folder.c_str(), 1); }

    test::TempHome home;
};

struct ExpandCase {
    const char* label;
    std::string path;
    std::string expanded;
};

class ExpandUserPathCases : public ProfileFolder, public testing::WithParamInterface<ExpandCase> {};

TEST_P(ExpandUserPathCases, ReplacesThePlaceholderAndBackslashes) {
    // A Windows-style profile path, which shows that backslashes coming from HOME are converted as
    // well.
    SetHome("C:\\Users\\user1");
    EXPECT_EQ(ExpandUserPath(GetParam().path), GetParam().expanded);
}

// The placeholder matches only in lower case and at every occurrence. Every backslash becomes a
// slash, while spaces and doubled slashes are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandUserPathCases,
    testing::Values(
        ExpandCase{"FolderWithBackslashes", "[@user]\\certs\\", "C:/Users/user1/certs/"},
        ExpandCase{"TwoPlaceholders", "[@user]/a/[@user]", "C:/Users/user1/a/C:/Users/user1"},
        ExpandCase{"OtherLetterCase", "[@USER]\\certs", "[@USER]/certs"},
        ExpandCase{"NoPlaceholder", "D:\\certs\\x.pfx", "D:/certs/x.pfx"},
        ExpandCase{"NothingElseChanges", " [@user]//x/ ", " C:/Users/user1//x/ "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProfileFolder, InsertedProfileTextIsNotSearchedAgain) {
    SetHome("/home/[@user]");
    // Text inserted from HOME is not scanned again, so a profile that contains [@user] is copied
    // as it is.
    EXPECT_EQ(ExpandUserPath("[@user]/x"), "/home/[@user]/x");
}

TEST_F(ProfileFolder, ChineseProfileFolderIsReachedByTheFileOperations) {
    const std::string profile = home / "使用者王";
    std::filesystem::create_directory(profile);
    SetHome(profile);
    const std::string path = ExpandUserPath("[@user]\\憑證\\M0001.pfx");
    EXPECT_EQ(path, profile + "/憑證/M0001.pfx");

    RequestStatus status;
    const std::string bytes = "not a certificate, but bytes";
    // The test never creates the 憑證 subfolder, so the successful write shows the writer makes it.
    status.SetStatus(WriteCertificateFile(
                         path, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()})
                         .Status());
    ASSERT_EQ(status.errorCode, 0);
    EXPECT_EQ(test::ReadFileBytes(profile + "/憑證/M0001.pfx"), bytes);
    status.SetStatus(ReadCertificateFileBase64(path).Status());
    EXPECT_EQ(status.errorCode, 1212014);  // found and read; only its content is wrong
}

TEST_F(ProfileFolder, ProfileThatIsNotUtf8IsLeftOut) {
    // A HOME that is not valid UTF-8 gives an empty profile text, so the placeholder expands to
    // nothing.
    SetHome("/home/bad\xff");
    EXPECT_EQ(UserProfileFolderText(), "");
    EXPECT_EQ(ExpandUserPath("[@user]/x"), "/x");
}

TEST(CertificateFileName, DefaultNameWinsEvenWhenEmpty) {
    using nlohmann::json;
    // Without pcDefaultPfxName, memberNo is the name; when pcDefaultPfxName is present it is used,
    // even when empty.
    EXPECT_EQ(CertificateFileName(json{{"memberNo", "M0001"}}) + ".pfx", "M0001.pfx");
    EXPECT_EQ(CertificateFileName(json{{"memberNo", "M0001"}, {"pcDefaultPfxName", "mine"}}),
              "mine");
    EXPECT_EQ(CertificateFileName(json{{"memberNo", "M0001"}, {"pcDefaultPfxName", ""}}) + ".pfx",
              ".pfx");
    // A non-string name, or a request with neither key, throws nlohmann's json exception.
    EXPECT_THROW(CertificateFileName(json{{"pcDefaultPfxName", 5}}), json::exception);
    EXPECT_THROW(CertificateFileName(json::object()), json::exception);
}

}  // namespace
}  // namespace velka

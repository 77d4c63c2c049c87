/*
 * Checks the helpers that make private folders and files and open files under a lock. Folders are
 * made with mode 0700, and an existing folder is accepted as it is. Files are created with mode
 * 0600, replacing what was there, and are handed back as a UniqueFd that closes when it leaves
 * scope. Readers share a file while a writer needs it alone, and a conflict fails at once with the
 * errno on stderr; the tests capture stdout and stderr to compare the messages.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TempHome.h"
#include "support/ProtectedFiles.h"

namespace velka {
namespace {

using test::FileMode;
using test::TempHome;

class ProtectedFilesTest : public testing::Test {
  protected:
    TempHome home;
};

TEST_F(ProtectedFilesTest, FolderIsPrivateAndExistingFolderIsLeftAlone) {
    testing::internal::CaptureStdout();
    // A new folder gets 0700, and the success message is printed for it just as for the existing
    // folder below.
    EXPECT_TRUE(CreateProtectedDirectory(home / "secure"));
    EXPECT_EQ(FileMode(home / "secure"), 0700u);

    std::filesystem::create_directory(home / "shared");
    std::filesystem::permissions(home / "shared", std::filesystem::perms(0755));
    EXPECT_TRUE(CreateProtectedDirectory(home / "shared"));
    // An existing folder counts as success and keeps its 0755.
    EXPECT_EQ(FileMode(home / "shared"), 0755u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Directory created with secure permissions.\n"
              "Directory created with secure permissions.\n");
}

TEST_F(ProtectedFilesTest, FolderFailures) {
    test::WriteFileBytes(home / "file", "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CreateProtectedDirectory(home / "file"));           // not a folder
    EXPECT_FALSE(CreateProtectedDirectory(home / "missing/child"));  // parent missing
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create the directory.\nFailed to create the directory.\n");
}

TEST_F(ProtectedFilesTest, CreateReplacesAnExistingFileAndMakesItPrivate) {
    const std::string path = home / "cert.pfx";
    test::WriteFileBytes(path, "old content");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    {
        UniqueFd fd = CreateProtectedFile(path);
        ASSERT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), "new", 3), 3);
    }
    EXPECT_EQ(test::ReadFileBytes(path), "new");
    // The mode is reset to 0600 even though the old file was 0644.
    EXPECT_EQ(FileMode(path), 0600u);
}

TEST_F(ProtectedFilesTest, LockConflictsBetweenWritersAndReaders) {
    const std::string path = home / "cert.pfx";
    test::WriteFileBytes(path, "content");

    UniqueFd reader1 = OpenProtectedFile(path);
    UniqueFd reader2 = OpenProtectedFile(path);
    EXPECT_TRUE(reader1);
    EXPECT_TRUE(reader2);  // readers share

    testing::internal::CaptureStderr();
    // The writer finds shared locks held and fails without waiting.
    EXPECT_FALSE(CreateProtectedFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create the file. Error: " + std::to_string(EWOULDBLOCK) + "\n");
    EXPECT_EQ(test::ReadFileBytes(path), "content");  // a held file is never emptied

    // Closing both readers releases their locks, so a writer can now take the file.
    reader1.reset();
    reader2.reset();
    UniqueFd writer = CreateProtectedFile(path);
    ASSERT_TRUE(writer);
    testing::internal::CaptureStderr();
    // While the writer holds the file, neither a reader nor a second writer gets in; stderr is
    // captured only to keep the test output quiet.
    EXPECT_FALSE(OpenProtectedFile(path));
    EXPECT_FALSE(CreateProtectedFile(path));
    testing::internal::GetCapturedStderr();
}

TEST_F(ProtectedFilesTest, OpenMissingFileReportsErrno) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(OpenProtectedFile(home / "missing.pfx"));
    // Error 2 is ENOENT, the errno for a missing path.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open the file. Error: 2\n");
}

TEST_F(ProtectedFilesTest, SymlinksAreNotFollowed) {
    test::WriteFileBytes(home / "target", "keep me");
    std::filesystem::create_symlink(home / "target", home / "link");
    testing::internal::CaptureStderr();
    // A link is refused both when creating and when opening, so its target keeps its content.
    EXPECT_FALSE(CreateProtectedFile(home / "link"));
    EXPECT_FALSE(OpenProtectedFile(home / "link"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::ReadFileBytes(home / "target"), "keep me");
}

}  // namespace
}  // namespace velka

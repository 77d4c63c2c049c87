/*
 * Tests the helpers that create private folders and lock-guarded private files, with the logger
 * writing into a temporary home. Before each test the fixture starts the log and captures both
 * standard streams. Afterwards it resets the logger and requires both streams to be empty, so
 * every note must reach the log file alone. Errors reads back the ERROR lines in order, so tests
 * can check how many notes were written and their exact wording. Folder tests check the 0700 mode
 * of new folders, the mode kept by folders that already exist, and the refusal of links. File
 * tests check truncation, the 0600 mode, read locks shared against an exclusive writer, and
 * refusal of non-regular files and links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "TempHome.h"
#include "support/Logger.h"
#include "support/ProtectedFiles.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::FileMode;
using test::TempHome;

// Notes go to the log only: the standard streams stay empty.
class ProtectedFilesTest : public testing::Test {
  protected:
    // Each test gets its own log file in its own home, so Errors sees only the notes of that test.
    ProtectedFilesTest() {
        Logger::Init(home / "velkapc.log");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Reset detaches the logger before TempHome is destroyed, and the empty captures prove that no
    // helper printed to stdout or stderr.
    ~ProtectedFilesTest() override {
        Logger::Reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The log's ERROR messages, in order.
    std::vector<std::string> Errors() const {
        std::vector<std::string> errors;
        std::istringstream lines(test::ReadFileBytes(home / "velkapc.log"));
        for (std::string line; std::getline(lines, line);) {
            // The offset 10 is the length of "] ERROR - ", so the message starts right after the
            // level marker.
            if (const size_t at = line.find("] ERROR - "); at != std::string::npos) {
                errors.push_back(line.substr(at + 10));
            }
        }
        return errors;
    }

    TempHome home;
};

// An existing folder counts as success and keeps its 0755 mode, and neither case writes an error
// note.
TEST_F(ProtectedFilesTest, FolderIsPrivateAndExistingFolderIsLeftAlone) {
    EXPECT_TRUE(CreateProtectedDirectory(home / "secure"));
    EXPECT_EQ(FileMode(home / "secure"), 0700u);

    std::filesystem::create_directory(home / "shared");
    std::filesystem::permissions(home / "shared", std::filesystem::perms(0755));
    EXPECT_TRUE(CreateProtectedDirectory(home / "shared"));
    EXPECT_EQ(FileMode(home / "shared"), 0755u);
    EXPECT_TRUE(Errors().empty());
}

// A file standing at the path and a missing parent both fail, each with the same note, one per
// call.
TEST_F(ProtectedFilesTest, FolderFailures) {
    test::WriteFileBytes(home / "file", "x");
    EXPECT_FALSE(CreateProtectedDirectory(home / "file"));           // not a folder
    EXPECT_FALSE(CreateProtectedDirectory(home / "missing/child"));  // parent missing
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Failed to create the directory.",
                                                  "Failed to create the directory."}));
}

// A folder of our own data must be the folder itself, and is made private again; the folder a
// caller merely accepts may be reached through a link. Neither writes a note: the caller reports.
TEST_F(ProtectedFilesTest, OwnFolderIsNeverALinkAndIsMadePrivateAgain) {
    // link points at target, a 0755 folder, so the later mode check on target shows whether any
    // call changed it through the link.
    std::filesystem::create_directory(home / "opened");
    std::filesystem::permissions(home / "opened", std::filesystem::perms(0755));
    std::filesystem::create_directory(home / "target");
    std::filesystem::permissions(home / "target", std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(home / "target", home / "link");
    test::WriteFileBytes(home / "file", "x");
    struct Case {
        const char* name;
        ExistingFolder existing;
        int error;
    };
    // The expected value is the errno returned, or 0 on success: MadePrivate refuses a link or a
    // file with ENOTDIR, a missing parent gives ENOENT, and Accepted takes the link.
    for (const Case& c : {Case{"new", ExistingFolder::MadePrivate, 0},
                          Case{"opened", ExistingFolder::MadePrivate, 0},
                          Case{"link", ExistingFolder::MadePrivate, ENOTDIR},
                          Case{"file", ExistingFolder::MadePrivate, ENOTDIR},
                          Case{"file", ExistingFolder::Accepted, ENOTDIR},
                          Case{"missing/child", ExistingFolder::MadePrivate, ENOENT},
                          Case{"link", ExistingFolder::Accepted, 0}}) {
        EXPECT_EQ(MakeProtectedDirectory(home / c.name, c.existing), c.error) << c.name;
    }
    EXPECT_EQ(FileMode(home / "new"), 0700u);
    EXPECT_EQ(FileMode(home / "opened"), 0700u);
    EXPECT_EQ(FileMode(home / "target"), 0755u);  // never changed through the link
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ProtectedFilesTest, CreateReplacesAnExistingFileAndMakesItPrivate) {
    const std::string path = home / "cert.pfx";
    test::WriteFileBytes(path, "old content");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    {
        // The inner block closes the descriptor before the file is read back.
        UniqueFd fd = CreateProtectedFile(path);
        ASSERT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), "new", 3), 3);
    }
    // The old 11 bytes are gone, so the file was emptied rather than written over in place, and
    // its 0644 mode became 0600.
    EXPECT_EQ(test::ReadFileBytes(path), "new");
    EXPECT_EQ(FileMode(path), 0600u);
}

// Two readers can hold the file together, but a writer is refused with EWOULDBLOCK while they do.
// Once both readers are released a writer gets the file, and it then shuts out readers and other
// writers alike.
TEST_F(ProtectedFilesTest, LockConflictsBetweenWritersAndReaders) {
    const std::string path = home / "cert.pfx";
    test::WriteFileBytes(path, "content");

    UniqueFd reader1 = OpenProtectedFile(path);
    UniqueFd reader2 = OpenProtectedFile(path);
    EXPECT_TRUE(reader1);
    EXPECT_TRUE(reader2);  // readers share

    EXPECT_FALSE(CreateProtectedFile(path));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to create the file. Error: " +
                                                 std::to_string(EWOULDBLOCK)});
    EXPECT_EQ(test::ReadFileBytes(path), "content");  // a held file is never emptied

    reader1.reset();
    reader2.reset();
    UniqueFd writer = CreateProtectedFile(path);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(OpenProtectedFile(path));
    EXPECT_FALSE(CreateProtectedFile(path));
}

TEST_F(ProtectedFilesTest, OpenMissingFileReportsErrno) {
    // The note carries the raw errno; 2 is ENOENT, which a missing file gives on Linux.
    EXPECT_FALSE(OpenProtectedFile(home / "missing.pfx"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to open the file. Error: 2"});
}

// A FIFO, a folder and a device are each refused with one note; the FIFO call returning at all
// shows that the open does not wait for a writer.
TEST_F(ProtectedFilesTest, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
    ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(OpenProtectedFile(home / "pipe"));  // returns at once, no writer needed
    std::filesystem::create_directory(home / "folder");
    EXPECT_FALSE(OpenProtectedFile(home / "folder"));
    EXPECT_FALSE(OpenProtectedFile(std::string("/dev/null")));
    EXPECT_EQ(Errors().size(), 3u);
}

// Create and open both refuse a symlink as the final part of the path, and the target keeps its
// content, so create never emptied it through the link.
TEST_F(ProtectedFilesTest, SymlinksAreNotFollowed) {
    test::WriteFileBytes(home / "target", "keep me");
    std::filesystem::create_symlink(home / "target", home / "link");
    EXPECT_FALSE(CreateProtectedFile(home / "link"));
    EXPECT_FALSE(OpenProtectedFile(home / "link"));
    EXPECT_EQ(test::ReadFileBytes(home / "target"), "keep me");
}

}  // namespace
}  // namespace velka

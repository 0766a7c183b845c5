#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "helper/FileHelper.h"
#include "support/TempDir.h"

using namespace tervane::measurement_library;
using tervane::testing::ScopedCurrentDirectory;
using tervane::testing::TempDir;

namespace {

TEST(FileHelperTest, WrittenBytesReadBackUnchanged) {
    TempDir dir;
    const std::string cases[] = {"", "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10", "line one\nline two\r\n", std::string("a\0b", 3)};
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        const auto path = (dir / "agent").string();
        ASSERT_TRUE(FileHelper::writeToFile(path, content));
        EXPECT_EQ(FileHelper::readFromFile(path), content);
        EXPECT_EQ(std::filesystem::file_size(path), content.size());
    }
}

TEST(FileHelperTest, RewriteTruncatesTheOldContent) {
    TempDir dir;
    const auto path = (dir / "uuid").string();
    ASSERT_TRUE(FileHelper::writeToFile(path, "a much longer first text"));
    ASSERT_TRUE(FileHelper::writeToFile(path, "short"));
    EXPECT_EQ(FileHelper::readFromFile(path), "short");
}

TEST(FileHelperTest, RelativePathsAreTakenFromTheCurrentDirectory) {
    TempDir dir;
    ScopedCurrentDirectory cwd(dir.path());
    ASSERT_TRUE(FileHelper::writeToFile("./agent", "id"));
    EXPECT_EQ(FileHelper::readFromFile((dir / "agent").string()), "id");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_TRUE(FileHelper::writeToFile("sub/../sub/file", "x"));
    EXPECT_EQ(FileHelper::readFromFile("./sub/file"), "x");
}

TEST(FileHelperTest, MissingFileReadsEmptyWithNotFoundLine) {
    TempDir dir;
    const auto path = (dir / "missing").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileHelper::readFromFile(path), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File: '" + path + "' not found\n");
    EXPECT_FALSE(FileHelper::readFromFileAsStream(path).is_open());
}

// A file that cannot be opened is a failure, not a silent success.
TEST(FileHelperTest, UnwritableTargetsReportFailure) {
    TempDir dir;
    std::filesystem::create_directory(dir / "adir");
    const std::string targets[] = {(dir / "no-such-dir" / "file").string(), (dir / "adir").string()};
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(FileHelper::writeToFile(target, "content"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(target), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// A folder or a FIFO where a file belongs reads as empty at once, with a line
// that says so; neither is written to.
TEST(FileHelperTest, WhatIsNoRegularFileIsNeitherReadNorWritten) {
    TempDir dir;
    const auto folder = dir / "folder";
    const auto fifo = dir / "fifo";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {folder.string(), fifo.string()}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(FileHelper::readFromFile(path), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "File: '" + path + "' is not a regular file\n");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(FileHelper::writeToFile(path, "0b8e1e32-6f7a-4a47-9f34-2a1f4b7c9d10"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file: " + path), std::string::npos);
    }
}

}  // namespace

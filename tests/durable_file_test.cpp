// Reading and replacing the settings file on the system the tests run on, the Windows side under
// Wine included: names beyond ASCII, a file another program holds open, a read-only file, what a
// save cut off leaves behind, and what is not a file at all.
#include "durable_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

class DurableFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder and a file named beyond ASCII and beyond the Windows code page: UTF-8 to the
        // plug-in, UTF-16 to Windows.
        folder_ = fs::temp_directory_path() /
                  fs::u8path(std::string("calmcrest-\xd0\x96-\xe6\x97\xa5\xe6\x9c\xac-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }
    fs::path file() const { return folder_ / fs::u8path("Calmcrest-\xc3\xa9\xe2\x82\xac.ini"); }
    std::string path() const { return file().u8string(); }

    // Every name in the folder, as UTF-8.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            found.push_back(entry.path().filename().u8string());
        return found;
    }

    fs::path folder_;
};

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST_F(DurableFile, TheFileIsWrittenAndReadUnderItsOwnName) {
    const std::string text = "limiterDB=-12\nignore_\xc3\xa9=1\r\n";  // bytes as they are
    const durable::ReplaceResult created = durable::replaceFile(path(), text);
    EXPECT_EQ(created.outcome, durable::ReplaceResult::Replaced) << created.reason;
    EXPECT_EQ(names(), std::vector<std::string>{file().filename().u8string()});
    EXPECT_EQ(contents(file()), text);

    const durable::ReplaceResult replaced = durable::replaceFile(path(), "a=1\n");
    EXPECT_EQ(replaced.outcome, durable::ReplaceResult::Replaced) << replaced.reason;
    const durable::ReadResult read = durable::readSmallFile(path(), 100);
    EXPECT_EQ(read.kind, durable::ReadResult::Read);
    EXPECT_EQ(read.text, "a=1\n");
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(DurableFile, WhatStandsAtThePathIsReadOnlyWhenItIsASmallFile) {
    EXPECT_EQ(durable::readSmallFile(path(), 100).kind, durable::ReadResult::Missing);
    EXPECT_EQ(durable::readSmallFile((folder_ / "missing" / "x.ini").u8string(), 100).kind,
              durable::ReadResult::Missing);

    writeFile(file(), std::string(101, 'x'));
    const durable::ReadResult large = durable::readSmallFile(path(), 100);
    EXPECT_EQ(large.kind, durable::ReadResult::Unreadable);
    EXPECT_EQ(large.reason, "it is larger than any settings file can be");
    EXPECT_TRUE(large.regularFile);
    EXPECT_EQ(durable::readSmallFile(path(), 101).text, std::string(101, 'x'));

    fs::remove(file());
    fs::create_directory(file());
    const durable::ReadResult folder = durable::readSmallFile(path(), 100);
    EXPECT_EQ(folder.kind, durable::ReadResult::Unreadable);
    EXPECT_FALSE(folder.regularFile);
}

TEST_F(DurableFile, WhatASaveCutOffLeftIsRemovedAndOnlyThat) {
    writeFile(file(), "old\n");
    const std::string base = file().filename().u8string();
    for (const std::string& name : {base + ".saving", base + ".saving-0123456789abcdef"})
        writeFile(folder_ / fs::u8path(name), "cut off");
    // Not ours: another name, or our mark without the '-'.
    const std::vector<std::string> others = {base + ".savings", "other.ini.saving-1",
                                             base + ".bak"};
    for (const std::string& name : others) writeFile(folder_ / fs::u8path(name), "keep");

    ASSERT_EQ(durable::replaceFile(path(), "new\n").outcome, durable::ReplaceResult::Replaced);
    std::vector<std::string> expected = others;
    expected.push_back(base);
    std::vector<std::string> found = names();
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(contents(file()), "new\n");
}

#if defined(_WIN32)

// Another program's handle on the file, opened with the sharing it allows others.
struct OtherProgramsHandle {
    HANDLE handle;
    OtherProgramsHandle(const fs::path& file, DWORD sharing)
        : handle(CreateFileW(file.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OtherProgramsHandle() { CloseHandle(handle); }
    std::string read() const {
        char text[64] = {};
        DWORD got = 0;
        SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
        ReadFile(handle, text, sizeof text - 1, &got, nullptr);
        return std::string(text, got);
    }
};

// Windows 10 replaces a file held open with its deletion shared (as editors and indexers hold
// files) where the file system has POSIX semantics; Wine and older Windows refuse, as every
// Windows refuses to replace a file held open without. Either way the file is whole, the save
// says which, and the other program reads on in what it had.
TEST_F(DurableFile, AFileAnotherProgramHoldsOpenIsReplacedOrLeftWholeAndSaid) {
    struct Case {
        const char* name;
        DWORD sharing;
        bool mayBeReplaced;
    } cases[] = {
        {"shared for reading, writing and deleting",
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"shared for reading only", FILE_SHARE_READ, false},
        {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file(), "old\n");
        durable::ReplaceResult result;
        {
            const OtherProgramsHandle other(file(), c.sharing);
            ASSERT_NE(other.handle, INVALID_HANDLE_VALUE);
            result = durable::replaceFile(path(), "new\n");
            EXPECT_EQ(other.read(), "old\n");
        }
        if (result.outcome == durable::ReplaceResult::Replaced) {
            EXPECT_TRUE(c.mayBeReplaced);
            EXPECT_EQ(contents(file()), "new\n");
        } else {
            EXPECT_EQ(result.outcome, durable::ReplaceResult::NotReplaced);
            EXPECT_EQ(result.reason.rfind("cannot replace it: ", 0), 0u) << result.reason;
            EXPECT_EQ(contents(file()), "old\n");
        }
        EXPECT_EQ(names().size(), 1u) << "a temporary file is left";
        // Once the other program lets go, the next save goes through.
        EXPECT_EQ(durable::replaceFile(path(), "next\n").outcome, durable::ReplaceResult::Replaced);
        EXPECT_EQ(contents(file()), "next\n");
    }
}

TEST_F(DurableFile, AFileAnotherProgramHasOpenForWritingIsRead) {
    writeFile(file(), "limiterDB=-12\n");
    const HANDLE writer = CreateFileW(file().c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const durable::ReadResult read = durable::readSmallFile(path(), 100);
    CloseHandle(writer);
    EXPECT_EQ(read.kind, durable::ReadResult::Read) << read.reason;
    EXPECT_EQ(read.text, "limiterDB=-12\n");
}

TEST_F(DurableFile, AReadOnlyFileIsLeftAsItIsAndSaid) {
    writeFile(file(), "old\n");
    ASSERT_TRUE(SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_READONLY));
    const durable::ReplaceResult result = durable::replaceFile(path(), "new\n");
    EXPECT_EQ(result.outcome, durable::ReplaceResult::NotReplaced);
    EXPECT_EQ(result.reason.rfind("the file may not be written: ", 0), 0u) << result.reason;
    EXPECT_EQ(contents(file()), "old\n");
    EXPECT_EQ(names().size(), 1u);
    SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(DurableFile, ATemporaryFileASaveStillHoldsIsNotRemoved) {
    const fs::path held =
        folder_ / fs::u8path(file().filename().u8string() + ".saving-00000000000000ab");
    writeFile(held, "being written");
    // A save under way holds its file shared with nobody.
    const HANDLE handle = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(durable::replaceFile(path(), "new\n").outcome, durable::ReplaceResult::Replaced);
    EXPECT_TRUE(fs::exists(held));
    CloseHandle(handle);
    EXPECT_EQ(durable::replaceFile(path(), "newer\n").outcome, durable::ReplaceResult::Replaced);
    EXPECT_FALSE(fs::exists(held));
}

#else

TEST_F(DurableFile, AFileAnotherProgramHoldsOpenIsReplacedAndItReadsOnWhatItHad) {
    writeFile(file(), "old\n");
    const int other = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const durable::ReplaceResult result = durable::replaceFile(path(), "new\n");
    char text[16] = {};
    const ssize_t got = ::pread(other, text, sizeof text, 0);
    ::close(other);
    EXPECT_EQ(result.outcome, durable::ReplaceResult::Replaced) << result.reason;
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0), "old\n");
    EXPECT_EQ(contents(file()), "new\n");
    EXPECT_EQ(names().size(), 1u);
}

#endif

}  // namespace

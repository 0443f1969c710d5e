// The store and its file without the library around them: loaded from the folder the host names
// and saved back into it, through the durable replacement of the system it runs on. Each test has
// a host, a store and a file of its own, as the fuzzers do.
#include "admission.h"
#include "config_file.h"
#include "host.h"
#include "host_table.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string hostFolder;  // what the host's getConfigPath answers

// A fresh folder whose name is not ASCII: a listener's name in the path is common on Windows.
fs::path freshFolder(const char* test) {
    // The name is spelled as UTF-8 bytes and decoded by u8path, because a plain path built from
    // them would be read in the narrow code page on Windows and name another folder.
    const fs::path folder = fs::temp_directory_path() /
                            fs::u8path(std::string("calmcrest-Zo\xc3\xab-\xe6\x97\xa5-") + test);
    std::error_code ignored;
    // What an interrupted run left under the same name goes first. A failure here is swallowed,
    // but create_directories throws on its own errors and so fails the test.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    return folder;
}

std::string contents(const fs::path& file) {
    // Binary mode keeps CR LF from being translated, so comparisons see the exact bytes. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the caller goes on to load it.
    std::ofstream(file, std::ios::binary) << text;
}

class StoreAndFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        hostFolder = folder_.u8string() + static_cast<char>(fs::path::preferred_separator);
        TS3Functions table = quietHostTable();
        table.getConfigPath = [](char* path, size_t maxLen) {
            answerConfigPath(hostFolder, path, maxLen);
        };
        host.functions = completeHostTable(table);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path file() const { return folder_ / kConfigFileName; }

    fs::path folder_;
    Host host;
    Store store;
    ConfigFile configFile{store, host};
};

TEST_F(StoreAndFile, AFileIsLoadedFromTheHostsFolderAndSavedBackWhole) {
    writeFile(file(),
              "\xEF\xBB\xBFpluginEnabled=0\r\nlimiterDB=-12.5\r\nnormLevelDB=99\r\n"
              "ignore_b+/=1\r\nlimiter_a=-3.25\r\nnorm_a=off\r\n");
    const LoadResult loaded = configFile.start();
    EXPECT_EQ(loaded.outcome, LoadResult::Read);
    EXPECT_EQ(loaded.path, file().u8string());
    {
        const StoreGuard guard(store);
        const SavedStateRead reading(store, store.storeHeld());
        EXPECT_FALSE(store.pluginEnabled);
        EXPECT_EQ(store.limiterDB, -12.5f);
        EXPECT_EQ(store.normLevelDB, 30.0f);
    }
    store.applyGlobalSettings({-20.0f, 4.0f, false}, false);
    EXPECT_TRUE(store.toggleIgnored({1, 7}, "c"));
    const SaveResult saved = configFile.saveConfig();
    EXPECT_EQ(saved.outcome, SaveResult::Saved) << saved.reason;
    EXPECT_EQ(contents(file()),
              "pluginEnabled=0\nglobalNormalize=0\nlimiterDB=-20\nnormLevelDB=4\nignore_b+/=1\n"
              "ignore_c=1\nlimiter_a=-3.25\nnorm_a=0\n");
    // Nothing of the save is left beside the file.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename(), fs::path(kConfigFileName));
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(StoreAndFile, WithoutAFileTheDefaultsStayAndTheFirstSaveWritesThem) {
    EXPECT_EQ(configFile.start().outcome, LoadResult::Missing);
    EXPECT_EQ(configFile.saveConfig().outcome, SaveResult::Saved);
    EXPECT_EQ(contents(file()),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n");
}

// Only between the start and the stop does the store hold the listener's settings: a save before
// or after would replace the file with defaults or with a change no one can see.
TEST_F(StoreAndFile, TheFileIsSavedOnlyBetweenTheStartAndTheStop) {
    EXPECT_FALSE(configFile.stop().has_value());
    const SaveResult early = configFile.saveConfig();
    EXPECT_EQ(early.outcome, SaveResult::NotSaved);
    EXPECT_EQ(early.reason, "Calmcrest is not running");
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_EQ(configFile.start().outcome, LoadResult::Missing);
    EXPECT_TRUE(configFile.running());
    EXPECT_FALSE(store.toggleEnabled());
    const std::optional<SaveResult> atStop = configFile.stop();
    ASSERT_TRUE(atStop.has_value());
    EXPECT_EQ(atStop->outcome, SaveResult::Saved);
    EXPECT_FALSE(configFile.running());
    const std::string saved = "pluginEnabled=0\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n";
    EXPECT_EQ(contents(file()), saved);

    EXPECT_TRUE(store.toggleEnabled());
    EXPECT_EQ(configFile.saveConfig().outcome, SaveResult::NotSaved);
    EXPECT_FALSE(configFile.stop().has_value());
    EXPECT_EQ(contents(file()), saved);
}

TEST_F(StoreAndFile, AFolderInPlaceOfTheFileIsKeptAndNothingIsSavedOverIt) {
    fs::create_directory(file());
    const LoadResult loaded = configFile.start();
    EXPECT_EQ(loaded.outcome, LoadResult::KeptUnread);
    EXPECT_EQ(loaded.reason, "it is not a regular file");
    const SaveResult saved = configFile.saveConfig();
    EXPECT_EQ(saved.outcome, SaveResult::NotSaved);
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(StoreAndFile, AFileTooLargeToReadIsMovedAsideAndSavingGoesOn) {
    writeFile(file(), "limiterDB=-20\n" + std::string(kLargestConfigFile, '#'));
    const LoadResult loaded = configFile.start();
    EXPECT_EQ(loaded.outcome, LoadResult::MovedAside);
    EXPECT_EQ(loaded.movedTo, file().u8string() + ".unreadable");
    EXPECT_EQ(fs::file_size(fs::u8path(loaded.movedTo)), kLargestConfigFile + 14);
    EXPECT_EQ(configFile.saveConfig().outcome, SaveResult::Saved);
    EXPECT_EQ(contents(file()),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n");
}

#if defined(_WIN32)
// A program that holds the file shared with nobody keeps it from being read, moved or replaced:
// the start keeps to the defaults and saves nothing over it.
TEST_F(StoreAndFile, AFileAnotherProgramHoldsForItselfIsKeptAsItIs) {
    writeFile(file(), "limiterDB=-20\n");
    const HANDLE holder = CreateFileW(file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const LoadResult loaded = configFile.start();
    const SaveResult saved = configFile.saveConfig();
    CloseHandle(holder);
    EXPECT_EQ(loaded.outcome, LoadResult::KeptUnread);
    EXPECT_FALSE(loaded.reason.empty());
    EXPECT_EQ(saved.outcome, SaveResult::NotSaved);
    EXPECT_EQ(contents(file()), "limiterDB=-20\n");
    EXPECT_FALSE(fs::exists(fs::u8path(file().u8string() + ".unreadable")));
}
#endif

TEST_F(StoreAndFile, WhatASaveWritesReadsBackTheSame) {
    writeFile(file(),
              "limiterDB=-7.125\nnormLevelDB=12.3456789\nnormlvl_x=1e-05\ntarget_y=-0x10\n"
              "ignore_\xc3\xa9=yes\n");
    configFile.start();
    ASSERT_EQ(configFile.saveConfig().outcome, SaveResult::Saved);
    const std::string first = contents(file());
    EXPECT_EQ(first,
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-7.125\nnormLevelDB=12.3457\n"
              "ignore_\xc3\xa9=1\nlimiter_y=-16\nnormlvl_x=1e-05\n");
    // The next start: read back by a store and a file of their own.
    Store again;
    ConfigFile reread(again, host);
    reread.start();
    ASSERT_EQ(reread.saveConfig().outcome, SaveResult::Saved);
    EXPECT_EQ(contents(file()), first);
}

// Hundreds of changes wait beside a table's sorted arrays until a save folds them in; the file
// and every person's choices are what the changes made them, before the fold and after.
TEST_F(StoreAndFile, ManyChangesFoldedAtASaveKeepEveryChoice) {
    auto person = [](int k) { return "p" + std::to_string(1000 + k); };
    std::string text;
    for (int k = 0; k < 400; k += 2) text += "ignore_" + person(k) + "=1\n";
    writeFile(file(), text);
    ASSERT_EQ(configFile.start().outcome, LoadResult::Read);
    // Every even one loses the mark, every odd one gains one.
    for (int k = 0; k < 400; ++k)
        EXPECT_EQ(store.toggleIgnored({1, static_cast<anyID>(k + 1)}, person(k)), k % 2 == 1) << k;
    store.applyClientSettings({1, 1}, person(1), {-20.0f, 5.0f, false}, Whereabouts::Left);
    store.applyClientSettings({1, 1}, person(3), {-20.0f, 5.0f, false}, Whereabouts::Left);
    store.resetClientSettings({1, 1}, person(3), Whereabouts::Left);
    auto pending = [this] {
        const StoreGuard guard(store);
        const SavedStateRead reading(store, store.storeHeld());
        return store.persistentIgnored.pendingChanges();
    };
    EXPECT_EQ(pending(), 400u);
    ASSERT_EQ(configFile.saveConfig().outcome, SaveResult::Saved);
    EXPECT_EQ(pending(), 0u);
    std::string expected = "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n";
    for (int k = 1; k < 400; k += 2) expected += "ignore_" + person(k) + "=1\n";
    expected += "limiter_p1001=-20\nnormlvl_p1001=5\nnorm_p1001=0\n";
    EXPECT_EQ(contents(file()), expected);
    const EffectiveSettings own = store.clientSettings({2, 9}, person(1)).settings;
    EXPECT_EQ(own.ceilingDB, -20.0f);
    EXPECT_EQ(own.boostDB, 5.0f);
    EXPECT_FALSE(own.normalize);
    EXPECT_EQ(store.clientSettings({2, 9}, person(3)).settings.ceilingDB, -10.0f);
    EXPECT_FALSE(store.toggleIgnored({2, 9}, person(1)));  // still marked after the fold
    EXPECT_TRUE(store.toggleIgnored({2, 9}, person(0)));   // still unmarked
}

}  // namespace

namespace {

// Thirty thousand people heard once each on four connections, every third one without identity
// and ignored at their first block, leaving the server 1,500 people later: the records stay
// within their bound of 4096 however many marks came and went, and those of the people still there
// keep their marks.
TEST_F(StoreAndFile, MarkedSpeakersWithoutIdentityTakeTheirRecordsWhenTheyLeave) {
    std::vector<short> block(960, 1000);
    std::vector<Speaker> marked;
    size_t most = 0;
    for (int k = 0; k < 30000; ++k) {
        const Speaker who{uint64(1 + k % 4), anyID(1 + k / 4)};
        levelVoiceBlock(host, store, who.connection, who.client, block.data(), 960, 1);
        if (k % 3 == 0) {
            ASSERT_TRUE(store.toggleIgnored(who, ""));
            marked.push_back(who);
        }
        if (marked.size() > 500) {
            store.forgetSpeakers(marked.front().connection, marked.front().client);
            marked.erase(marked.begin());
        }
        const StoreGuard guard(store);
        most = std::max(most, store.speakers.size());
    }
    EXPECT_LE(most, 4096u);
    std::vector<short> played(960, 1000);
    levelVoiceBlock(host, store, marked.back().connection, marked.back().client, played.data(), 960,
                    1);
    EXPECT_EQ(played, std::vector<short>(960, 1000)) << "still there, still ignored";
    store.forgetSpeakers(3);
    const StoreGuard guard(store);
    for (const auto& [who, r] : store.speakers) EXPECT_NE(who.connection, 3u) << "our disconnect";
}

}  // namespace

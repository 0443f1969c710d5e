#include "fake_host.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kUid = "speaker-unique-identifier=0001";

class VoicePath : public ::testing::Test {
protected:
    void startWith(const std::string& config) {
        if (!config.empty()) host.writeConfig(config);
        host.start();
        host.clearCalls();
    }
    FakeHost host;
};

TEST_F(VoicePath, EverySpeakerIsLeveledWithTheGlobalSettingsByDefault) {
    host.connections[1][5] = {kUid, "Ann", 0};
    host.connections[1][6] = {std::string("another-speaker-uid-00002"), "Bob", 0};
    startWith("");
    AGCState ann, bob;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {})) << k;
        EXPECT_EQ(host.play(1, 6, voice(960, 9000)), leveled(bob, voice(960, 9000), {})) << k;
    }
    EXPECT_NE(leveled(ann, voice(), {}), voice());
}

TEST_F(VoicePath, SwitchedOffEveryBlockPassesUntouchedWithoutAskingTheHost) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("pluginEnabled=0\n");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(VoicePath, RememberedIgnoreMarkStopsTheSpeakerAtItsFirstBlock) {
    host.connections[1][5] = {kUid, "Ann", 1};
    startWith("ignore_" + kUid + "=1\nlimiter_" + kUid + "=-25\n");
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_EQ(host.callsTo("getClientVariableAsString").size(), 1u);
    EXPECT_TRUE(host.callsTo("getClientVariableAsInt").empty());
    host.clearCalls();
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_TRUE(host.calls.empty()) << "the ignored client ID stops before any host call";
}

TEST_F(VoicePath, FirstContactRestoresWhatIsRememberedUnderTheIdentifier) {
    struct Case {
        const char* name;
        std::string file;
        Settings expected;
    } cases[] = {
        {"nothing remembered", "", {}},
        {"ceiling alone", "limiter_" + kUid + "=-25\n", {-25.0f, 10.0f, true}},
        {"boost alone", "normlvl_" + kUid + "=3\n", {-10.0f, 3.0f, true}},
        {"switch alone", "norm_" + kUid + "=0\n", {-10.0f, 10.0f, false}},
        {"all three, legacy key",
         "target_" + kUid + "=-4\nnormlvl_" + kUid + "=20\nnorm_" + kUid + "=1\n",
         {-4.0f, 20.0f, true}},
        {"out of range values are used as stored", "limiter_" + kUid + "=5\n",
         {5.0f, 10.0f, true}},
        {"global settings from the file", "limiterDB=-20\nnormLevelDB=2\nglobalNormalize=1\n",
         {-20.0f, 2.0f, true}},
        {"identifiers differ in case", "limiter_" + std::string("SPEAKER") + kUid.substr(7) +
                                           "=-25\n",
         {}},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        if (!c.file.empty()) h.writeConfig(c.file);
        h.start();
        AGCState ref;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), c.expected)) << c.name;
    }
}

TEST_F(VoicePath, RestoringOverwritesTheClientIDsEntriesAndKeepsTheRest) {
    // Client ID 5 is first Ann, then, after the states are dropped, Bob.
    const std::string bob = "bob-unique-identifier-000002";
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("limiter_" + kUid + "=-25\nnormlvl_" + kUid + "=4\nlimiter_" + bob + "=-15\n");
    AGCState ann;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {-25.0f, 4.0f, true}));

    host.plugin.shutdown();
    host.connections[1][5].uid = bob;
    AGCState fresh;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {-15.0f, 4.0f, true}));
}

TEST_F(VoicePath, EmptyIdentifierRestoresNothingAndIsLeveledAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> uid;
    } cases[] = {
        {"host call fails", std::nullopt},
        {"empty string", std::string()},
        {"line feed inside", std::string("abc\ndef")},
        {"carriage return at the end", std::string("abc\r")},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {c.uid, "Ann", 0};
        // Entries that a careless match would hit: the empty key and the raw key.
        h.writeConfig("ignore_=1\nlimiter_=-25\nignore_abc\r=1\nlimiter_abc\r=-25\n");
        h.start();
        AGCState ref;
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {})) << c.name;
        h.clearCalls();
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {})) << c.name;
        EXPECT_TRUE(h.callsTo("getClientVariableAsString").empty())
            << c.name << ": the identifier is asked for once per state";
    }
}

TEST_F(VoicePath, NormalisationSwitchFollowsOverrideGlobalAndProperty57) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<int> property57;  // nullopt: the host call fails
        bool expected;
        bool hostAsked;
    } cases[] = {
        {"global on, 57 is 1", "", 1, false, true},
        {"global on, 57 is 0", "", 0, true, true},
        {"global on, 57 is 2", "", 2, true, true},
        {"global on, 57 fails", "", std::nullopt, true, true},
        {"global off, 57 is 0", "globalNormalize=0\n", 0, false, true},
        {"override on beats 57", "norm_" + kUid + "=1\n", 1, true, false},
        {"override off beats global", "norm_" + kUid + "=0\n", 0, false, false},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", c.property57};
        if (!c.file.empty()) h.writeConfig(c.file);
        h.start();
        AGCState ref;
        const Settings s{-10.0f, 10.0f, c.expected};
        for (int k = 0; k < 3; ++k) {
            h.clearCalls();
            ASSERT_EQ(h.play(1, 5, voice(960, 1000)), leveled(ref, voice(960, 1000), s)) << c.name;
            const auto asked = h.callsTo("getClientVariableAsInt");
            ASSERT_EQ(asked.size(), c.hostAsked ? 1u : 0u) << c.name;
            if (c.hostAsked) { EXPECT_EQ(asked[0].flag, 57u); }
        }
    }
}

TEST_F(VoicePath, OneClientIDOnTwoConnectionsSharesOneState) {
    host.connections[1][5] = {kUid, "Ann", 0};
    host.connections[2][5] = {std::string("someone-else-on-server-two-1"), "Cid", 0};
    startWith("limiter_" + kUid + "=-25\n");
    AGCState shared;
    const Settings s{-25.0f, 10.0f, true};
    EXPECT_EQ(host.play(1, 5, voice()), leveled(shared, voice(), s));
    host.clearCalls();
    EXPECT_EQ(host.play(2, 5, voice(960, 7000)), leveled(shared, voice(960, 7000), s));
    EXPECT_TRUE(host.callsTo("getClientVariableAsString").empty());
    EXPECT_EQ(host.callsTo("getClientVariableAsInt").at(0).connection, 2u);
}

TEST_F(VoicePath, StereoBlocksAreLeveledAsInterleavedFrames) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("");
    AGCState ref;
    EXPECT_EQ(host.play(1, 5, voice(960), 2), leveled(ref, voice(960), {}, 2));
}

TEST_F(VoicePath, AKnownSpeakersBlockAllocatesNothing) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("limiter_" + kUid + "=-20\n");
    std::vector<short> block = voice();
    alloc_counter::start();
    host.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
    EXPECT_GT(alloc_counter::stop(), 0) << "first contact allocates: the counter sees the plug-in";
    for (int k = 0; k < 50; ++k) {
        block = voice();
        alloc_counter::start();
        host.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
        ASSERT_EQ(alloc_counter::stop(), 0) << "block " << k;
    }
}

TEST(VoicePathOutOfMemory, AFailedFirstContactLeavesTheBlockAndRetriesWithTheNext) {
    // Fail the plug-in's first, second, ... allocation of a first contact until one succeeds.
    const std::string uid = "a-long-unique-identifier-that-needs-the-heap=";
    const Settings restored{-25.0f, 3.0f, false};
    for (long failAt = 0;; ++failAt) {
        FakeHost h;
        h.connections[1][5] = {uid, "Ann", 0};
        h.writeConfig("limiter_" + uid + "=-25\nnormlvl_" + uid + "=3\nnorm_" + uid + "=0\n");
        h.start();
        std::vector<short> block = voice();
        alloc_counter::failFromAllocation(failAt);
        h.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
        const long attempted = alloc_counter::stop();
        AGCState ref;
        if (attempted <= failAt) {  // nothing failed: the sweep is done
            EXPECT_EQ(block, leveled(ref, voice(), restored));
            EXPECT_GE(failAt, 2) << "first contact allocates an identifier, entries and a state";
            break;
        }
        EXPECT_EQ(block, voice()) << "failing allocation " << failAt;
        h.clearCalls();
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), restored)) << failAt;
        EXPECT_EQ(h.callsTo("getClientVariableAsString").size(), 1u) << "first contact again";
    }
}

}  // namespace

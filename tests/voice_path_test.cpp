/*
 * Plays voice blocks through the plug-in by way of a fake host and compares the results with what
 * the reference function leveled makes of the same input and settings. A test names who is behind
 * each connection and client ID, writes the config file, starts the host and then plays. The
 * leveler carries state from block to block, so a test's AGCState must be given the same blocks in
 * the same order as the plug-in, and a fresh one stands for a state the plug-in has dropped. The
 * host also records the calls it receives; tests clear that record just before the blocks whose
 * questions they count.
 */
#include "fake_host.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test its own host. The people a test needs are entered first, then startWith writes
// the file before the start that reads it, and clears the calls made by the start so that only
// those caused by voice blocks are counted.
class VoicePath : public ::testing::Test {
protected:
    void startWith(const std::string& config) {
        // An empty text writes no file at all, so the start meets a missing config rather than an
        // empty one.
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
    // One reference state for each speaker, advanced in turn with the other's. Were the plug-in to
    // share a state between the two client IDs, the blocks would soon differ.
    AGCState ann, bob;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {})) << k;
        EXPECT_EQ(host.play(1, 6, voice(960, 9000)), leveled(bob, voice(960, 9000), {})) << k;
    }
    // Shows that the default settings really change this voice; otherwise the comparisons above
    // would also pass for a plug-in that does nothing.
    EXPECT_NE(leveled(ann, voice(), {}), voice());
}

TEST_F(VoicePath, SwitchedOffEveryBlockPassesUntouchedWithoutAskingTheHost) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("pluginEnabled=0\n");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(VoicePath, RememberedIgnoreMarkStopsTheSpeakerAtItsFirstBlock) {
    // The last value makes property 57 answer 1, and the file adds a ceiling. The ignore mark wins
    // over both: the block is untouched and the property is never asked for.
    host.connections[1][5] = {kUid, "Ann", 1};
    startWith("ignore_" + kUid + "=1\nlimiter_" + kUid + "=-25\n");
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_EQ(host.callsTo("getClientVariableAsString").size(), 1u);
    EXPECT_TRUE(host.callsTo("getClientVariableAsInt").empty());
    host.clearCalls();
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_TRUE(host.calls.empty()) << "the ignored client ID stops before any host call";
}

// Whatever the file does not remember for a speaker comes from the global settings. With only a
// ceiling of -25 stored, the boost stays 10 and the switch stays on. The target_ key is read as a
// ceiling too, and identifiers are compared with regard to case, so a ceiling stored under SPEAKER
// does not reach this one.
TEST_F(VoicePath, FirstContactRestoresWhatIsRememberedUnderTheIdentifier) {
    struct Case {
        const char* name;
        std::string file;
        SpeakerSettings expected;
    } cases[] = {
        {"nothing remembered", "", {}},
        {"ceiling alone", "limiter_" + kUid + "=-25\n", {-25.0f, 10.0f, true}},
        {"boost alone", "normlvl_" + kUid + "=3\n", {-10.0f, 3.0f, true}},
        {"switch alone", "norm_" + kUid + "=0\n", {-10.0f, 10.0f, false}},
        {"all three, legacy key",
         "target_" + kUid + "=-4\nnormlvl_" + kUid + "=20\nnorm_" + kUid + "=1\n",
         {-4.0f, 20.0f, true}},
        {"global settings from the file",
         "limiterDB=-20\nnormLevelDB=2\nglobalNormalize=1\n",
         {-20.0f, 2.0f, true}},
        {"identifiers differ in case",
         "limiter_" + std::string("SPEAKER") + kUid.substr(7) + "=-25\n",
         {}},
    };
    for (const auto& c : cases) {
        // A new host for each case, so no speaker state or recorded call of one case can reach the
        // next.
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        if (!c.file.empty()) h.writeConfig(c.file);
        h.start();
        AGCState ref;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), c.expected)) << c.name;
    }
}

TEST_F(VoicePath, AClientIDMetAgainAfterItsStateWasDroppedRestoresOnlyWhoIsThereNow) {
    // Client ID 5 is first Ann, then, after the stop dropped the states, Bob.
    const std::string bob = "bob-unique-identifier-000002";
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("limiter_" + kUid + "=-25\nnormlvl_" + kUid + "=4\nlimiter_" + bob + "=-15\n");
    AGCState ann;
    EXPECT_EQ(host.play(1, 5, voice(960, 500)),
              leveled(ann, voice(960, 500), {-25.0f, 4.0f, true}));

    // The stop alone must drop the states. There is no pause before Bob's block, so a surviving
    // state would go unquestioned and give him Ann's -25 and 4. Nor is the plug-in started again:
    // the block is still leveled, with the settings remembered for Bob.
    host.plugin.shutdown();
    host.connections[1][5].uid = bob;
    AGCState fresh;
    EXPECT_EQ(host.play(1, 5, voice(960, 500)),
              leveled(fresh, voice(960, 500), {-15.0f, 10.0f, true}))
        << "Bob's own ceiling, and the global boost rather than Ann's";
}

// A failed call, an empty answer and an identifier with a line break are treated alike, as no
// identity. A line break could not be part of a key in a file read line by line.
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
        // The same reference state goes on, so the second block must continue the first one's
        // leveling. That no identity was found is remembered as well, and the question is not
        // repeated for the next block.
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {})) << c.name;
        EXPECT_TRUE(h.callsTo("getClientVariableAsString").empty())
            << c.name << ": the identifier is asked for once per state";
    }
}

// The speaker's own switch comes first and spares the host call. Without one, the global switch
// decides, and property 57 turns normalisation off only when it is exactly 1: an answer of 2 or a
// failed call leaves it on.
TEST_F(VoicePath, NormalisationSwitchFollowsOverrideGlobalAndChannelCommander) {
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
        // Only the switch differs between cases. Off does not mean untouched: the block still goes
        // through the leveler, with the same ceiling and boost.
        const SpeakerSettings s{-10.0f, 10.0f, c.expected};
        for (int k = 0; k < 3; ++k) {
            // Cleared before each block because the property is asked for with each one. Unlike
            // the identity it is not kept, so a change takes effect within a talk spurt.
            h.clearCalls();
            ASSERT_EQ(h.play(1, 5, voice(960, 1000)), leveled(ref, voice(960, 1000), s)) << c.name;
            const auto asked = h.callsTo("getClientVariableAsInt");
            ASSERT_EQ(asked.size(), c.hostAsked ? 1u : 0u) << c.name;
            if (c.hostAsked) { EXPECT_EQ(asked[0].flag, 57u); }
        }
    }
}

// A ceiling is held to -30 to 0 and a boost to 0 to 30, infinities included, so normlvl_ with 100
// levels as 30. A value that is not a number has no nearest end and falls back to the global boost
// of 10.
TEST(VoicePathOwnValues, BeyondTheRangesTheyLevelAsTheRangesEnds) {
    struct Case {
        const char* name;
        std::string prefix, value;  // the line is prefix, identifier, value
        SpeakerSettings expected;
        // Taken as a peak, 150 is about -47 dB of full scale, so 30 dB more gives about -17 dB,
        // still under the ceiling of -10. At 3000, about -21 dB, the ceiling would hide how much
        // boost was allowed.
        double amplitude;  // quiet enough for the boost to bind, where the boost is tested
    } cases[] = {
        {"ceiling above 0", "limiter_", "=5", {0.0f, 10.0f, true}, 3000},
        {"ceiling below -30", "limiter_", "=-45", {-30.0f, 10.0f, true}, 3000},
        {"ceiling far below", "limiter_", "=-1e9", {-30.0f, 10.0f, true}, 3000},
        {"ceiling infinite", "limiter_", "=inf", {0.0f, 10.0f, true}, 3000},
        {"ceiling minus infinity", "target_", "=-inf", {-30.0f, 10.0f, true}, 3000},
        {"boost above 30", "normlvl_", "=100", {-10.0f, 30.0f, true}, 150},
        {"boost infinite", "normlvl_", "=INF", {-10.0f, 30.0f, true}, 150},
        {"boost below 0", "normlvl_", "=-3", {-10.0f, 0.0f, true}, 150},
        {"boost minus infinity", "normlvl_", "=-infinity", {-10.0f, 0.0f, true}, 150},
        {"boost not a number", "normlvl_", "=nan", {-10.0f, 10.0f, true}, 150},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(c.prefix + kUid + c.value + "\n");
        h.start();
        AGCState ref;
        for (int k = 0; k < 10; ++k)
            ASSERT_EQ(h.play(1, 5, voice(960, c.amplitude)),
                      leveled(ref, voice(960, c.amplitude), c.expected))
                << c.name << ", block " << k;
    }
}

// Ann on server 1 and Bob on server 2 both have client ID 5.
TEST(VoicePathTwoConnections, TwoPeopleWithOneClientIDAreKeptApart) {
    // Speaker state belongs to the pair of connection and client ID. With the client ID alone as
    // the key, Bob would get Ann's ignore mark, her settings or the gain her voice had reached.
    const std::string bob = "bob-on-another-server-00002";
    struct Case {
        const char* name;
        std::string file;
        std::optional<SpeakerSettings> ann;  // nullopt: untouched
        SpeakerSettings bob;
        double annAmplitude, bobAmplitude;
    } cases[] = {
        {"Ann ignored", "ignore_" + kUid + "=1\n", std::nullopt, {}, 32000, 32000},
        {"Ann's own settings",
         "limiter_" + kUid + "=-25\nnormlvl_" + kUid + "=2\n",
         SpeakerSettings{-25.0f, 2.0f, true},
         {},
         3000,
         3000},
        {"Bob's own settings",
         "limiter_" + bob + "=-4\n",
         SpeakerSettings{},
         {-4.0f, 10.0f, true},
         3000,
         3000},
        {"a loud Ann, a quiet Bob", "", SpeakerSettings{}, {}, 30000, 600},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.connections[2][5] = {bob, "Bob", 0};
        h.writeConfig(c.file);
        h.start();
        h.clearCalls();
        AGCState ann, bobState;
        // The two take turns block by block, so a state shared between them would be disturbed at
        // each step. In the last case the settings are equal, and only the gain reached for 30000
        // against 600 could tell the two apart.
        for (int k = 0; k < 20; ++k) {
            const auto annIn = voice(960, c.annAmplitude), bobIn = voice(960, c.bobAmplitude);
            ASSERT_EQ(h.play(1, 5, annIn), c.ann ? leveled(ann, annIn, *c.ann) : annIn)
                << c.name << ", block " << k;
            ASSERT_EQ(h.play(2, 5, bobIn), leveled(bobState, bobIn, c.bob))
                << c.name << ", block " << k;
        }
        const auto asked = h.callsTo("getClientVariableAsString");
        // Forty blocks lead to two questions, one for each person and in the order they were first
        // heard, each put to that person's own connection.
        ASSERT_EQ(asked.size(), 2u) << c.name << ": each met once";
        EXPECT_EQ(asked[0].connection, 1u) << c.name;
        EXPECT_EQ(asked[1].connection, 2u) << c.name;
    }
}

// The server hands client ID 5, freed by Ann, to the next person who joins.
TEST(VoicePathReusedClientID, TheNextPersonIsNoticedAtTheirFirstBlockAfterAPause) {
    // Each case plays five blocks as Ann, changes who the host names, pauses, and plays five more.
    // An unknown or empty answer counts as someone new, so Ann's mark and settings are dropped;
    // only the same identifier keeps them, along with the leveler state.
    const std::string cleo = "cleo-unique-identifier-0003";
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> next;  // who the host says is behind client ID 5 afterwards
        std::optional<SpeakerSettings> before, after;  // nullopt: untouched
        bool freshState;  // the leveler starts afresh for the next blocks
    } cases[] = {
        {"Ann had her own ceiling", "limiter_" + kUid + "=-25\n", cleo,
         SpeakerSettings{-25.0f, 10.0f, true}, SpeakerSettings{}, true},
        {"Ann was ignored", "ignore_" + kUid + "=1\n", cleo, std::nullopt, SpeakerSettings{}, true},
        {"Cleo is remembered as ignored", "ignore_" + cleo + "=1\n", cleo, SpeakerSettings{},
         std::nullopt, true},
        {"Cleo has her own settings", "limiter_" + cleo + "=-20\nnorm_" + cleo + "=0\n", cleo,
         SpeakerSettings{}, SpeakerSettings{-20.0f, 10.0f, false}, true},
        {"Ann again", "limiter_" + kUid + "=-25\n", kUid, SpeakerSettings{-25.0f, 10.0f, true},
         SpeakerSettings{-25.0f, 10.0f, true}, false},
        {"Ann again, ignored", "ignore_" + kUid + "=1\n", kUid, std::nullopt, std::nullopt, false},
        // When unsure, protect: whoever it is now, they are not given Ann's mark or settings.
        {"the host cannot say", "limiter_" + kUid + "=-25\n", std::nullopt,
         SpeakerSettings{-25.0f, 10.0f, true}, SpeakerSettings{}, true},
        {"the host cannot say, Ann was ignored", "ignore_" + kUid + "=1\n", std::nullopt,
         std::nullopt, SpeakerSettings{}, true},
        {"the host names no one", "ignore_" + kUid + "=1\n", std::string(), std::nullopt,
         SpeakerSettings{}, true},
        {"the host cannot say, Ann lifted quietly", "normlvl_" + kUid + "=30\n", std::nullopt,
         SpeakerSettings{-10.0f, 30.0f, true}, SpeakerSettings{}, true},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(c.file);
        h.start();
        AGCState ref;
        const auto loud = voice(960, 20000);
        // Five loud blocks move the leveler away from its starting point, so a state wrongly
        // carried over to the next person would show in the blocks after the pause.
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(h.play(1, 5, loud), c.before ? leveled(ref, loud, *c.before) : loud)
                << c.name;
        h.connections[1][5].uid = c.next;
        // Without this pause the plug-in would take the next blocks for the same talk spurt, not
        // ask who is speaking, and go on as for Ann.
        FakeHost::pauseLongerThanATalkSpurtGap();
        h.clearCalls();
        AGCState fresh;
        // The reference follows the expectation: the old state goes on when Ann comes back, and a
        // new one starts for anyone else. Where a block is expected untouched, the state is not
        // used.
        AGCState& state = c.freshState ? fresh : ref;
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(h.play(1, 5, voice()), c.after ? leveled(state, voice(), *c.after) : voice())
                << c.name << ", block " << k;
        // One question for all five blocks, even when the host cannot answer it: a failed answer
        // is not asked for again with each block.
        EXPECT_EQ(h.identityQuestions(), 1u) << c.name;
    }
}

// The first spurt's question is the first contact, the second's comes from the pause before it. An
// ignored speaker is asked about too, since the mark must not pass to whoever holds the client ID
// next.
TEST(VoicePathTalkSpurts, TheIdentityIsAskedOncePerTalkSpurtAndNotDuringOne) {
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"leveled", ""},
        {"ignored", "ignore_" + kUid + "=1\n"},
        {"own normalisation switch", "norm_" + kUid + "=1\n"},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(c.file);
        h.start();
        for (int spurt = 0; spurt < 2; ++spurt) {
            h.clearCalls();
            // 30 blocks of 20 ms: the spurt lasts longer than the pause that ends one.
            for (int k = 0; k < 30; ++k) {
                h.play(1, 5, voice());
                // Real time has to pass between the blocks. Played back to back they would end
                // before the gap is reached, and could not show that it is measured from the last
                // block and not from the start of the spurt.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(h.identityQuestions(), 1u) << c.name << ", spurt " << spurt;
            FakeHost::pauseLongerThanATalkSpurtGap();
        }
    }
}

// Ann (her own settings) and Nobody (no identity, ignored by the listener) speak, then thousands
// of people are heard once each, more than the plug-in holds states for.
TEST(VoicePathManyPeople, ASpeakerLetGoLosesOnlyTheLevelerState) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.connections[1][7] = {std::nullopt, "Nobody", 0};
    h.writeConfig("limiter_" + kUid + "=-25\nnormlvl_" + kUid + "=4\n");
    h.start();
    // The settings can be restored from the file by Ann's identifier. Nobody's mark has no
    // identifier to be found under, so it has to outlive the dropped state in some other way.
    const SpeakerSettings ann{-25.0f, 4.0f, true};
    const auto loud = voice(960, 30000);
    AGCState kept;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(h.play(1, 5, loud), leveled(kept, loud, ann));
    // The mark is made through the menu, after the host has named no identity for client ID 7, and
    // must hold from the next block on.
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
    ASSERT_EQ(h.play(1, 7, loud), loud);

    const std::vector<short> word = voice(48, 3000);
    // The 12000 pairs are all different: connections 3, 4 and 5 with client IDs 1 to 4000 each.
    // None is on connection 1, so Ann and Nobody are pushed out without being played again.
    for (int k = 0; k < 12000; ++k)  // people the host names no identity for, on other servers
        h.play(3 + k / 4000, static_cast<anyID>(1 + k % 4000), word);
    h.clearCalls();
    AGCState fresh;
    // Ann's three loud blocks are forgotten, so the comparison is with a fresh state and not with
    // the one called kept; her -25 and 4 must be there from the first block.
    EXPECT_EQ(h.play(1, 5, loud), leveled(fresh, loud, ann)) << "a fresh state, her own settings";
    EXPECT_EQ(h.identityQuestions(), 1u) << "met again";
    EXPECT_EQ(h.play(1, 7, loud), loud) << "the mark made without identity is kept";
}

TEST_F(VoicePath, StereoBlocksAreLeveledAsInterleavedFrames) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("");
    AGCState ref;
    // With two channels the 960 values are 480 frames. Leveling them as 960 frames of one channel
    // would give another result.
    EXPECT_EQ(host.play(1, 5, voice(960), 2), leveled(ref, voice(960), {}, 2));
}

TEST_F(VoicePath, AKnownSpeakersBlockAllocatesNothing) {
    host.connections[1][5] = {kUid, "Ann", 0};
    startWith("limiter_" + kUid + "=-20\n");
    std::vector<short> block = voice();
    alloc_counter::start();
    // The entry point is called directly on a block made beforehand, so that the counted stretch
    // holds the plug-in's work and not the building of test vectors.
    host.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
    EXPECT_GT(alloc_counter::stop(), 0) << "first contact allocates: the counter sees the plug-in";
    for (int k = 0; k < 50; ++k) {
        // Refilled before the counting starts, because voice() makes a new vector and its
        // allocation would be charged to the plug-in.
        block = voice();
        alloc_counter::start();
        host.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
        ASSERT_EQ(alloc_counter::stop(), 0) << "block " << k;
    }
    // After a pause the host is asked who is speaking, and the answer is read where it lies.
    FakeHost::pauseLongerThanATalkSpurtGap();
    host.clearCalls();
    block = voice();
    alloc_counter::start();
    host.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
    EXPECT_EQ(alloc_counter::stop(), 0) << "the first block of a talk spurt";
    // Proves that the host was asked during the counted block, so the zero above does cover the
    // identity check.
    EXPECT_EQ(host.identityQuestions(), 1u);
}

TEST(VoicePathOutOfMemory, AFailedFirstContactLeavesTheBlockAndRetriesWithTheNext) {
    // Fail the plug-in's first, second, ... allocation of a first contact until one succeeds.
    const std::string uid = "a-long-unique-identifier-that-needs-the-heap=";
    // All three values differ from the defaults of -10, 10 and on, so a speaker restored only in
    // part would show.
    const SpeakerSettings restored{-25.0f, 3.0f, false};
    // Every round needs a new host, since a first contact happens once per state. The loop has no
    // bound of its own and ends when a round gets through without a failure.
    for (long failAt = 0;; ++failAt) {
        FakeHost h;
        h.connections[1][5] = {uid, "Ann", 0};
        h.writeConfig("limiter_" + uid + "=-25\nnormlvl_" + uid + "=3\nnorm_" + uid + "=0\n");
        h.start();
        std::vector<short> block = voice();
        alloc_counter::failFromAllocation(failAt);
        h.plugin.onEditPlaybackVoiceDataEvent(1, 5, block.data(), 960, 1);
        // Counting stops before anything is compared, so that the failures strike the plug-in and
        // not the test's own allocations.
        const long attempted = alloc_counter::stop();
        AGCState ref;
        // Allocations are numbered from 0. With failAt at 3 and three attempts, numbers 0 to 2
        // succeeded and the failing one was never reached; a fourth attempt would have failed.
        if (attempted <= failAt) {  // nothing failed: the sweep is done
            EXPECT_EQ(block, leveled(ref, voice(), restored));
            EXPECT_GE(failAt, 2) << "first contact allocates an identifier, entries and a state";
            break;
        }
        // A failure must not leave the block half leveled, nor let an exception out of the entry
        // point.
        EXPECT_EQ(block, voice()) << "failing allocation " << failAt;
        h.clearCalls();
        // The next block, with memory available again, must bring back all the settings and start
        // from a fresh state; a half-made entry left by the failure would be taken for a known
        // speaker.
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), restored)) << failAt;
        EXPECT_EQ(h.callsTo("getClientVariableAsString").size(), 1u) << "first contact again";
    }
}

}  // namespace

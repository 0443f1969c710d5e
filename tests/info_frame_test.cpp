// The client's info frame and the hotkeys, through the fake host: what the text says of each
// speaker and of the server, the gain it states against the gain the voice path applied, the
// memory handed over and given back, BBCode in nicknames, and the hotkeys listed, pressed and
// unknown.
#include "even_leveler.h"
#include "fake_host.h"
#include "loudness_meter.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

#define ZWSP "\xE2\x80\x8B"  // U+200B, the zero-width space

const std::string kBob = "bob-unique-identifier-00002=";
const std::string kChief = "chief-unique-identifier-03=";
const std::string kMarkupUid = "markup-unique-identifier-4=";
// A nickname that would be markup: a link, an image, bold and a colour left open.
const std::string kMarkup =
    "[url=https://example.com/x]free[/url][img]https://example.com/y.png[/img][b]Ann[color=red]";
// As the client must be handed it: a zero-width space after each '[', nothing else changed.
const std::string kMarkupShown =
    "[" ZWSP "url=https://example.com/x]free[" ZWSP "/url][" ZWSP
    "img]https://example.com/y.png[" ZWSP "/img][" ZWSP "b]Ann[" ZWSP "color=red]";

const std::string kAutomatic = "with the automatic gain control.\n";
const std::string kGlobals =
    "Ceiling -10 dBFS (global), boost +10 dB (global), normalisation on (global).\n";
const std::string kIdentified = "Their choices are remembered under their identity.\n";
const std::string kUnheard = "Not heard yet: these settings will apply.";

double rmsOf(const std::vector<short>& block) {
    double sum = 0;
    for (short v : block) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(block.size()));
}

// A listener's client with six speakers on one server: three known by identity, one a channel
// commander, one without identity, and one nickname of BBCode with and without identity.
struct Listener {
    Listener() {
        host.connections[1][5] = {kUid, "Ann", 0};
        host.connections[1][6] = {kBob, "Bob", 0};
        host.connections[1][7] = {std::string(), "Nobody", 0};
        host.connections[1][9] = {kChief, "Chief", 1};
        host.connections[1][10] = {kMarkupUid, kMarkup, 0};
        host.connections[1][11] = {std::string(), kMarkup, 0};
    }
    void start(const std::string& config = "") {
        if (!config.empty()) host.writeConfig(config);
        host.start();
    }
    std::string client(anyID id) { return host.info(1, id, PLUGIN_CLIENT).value_or("<nothing>"); }
    // Long enough for either leveling to settle on a steady voice (12 s).
    void speak(anyID id, double amplitude, int blocks = 600) {
        for (int k = 0; k < blocks; ++k) host.play(1, id, voice(960, amplitude));
    }
    FakeHost host;
};

// ---- What the text says of a client ----

TEST(InfoFrame, ClientTextForEachCase) {
    struct Case {
        const char* name;
        std::string config;
        void (*act)(Listener&);
        anyID client;
        std::string expected;
    } cases[] = {
        {"lifted: a quiet voice, held at the boost", "", [](Listener& t) { t.speak(5, 1000); }, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic + kGlobals + kIdentified +
             "Their last words: gain +10.0 dB; the limiter took nothing lately."},
        // RMS 8000 brought to 40 % of the ceiling of 10362: a gain of 0.518.
        {"turned down", "", [](Listener& t) { t.speak(6, 11314); }, 6,
         "[b]Leveled[/b]: Calmcrest levels 'Bob' " + kAutomatic + kGlobals + kIdentified +
             "Their last words: gain -5.7 dB; the limiter took nothing lately."},
        {"not heard yet", "", [](Listener&) {}, 6,
         "[b]Leveled[/b]: Calmcrest levels 'Bob' " + kAutomatic + kGlobals + kIdentified +
             kUnheard},
        {"another speaker heard, this one not", "", [](Listener& t) { t.speak(5, 1000, 5); }, 6,
         "[b]Leveled[/b]: Calmcrest levels 'Bob' " + kAutomatic + kGlobals + kIdentified +
             kUnheard},
        {"ignored, remembered", "ignore_" + kUid + "=1\n", [](Listener& t) { t.speak(5, 1000, 5); },
         5,
         "[b]Ignored[/b]: Calmcrest leaves 'Ann' as they are, neither leveled nor limited.\n"
         "The mark is remembered under their identity."},
        {"ignored, without identity", "",
         [](Listener& t) { t.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 7); }, 7,
         "[b]Ignored[/b]: Calmcrest leaves 'Nobody' as they are, neither leveled nor limited.\n"
         "The client gives no identity for them: the mark lasts only until they leave or the "
         "client closes."},
        {"without identity, heard", "", [](Listener& t) { t.speak(7, 1000); }, 7,
         "[b]Leveled[/b]: Calmcrest levels 'Nobody' " + kAutomatic + kGlobals +
             "The client gives no identity for them: their choices last only until they leave "
             "or the client closes.\n"
             "Their last words: gain +10.0 dB; the limiter took nothing lately."},
        {"own ceiling and boost, global switch",
         "limiter_" + kUid + "=-20\nnormlvl_" + kUid + "=6\n", [](Listener&) {}, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic +
             "Ceiling -20 dBFS (own), boost +6 dB (own), normalisation on (global).\n" +
             kIdentified + kUnheard},
        // A boost of 6 dB caps the quiet voice's gain, whatever the global boost.
        {"own settings, heard",
         "limiter_" + kUid + "=-12.5\nnormlvl_" + kUid + "=6\nnorm_" + kUid + "=1\n",
         [](Listener& t) { t.speak(5, 1000); }, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic +
             "Ceiling -12.5 dBFS (own), boost +6 dB (own), normalisation on (own).\n" +
             kIdentified + "Their last words: gain +6.0 dB; the limiter took nothing lately."},
        {"own switch off", "norm_" + kUid + "=0\n", [](Listener&) {}, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic +
             "Ceiling -10 dBFS (global), normalisation off (own): no boost.\n" + kIdentified +
             kUnheard},
        {"channel commander, global switch off", "globalNormalize=0\n", [](Listener&) {}, 9,
         "[b]Leveled[/b]: Calmcrest levels 'Chief' " + kAutomatic +
             "Ceiling -10 dBFS (global), normalisation off (global): no boost.\n" + kIdentified +
             kUnheard},
        {"no boost of their own", "normlvl_" + kUid + "=0\n", [](Listener&) {}, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic +
             "Ceiling -10 dBFS (global), boost +0 dB (own), normalisation on (global).\n" +
             kIdentified + kUnheard},
        {"global switch off", "globalNormalize=0\n", [](Listener&) {}, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' " + kAutomatic +
             "Ceiling -10 dBFS (global), normalisation off (global): no boost.\n" + kIdentified +
             kUnheard},
        // A quiet commander is not lifted: the gain stays at 1.
        {"channel commander", "", [](Listener& t) { t.speak(9, 1000); }, 9,
         "[b]Leveled[/b]: Calmcrest levels 'Chief' " + kAutomatic +
             "Ceiling -10 dBFS (global), normalisation off (channel commander): no boost.\n" +
             kIdentified + "Their last words: gain 0.0 dB; the limiter took nothing lately."},
        {"channel commander with a switch of their own", "norm_" + kChief + "=1\n",
         [](Listener&) {}, 9,
         "[b]Leveled[/b]: Calmcrest levels 'Chief' " + kAutomatic +
             "Ceiling -10 dBFS (global), boost +10 dB (global), normalisation on (own).\n" +
             kIdentified + kUnheard},
        {"even loudness, not heard yet", "evenLoudness=1\n", [](Listener&) {}, 5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' with even loudness.\n" + kGlobals + kIdentified +
             kUnheard},
        {"heard the first way, then even loudness switched on", "",
         [](Listener& t) {
             t.speak(5, 1000, 20);
             t.host.plugin.onHotkeyEvent("toggle_even_loudness");
             t.host.play(1, 5, std::vector<short>(960, 0));  // a pause: no words yet
         },
         5,
         "[b]Leveled[/b]: Calmcrest levels 'Ann' with even loudness.\n" + kGlobals + kIdentified +
             kUnheard},
        {"switched off", "pluginEnabled=0\n", [](Listener& t) { t.speak(5, 1000, 5); }, 5,
         "[b]Off[/b]: Calmcrest is switched off and leaves 'Ann' as they are, as everyone."},
        {"switched off, after being heard", "",
         [](Listener& t) {
             t.speak(5, 1000, 5);
             t.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);
         },
         5, "[b]Off[/b]: Calmcrest is switched off and leaves 'Ann' as they are, as everyone."},
        {"a nickname of BBCode", "", [](Listener& t) { t.speak(10, 1000); }, 10,
         "[b]Leveled[/b]: Calmcrest levels '" + kMarkupShown + "' " + kAutomatic + kGlobals +
             kIdentified + "Their last words: gain +10.0 dB; the limiter took nothing lately."},
        {"a nickname of BBCode, ignored", "ignore_" + kMarkupUid + "=1\n", [](Listener&) {}, 10,
         "[b]Ignored[/b]: Calmcrest leaves '" + kMarkupShown +
             "' as they are, neither leveled nor limited.\n"
             "The mark is remembered under their identity."},
        {"a nickname of BBCode, switched off", "pluginEnabled=0\n", [](Listener&) {}, 10,
         "[b]Off[/b]: Calmcrest is switched off and leaves '" + kMarkupShown +
             "' as they are, as everyone."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener t;
        t.start(c.config);
        c.act(t);
        EXPECT_EQ(t.client(c.client), c.expected);
        // What the text holds of the nickname never opens a tag of the client's BBCode.
        const std::string text = t.client(c.client);
        EXPECT_EQ(text.find("[url"), std::string::npos);
        EXPECT_EQ(text.find("[img"), std::string::npos);
        EXPECT_EQ(text.find("[color"), std::string::npos);
    }
}

// The person the host names now at a client ID is the one the text tells of: the figures of the
// one before are not theirs, and neither is the loudness the even leveling measured of them.
TEST(InfoFrame, SomeoneNewAtTheClientIDIsNotHeardYet) {
    for (const char* config : {"", "evenLoudness=1\n"}) {
        SCOPED_TRACE(config);
        Listener t;
        t.start(config);
        t.speak(5, 1000);
        ASSERT_NE(t.client(5).find("Their last words"), std::string::npos);
        t.host.connections[1][5] = {kBob, "Bob", 0};  // Ann left; Bob was given her client ID
        EXPECT_NE(t.client(5).find("'Bob'"), std::string::npos);
        EXPECT_NE(t.client(5).find(kUnheard), std::string::npos) << t.client(5);
        // Bob's first words: leveled afresh, not with Ann's gain or measure.
        FakeHost::pauseLongerThanATalkSpurtGap();
        const std::vector<short> first = t.host.play(1, 5, voice(960, 1000));
        std::vector<short> fresh = voice(960, 1000);
        if (*config) {
            EvenLoudnessState s;
            levelBlockEvenly(s, fresh.data(), 960, 1, {-10.0f, 10.0f, true});
        } else {
            AGCState s;
            levelBlock(s, fresh.data(), 960, 1, {-10.0f, 10.0f, true});
        }
        EXPECT_EQ(first, fresh);
    }
}

// The limiter's figure: how much it took at most in the last 10 to 20 s of the speaker's voice.
TEST(InfoFrame, TheLimitersFigureIsItsDeepestCutLately) {
    Listener t;
    t.start();
    t.speak(5, 1000);  // lifted by 10 dB
    // A shout 26 dB louder for the first 5 ms of a block: the gain still lifts it, the pre-clip
    // bounds it at twice the ceiling, and the limiter takes half of that, 6 dB, though by the
    // block's end it has given back half of it.
    std::vector<short> shout = voice(960, 1000);
    const std::vector<short> loud = voice(240, 20000);
    std::copy(loud.begin(), loud.end(), shout.begin());
    t.host.play(1, 5, shout);
    EXPECT_NE(t.client(5).find("; the limiter took at most 6.0 dB lately."), std::string::npos)
        << t.client(5);
    t.speak(5, 1000, 400);  // 8 s later: still lately
    EXPECT_NE(t.client(5).find("; the limiter took at most 6.0 dB lately."), std::string::npos)
        << t.client(5);
    t.speak(5, 1000, 700);  // 22 s after the shout
    EXPECT_NE(t.client(5).find("; the limiter took nothing lately."), std::string::npos)
        << t.client(5);
}

// ---- The gain it states against the gain the voice path applied ----

// A recording of a person (alsa-utils), mono 16-bit at 48 kHz, brought to an RMS level in dBFS.
std::vector<short> recording(const char* name, double rmsDBFS) {
    std::ifstream in(std::string("/usr/share/sounds/alsa/") + name + ".wav", std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<short> samples;
    for (size_t at = 12; at + 8 <= file.size();) {
        uint32_t size;
        std::memcpy(&size, &file[at + 4], 4);
        if (std::memcmp(&file[at], "data", 4) == 0) {
            samples.resize(std::min<size_t>(size, file.size() - at - 8) / 2);
            std::memcpy(samples.data(), &file[at + 8], samples.size() * 2);
            break;
        }
        at += 8 + size + (size & 1);
    }
    const double scale = 32767.0 * std::pow(10.0, rmsDBFS / 20.0) / rmsOf(samples);
    for (short& v : samples) v = static_cast<short>(std::clamp(v * scale, -32768.0, 32767.0));
    return samples;
}

TEST(InfoFrame, TheStatedGainIsTheGainTheVoicePathApplied) {
    struct Case {
        const char* name;
        bool even;
        std::vector<short> material;  // said over and over, 20 ms at a time
    } cases[] = {
        {"tone, lifted", false, voice(960, 1000)},
        {"tone, turned down", false, voice(960, 11314)},
        {"tone, lifted evenly", true, voice(960, 1000)},
        {"tone, turned down evenly", true, voice(960, 11314)},
        {"a woman's voice, quiet", false, recording("Front_Center", -40)},
        {"a woman's voice, loud", false, recording("Front_Center", -16)},
        {"a woman's voice, quiet, evenly", true, recording("Front_Center", -40)},
        {"a woman's voice, loud, evenly", true, recording("Front_Center", -12)},
    };
    // The number that follows `before` in the text; NaN when there is none.
    const auto figureAfter = [](const std::string& text, const std::string& before) {
        const size_t at = text.find(before);
        return at == std::string::npos ? NAN
                                       : std::strtod(text.c_str() + at + before.size(), nullptr);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.material.size(), 960u) << "needs alsa-utils' /usr/share/sounds/alsa";
        Listener t;
        t.start(c.even ? "evenLoudness=1\n" : "");
        const size_t blocks = c.material.size() / 960;
        std::vector<short> input;  // what was said, for the loudness meter
        size_t loudest = 0;
        for (size_t b = 0; b < blocks; ++b)
            if (rmsOf({c.material.begin() + b * 960, c.material.begin() + (b + 1) * 960}) >
                rmsOf(
                    {c.material.begin() + loudest * 960, c.material.begin() + (loudest + 1) * 960}))
                loudest = b;
        for (int round = 0; round < 15 * 50 / static_cast<int>(blocks) + 1; ++round) {
            for (size_t b = 0; b < blocks; ++b) {
                const std::vector<short> in(c.material.begin() + b * 960,
                                            c.material.begin() + (b + 1) * 960);
                t.host.play(1, 5, in);
                input.insert(input.end(), in.begin(), in.end());
            }
        }
        // The material may end in a pause: its loudest block is said once more, as the last words.
        const std::vector<short> in(c.material.begin() + loudest * 960,
                                    c.material.begin() + (loudest + 1) * 960);
        const std::vector<short> out = t.host.play(1, 5, in);
        const double appliedDB = 20 * std::log10(rmsOf(out) / rmsOf(in));
        const std::string text = t.client(5);
        const double statedDB = figureAfter(text, "Their last words: gain ");
        ASSERT_FALSE(std::isnan(statedDB)) << text;
        EXPECT_NEAR(statedDB, appliedDB, 1.0) << text;
        EXPECT_GT(std::fabs(appliedDB), 3.0) << "a case where the leveling does something";
        if (c.even) {
            const double statedLUFS = figureAfter(text, "their voice measured at ");
            EXPECT_NEAR(statedLUFS, integratedLoudness({input.begin(), input.end()}), 1.0) << text;
        }
    }
}

// ---- Server, channel, and what is handed over ----

TEST(InfoFrame, ServerTextSaysWhetherItIsOnAndTheWay) {
    struct Case {
        const char* config;
        std::string expected;
    } cases[] = {
        {"", "Calmcrest is [b]on[/b]: it levels every speaker with the automatic gain control."},
        {"evenLoudness=1\n", "Calmcrest is [b]on[/b]: it levels every speaker with even loudness."},
        {"pluginEnabled=0\n",
         "Calmcrest is [b]off[/b]: every speaker is heard as they are.\n"
         "Switched on, it levels them with the automatic gain control."},
        {"pluginEnabled=0\nevenLoudness=1\n",
         "Calmcrest is [b]off[/b]: every speaker is heard as they are.\n"
         "Switched on, it levels them with even loudness."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Listener t;
        t.start(c.config);
        EXPECT_EQ(t.host.info(1, 0, PLUGIN_SERVER).value_or("<nothing>"), c.expected);
    }
}

TEST(InfoFrame, NothingForAChannelAnUnknownKindOrOutsideTheRun) {
    Listener t;
    t.host.load();
    EXPECT_EQ(t.host.info(1, 5, PLUGIN_CLIENT), std::nullopt) << "before the start";
    EXPECT_EQ(t.host.info(1, 0, PLUGIN_SERVER), std::nullopt) << "before the start";
    t.host.plugin.init();
    t.speak(5, 1000, 5);
    t.host.clearCalls();
    EXPECT_EQ(t.host.info(1, 1, PLUGIN_CHANNEL), std::nullopt);
    EXPECT_EQ(t.host.info(1, 5, PLUGIN_CHANNEL), std::nullopt);
    EXPECT_EQ(t.host.info(1, 5, static_cast<PluginItemType>(3)), std::nullopt);
    EXPECT_EQ(t.host.info(1, 0x10005, PLUGIN_CLIENT), std::nullopt) << "no client ID has 17 bits";
    EXPECT_TRUE(t.host.calls.empty()) << "nothing to show: nothing asked of the host";
    t.host.plugin.infoData(1, 5, PLUGIN_CLIENT, nullptr);  // nowhere to put it: nothing happens
    t.host.plugin.shutdown();
    EXPECT_EQ(t.host.info(1, 5, PLUGIN_CLIENT), std::nullopt) << "after the stop";
    EXPECT_EQ(t.host.info(1, 0, PLUGIN_SERVER), std::nullopt) << "after the stop";
}

// The text is a block of the C heap that the client gives back through ts3plugin_freeMemory (a
// wrong allocator fails under AddressSanitizer, one never given back under LeakSanitizer); the
// nickname and the identifier the host handed out are given back too.
TEST(InfoFrame, TheTextIsHandedOverAndGivenBackAndTheHostsStringsToo) {
    Listener t;
    t.start();
    t.speak(5, 1000, 5);
    for (int k = 0; k < 3; ++k) {
        char* data = reinterpret_cast<char*>(&t.host);  // stale, as the client's variable may be
        t.host.plugin.infoData(1, 5, PLUGIN_CLIENT, &data);
        ASSERT_NE(data, nullptr);
        ASSERT_NE(data, reinterpret_cast<char*>(&t.host));
        EXPECT_EQ(std::string(data), t.client(5));
        t.host.plugin.freeMemory(data);
    }
    EXPECT_EQ(t.host.outstanding(), 0u);
    t.host.connections[1][12] = {std::nullopt, std::nullopt,
                                 std::nullopt};  // the host knows nothing
    EXPECT_NE(t.client(12).find("'Unknown'"), std::string::npos) << t.client(12);
    t.host.nullOnSuccess = {"getClientVariableAsString/nickname", "getClientVariableAsString/uid"};
    EXPECT_NE(t.client(5).find("'Unknown'"), std::string::npos) << t.client(5);
}

// ---- BBCode in the chat lines that name a speaker ----

TEST(InfoFrame, ChatLinesShowANicknameOfBBCodeAsText) {
    Listener t;
    t.start();
    t.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 10);
    t.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 10);
    t.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 11);  // no identity
    const std::vector<std::string> expected = {
        "'" + kMarkupShown + "' is now IGNORED by Calmcrest.",
        "'" + kMarkupShown + "' is no longer ignored by Calmcrest.",
        "'" + kMarkupShown + "' is now IGNORED by Calmcrest.",
        "Calmcrest: the client gives no identity for '" + kMarkupShown +
            "', so the mark lasts only until they leave or the client closes.",
    };
    EXPECT_EQ(t.host.messages, expected);
}

// ---- Hotkeys ----

using Hotkeys = std::vector<std::pair<std::string, std::string>>;

TEST(InfoFrame, TwoHotkeysFromTheCHeap) {
    Listener t;
    t.start();
    t.host.clearCalls();
    EXPECT_EQ(t.host.hotkeys(),
              (Hotkeys{{"toggle_enabled", "Enable/Disable Calmcrest"},
                       {"toggle_even_loudness", "Calmcrest: even loudness on/off"}}));
    EXPECT_TRUE(t.host.calls.empty()) << "listing the hotkeys calls nothing in the host";
    EXPECT_EQ(t.host.outstanding(), 0u);
    t.host.plugin.initHotkeys(nullptr);  // nowhere to put them: nothing happens
}

// The key does what the menu entry does, to the byte: the same chat line, the same file.
TEST(InfoFrame, TheEnableHotkeyIsTheMenuEntry) {
    Listener byMenu;
    byMenu.start();
    Listener t;  // the fake host's functions answer for the last one made, until switched back
    t.start();
    for (int k = 0; k < 2; ++k) {
        t.host.plugin.onHotkeyEvent("toggle_enabled");
        FakeHost::current = &byMenu.host;
        byMenu.host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
        FakeHost::current = &t.host;
        EXPECT_EQ(t.host.messages, byMenu.host.messages);
        EXPECT_EQ(t.host.readConfig(), byMenu.host.readConfig());
    }
    EXPECT_EQ(t.host.messages, (std::vector<std::string>{"Calmcrest is now DISABLED.",
                                                         "Calmcrest is now ENABLED."}));
    t.host.unload();
    FakeHost::current = &byMenu.host;
    byMenu.host.unload();
}

TEST(InfoFrame, TheEvenLoudnessHotkeyAppliesSavesAndSaysTheWay) {
    Listener t;
    t.start("limiterDB=-20\n");
    AGCState first;
    EvenLoudnessState even;
    const SpeakerSettings settings{-20.0f, 10.0f, true};
    EXPECT_EQ(t.host.play(1, 5, voice()), leveled(first, voice(), settings));

    t.host.plugin.onHotkeyEvent("toggle_even_loudness");
    EXPECT_EQ(t.host.messages.back(), "Calmcrest now levels with even loudness.");
    EXPECT_EQ(
        t.host.readConfig(),
        "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\nevenLoudness=1\n");
    std::vector<short> expected = voice();
    levelBlockEvenly(even, expected.data(), 960, 1, {-20.0f, 10.0f, true});
    EXPECT_EQ(t.host.play(1, 5, voice()), expected) << "the next block is leveled evenly";
    EXPECT_EQ(t.host.info(1, 0, PLUGIN_SERVER).value_or(""),
              "Calmcrest is [b]on[/b]: it levels every speaker with even loudness.");

    t.host.plugin.onHotkeyEvent("toggle_even_loudness");
    EXPECT_EQ(t.host.messages.back(), "Calmcrest now levels with the automatic gain control.");
    EXPECT_EQ(t.host.readConfig(),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n");
    EXPECT_EQ(t.host.play(1, 5, voice()), leveled(first, voice(), settings))
        << "the first way again, where its state left off";
    EXPECT_EQ(t.host.messages.size(), 2u) << "one line per press, nothing more";
}

TEST(InfoFrame, AnUnknownKeywordOrAKeyOutsideTheRunDoesNothing) {
    Listener t;
    t.host.load();
    t.host.plugin.onHotkeyEvent("toggle_enabled");  // before the start
    t.host.plugin.init();
    t.host.clearCalls();
    for (const char* keyword : {"", "toggle", "toggle_enabledx", "TOGGLE_ENABLED",
                                "toggle_even_loudness ", "Enable/Disable Calmcrest"})
        t.host.plugin.onHotkeyEvent(keyword);
    t.host.plugin.onHotkeyEvent(nullptr);
    EXPECT_TRUE(t.host.calls.empty());
    EXPECT_TRUE(t.host.messages.empty());
    EXPECT_EQ(t.host.info(1, 0, PLUGIN_SERVER).value_or(""),
              "Calmcrest is [b]on[/b]: it levels every speaker with the automatic gain control.");
    t.host.plugin.shutdown();
    const auto saved = t.host.readConfig();
    t.host.plugin.onHotkeyEvent("toggle_even_loudness");  // after the stop
    EXPECT_EQ(t.host.readConfig(), saved);
    EXPECT_TRUE(t.host.messages.empty());
}

}  // namespace

/*
 * Checks that the plug-in keeps working when the host, its config folder, its identifiers or its
 * call arguments are bad. The tests script a FakeHost, and any config file or failure is put in
 * place before start() so that it holds from the first host call. They then drive the exports and
 * compare the outcome with the expected messages, the saved file, or a block that leveled()
 * computes from a reference AGCState. Several call shutdown() themselves, because the file has to
 * be examined before the host's destructor removes its folder.
 */
#include "fake_host.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every window-less thing the plug-in does, with one host function failing throughout.
TEST(HostFaults, EachFailingHostFunctionIsPassedOverAtEachPlace) {
    // One row names what the host refuses and what must still work. The voice values show which
    // facts about Ann got through: her saved limit of -25 or the default of -10, and a last value
    // that is false only if property 57 could be read.
    struct Case {
        const char* name;
        std::vector<std::string> failing, nullOnSuccess;
        SpeakerSettings voice;  // how Ann (property 57 is 1) is leveled
        bool ignoreSaved;       // the ignore mark reaches the file
        std::vector<std::string> messages;
    };
    const std::string ignored = "'Ann' is now IGNORED by Calmcrest.";
    const std::string reset = "Calmcrest: Reset native volume for 2 TeamSpeak clients.";
    const std::string unremembered =
        "Calmcrest: the client gives no identity for 'Ann', so the "
        "mark lasts only until they leave or the client closes.";
    // Without an identifier the saved limiter line can't be matched to Ann, so -10 applies and her
    // ignore mark is not saved. Without a nickname the ignore entry does nothing at all, leaving
    // only the reset message. Without a client list there is nobody to reset, so that message is
    // the one missing.
    const Case cases[] = {
        {"nothing fails", {}, {}, {-25.0f, 10.0f, false}, true, {ignored, reset}},
        {"identifier fails",
         {"getClientVariableAsString/uid"},
         {},
         {-10.0f, 10.0f, false},
         false,
         {ignored, unremembered, reset}},
        {"identifier missing",
         {},
         {"getClientVariableAsString/uid"},
         {-10.0f, 10.0f, false},
         false,
         {ignored, unremembered, reset}},
        {"property 57 fails",
         {"getClientVariableAsInt"},
         {},
         {-25.0f, 10.0f, true},
         true,
         {ignored, reset}},
        {"nickname fails",
         {"getClientVariableAsString/nickname"},
         {},
         {-25.0f, 10.0f, false},
         false,
         {reset}},
        {"nickname missing",
         {},
         {"getClientVariableAsString/nickname"},
         {-25.0f, 10.0f, false},
         false,
         {reset}},
        {"client list fails", {"getClientList"}, {}, {-25.0f, 10.0f, false}, true, {ignored}},
        {"client list missing", {}, {"getClientList"}, {-25.0f, 10.0f, false}, true, {ignored}},
        {"volume change fails",
         {"setClientVolumeModifier"},
         {},
         {-25.0f, 10.0f, false},
         true,
         {ignored, reset}},
        {"memory release fails",
         {"freeMemory"},
         {},
         {-25.0f, 10.0f, false},
         true,
         {ignored, reset}},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 1};
        // Bob is the second client in the reset message's count of 2.
        h.connections[1][6] = {std::string("bob"), "Bob", 0};
        h.writeConfig("limiter_" + kUid + "=-25\n");
        h.failing.insert(c.failing.begin(), c.failing.end());
        h.nullOnSuccess.insert(c.nullOnSuccess.begin(), c.nullOnSuccess.end());
        h.start();
        // One reference state serves all three blocks, so the level carried from block to block is
        // compared too. It is new for each row, as the host is.
        AGCState ref;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), c.voice)) << c.name;
        // Comes after the blocks, because an ignored speaker would no longer be leveled.
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0);
        EXPECT_EQ(h.messages, c.messages) << c.name;
        // A missing file reads as empty text and so counts as not marked.
        const bool marked = h.readConfig().value_or("").find("ignore_" + kUid) != std::string::npos;
        EXPECT_EQ(marked, c.ignoreSaved) << c.name;
        h.failing.clear();  // so that the ledger's own checks can release what is left
    }
}

TEST(HostFaults, DialogEntriesWithoutTheHostsQtDoNothing) {
    // This test program has no QApplication: a dialog would abort the whole client.
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
    EXPECT_TRUE(h.messages.empty());
    // Checked while the plug-in is still running, so the nickname must have been returned by the
    // menu call itself and not during shutdown.
    EXPECT_EQ(h.outstanding(), 0u) << "the nickname was given back";
}

TEST(ConfigFolderFaults, AFolderInPlaceOfTheFileIsLeftAlone) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    // A folder under the file's name can be neither read as settings nor replaced by a saved file.
    fs::create_directory(h.configPath());
    h.start();
    AGCState ref;
    // Nothing could be read, so Ann is leveled with the default settings.
    EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {}));
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    // Asserted, not just expected, because the next line indexes into the list.
    ASSERT_EQ(h.messages.size(), 3u) << "could not read; the action; not saved";
    EXPECT_EQ(h.messages[1], "Calmcrest is now DISABLED.");
    // Called before the folder is examined, so that whatever shutdown leaves on disk is seen as
    // well.
    h.plugin.shutdown();
    EXPECT_TRUE(fs::is_directory(h.configPath()));
    EXPECT_TRUE(fs::is_empty(h.configPath()));
    int entries = 0;
    // The folder standing in for the file is itself an entry, hence the expected count of 1.
    for (const auto& e : fs::directory_iterator(h.configDir)) entries += e.exists();
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ConfigFolderFaults, APathFillingTheWholeBufferIsNotReadPastItsEnd) {
    FakeHost h;
    h.unterminatedConfigPath = true;
    h.start();  // AddressSanitizer reports any read past the 512 bytes
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    h.plugin.shutdown();
    // The total over start, the toggle and shutdown: the plug-in goes on asking after an unusable
    // answer.
    EXPECT_EQ(h.callsTo("getConfigPath").size(), 3u);
    // The unusable path must not lead to a file in the host's real folder either.
    EXPECT_TRUE(fs::is_empty(h.configDir));
}

TEST(HostileInput, IdentifiersAreStoredAsGivenOrRefused) {
    // A mark is saved as "ignore_", the identifier and "=1". For "a=b==c=" that is
    // "ignore_a=b==c==1", which reads back correctly only when split at the last '='. The line
    // feed row would become two lines, the second being "ignore_other=1=1", a mark for somebody
    // else, so it has to be refused.
    struct Case {
        const char* name;
        std::string uid;
        bool remembered;
    } cases[] = {
        {"equals signs", "a=b==c=", true},
        {"bytes above 127", "\xc3\xa9\xff\x80z", true},
        {"BBCode and format characters", "[url]%s%n[/url]", true},
        {"line feed", "evil\nignore_other=1", false},
        {"carriage return", "evil\rlimiterDB=0", false},
        {"blank at the end, lost on reading", "ends-in-a-blank ", false},
        {"blank at the start", " starts-with-a-blank", true},
    };
    for (const auto& c : cases) {
        // Lives outside the inner block, whose end unloads the first host and deletes its folder
        // before the second one is built.
        std::string saved;
        {
            FakeHost h;
            h.connections[1][5] = {c.uid, "Ann", 0};
            h.start();
            h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);  // ignore Ann
            saved = h.readConfig().value_or("");
        }
        // A refused identifier still leads to a save, but one that holds just the defaults.
        EXPECT_EQ(saved, c.remembered ? kDefaults + "ignore_" + c.uid + "=1\n" : kDefaults)
            << c.name;
        FakeHost next;  // the next start: is Ann still ignored?
        next.connections[1][5] = {c.uid, "Ann", 0};
        // The second host has a folder of its own, so the saved text is carried over by hand.
        next.writeConfig(saved);
        next.start();
        AGCState ref;
        // An ignored speaker's block comes back unchanged; one whose mark was refused is leveled
        // with the defaults.
        EXPECT_EQ(next.play(1, 5, voice()), c.remembered ? voice() : leveled(ref, voice(), {}))
            << c.name;
    }
}

// Calls a careless host could make: each is turned away, and the plug-in goes on as before with
// every setting it had.
TEST(HostileCalls, NullPointersAndSizesThatDoNotFitAreTurnedAway) {
    // The lambdas capture nothing, so they convert to plain function pointers and get their host
    // as an argument.
    struct Case {
        const char* name;
        void (*call)(FakeHost&);
    } cases[] = {
        {"voice block without samples",
         [](FakeHost& h) { h.plugin.onEditPlaybackVoiceDataEvent(1, 5, nullptr, 960, 1); }},
        {"voice block of more samples than an int counts",
         [](FakeHost& h) {
             // The buffer holds 16 samples while the sizes claim far more. INT_MAX * 2 is
             // 4294967294 and (1 << 30) * 4 is 4294967296; cut to 32 bits these become -2 and 0,
             // so a check made after an int multiplication would miss the real size.
             std::vector<short> small(16, 1000);
             h.plugin.onEditPlaybackVoiceDataEvent(1, 5, small.data(), INT_MAX, 2);
             h.plugin.onEditPlaybackVoiceDataEvent(1, 5, small.data(), 1 << 30, 4);
         }},
        {"voice block of negative sizes",
         [](FakeHost& h) {
             // Each call makes a different factor negative: -960 frames first, then -2 channels.
             // Neither may change a sample.
             std::vector<short> small(16, 1000);
             h.plugin.onEditPlaybackVoiceDataEvent(1, 5, small.data(), -960, 1);
             h.plugin.onEditPlaybackVoiceDataEvent(1, 5, small.data(), 8, -2);
             EXPECT_EQ(small, std::vector<short>(16, 1000));
         }},
        {"no plug-in ID", [](FakeHost& h) { h.plugin.registerPluginID(nullptr); }},
        {"menus with nowhere to put them",
         [](FakeHost& h) {
             h.plugin.initMenus(nullptr, nullptr);
             // The host's address serves merely as a value that isn't null. Finding null
             // afterwards proves that the plug-in wrote the output, even though the other one was
             // missing.
             PluginMenuItem** items = reinterpret_cast<PluginMenuItem**>(&h);
             char* icon = reinterpret_cast<char*>(&h);
             h.plugin.initMenus(&items, nullptr);
             EXPECT_EQ(items, nullptr);
             h.plugin.initMenus(nullptr, &icon);
             EXPECT_EQ(icon, nullptr);
         }},
        {"a host table with empty slots",
         [](FakeHost& h) {
             TS3Functions empty;
             // All slots become null, so the plug-in has to test a slot before calling through it.
             std::memset(&empty, 0, sizeof empty);
             h.plugin.setFunctionPointers(empty);
             std::vector<short> block = voice();
             // Speaks as client 6, not 5, so Ann's leveling state is still new when it is compared
             // with a new reference below.
             h.plugin.onEditPlaybackVoiceDataEvent(1, 6, block.data(), 960, 1);
             for (int item = 1; item <= 5; ++item) {
                 h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, item, 0);
                 h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, item, 6);
             }
             // The loop has already used this entry once, which disabled the plug-in. The second
             // use restores the pluginEnabled=1 expected in the file.
             h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable,
                                      0);  // enabled again
             // An empty folder name would put the file in the working directory, so that is where
             // it is looked for.
             EXPECT_FALSE(fs::exists("Calmcrest.ini")) << "a table naming no folder saves nowhere";
             // Without the working table back, the shutdown below could not learn the folder and
             // the saved file could not be checked.
             h.handOverTable();
         }},
    };
    // Ann's own limit of -25 must win over the general -20, and the mark for x must survive
    // although x never appears.
    const std::string file = "limiterDB=-20\nlimiter_" + kUid + "=-25\nignore_x=1\n";
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(file);
        h.start();
        c.call(h);
        AGCState ref;
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {-25.0f, 10.0f, true})) << c.name;
        h.plugin.shutdown();
        // The two settings absent from the input are written with their defaults, and the ignore
        // line now comes before the limiter line.
        EXPECT_EQ(h.readConfig(),
                  "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\n"
                  "normLevelDB=10\nignore_x=1\nlimiter_" +
                      kUid + "=-25\n")
            << c.name;
    }
}

TEST(HostileInput, AMillionLineFileIsReadWhole) {
    FakeHost h;
    {
        // The inner block closes the stream, so buffered lines reach the disk before the plug-in
        // starts.
        std::ofstream out(h.configPath(), std::ios::binary);
        for (int k = 0; k < 1000000; ++k) out << "ignore_speaker" << k << "=1\n";
        // Placed last, so -17 takes effect only if reading got to the end of the file.
        out << "limiterDB=-17\n";
    }
    h.start();
    h.plugin.shutdown();
    const std::string saved = h.readConfig().value_or("");
    // One line for each of the 1000000 speakers plus the four settings lines.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1000004);
    // 63 is the length of the four settings lines: 16 + 18 + 14 + 15 characters, line feeds
    // included.
    EXPECT_EQ(saved.substr(0, 63),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-17\nnormLevelDB=10\n");
    EXPECT_NE(saved.find("ignore_speaker999999=1\n"), std::string::npos);
}

}  // namespace

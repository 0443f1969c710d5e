#include "fake_host.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kUid = "ann-unique-identifier-00001=";
const std::string kDefaults = "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n";

// Every window-less thing the plug-in does, with one host function failing throughout.
TEST(HostFaults, EachFailingHostFunctionIsPassedOverAtEachPlace) {
    struct Case {
        const char* name;
        std::vector<std::string> failing, nullOnSuccess;
        Settings voice;                 // how Ann (property 57 is 1) is leveled
        bool ignoreSaved;               // the ignore mark reaches the file
        std::vector<std::string> messages;
    };
    const std::string ignored = "'Ann' is now IGNORED by Calmcrest.";
    const std::string reset = "Calmcrest: Reset native volume for 2 TeamSpeak clients.";
    const Case cases[] = {
        {"nothing fails", {}, {}, {-25.0f, 10.0f, false}, true, {ignored, reset}},
        {"identifier fails", {"getClientVariableAsString/uid"}, {}, {-10.0f, 10.0f, false}, false,
         {ignored, reset}},
        {"identifier missing", {}, {"getClientVariableAsString/uid"}, {-10.0f, 10.0f, false},
         false, {ignored, reset}},
        {"property 57 fails", {"getClientVariableAsInt"}, {}, {-25.0f, 10.0f, true}, true,
         {ignored, reset}},
        {"nickname fails", {"getClientVariableAsString/nickname"}, {}, {-25.0f, 10.0f, false},
         false, {reset}},
        {"nickname missing", {}, {"getClientVariableAsString/nickname"},
         {-25.0f, 10.0f, false}, false, {reset}},
        {"client list fails", {"getClientList"}, {}, {-25.0f, 10.0f, false}, true, {ignored}},
        {"client list missing", {}, {"getClientList"}, {-25.0f, 10.0f, false}, true, {ignored}},
        {"volume change fails", {"setClientVolumeModifier"}, {}, {-25.0f, 10.0f, false}, true,
         {ignored, reset}},
        {"memory release fails", {"freeMemory"}, {}, {-25.0f, 10.0f, false}, true,
         {ignored, reset}},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 1};
        h.connections[1][6] = {std::string("bob"), "Bob", 0};
        h.writeConfig("limiter_" + kUid + "=-25\n");
        h.failing.insert(c.failing.begin(), c.failing.end());
        h.nullOnSuccess.insert(c.nullOnSuccess.begin(), c.nullOnSuccess.end());
        h.start();
        AGCState ref;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), c.voice)) << c.name;
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 3, 0);
        EXPECT_EQ(h.messages, c.messages) << c.name;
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
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 2, 0);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 5, 5);
    EXPECT_TRUE(h.messages.empty());
    EXPECT_EQ(h.outstanding(), 0u) << "the nickname was given back";
}

TEST(ConfigFolderFaults, AFolderInPlaceOfTheFileIsLeftAlone) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    fs::create_directory(h.configPath());
    h.start();
    AGCState ref;
    EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {}));
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);
    ASSERT_EQ(h.messages.size(), 3u) << "could not read; the action; not saved";
    EXPECT_EQ(h.messages[1], "Calmcrest is now DISABLED.");
    h.plugin.shutdown();
    EXPECT_TRUE(fs::is_directory(h.configPath()));
    EXPECT_TRUE(fs::is_empty(h.configPath()));
    int entries = 0;
    for (const auto& e : fs::directory_iterator(h.configDir)) entries += e.exists();
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ConfigFolderFaults, APathFillingTheWholeBufferIsNotReadPastItsEnd) {
    FakeHost h;
    h.unterminatedConfigPath = true;
    h.start();  // AddressSanitizer reports any read past the 512 bytes
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);
    h.plugin.shutdown();
    EXPECT_EQ(h.callsTo("getConfigPath").size(), 3u);
    EXPECT_TRUE(fs::is_empty(h.configDir));
}

TEST(HostileInput, IdentifiersAreStoredAsGivenOrRefused) {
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
    };
    for (const auto& c : cases) {
        std::string saved;
        {
            FakeHost h;
            h.connections[1][5] = {c.uid, "Ann", 0};
            h.start();
            h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);  // ignore Ann
            saved = h.readConfig().value_or("");
        }
        EXPECT_EQ(saved, c.remembered ? kDefaults + "ignore_" + c.uid + "=1\n" : kDefaults)
            << c.name;
        FakeHost next;  // the next start: is Ann still ignored?
        next.connections[1][5] = {c.uid, "Ann", 0};
        next.writeConfig(saved);
        next.start();
        AGCState ref;
        EXPECT_EQ(next.play(1, 5, voice()), c.remembered ? voice() : leveled(ref, voice(), {}))
            << c.name;
    }
}

TEST(HostileInput, AMillionLineFileIsReadWhole) {
    FakeHost h;
    {
        std::ofstream out(h.configPath(), std::ios::binary);
        for (int k = 0; k < 1000000; ++k) out << "ignore_speaker" << k << "=1\n";
        out << "limiterDB=-17\n";
    }
    h.start();
    h.plugin.shutdown();
    const std::string saved = h.readConfig().value_or("");
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1000004);
    EXPECT_EQ(saved.substr(0, 63),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-17\nnormLevelDB=10\n");
    EXPECT_NE(saved.find("ignore_speaker999999=1\n"), std::string::npos);
}

}  // namespace

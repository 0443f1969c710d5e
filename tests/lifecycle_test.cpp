#include "fake_host.h"
#include "leveler.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace {

TEST(Exports, TheLibraryExportsExactlyItsEntryPoints) {
    const std::string command = std::string("nm -D --defined-only ") + CALMCREST_PLUGIN_PATH;
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        char type = 0;
        char name[400] = {};
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A')
            exported.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    std::set<std::string> declared;
    for (const EntryPoint& e : kEntryPoints) declared.insert(e.name);
    EXPECT_EQ(declared.size(), 26u) << "an entry point listed twice";
    EXPECT_EQ(exported, declared);
}

TEST(Exports, AnOlderBuildWithoutThePresenceEventsLoadsWithThoseSlotsEmpty) {
    const PluginLibrary older(CALMCREST_OLDER_BUILD_PATH);
    const PluginExports& p = older.exports();
    EXPECT_STREQ(p.name(), "Older");
    EXPECT_NE(p.onEditPlaybackVoiceDataEvent, nullptr);
    EXPECT_NE(p.init, nullptr);
    EXPECT_EQ(p.onConnectStatusChangeEvent, nullptr);
    EXPECT_EQ(p.onClientMoveEvent, nullptr);
    EXPECT_EQ(p.onClientMoveTimeoutEvent, nullptr);
    EXPECT_EQ(p.onClientKickFromServerEvent, nullptr);
    EXPECT_EQ(p.onClientBanFromServerEvent, nullptr);
}

TEST(Exports, ABuildWithoutAnEntryPointEveryBuildHasIsRefused) {
    try {
        PluginLibrary broken(CALMCREST_BUILD_WITHOUT_INIT_PATH);
        ADD_FAILURE() << "a build without ts3plugin_init was loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the plug-in lacks ts3plugin_init");
    }
}

TEST(Lifecycle, IdentityIsAnsweredBeforeTheTableArrives) {
    FakeHost host;
    host.load();
    const auto& p = host.plugin;
    EXPECT_STREQ(p.name(), "Calmcrest");
    EXPECT_STREQ(p.version(), "5.0");
    EXPECT_EQ(p.apiVersion(), 26);
    EXPECT_STREQ(p.author(), "Tavik");
    EXPECT_STREQ(p.description(),
                 "Calmcrest protects your hearing from earrape and normalizes everyone's volume "
                 "to a uniform, safe level.");
    ASSERT_NE(p.commandKeyword(), nullptr);
    EXPECT_STREQ(p.commandKeyword(), "");
    EXPECT_STREQ(p.infoTitle(), p.name());
    EXPECT_EQ(p.offersConfigure(), 0);
    EXPECT_EQ(p.requestAutoload(), 1);
    host.clearCalls();
    int window = 0;
    p.configure(&window, nullptr);
    p.configure(nullptr, &window);
    EXPECT_TRUE(host.calls.empty()) << "configure must do nothing";
    EXPECT_FALSE(host.readConfig());
}

TEST(Lifecycle, StartWithoutAFileKeepsTheDefaultsAndTheFirstSaveCreatesIt) {
    FakeHost host;
    host.load();
    EXPECT_EQ(host.plugin.init(), 0);
    EXPECT_FALSE(host.readConfig());
    host.plugin.shutdown();
    EXPECT_EQ(host.readConfig(), kDefaults);
}

TEST(Lifecycle, PluginIDsOfAnyLengthAreReleasedOnceWhateverTheShutdowns) {
    for (const std::string& id : {std::string(), std::string("x"), std::string(4000, 'i')}) {
        FakeHost host;
        host.load();
        std::string hostOwned = id;
        host.plugin.registerPluginID(hostOwned.c_str());
        hostOwned.assign(hostOwned.size(), '#');  // the host's string is the host's
        host.plugin.init();
        host.plugin.shutdown();
        host.plugin.shutdown();  // nothing left to release, and not started: nothing saved
        EXPECT_EQ(host.callsTo("getConfigPath").size(), 2u);
    }
}

// Before the start the store holds only the defaults, and after the stop it may no longer hold
// what the file does: no action then may replace the listener's file.
TEST(Lifecycle, MenuActionsBeforeTheStartOrAfterTheStopSaveNothing) {
    const std::string file = "pluginEnabled=1\nlimiterDB=-20\nignore_x=1\n";
    struct Case {
        const char* name;
        bool started, stopped;
    } cases[] = {{"before the start", false, false}, {"after the stop", true, true}};
    for (const auto& c : cases) {
        FakeHost host;
        host.connections[1][5] = {std::string("ann"), "Ann", 0};
        host.writeConfig(file);
        host.load();
        if (c.started) host.plugin.init();
        if (c.stopped) host.plugin.shutdown();
        host.writeConfig(file);  // what the listener has, whatever the stop wrote
        host.clearCalls();
        host.messages.clear();
        host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);  // toggle enable
        host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);  // toggle ignore
        host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes,
                                    0);  // host volumes
        host.plugin.shutdown();
        EXPECT_EQ(host.readConfig(), file) << c.name;
        EXPECT_TRUE(host.messages.empty()) << c.name;
        EXPECT_TRUE(host.callsTo("setClientVolumeModifier").empty()) << c.name;

        host.plugin.init();  // a start after all: the file's settings, untouched by the above
        host.plugin.shutdown();
        EXPECT_EQ(host.readConfig(),
                  kDefaults.substr(0, 34) + "limiterDB=-20\nnormLevelDB=10\nignore_x=1\n")
            << c.name;
    }
}

// The stop frees everything held for the session's speakers; the settings and what is remembered
// under identifiers stay while the library stays loaded.
TEST(Lifecycle, ShutdownFreesTheSessionsSpeakersAndKeepsTheSettings) {
    const std::string uid = "remembered-speaker-uid-0001";
    FakeHost host;
    host.connections[1][5] = {uid, "Ann", 0};
    host.connections[1][7] = {std::nullopt, "Nobody", 0};
    host.writeConfig("limiterDB=-15\nlimiter_" + uid + "=-25\n");
    host.start();
    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);  // Nobody's own mark

    const std::vector<short> block(960, 3000);
    AGCState reference;
    ASSERT_EQ(host.play(1, 5, block), leveled(reference, block, {-25.0f, 10.0f, true}));
    ASSERT_EQ(host.play(1, 7, block), block);

    host.plugin.shutdown();
    EXPECT_EQ(host.readConfig(),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-15\n"
              "normLevelDB=10\nlimiter_" +
                  uid + "=-25\n");

    // Ann meets first contact again with a fresh state and her remembered ceiling; the mark made
    // for Nobody, who has no identity to remember it under, ended with the session.
    host.clearCalls();
    AGCState ann, nobody;
    EXPECT_EQ(host.play(1, 5, block), leveled(ann, block, {-25.0f, 10.0f, true}));
    EXPECT_EQ(host.play(1, 7, block), leveled(nobody, block, {-15.0f, 10.0f, true}));
    EXPECT_EQ(host.identityQuestions(), 2u);
}

}  // namespace

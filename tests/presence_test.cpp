// The client's presence events: a client that leaves the server takes with it what the plug-in
// held for it on that connection, and our disconnect takes everything of the connection; what is
// remembered under an identity stays.
#include "fake_host.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        host.connections[1][5] = {kUid, "Ann", 0};
        host.connections[1][7] = {std::string(), "Nobody", 0};
        host.connections[1][8] = {std::string(), "Nemo", 0};
        host.connections[2][7] = {std::string(), "Stranger", 0};  // ID 7 on another server
    }
    void start(const std::string& config = "") {
        if (!config.empty()) host.writeConfig(config);
        host.start();
        host.clearCalls();
        host.messages.clear();
    }
    // Toggles the ignore mark and returns the first chat line it printed.
    std::string toggle(anyID client, uint64 connection = 1) {
        host.messages.clear();
        host.plugin.onMenuItemEvent(connection, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, client);
        return host.messages.empty() ? std::string() : host.messages.front();
    }
    bool untouched(uint64 connection, anyID client) {
        return host.play(connection, client, voice()) == voice();
    }
    FakeHost host;
};

struct DepartureCase {
    const char* name;
    FakeHost::Departure how;
};

const DepartureCase kDepartures[] = {
    {"moved out of the server", FakeHost::Departure::Left},
    {"timed out", FakeHost::Departure::TimedOut},
    {"kicked from the server", FakeHost::Departure::Kicked},
    {"banned", FakeHost::Departure::Banned},
};

// Nobody, without identity, is ignored as client 7 and leaves; a newcomer without identity gets
// client ID 7 and is leveled, and the toggle marks them rather than taking a mark back.
TEST(PresenceDepartures, AMarkWithoutIdentityEndsWhenThePersonLeavesByAnyWay) {
    for (const auto& c : kDepartures) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][7] = {std::string(), "Nobody", 0};
        h.connections[1][8] = {std::string(), "Nemo", 0};
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 8);
        ASSERT_EQ(h.play(1, 7, voice()), voice());
        h.leaveServer(1, 7, c.how);
        h.connections[1][7] = {std::string(), "Newcomer", 0};
        AGCState fresh;
        EXPECT_EQ(h.play(1, 7, voice()), leveled(fresh, voice(), {}));
        h.messages.clear();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
        ASSERT_FALSE(h.messages.empty());
        EXPECT_EQ(h.messages.front(), "'Newcomer' is now IGNORED by Calmcrest.");
        EXPECT_EQ(h.play(1, 8, voice()), voice()) << "Nemo, still there, is still ignored";
    }
}

// Moved to a channel we cannot see, Nobody is still on the server under client ID 7.
TEST_F(Presence, LeavingOurViewIsNotLeavingTheServer) {
    start();
    toggle(7);
    host.leaveView(1, 7);
    EXPECT_TRUE(untouched(1, 7));
    EXPECT_EQ(toggle(7), "'Nobody' is no longer ignored by Calmcrest.");
}

// Our connection to server 1 ends: every choice made there without identity goes, those of
// server 2 stay, and Ann's remembered mark and ceiling meet her when she is back.
TEST_F(Presence, OurDisconnectEndsTheConnectionsMarksAndKeepsTheRemembered) {
    start("ignore_" + kUid + "=1\n");
    toggle(7);
    toggle(8);
    toggle(7, 2);
    EXPECT_TRUE(untouched(1, 5));
    host.disconnect(1);
    host.connections[1][5] = {kUid, "Ann", 0};
    host.connections[1][7] = {std::string(), "Newcomer", 0};
    host.connections[1][8] = {std::string(), "Other", 0};
    AGCState seven, eight;
    EXPECT_EQ(host.play(1, 7, voice()), leveled(seven, voice(), {}));
    EXPECT_EQ(host.play(1, 8, voice()), leveled(eight, voice(), {}));
    EXPECT_TRUE(untouched(1, 5)) << "Ann's mark is remembered under her identity";
    EXPECT_TRUE(untouched(2, 7)) << "the stranger on server 2 is still ignored";
    EXPECT_EQ(host.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    // Another status of the connection drops nothing.
    toggle(7);
    for (const int status : {STATUS_CONNECTING, STATUS_CONNECTED, STATUS_CONNECTION_ESTABLISHING,
                             STATUS_CONNECTION_ESTABLISHED})
        host.connectionStatus(1, status);
    EXPECT_TRUE(untouched(1, 7));
}

// A speaker that leaves and comes back under the same client ID starts a fresh leveling, at once,
// with the ceiling remembered for her; without the event her former state would still be used.
TEST_F(Presence, ALeavingSpeakersLevelingStartsAfreshWithTheirRememberedSettings) {
    start("limiter_" + kUid + "=-30\n");
    const std::vector<short> loud = voice(960, 20000.0);
    for (int i = 0; i < 50; ++i) host.play(1, 5, loud);  // her gain has fallen far by now
    host.leaveServer(1, 5);
    host.connections[1][5] = {kUid, "Ann", 0};
    AGCState fresh;
    SpeakerSettings hers;
    hers.ceilingDB = -30.0f;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), hers));
    EXPECT_EQ(host.readConfig(), "limiter_" + kUid + "=-30\n") << "a departure saves nothing";
}

// A departure of a client never heard, on a connection never heard, or with no running plug-in
// changes nothing and calls nothing in the host.
TEST_F(Presence, DeparturesOfTheUnknownAreHarmless) {
    start();
    toggle(7);
    host.clearCalls();
    host.leaveServer(3, 7);
    host.leaveServer(1, 9);
    host.disconnect(4);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(untouched(1, 7));
    host.plugin.shutdown();
    host.leaveServer(1, 7);
    host.disconnect(1);
}

}  // namespace

/*
 * Drives the plug-in's menu entries through a fake host and checks what each selection leaves
 * behind: chat lines, the saved settings file, open dialogs, calls into the host and the audio
 * played afterwards. A test picks an entry, then plays a block and compares it either with the
 * block itself, for a speaker left untouched, or with the output of leveled(). The AGCState handed
 * to leveled() advances with each call, so it has to be called once for each block the plug-in is
 * expected to level, in the same order. Marks are tested against three keys: connection, client ID
 * and the person's identifier. Dialogs are found application-wide, so tests that open them must
 * close them again.
 */
#include "fake_host.h"
#include "open_dialogs.h"
#include "voices.h"

#include <QApplication>
#include <QDialog>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the pending deletions after closing, since a Qt dialog that deletes itself on close does so
// through a deferred delete and could otherwise still exist when the next test counts dialogs.
void closeAllDialogs() {
    for (QDialog* d : openDialogs()) d->close();
    processDeletes();
}

// Checks structure only: the lead byte sets the length n, and the n - 1 bytes after it must have
// the form 10xxxxxx. For C3 A9, n is 2 and A9 & C0 gives 80, so it passes. A string cut after C3
// fails because i + n runs past the end. An empty string is valid.
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        // A byte from 80 to BF can only continue a character, so meeting one here gives 0 and the
        // string is rejected.
        const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Gives each test a fresh host with four clients on connection 1 that differ in what the host
// knows of them: two have both identifier and nickname, one has a nickname only, one an identifier
// only.
class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        host.connections[1][5] = {kUid, "Ann", 0};
        host.connections[1][6] = {std::string("bob-unique-identifier-00002"), "Bob", 0};
        host.connections[1][7] = {std::string(), "Nobody", 0};
        // The identifier begins with the whole of Ann's, so matching by prefix instead of by
        // equality would confuse the two.
        host.connections[1][8] = {kUid + "x", std::nullopt, 0};
    }
    // Runs before the fixture's members are destroyed, so the dialogs are gone while the host
    // still exists.
    void TearDown() override { closeAllDialogs(); }
    // An empty config writes no file at all, so readConfig() stays empty until the plug-in saves.
    // Calls made during the start are dropped, which lets a test count only those its own actions
    // cause.
    void start(const std::string& config = "") {
        if (!config.empty()) host.writeConfig(config);
        host.start();
        host.clearCalls();
    }
    // Takes its arguments in another order than onMenuItemEvent, where the connection comes first,
    // so that tests can leave out the selection and the connection.
    void menu(PluginMenuType type, int item, uint64 selected = 0, uint64 connection = 1) {
        host.plugin.onMenuItemEvent(connection, type, item, selected);
    }
    FakeHost host;
};

TEST_F(Menus, FiveRecordsAndAnEmptyIconFromTheCHeap) {
    start();
    PluginMenuItem** items = nullptr;
    char* icon = nullptr;
    host.plugin.initMenus(&items, &icon);
    EXPECT_TRUE(host.calls.empty()) << "building the menus calls nothing in the host";
    ASSERT_NE(items, nullptr);
    ASSERT_NE(icon, nullptr);
    // The types are raw numbers, not the enum's names, so a change in the enum's values makes the
    // comparison fail.
    const struct {
        int type, id;
        const char* text;
    } expected[] = {{0, 1, "Enable/Disable Calmcrest"},
                    {0, 2, "Calmcrest Global Settings"},
                    {0, 3, "Reset TS3 Client Volumes"},
                    {2, 4, "Toggle Calmcrest Ignore"},
                    {2, 5, "Calmcrest Client Settings"}};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(items[i], nullptr) << i;
        // Compares the whole record as bytes: 4 for the type, 4 for the ID and 256 for the rest.
        // Everything after the text must therefore be zero, which a comparison of strings would
        // not notice.
        unsigned char image[264] = {};
        std::memcpy(image, &expected[i].type, 4);
        std::memcpy(image + 4, &expected[i].id, 4);
        std::memcpy(image + 8, expected[i].text, std::strlen(expected[i].text));
        EXPECT_EQ(std::memcmp(items[i], image, sizeof image), 0) << expected[i].text;
    }
    // The null entry after the last record is what tells a reader of the array where it ends.
    EXPECT_EQ(items[5], nullptr);
    const char zeros[128] = {};
    EXPECT_EQ(std::memcmp(icon, zeros, 128), 0);
    // The host hands every block back; a wrong allocator or a shared block fails under ASan.
    for (int i = 0; i < 5; ++i) host.plugin.freeMemory(items[i]);
    // The array goes after its records, because the loop above still reads their addresses from
    // it.
    host.plugin.freeMemory(items);
    host.plugin.freeMemory(icon);
}

// Tries 4 types with 7 item numbers each, 28 pairs in all, of which five may act. Type and item
// must match together: item 4 under type 0 does nothing, though it is an entry under type 2.
TEST(MenuDispatch, OnlyTheFiveEntriesAct) {
    struct Expect {
        int type, item;
        const char* message;  // nullptr: no chat line
        const char* dialog;   // nullptr: no dialog
        bool saves;
    };
    const Expect acting[] = {
        {0, 1, "Calmcrest is now DISABLED.", nullptr, true},
        {0, 2, nullptr, "Calmcrest Global Settings", false},
        {0, 3, "Calmcrest: Reset native volume for 2 TeamSpeak clients.", nullptr, false},
        {2, 4, "'Ann' is now IGNORED by Calmcrest.", nullptr, true},
        {2, 5, nullptr, "Calmcrest - Settings for: Ann", false},
    };
    for (int type : {0, 1, 2, 3}) {
        for (int item = 0; item <= 6; ++item) {
            const Expect* e = nullptr;
            // Leaves e null when the pair is not in the table, which below means no message, no
            // dialog and no save.
            for (const auto& a : acting)
                if (a.type == type && a.item == item) e = &a;
            // A new host for each pair keeps toggles from adding up: entry 0/1 finds the plug-in
            // enabled each time and so reports DISABLED.
            FakeHost host;
            host.connections[1][5] = {kUid, "Ann", 0};
            host.connections[1][6] = {std::string("bob"), "Bob", 0};
            host.start();
            host.clearCalls();
            // Client 5 is passed for global types as well, so an unlisted pair cannot stay quiet
            // merely for want of a valid selection.
            host.plugin.onMenuItemEvent(1, static_cast<PluginMenuType>(type), item, 5);
            const std::string what = std::to_string(type) + "/" + std::to_string(item);
            const auto dialogs = openDialogs();
            EXPECT_EQ(dialogs.size(), e && e->dialog ? 1u : 0u) << what;
            if (e && e->dialog && !dialogs.empty()) {
                EXPECT_EQ(dialogs[0]->windowTitle().toStdString(), e->dialog) << what;
            }
            EXPECT_EQ(host.messages, e && e->message ? std::vector<std::string>{e->message}
                                                     : std::vector<std::string>{})
                << what;
            // The start writes no file, so the mere presence of one proves that the entry saved.
            EXPECT_EQ(host.readConfig().has_value(), e && e->saves) << what;
            if (!e && type == 2) {  // the nickname is asked for and given back, nothing else
                ASSERT_EQ(host.calls.size(), 2u) << what;
                EXPECT_EQ(host.calls[0].flag, size_t{CLIENT_NICKNAME});
                EXPECT_EQ(host.calls[1].function, "freeMemory");
            } else if (!e) {
                EXPECT_TRUE(host.calls.empty()) << what;
            }
            // Must happen within each round, as the next one counts every open dialog and expects
            // at most its own.
            closeAllDialogs();
        }
    }
}

// The reference state levels only the first and the last block. The block played while disabled
// must neither advance the plug-in's state nor reset it, or the last comparison fails.
TEST_F(Menus, ToggleEnableSwitchesSavesAndReportsWithoutDroppingStates) {
    start();
    AGCState ann;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {}));
    menu(PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable);
    // The first 15 characters of the defaults are "pluginEnabled=1", so only that setting is
    // replaced and the rest must be saved unchanged.
    EXPECT_EQ(host.readConfig(), "pluginEnabled=0" + kDefaults.substr(15));
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    menu(PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable);
    EXPECT_EQ(host.readConfig(), kDefaults);
    EXPECT_EQ(host.messages, (std::vector<std::string>{"Calmcrest is now DISABLED.",
                                                       "Calmcrest is now ENABLED."}));
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {})) << "the state carries on";
}

TEST_F(Menus, ToggleIgnoreMarksTheSpeakerOnItsConnectionAndTheIdentifier) {
    // Shares client ID 5 with Ann but on another connection, so a mark kept by client ID alone
    // would wrongly silence the leveling for Zed.
    host.connections[2][5] = {std::string("zed-unique-identifier-0009"), "Zed", 0};
    host.connections[3][9] = {kUid, "Ann", 0};  // Ann on a third server, under another client ID
    start();
    AGCState ann, zed;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {}));
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(host.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    EXPECT_EQ(host.play(1, 5, voice()), voice());
    EXPECT_EQ(host.play(2, 5, voice()), leveled(zed, voice(), {})) << "client ID 5 is Zed there";
    EXPECT_EQ(host.play(3, 9, voice()), voice()) << "Ann's remembered mark finds her there";

    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    // Taking a mark back removes its line from the file; no "=0" line stays behind.
    EXPECT_EQ(host.readConfig(), kDefaults);
    EXPECT_EQ(host.messages,
              (std::vector<std::string>{"'Ann' is now IGNORED by Calmcrest.",
                                        "'Ann' is no longer ignored by Calmcrest."}));
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {})) << "the state was kept";
}

TEST_F(Menus, ToggleIgnoreDecidesByThePersonsMark) {
    // Remembered as ignored, though not heard since the start: the toggle takes her back.
    start("ignore_" + kUid + "=1\n");
    // No block has been played yet, so the remembered mark has to be found by identifier. A toggle
    // that knew only speakers already heard would report IGNORED here.
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(host.messages.at(0), "'Ann' is no longer ignored by Calmcrest.");
    EXPECT_EQ(host.readConfig(), kDefaults);
    AGCState ann;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {}));
}

// Ann, ignored, leaves server 1; the server hands her client ID 5 to the next person to join.
TEST(MenusReusedClientID, AMarkBelongsToThePersonItWasSetFor) {
    const std::string cleo = "cleo-unique-identifier-0003";
    struct Case {
        const char* name;
        std::string next, nickname;
        bool speaksFirst;        // the newcomer talks before the listener toggles
        bool untouched;          // how the newcomer's talk plays
        const char* toggled;     // the toggle's line
        std::string savedMarks;  // the file's marks after the toggle
    } cases[] = {
        {"another person talks", cleo, "Cleo", true, false, "'Cleo' is now IGNORED by Calmcrest.",
         "ignore_" + kUid + "=1\nignore_" + cleo + "=1\n"},
        {"another person, not heard yet", cleo, "Cleo", false, false,
         "'Cleo' is now IGNORED by Calmcrest.", "ignore_" + kUid + "=1\nignore_" + cleo + "=1\n"},
        {"the same person back", kUid, "Ann", true, true,
         "'Ann' is no longer ignored by Calmcrest.", ""},
    };
    // Each case runs the same steps: Ann is heard and ignored, client ID 5 passes to the next
    // person, a pause follows, and then the toggle must act on whoever holds the ID now.
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.start();
        const auto loud = voice(960, 32000);
        AGCState ann;
        EXPECT_EQ(h.play(1, 5, loud), leveled(ann, loud, {})) << c.name;
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);  // ignore Ann
        EXPECT_EQ(h.play(1, 5, loud), loud) << c.name;
        h.connections[1][5] = {c.next, c.nickname, 0};
        FakeHost::pauseLongerThanATalkSpurtGap();
        // Starts empty because the newcomer must not inherit the level reached for Ann. It is
        // shared by the three blocks below, so the newcomer's own state has to carry on from block
        // to block.
        AGCState fresh;
        if (c.speaksFirst) {
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(h.play(1, 5, loud), c.untouched ? loud : leveled(fresh, loud, {}))
                    << c.name << ", block " << k;
            EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n")
                << c.name << ": what is remembered stays";
        }
        h.messages.clear();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        EXPECT_EQ(h.messages, std::vector<std::string>{c.toggled}) << c.name;
        // Ignoring Cleo adds a line and leaves Ann's in place, while Ann's own return and toggle
        // removes hers, leaving the plain defaults.
        EXPECT_EQ(h.readConfig(), kDefaults + c.savedMarks) << c.name;
    }
}

// Client 7 on server 1 is someone the client gives no identity for.
TEST_F(Menus, ToggleIgnoreWithoutIdentifierHoldsOnlyForThatSpeakerAndSaysSo) {
    // This client has no identity either, so a mark stored under some common key for nameless
    // speakers would reach it too.
    host.connections[2][7] = {std::nullopt, "Stranger", 0};  // client ID 7 on another server
    start();
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
    EXPECT_EQ(host.messages,
              (std::vector<std::string>{"'Nobody' is now IGNORED by Calmcrest.",
                                        "Calmcrest: the client gives no identity for 'Nobody', so "
                                        "the mark lasts only until they leave or the client "
                                        "closes."}));
    // The toggle still saves, but the file holds no line for a mark that has no identifier to be
    // stored under.
    EXPECT_EQ(host.readConfig(), kDefaults);
    EXPECT_EQ(host.play(1, 7, voice()), voice());
    AGCState stranger;
    EXPECT_EQ(host.play(2, 7, voice()), leveled(stranger, voice(), {}));
    FakeHost::pauseLongerThanATalkSpurtGap();
    EXPECT_EQ(host.play(1, 7, voice()), voice()) << "still no identity: still the one marked";

    host.messages.clear();
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"'Nobody' is no longer ignored by Calmcrest."});
    // Begins fresh, as every earlier block of this speaker was played untouched and none has
    // advanced a leveling state.
    AGCState nobody;
    EXPECT_EQ(host.play(1, 7, voice()), leveled(nobody, voice(), {}));
}

// A mark made without identity lasts until someone the client names takes the place.
TEST_F(Menus, AMarkWithoutIdentityEndsWhenSomeoneNamedTakesThePlace) {
    start();
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
    EXPECT_EQ(host.play(1, 7, voice()), voice());
    host.connections[1][7] = {std::string("bob-unique-identifier-00002"), "Bob", 0};
    FakeHost::pauseLongerThanATalkSpurtGap();
    AGCState bob;
    EXPECT_EQ(host.play(1, 7, voice()), leveled(bob, voice(), {}));
    // The place goes back to a speaker without identity. The new reference state shows that
    // neither the old mark nor the level reached for Bob is carried over.
    host.connections[1][7] = {std::string(), "Nobody", 0};
    FakeHost::pauseLongerThanATalkSpurtGap();
    AGCState next;
    EXPECT_EQ(host.play(1, 7, voice()), leveled(next, voice(), {})) << "the mark went with Nobody";
}

// Ann is heard as client 5 on server 1 and as client 9 on server 2 at the same time.
TEST_F(Menus, APersonsMarkHoldsWhereverTheyAreHeardAtOnce) {
    host.connections[2][9] = {kUid, "Ann", 0};
    start();
    const auto loud = voice(960, 30000);
    // The mark is shared through the identifier, but the leveling state is not: each connection
    // keeps its own, and both resume where they stood before the mark.
    AGCState tab1, tab2;
    EXPECT_EQ(host.play(1, 5, loud), leveled(tab1, loud, {}));
    EXPECT_EQ(host.play(2, 9, loud), leveled(tab2, loud, {}));

    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5, 1);  // ignored in tab 1
    EXPECT_EQ(host.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    EXPECT_EQ(host.play(1, 5, loud), loud);
    EXPECT_EQ(host.play(2, 9, loud), loud) << "the mark reaches her in tab 2 without a pause";

    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 9, 2);  // taken back in tab 2
    EXPECT_EQ(host.messages.back(), "'Ann' is no longer ignored by Calmcrest.");
    EXPECT_EQ(host.readConfig(), kDefaults);
    EXPECT_EQ(host.play(1, 5, loud), leveled(tab1, loud, {})) << "taken back in tab 1 too";
    EXPECT_EQ(host.play(2, 9, loud), leveled(tab2, loud, {}));
}

// Ann is ignored as client 5, leaves, comes back as client 9 and is taken back there; later the
// server gives her client ID 5 again.
TEST_F(Menus, APersonTakenBackUnderANewClientIDIsLeveledUnderTheOldOne) {
    start();
    const auto loud = voice(960, 32000);
    // Used again at the very end: the state for client ID 5 must outlast Ann's absence and resume
    // after the single block leveled before she was ignored.
    AGCState at5;
    EXPECT_EQ(host.play(1, 5, loud), leveled(at5, loud, {}));
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    host.connections[1].erase(5);
    host.connections[1][9] = {kUid, "Ann", 0};
    EXPECT_EQ(host.play(1, 9, loud), loud) << "still ignored as client 9";
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 9);
    EXPECT_EQ(host.readConfig(), kDefaults);
    // Although it is the same person, the new client ID starts with its own state.
    AGCState at9;
    EXPECT_EQ(host.play(1, 9, loud), leveled(at9, loud, {}));

    host.connections[1].erase(9);
    host.connections[1][5] = {kUid, "Ann", 0};
    FakeHost::pauseLongerThanATalkSpurtGap();
    EXPECT_EQ(host.play(1, 5, loud), leveled(at5, loud, {})) << "protected, not untouched";
}

// Client 8 has an identifier, so a mark could be remembered. The missing nickname alone must stop
// the toggle, before anything is marked, saved or reported.
TEST_F(Menus, ToggleIgnoreWithoutNicknameDoesNothing) {
    start();
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 8);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_FALSE(host.readConfig());
    AGCState ref;
    EXPECT_EQ(host.play(1, 8, voice()), leveled(ref, voice(), {}));
}

TEST_F(Menus, ToggleIgnoreUsesTheLowSixteenBitsOfTheSelection) {
    start();
    // The selection is 0xABCD0006, whose low sixteen bits are 6, Bob's client ID. Using the full
    // value would find nobody.
    menu(PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, (uint64{0xABCD} << 16) | 6);
    EXPECT_EQ(host.messages.at(0), "'Bob' is now IGNORED by Calmcrest.");
}

// A nickname too long for the host's line of 255 bytes gives up its middle, cut on whole
// characters, so that the line still says what happened. The chat tab reads BBCode: a nickname's
// every '[' is followed by a zero-width space (U+200B), so that none of it opens a tag.
TEST_F(Menus, ChatLinesTakeTheNicknameAsTextAndShortenItInTheMiddle) {
    // The text around the nickname takes 31 bytes, the opening quote and the 30 that follow the
    // name. A nickname of 255 - 31 = 224 bytes therefore just fits, and the cases without an
    // expected line are all longer.
    struct Case {
        const char* name;
        std::string nickname;
        std::string expected;  // empty: too long to be printed whole
    } cases[] = {
        {"format characters", "%s%n%x", "'%s%n%x' is now IGNORED by Calmcrest."},
        {"BBCode", "[b]Ann[/b]",
         "'[\u200B"
         "b]Ann[\u200B/b]' is now IGNORED by Calmcrest."},
        {"just fits", std::string(255 - 31, 'x'),
         "'" + std::string(255 - 31, 'x') + "' is now IGNORED by Calmcrest."},
        {"300 ASCII bytes", std::string(300, 'x'), ""},
        {"10 KB of BBCode",
         [] {
             std::string s;
             while (s.size() < 10240) s += "[color=red][b]LOUD[/b][/color]";
             return s;
         }(),
         ""},
        {"two-byte characters across the cut",
         "a" +
             [] {
                 // The single "a" in front puts every two-byte character at an odd offset, so a
                 // cut at an even byte count from the start would split one.
                 std::string s;
                 for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
                 return s;
             }(),
         ""},
        {"four-byte characters across the cut",
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xf0\x9f\x99\x82";
             return s;
         }(),
         ""},
    };
    const std::string after = "' is now IGNORED by Calmcrest.";
    // Rebuilds the nickname as the chat line should carry it, each '[' growing from one byte to
    // four. The kept head and tail are compared with this text, not with the raw nickname.
    const auto shown = [](const std::string& nickname) {
        std::string text;
        for (char ch : nickname) text += ch == '[' ? std::string("[\u200B") : std::string(1, ch);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][9] = {std::string("uid-nine"), c.nickname, 0};
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 9);
        ASSERT_EQ(h.messages.size(), 1u);
        const std::string& m = h.messages[0];
        // The ellipsis is also accepted after a '[', since the cut may fall between the bracket
        // and its zero-width space; the bracket still opens no tag.
        for (size_t at = m.find('['); at != std::string::npos; at = m.find('[', at + 1))
            EXPECT_TRUE(m.compare(at + 1, 3, "\u200B") == 0 || m.compare(at + 1, 3, "\u2026") == 0)
                << "a tag opens at " << at << " of " << m;
        if (!c.expected.empty()) {
            EXPECT_EQ(m, c.expected);
            continue;
        }
        EXPECT_LE(m.size(), 255u);
        // Cutting on whole characters can leave up to 3 bytes unused, when a four-byte character
        // no longer fits. With four-byte characters, 255 - 31 - 3 for the ellipsis leaves 221
        // bytes, enough for 55 characters or 220 bytes, which makes a line of 254.
        EXPECT_GE(m.size(), 252u) << "no more of the nickname given up than needed";
        EXPECT_TRUE(validUtf8(m));
        const size_t ellipsis = m.find("\u2026");
        ASSERT_NE(ellipsis, std::string::npos);
        // Keeps the unsigned subtractions below from wrapping round on a short message.
        ASSERT_GE(m.size(), after.size());
        EXPECT_EQ(m.substr(m.size() - after.size()), after);
        // Skips the opening quote at index 0. The ellipsis takes 3 bytes in UTF-8, hence the + 3
        // in the tail: in a line of 255 with the ellipsis at 111, the head has 110 bytes and the
        // tail 255 - 30 - 111 - 3 = 111.
        const std::string head = m.substr(1, ellipsis - 1);
        const std::string tail = m.substr(ellipsis + 3, m.size() - after.size() - ellipsis - 3);
        const std::string nickname = shown(c.nickname);
        EXPECT_EQ(nickname.substr(0, head.size()), head);
        EXPECT_EQ(nickname.substr(nickname.size() - tail.size()), tail);
        // About 221 bytes of nickname remain, so more than 100 on each side shows that the cut
        // lies near the middle and not at one end.
        EXPECT_GT(head.size(), 100u);
        EXPECT_GT(tail.size(), 100u);
    }
}

// All four clients count, including the one without identity and the one without nickname, since
// resetting a volume needs only the client ID.
TEST_F(Menus, ResetHostVolumesNeutralisesEveryListedClient) {
    host.connections[1][6].volumeCallFails = true;  // still counted
    start();
    menu(PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0, 1);
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"Calmcrest: Reset native volume for 4 TeamSpeak clients."});
    const auto set = host.callsTo("setClientVolumeModifier");
    ASSERT_EQ(set.size(), 4u);
    for (size_t i = 0; i < set.size(); ++i) {
        // Expects the calls in ascending order of client ID, 5 to 8, with one call for each
        // client.
        EXPECT_EQ(set[i].client, anyID(5 + i));
        EXPECT_EQ(set[i].connection, 1u);
        EXPECT_EQ(set[i].value, 0.0f);
    }
    EXPECT_FALSE(host.readConfig()) << "resetting host volumes saves nothing";
}

TEST_F(Menus, ResetHostVolumesOnAnEmptyOrMissingList) {
    start();
    // An empty list is a success and reports 0 clients, unlike the failed request below, which
    // must stay silent.
    menu(PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0, 42);  // a connection without clients
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"Calmcrest: Reset native volume for 0 TeamSpeak clients."});
    host.failing.insert("getClientList");
    // Connection 1 does have clients, so the missing message and volume calls can only come from
    // the failed list.
    menu(PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes);
    EXPECT_EQ(host.messages.size(), 1u) << "a failed list prints nothing";
    EXPECT_TRUE(host.callsTo("setClientVolumeModifier").empty());
}

}  // namespace

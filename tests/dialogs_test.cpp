/*
 * Opens the plug-in's Qt dialogs through its menu events, works their widgets, and checks what
 * that does to the settings file, the chat messages and the leveling of voices. The openers send
 * the event, then parts collects the widgets by object name, and a button press is judged by the
 * whole saved file. Voices are compared with a reference: a test keeps its own leveling state for
 * a speaker and runs the same blocks through it, so settings and history both have to match.
 * Reusing that state expects the speaker to carry on, while a new one expects a restart. Closed
 * dialogs are destroyed through the event loop, so tests call processDeletes before they expect
 * one to be gone.
 */
#include "even_leveler.h"
#include "fake_host.h"
#include "open_dialogs.h"
#include "voices.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kMarker = "# not yet saved\n";  // any save drops it

// The parts of a settings dialog, found by the names the plug-in gives them.
struct SliderGroup {
    QGroupBox* group = nullptr;
    QLabel* caption = nullptr;
    QSlider* slider = nullptr;
    QLabel* value = nullptr;
};

// A pointer stays null when the widget was not found or belongs to the other kind of dialog, so
// tests assert the parts they need before using them.
struct DialogParts {
    QDialog* dialog = nullptr;
    QCheckBox* normalize = nullptr;
    QCheckBox* even = nullptr;  // global only, under the normalisation box
    SliderGroup ceiling, boost;
    QGroupBox* volumes = nullptr;
    QLabel* volumesCaption = nullptr;
    QPushButton* resetVolumes = nullptr;
    QPushButton* left = nullptr;  // "Reset All" or "Reset to Global"
    QPushButton* apply = nullptr;
};

// Passing a null parent through as null lets a missing group box end in failed expectations rather
// than a crash. A widget of the right name but another type counts as missing too.
template <typename T>
T* named(QObject* in, const QString& name) {
    return in ? in->findChild<T*>(name) : nullptr;
}

// The three children are searched for inside the group box, not the whole dialog, so a slider
// placed outside its box is reported as missing. For "ceiling" the names are ceilingCaption,
// ceilingSlider and ceilingValue.
SliderGroup sliderGroup(QDialog* dialog, const QString& name) {
    SliderGroup g;
    g.group = named<QGroupBox>(dialog, name);
    g.caption = named<QLabel>(g.group, name + "Caption");
    g.slider = named<QSlider>(g.group, name + "Slider");
    g.value = named<QLabel>(g.group, name + "Value");
    return g;
}

// The texts are checked by the tests, the order of the parts by one of them.
DialogParts parts(QDialog* dialog, bool global) {
    DialogParts p;
    p.dialog = dialog;
    p.normalize = named<QCheckBox>(dialog, "normalize");
    // Looked up for the global dialog alone, because the expectation on the even-loudness box
    // would fail for a client's.
    if (global) {
        p.even = named<QCheckBox>(dialog, "evenLoudness");
        EXPECT_NE(p.even, nullptr);
    }
    p.ceiling = sliderGroup(dialog, "ceiling");
    p.boost = sliderGroup(dialog, "boost");
    if (global) {
        p.volumes = named<QGroupBox>(dialog, "volumes");
        p.volumesCaption = named<QLabel>(p.volumes, "volumesCaption");
        p.resetVolumes = named<QPushButton>(p.volumes, "resetVolumes");
    }
    p.left = named<QPushButton>(dialog, global ? "resetAll" : "resetToGlobal");
    p.apply = named<QPushButton>(dialog, "apply");
    for (const SliderGroup* g : {&p.ceiling, &p.boost}) {
        EXPECT_TRUE(g->slider && g->caption && g->value) << "group of caption, slider, value";
        // The checks for null keep a part already reported as missing from crashing the test here.
        if (g->slider) { EXPECT_EQ(g->slider->orientation(), Qt::Horizontal); }
        if (g->value) { EXPECT_EQ(g->value->alignment(), Qt::AlignCenter); }
    }
    // Fatal assertions need a function that returns void, so a missing part is only recorded here
    // and the callers assert what they go on to use.
    EXPECT_TRUE(p.normalize && p.left && p.apply);
    return p;
}

// A layout's items in order, by name: a widget by its own, a nested layout as "[...]" of its
// items.
std::string itemNames(QLayout* layout) {
    std::string names;
    // A null layout gives an empty string, so a dialog without a layout shows up as a mismatch.
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (!names.empty()) names += " ";
        if (QWidget* w = item->widget()) {
            names += w->objectName().toStdString();
            // Braces mark a widget with a layout of its own, which is how a slider group reads as
            // ceiling{ceilingCaption ceilingSlider ceilingValue}.
            if (w->layout()) names += "{" + itemNames(w->layout()) + "}";
        } else if (item->layout()) {
            // Only a horizontal box is called a row; other layouts are called columns, so buttons
            // stacked vertically would change the string.
            const char* kind = qobject_cast<QHBoxLayout*>(item->layout()) ? "row" : "column";
            names += std::string(kind) + "[" + itemNames(item->layout()) + "]";
        }
    }
    return names;
}

// Records a failure unless exactly one dialog is open, yet still returns one if it can; null means
// that none was open, and openGlobal turns that into empty parts.
QDialog* theDialog() {
    const auto dialogs = openDialogs();
    EXPECT_EQ(dialogs.size(), 1u);
    return dialogs.empty() ? nullptr : dialogs.back();
}

void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

class Dialogs : public ::testing::Test {
protected:
    // The cast covers the cases the tests need: Ann with an identity, Bob whose 1 is the flag that
    // leaves him unnormalised until he has settings of his own, and client 7 with an empty
    // identifier. Connection 2 has a client 5 as well, so a mix-up of connections can be noticed.
    void SetUp() override {
        host.connections[1][5] = {kUid, "Ann", 0};
        host.connections[1][6] = {std::string("bob-unique-identifier-00002"), "Bob", 1};
        host.connections[1][7] = {std::string(), "Nobody", 0};
        host.connections[2][5] = {std::string("someone-on-server-two"), "Zed", 0};
    }
    // Also runs after a failed ASSERT has left the test early, so a dialog left open cannot reach
    // the next test, where theDialog expects a single one. The host is a member and still exists
    // at this point.
    void TearDown() override {
        for (QDialog* d : openDialogs()) d->close();
        processDeletes();
    }
    // The marker goes in front of the settings, and calls made while starting are forgotten, so
    // that callsTo later lists only what the dialog caused.
    void start(const std::string& config = "") {
        host.writeConfig(kMarker + config);
        host.start();
        host.clearCalls();
    }
    DialogParts openGlobal(uint64 connection = 1) {
        host.plugin.onMenuItemEvent(connection, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
        QDialog* d = theDialog();
        return d ? parts(d, true) : DialogParts{};
    }
    // Takes the last dialog listed and, unlike openGlobal, does not insist that it is the only
    // one.
    DialogParts openClient(anyID client, uint64 connection = 1) {
        host.plugin.onMenuItemEvent(connection, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, client);
        const auto dialogs = openDialogs();
        return dialogs.empty() ? DialogParts{} : parts(dialogs.back(), false);
    }
    // Meaningful only after start(), which puts the marker into the file; the file also has to
    // exist, since the result of readConfig is dereferenced unchecked.
    bool saved() { return host.readConfig()->find(kMarker) == std::string::npos; }
    FakeHost host;
};

// The widget tree is part of what the dialogs promise: their parts in this order, each slider
// group of caption, slider and value, the buttons in a row of their own below the rest.
TEST_F(Dialogs, BothDialogsLayTheirPartsOutInOrder) {
    start();
    const DialogParts global = openGlobal();
    ASSERT_NE(global.dialog, nullptr);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(global.dialog->layout()), nullptr);
    EXPECT_EQ(itemNames(global.dialog->layout()),
              "normalize evenLoudness ceiling{ceilingCaption ceilingSlider ceilingValue} "
              "boost{boostCaption boostSlider boostValue} volumes{volumesCaption resetVolumes} "
              "row[resetAll apply]");
    // The global dialog must be closed and destroyed first, so that openClient can find only the
    // client's.
    global.dialog->close();
    processDeletes();
    const DialogParts client = openClient(5);
    ASSERT_NE(client.dialog, nullptr);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(client.dialog->layout()), nullptr);
    EXPECT_EQ(itemNames(client.dialog->layout()),
              "normalize ceiling{ceilingCaption ceilingSlider ceilingValue} "
              "boost{boostCaption boostSlider boostValue} row[resetToGlobal apply]");
}

TEST_F(Dialogs, GlobalDialogShowsTheGlobalSettings) {
    // The sliders hold whole numbers, so these fractions are shown cut toward zero: -10.7 as -10
    // and 10.9 as 10. The untouched Apply at the end must still write the fractions.
    start("limiterDB=-10.7\nnormLevelDB=10.9\nglobalNormalize=0\n");
    const DialogParts p = openGlobal();
    ASSERT_TRUE(p.apply);
    EXPECT_EQ(p.dialog->windowTitle(), "Calmcrest Global Settings");
    // The asked-for size, unless the toolkit needs more room for the fonts it has.
    EXPECT_EQ(p.dialog->size(), QSize(420, 420).expandedTo(p.dialog->minimumSizeHint()));
    // With no parent widget nothing else would delete the dialog, which is why the delete-on-close
    // attribute below matters. Not being modal, it leaves the client's own windows usable.
    EXPECT_EQ(p.dialog->parent(), nullptr);
    EXPECT_FALSE(p.dialog->isModal());
    EXPECT_TRUE(p.dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(p.normalize->text(), "Enable Normalization (auto-boost quiet voices)");
    EXPECT_FALSE(p.normalize->isChecked());
    EXPECT_EQ(p.even->text(), "Even out loudness between speakers");
    EXPECT_FALSE(p.even->isChecked()) << "off unless the file switches it on";
    EXPECT_EQ(p.ceiling.group->title(), "Ear Protection - Maximum Limit");
    EXPECT_EQ(p.ceiling.caption->text(), "Audio will NEVER exceed this level (dBFS):");
    EXPECT_EQ(p.ceiling.slider->minimum(), -30);
    EXPECT_EQ(p.ceiling.slider->maximum(), 0);
    EXPECT_EQ(p.ceiling.slider->value(), -10);
    EXPECT_EQ(p.ceiling.value->text(), "-10 dBFS");
    EXPECT_EQ(p.boost.group->title(), "Normalization - Boost Level");
    EXPECT_EQ(p.boost.caption->text(), "How much to amplify quiet voices (dB boost):");
    EXPECT_EQ(p.boost.slider->minimum(), 0);
    EXPECT_EQ(p.boost.slider->maximum(), 30);
    EXPECT_EQ(p.boost.slider->value(), 10);
    EXPECT_EQ(p.boost.value->text(), "+10 dB");
    EXPECT_EQ(p.volumes->title(), "Native TeamSpeak Volumes");
    EXPECT_EQ(p.volumesCaption->text(),
              "Reset all per-client volume adjustments\nsaved by TeamSpeak:");
    EXPECT_EQ(p.resetVolumes->text(), "Reset TS3 Client Volumes");
    EXPECT_EQ(p.left->text(), "Reset All");
    EXPECT_EQ(p.apply->text(), "Apply && Close") << "shown as Apply & Close";
    EXPECT_FALSE(saved()) << "opening changes nothing";

    click(p.apply);  // untouched: the file's values stay, not the sliders' whole numbers
    EXPECT_EQ(host.readConfig(),
              "pluginEnabled=1\nglobalNormalize=0\nlimiterDB=-10.7\nnormLevelDB=10.9\n");
    processDeletes();
    EXPECT_TRUE(openDialogs().empty());
}

// The even-loudness box: shown as the file has it, applied with the other settings, reset by
// Reset All and left alone by closing; the next block of every speaker is leveled the new way.
TEST_F(Dialogs, EvenLoudnessBoxIsShownAppliedAndReset) {
    // The evenLoudness line is written only while the setting is on; unticking it and Reset All
    // both lead back to kDefaults, which has no such line.
    const std::string evenOn =
        "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n"
        "evenLoudness=1\n";
    struct Case {
        const char* name;
        const char* file;
        bool shown;
        enum { Tick, Apply, ResetAll, Close } action;
        std::string saved;  // empty: not saved
        bool evenAfter;
    } cases[] = {
        {"ticked and applied", "", false, Case::Tick, evenOn, true},
        {"unticked and applied", "evenLoudness=on\n", true, Case::Tick, kDefaults, false},
        {"applied untouched", "evenLoudness=1\n", true, Case::Apply, evenOn, true},
        {"reset all turns it off", "evenLoudness=1\n", true, Case::ResetAll, kDefaults, false},
        {"ticked and closed", "", false, Case::Close, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A host per row, so that no leveling state or saved setting carries over from the row
        // before.
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kMarker + c.file);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
        const DialogParts p = parts(theDialog(), true);
        ASSERT_TRUE(p.apply && p.even);
        EXPECT_EQ(p.even->isChecked(), c.shown);
        // The Close row ticks the box as well, which shows that a change is dropped when it is not
        // applied.
        if (c.action == Case::Tick || c.action == Case::Close)
            QTest::mouseClick(p.even, Qt::LeftButton);
        if (c.action == Case::Close) p.dialog->close();
        else click(c.action == Case::ResetAll ? p.left : p.apply);
        processDeletes();
        // An empty saved text stands for the file as it was written, marker included.
        EXPECT_EQ(h.readConfig(), c.saved.empty() ? kMarker + c.file : c.saved);
        // The two ways of leveling keep separate states, and the row decides which one the
        // speaker's first block is compared with. Both start new, since nothing was played before
        // the dialog was used.
        AGCState agc;
        EvenLoudnessState even;
        std::vector<short> expected = voice();
        if (c.evenAfter) levelBlockEvenly(even, expected.data(), 960, 1, {-10.0f, 10.0f, true});
        else expected = leveled(agc, voice(), {});
        EXPECT_EQ(h.play(1, 5, voice()), expected);
    }
}

TEST_F(Dialogs, ValueLabelsFollowTheSlidersAndNothingElseChanges) {
    start();
    const DialogParts p = openGlobal();
    ASSERT_TRUE(p.apply);
    struct Case {
        QSlider* slider;
        QLabel* label;
        int value;
        const char* text;
    } cases[] = {{p.ceiling.slider, p.ceiling.value, -30, "-30 dBFS"},
                 {p.ceiling.slider, p.ceiling.value, 0, "0 dBFS"},
                 {p.boost.slider, p.boost.value, 0, "+0 dB"},
                 {p.boost.slider, p.boost.value, 30, "+30 dB"}};
    // Qt signals a slider only when its value really changes, so each row moves it away from where
    // it stood: the ceiling from -10 to -30 and then 0, the boost from 10 to 0 and then 30. The
    // boost label keeps its plus sign even at 0.
    for (const auto& c : cases) {
        c.slider->setValue(c.value);
        EXPECT_EQ(c.label->text(), c.text);
    }
    p.ceiling.slider->setFocus();
    // The table left the ceiling at 0, so one step to the left gives -1.
    QTest::keyClick(p.ceiling.slider, Qt::Key_Left);  // a user's key press moves it too
    EXPECT_EQ(p.ceiling.value->text(), "-1 dBFS");
    EXPECT_FALSE(saved());
}

TEST_F(Dialogs, ClosingWithoutCommittingChangesNothing) {
    // Escape goes through the dialog's reject, way 1 through an ordinary close; both have to
    // discard the changes and destroy the dialog.
    for (int way = 0; way < 2; ++way) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kMarker);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
        const DialogParts p = parts(theDialog(), true);
        ASSERT_TRUE(p.apply);
        // Becomes null by itself when the dialog is destroyed, whereas p.dialog would be left
        // dangling.
        QPointer<QDialog> dialog = p.dialog;
        p.ceiling.slider->setValue(-25);
        p.boost.slider->setValue(25);
        p.normalize->setChecked(false);
        if (way == 0) QTest::keyClick(p.dialog, Qt::Key_Escape);
        else p.dialog->close();
        processDeletes();
        EXPECT_TRUE(dialog.isNull()) << "destroyed when closed, way " << way;
        EXPECT_EQ(h.readConfig(), kMarker) << way;
        // Here and below, {} stands for the settings in force when the file sets nothing: a
        // ceiling of -10, a boost of 10 and normalisation on.
        AGCState ref;
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ref, voice(), {})) << way;
    }
}

TEST_F(Dialogs, ApplyReachesEverySpeakerWithoutAnOverrideAndKeepsStates) {
    start("limiter_" + kUid + "=-25\n");
    AGCState ann, zed;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {-25.0f, 10.0f, true}));
    // Has no settings of his own, so he is the one who should take all three global values.
    host.connections[1][9] = {std::string("zed-unique-identifier"), "Zed", 0};
    EXPECT_EQ(host.play(1, 9, voice()), leveled(zed, voice(), {}));

    const DialogParts p = openGlobal();
    ASSERT_TRUE(p.apply);
    p.ceiling.slider->setValue(-20);
    p.boost.slider->setValue(5);
    QTest::mouseClick(p.normalize, Qt::LeftButton);
    click(p.apply);
    EXPECT_EQ(host.readConfig(),
              "pluginEnabled=1\nglobalNormalize=0\nlimiterDB=-20\nnormLevelDB=5\nlimiter_" + kUid +
                  "=-25\n");
    // Both speakers go on with the states of their first block, so a restart caused by the global
    // Apply would show. Zed takes all three new values; Ann keeps her own ceiling of -25 but takes
    // the boost of 5 and the switched-off normalisation, for which she has no override.
    EXPECT_EQ(host.play(1, 9, voice()), leveled(zed, voice(), {-20.0f, 5.0f, false}));
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {-25.0f, 5.0f, false}));
}

TEST_F(Dialogs, ResetAllForgetsEverythingAndSwitchesBackOn) {
    // Something is stored in each place a reset has to clear: the main switch, a global value,
    // Ann's ignore mark, and all three overrides of an identifier that is not connected.
    start("pluginEnabled=0\nlimiterDB=-20\nignore_" + kUid +
          "=1\nlimiter_x=-3\nnormlvl_x=4\n"
          "norm_x=0\n");
    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore,
                                7);  // transient ignore of 7
    const DialogParts p = openGlobal();
    ASSERT_TRUE(p.left);
    click(p.left);
    EXPECT_EQ(host.readConfig(), kDefaults);
    // The volumes the client itself keeps have a button of their own, and Reset All leaves them
    // alone.
    EXPECT_TRUE(host.callsTo("setClientVolumeModifier").empty());
    AGCState ann, nobody;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(ann, voice(), {}));
    // The ignore of 7 was never in the file, so only the voice can show that it was lifted: an
    // ignored block would come back unchanged.
    EXPECT_EQ(host.play(1, 7, voice()), leveled(nobody, voice(), {}));
    EXPECT_EQ(host.messages.size(), 2u)
        << "only the ignore toggle printed, and that 7 has no identity";
}

TEST_F(Dialogs, ResetVolumesButtonActsOnTheDialogsConnectionAndStaysOpen) {
    start();
    const DialogParts p = openGlobal(2);
    ASSERT_TRUE(p.resetVolumes);
    // Moved but not applied, so the checks below can tell whether the volume button saves the
    // dialog or reloads its sliders.
    p.ceiling.slider->setValue(-3);
    click(p.resetVolumes);
    // Connection 2 has one client and connection 1 three, so the 1 in the message also shows that
    // the right list was used.
    const auto lists = host.callsTo("getClientList");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].connection, 2u);
    EXPECT_EQ(host.messages.back(), "Calmcrest: Reset native volume for 1 TeamSpeak clients.");
    EXPECT_TRUE(p.dialog->isVisible());
    EXPECT_EQ(p.ceiling.slider->value(), -3);
    EXPECT_FALSE(saved());
}

// Two dialogs open on the same settings: whichever commits last is what the file holds, the
// other's earlier commit overwritten whole.
TEST(TwoDialogs, OnTheSameSettingsTheLastCommitWins) {
    struct Case {
        const char* name;
        int menuType;
        int menuItem;
        uint64_t client;
        // Receives the dialogs by position and decides the order of the presses, which is all that
        // the rows are about.
        std::function<void(DialogParts& first, DialogParts& second)> act;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"global: both applied, the first last", PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0,
         [](DialogParts& first, DialogParts& second) {
             // Both move the same slider to different values, and the first is pressed last, so
             // its -20 has to replace the -25 already saved.
             first.ceiling.slider->setValue(-20);
             second.ceiling.slider->setValue(-25);
             click(second.apply);
             click(first.apply);
         },
         "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n"},
        {"a client's: reset in one, then applied in the other", PLUGIN_MENU_TYPE_CLIENT,
         kClientSettings, 5,
         [](DialogParts& first, DialogParts& second) {
             // The reset in the second dialog removes Ann's settings, but the first still commits
             // its own afterwards: the ceiling moved to -7, and the boost and normalisation it
             // shows, 10 and on.
             first.ceiling.slider->setValue(-7);
             click(second.left);
             click(first.apply);
         },
         kDefaults + "limiter_" + kUid + "=-7\nnormlvl_" + kUid + "=10\nnorm_" + kUid + "=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.start();
        // Sent twice on purpose: a second request opens a second dialog rather than bringing the
        // first one forward.
        h.plugin.onMenuItemEvent(1, static_cast<PluginMenuType>(c.menuType), c.menuItem, c.client);
        h.plugin.onMenuItemEvent(1, static_cast<PluginMenuType>(c.menuType), c.menuItem, c.client);
        const auto dialogs = openDialogs();
        ASSERT_EQ(dialogs.size(), 2u);
        const bool global = c.menuType == PLUGIN_MENU_TYPE_GLOBAL;
        // Which dialog is listed first does not matter, since both were opened on the same
        // settings.
        DialogParts first = parts(dialogs[0], global), second = parts(dialogs[1], global);
        c.act(first, second);
        EXPECT_EQ(h.readConfig(), c.file);
        for (QDialog* d : openDialogs()) d->close();
        processDeletes();
    }
}

TEST_F(Dialogs, ClientDialogShowsTheClientsOwnOrTheGlobalSettings) {
    // Ann has nothing of her own here, so the sliders have to show these global values.
    start("limiterDB=-15\nnormLevelDB=12\n");
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.apply);
    EXPECT_EQ(p.dialog->windowTitle(), "Calmcrest - Settings for: Ann");
    EXPECT_EQ(p.dialog->size(), QSize(400, 340).expandedTo(p.dialog->minimumSizeHint()));
    EXPECT_EQ(p.dialog->parent(), nullptr);
    EXPECT_TRUE(p.dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(p.normalize->text(), "Enable Normalization for this client");
    EXPECT_TRUE(p.normalize->isChecked());
    EXPECT_EQ(p.ceiling.group->title(), "Maximum Limit for this Client");
    EXPECT_EQ(p.ceiling.caption->text(), "Ear protection ceiling (dBFS):");
    EXPECT_EQ(p.ceiling.slider->value(), -15);
    EXPECT_EQ(p.ceiling.value->text(), "-15 dBFS");
    EXPECT_EQ(p.boost.group->title(), "Normalization for this Client");
    EXPECT_EQ(p.boost.caption->text(), "Normalization boost (dB):");
    EXPECT_EQ(p.boost.slider->value(), 12);
    EXPECT_EQ(p.boost.value->text(), "+12 dB");
    EXPECT_EQ(p.left->text(), "Reset to Global");
    EXPECT_EQ(p.apply->text(), "Apply && Close") << "shown as Apply & Close";
    EXPECT_FALSE(saved());
    p.dialog->close();

    // Without a nickname from the host the title falls back to "Unknown", and the dialog still
    // opens.
    host.connections[1][5].nickname.reset();
    p = openClient(5);
    ASSERT_TRUE(p.dialog);
    EXPECT_EQ(p.dialog->windowTitle(), "Calmcrest - Settings for: Unknown");
    p.dialog->close();

    // Ten kilobytes of name must reach the title uncut, so a buffer of fixed size somewhere on the
    // way would show.
    const std::string huge(10240, 'W');
    host.connections[1][5].nickname = huge;
    p = openClient(5);
    ASSERT_TRUE(p.dialog);
    EXPECT_EQ(p.dialog->windowTitle().toStdString(), "Calmcrest - Settings for: " + huge);
    p.dialog->close();

    // The first two bytes are one letter in UTF-8; decoded as Latin-1 they would turn into two
    // characters and the title would differ.
    host.connections[1][5].nickname = "\xc3\x89milie";
    p = openClient(5);
    ASSERT_TRUE(p.dialog);
    EXPECT_EQ(p.dialog->windowTitle(),
              QString::fromUtf8("Calmcrest - Settings for: \xc3\x89milie"));
}

TEST_F(Dialogs, ClientApplyStoresAllThreeOverridesAndRestartsTheSpeaker) {
    start();
    AGCState before;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(before, voice(), {}));
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.apply);
    // The state in before has already taken in one block, so the block after Apply matches a new
    // state only if the old one was dropped. The settings cannot cause a difference, being the
    // same numbers before and after.
    click(p.apply);  // untouched: the global values become the speaker's own
    EXPECT_EQ(host.readConfig(), kDefaults + "limiter_" + kUid + "=-10\nnormlvl_" + kUid +
                                     "=10\nnorm_" + kUid + "=1\n");
    AGCState fresh;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {})) << "state dropped";

    // Later global changes no longer reach this speaker.
    DialogParts g = openGlobal();
    ASSERT_TRUE(g.apply);
    g.ceiling.slider->setValue(-20);
    click(g.apply);
    // Ann now holds -10 as her own ceiling, so the global -20 passes her by, and fresh simply goes
    // on: the global Apply does not restart her either.
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {}));
}

TEST_F(Dialogs, ClientApplyStoresTheSlidersValues) {
    start();
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.apply);
    // All three controls are moved off their defaults, so a value stored under the wrong key, or
    // not taken from its widget, would show.
    p.ceiling.slider->setValue(-22);
    p.boost.slider->setValue(3);
    p.normalize->setChecked(false);
    click(p.apply);
    EXPECT_EQ(host.readConfig(), kDefaults + "limiter_" + kUid + "=-22\nnormlvl_" + kUid +
                                     "=3\nnorm_" + kUid + "=0\n");
    AGCState fresh;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {-22.0f, 3.0f, false}));
}

TEST_F(Dialogs, RememberedOverridesOpenAsTheSlidersCanShowThem) {
    // A stored value is held to its range on loading, then cut toward zero for the slider: 5
    // becomes 0, while -12.5 is shown as -12. Apply without a move writes the loaded value and not
    // the slider's, so -12.5 survives.
    struct Case {
        std::string stored;
        int slider;
        const char* label;
        const char* kept;  // by an untouched Apply: the file's value, held to its range
    } cases[] = {{"5", 0, "0 dBFS", "0"},
                 {"-45", -30, "-30 dBFS", "-30"},
                 {"-12.5", -12, "-12 dBFS", "-12.5"},
                 {"-inf", -30, "-30 dBFS", "-30"}};
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig("limiter_" + kUid + "=" + c.stored + "\n");
        h.start();
        h.play(1, 5, voice());  // first contact brings the override into the dialog's reach
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply) << c.stored;
        EXPECT_EQ(p.ceiling.slider->value(), c.slider) << c.stored;
        EXPECT_EQ(p.ceiling.value->text(), c.label) << c.stored;
        click(p.apply);
        EXPECT_EQ(h.readConfig(), kDefaults + "limiter_" + kUid + "=" + c.kept + "\nnormlvl_" +
                                      kUid + "=10\nnorm_" + kUid + "=1\n")
            << c.stored;
        processDeletes();
    }
}

TEST_F(Dialogs, ClientDialogShowsThePersonsSettingsBeforeTheyAreHeard) {
    // Nothing is played before the dialog opens, so the -25 can only come from what is remembered
    // under Ann's identity.
    start("limiter_" + kUid + "=-25\n");
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.apply);
    EXPECT_EQ(p.ceiling.slider->value(), -25);
    p.boost.slider->setValue(4);
    click(p.apply);
    // Only the boost was moved. The ceiling stays at her own -25, and normalisation, for which she
    // had nothing, is stored with the global value that the box showed.
    EXPECT_EQ(host.readConfig(), kDefaults + "limiter_" + kUid + "=-25\nnormlvl_" + kUid +
                                     "=4\nnorm_" + kUid + "=1\n");
}

TEST_F(Dialogs, ApplyWithTheBoxCheckedOverridesTheChannelCommanderFlag) {
    start();
    AGCState bob;
    // As long as Bob has no setting of his own, his flag switches normalisation off although the
    // global setting is on.
    EXPECT_EQ(host.play(1, 6, voice()), leveled(bob, voice(), {-10.0f, 10.0f, false}));
    DialogParts p = openClient(6);
    ASSERT_TRUE(p.apply);
    EXPECT_TRUE(p.normalize->isChecked()) << "the dialog does not ask for property 57";
    // Untouched, the box still stores normalisation as Bob's own setting, and an own setting wins
    // over the flag from then on.
    click(p.apply);
    AGCState fresh;
    EXPECT_EQ(host.play(1, 6, voice()), leveled(fresh, voice(), {-10.0f, 10.0f, true}));
}

TEST_F(Dialogs, ResetToGlobalRemovesTheOverridesButNotTheIgnoreMark) {
    start("limiter_" + kUid + "=-25\nnormlvl_" + kUid + "=3\nnorm_" + kUid + "=0\n");
    AGCState before;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(before, voice(), {-25.0f, 3.0f, false}));
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.left);
    // Removes all three overrides and restarts the leveling, so the next block matches a new state
    // under the global settings.
    click(p.left);
    EXPECT_EQ(host.readConfig(), kDefaults);
    AGCState fresh;
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {}));

    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);  // ignore Ann
    p = openClient(5);
    ASSERT_TRUE(p.left);
    click(p.left);
    EXPECT_EQ(host.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    // An ignored speaker's block comes back as it went in, so the reset has left the mark in force
    // and not just in the file.
    EXPECT_EQ(host.play(1, 5, voice()), voice());
}

// With even loudness on, Apply and Reset to Global restart the speaker's even leveling too: the
// next block is leveled as a new speaker's first.
TEST_F(Dialogs, ApplyAndResetToGlobalRestartTheEvenLevelingToo) {
    start("evenLoudness=1\n");
    // A hundred loud blocks move the leveling state well away from its start, so that a missed
    // restart would be heard in the blocks that follow.
    const auto loud = voice(960, 30000);
    // Kept across both rounds and renewed only where a button should restart the speaker, just as
    // the plug-in's own state should behave.
    EvenLoudnessState expectedState;
    for (const char* button : {"apply", "left"}) {
        for (int k = 0; k < 100; ++k) {
            std::vector<short> expected = loud;
            levelBlockEvenly(expectedState, expected.data(), 960, 1, {-10.0f, 10.0f, true});
            // ASSERT, because the state carries on from block to block: after one mismatch the
            // later ones would mostly repeat it.
            ASSERT_EQ(host.play(1, 5, loud), expected) << button << ", block " << k;
        }
        DialogParts p = openClient(5);
        ASSERT_TRUE(p.apply && p.left);
        click(std::string(button) == "apply" ? p.apply : p.left);
        // Apply stores the numbers that were already in force, -10, 10 and on, so the restart is
        // the only thing that can change the output here.
        expectedState = EvenLoudnessState{};
        for (int k = 0; k < 20; ++k) {
            std::vector<short> expected = voice();
            levelBlockEvenly(expectedState, expected.data(), 960, 1, {-10.0f, 10.0f, true});
            ASSERT_EQ(host.play(1, 5, voice()), expected) << "after " << button << ", block " << k;
        }
    }
}

TEST_F(Dialogs, WithoutAnIdentifierOnlyTheTransientTablesChange) {
    // Client 5's identifier is unknown to the host this time; what is remembered stays.
    host.connections[1][5].uid.reset();
    start("limiter_" + kUid + "=-25\n");
    DialogParts p = openClient(5);
    ASSERT_TRUE(p.apply);
    p.ceiling.slider->setValue(-5);
    click(p.apply);
    // The file was saved, as the marker is gone, but the choice of -5 is not in it: there is no
    // identifier to store it under. The remembered -25 must not be changed by a dialog that could
    // not tell whose it is.
    EXPECT_EQ(host.readConfig(), kDefaults + "limiter_" + kUid + "=-25\n");
    AGCState fresh;
    // The choice still holds for the voice, though only for this client as long as they are
    // connected.
    EXPECT_EQ(host.play(1, 5, voice()), leveled(fresh, voice(), {-5.0f, 10.0f, true}));

    p = openClient(5);
    ASSERT_TRUE(p.left);
    click(p.left);
    EXPECT_EQ(host.readConfig(), kDefaults + "limiter_" + kUid + "=-25\n");
    AGCState again;
    // Back to the global values and not to -25, since without an identifier the remembered line
    // cannot be matched to this speaker.
    EXPECT_EQ(host.play(1, 5, voice()), leveled(again, voice(), {}));
}

// Ann is client 5 on server 1, Zed client 5 on server 2; Zed's dialog is opened from server 2.
TEST_F(Dialogs, ClientDialogActsOnItsMenuEventsConnection) {
    const std::string zed = "someone-on-server-two";
    struct Case {
        const char* name;
        bool apply;  // else Reset to Global
        std::string saved;
        // What each of the two should be leveled with after the press; Ann's is the same in both
        // rows because the dialog is not hers.
        SpeakerSettings ann, zed;
    } cases[] = {
        {"apply",
         true,
         "limiter_" + kUid + "=-25\nlimiter_" + zed + "=-22\nnormlvl_" + zed + "=10\nnorm_" + zed +
             "=1\n",
         {-25.0f, 10.0f, true},
         {-22.0f, 10.0f, true}},
        {"reset to global", false, "limiter_" + kUid + "=-25\n", {-25.0f, 10.0f, true}, {}},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.connections[2][5] = {zed, "Zed", 0};
        h.writeConfig("limiter_" + kUid + "=-25\nlimiter_" + zed + "=-4\n");
        h.start();
        AGCState ann;
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), c.ann)) << c.name;
        // Zed is heard once beforehand, so that the press has a state to drop; after it he is
        // compared with a new one.
        h.play(2, 5, voice());
        h.plugin.onMenuItemEvent(2, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply) << c.name;
        EXPECT_EQ(p.dialog->windowTitle(), "Calmcrest - Settings for: Zed") << c.name;
        EXPECT_EQ(p.ceiling.slider->value(), -4) << c.name << ": Zed's own, not Ann's";
        // Moved in the reset row too, where it must have no effect: the reset removes Zed's
        // settings whatever the sliders show.
        p.ceiling.slider->setValue(-22);
        click(c.apply ? p.apply : p.left);
        processDeletes();
        EXPECT_EQ(h.readConfig(), kDefaults + c.saved) << c.name;
        AGCState zedFresh;
        // The second block in the same state: Ann, who shares client ID 5 on the other connection,
        // is neither restarted nor given Zed's values.
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), c.ann)) << c.name << ": Ann's state";
        EXPECT_EQ(h.play(2, 5, voice()), leveled(zedFresh, voice(), c.zed)) << c.name;
    }
}

// Ann's dialog is open on server 1 as client 5; before a button is pressed she leaves, and Bob
// may take client ID 5. The choice is Ann's, remembered under her identity, and Bob keeps his.
TEST(ClientDialogPerson, AButtonChangesThePersonTheDialogWasOpenedFor) {
    const std::string bob = "bob-unique-identifier-00002";
    // Both sliders are later moved to the top of their ranges, far from Ann's stored -25 and from
    // the defaults, so values given to the wrong person would stand out.
    const std::string annSettings =
        "limiter_" + kUid + "=0\nnormlvl_" + kUid + "=30\nnorm_" + kUid + "=1\n";
    struct Case {
        const char* name;
        bool apply;     // else Reset to Global
        bool bobComes;  // Bob takes client ID 5; else it stays free
        std::string saved;
        std::string said;
        SpeakerSettings annBack;  // Ann when she comes back as client 9
    } cases[] = {
        {"apply, Bob has her ID",
         true,
         true,
         annSettings,
         "Calmcrest: 'Ann' has left; their own settings are remembered for when they come back.",
         {0.0f, 30.0f, true}},
        {"apply, her ID is free",
         true,
         false,
         annSettings,
         "Calmcrest: 'Ann' has left; their own settings are remembered for when they come back.",
         {0.0f, 30.0f, true}},
        {"reset, Bob has her ID",
         false,
         true,
         "",
         "Calmcrest: 'Ann' has left; the global settings apply to them when they come back.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig("limiter_" + kUid + "=-25\n");
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply);
        EXPECT_EQ(p.ceiling.slider->value(), -25);
        // The host's table is changed without an event to the plug-in, so that it can find out
        // only by asking again, when the button is pressed, who has client ID 5.
        h.connections[1].erase(5);
        if (c.bobComes) h.connections[1][5] = {bob, "Bob", 0};
        p.ceiling.slider->setValue(0);
        p.boost.slider->setValue(30);
        click(c.apply ? p.apply : p.left);
        processDeletes();
        EXPECT_TRUE(openDialogs().empty());
        EXPECT_EQ(h.readConfig(), kDefaults + c.saved);
        // Compared as a whole list: exactly one message, naming the person the dialog was opened
        // for and not the one who has the ID now.
        EXPECT_EQ(h.messages, std::vector<std::string>{c.said});
        AGCState bobState, ann;
        // Samples near 300 lie about 41 dB below full scale, so even a boost of 30 dB leaves them
        // just under the default ceiling of -10 dBFS, and boosts of 10 and 30 stay
        // distinguishable.
        const auto quiet = voice(960, 300);
        if (c.bobComes) {
            EXPECT_EQ(h.play(1, 5, quiet), leveled(bobState, quiet, {})) << "Bob has his own";
        }
        // She returns under another client ID, so her settings can be found only through her
        // identity.
        h.connections[1][9] = {kUid, "Ann", 0};
        EXPECT_EQ(h.play(1, 9, quiet), leveled(ann, quiet, c.annBack)) << "Ann, back as 9";
    }
}

// Nobody, whom the client gives no identity for, has a dialog open as client 7; before a button
// is pressed the place is free, or someone else has it, or Nobody is still there; the client may
// have said what happened meanwhile.
TEST(ClientDialogPerson, WithoutIdentityNothingIsAppliedOnceThePersonHasLeft) {
    enum Event { Unsaid, LeftTheServer, LeftOurView, WeDisconnected };
    const ScriptedClient nobody{std::nullopt, "Nobody", 0};
    // Without an identity, the person counts as still there only if someone equally without one
    // has the ID and no event has said that they left the server or that we disconnected. Going
    // out of view does not end that, since the person is still on the server under the same ID.
    struct Case {
        const char* name;
        Event event;
        std::optional<ScriptedClient> atSeven;  // who has client ID 7 when Apply is pressed
        bool applied;
    } cases[] = {
        {"the place is free", Unsaid, std::nullopt, false},
        {"someone named has it", Unsaid, ScriptedClient{std::string("bob-uid"), "Bob", 0}, false},
        {"Nobody is still there", Unsaid, nobody, true},
        {"Nobody left, a newcomer without identity has it", LeftTheServer,
         ScriptedClient{std::nullopt, "Newcomer", 0}, false},
        {"we reconnected, someone without identity has it", WeDisconnected, nobody, false},
        {"Nobody went out of our view", LeftOurView, nobody, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][7] = {std::nullopt, "Nobody", 0};
        h.writeConfig(kMarker);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 7);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply);
        // The event is sent while the old entry is still in the table, and only then is the ID
        // freed and perhaps given to someone else.
        if (c.event == LeftTheServer) h.leaveServer(1, 7);
        if (c.event == LeftOurView) h.leaveView(1, 7);
        if (c.event == WeDisconnected) h.disconnect(1);
        h.connections[1].erase(7);
        if (c.atSeven) h.connections[1][7] = *c.atSeven;
        p.ceiling.slider->setValue(-27);
        // Pressed in all rows with the slider at -27, so the applied rows have a value that
        // differs clearly from the default -10.
        click(p.apply);
        processDeletes();
        EXPECT_TRUE(openDialogs().empty());
        AGCState ref;
        const SpeakerSettings expected =
            c.applied ? SpeakerSettings{-27.0f, 10.0f, true} : SpeakerSettings{};
        // Played even when nobody has ID 7: a voice of someone unknown is leveled with the global
        // settings.
        EXPECT_EQ(h.play(1, 7, voice()), leveled(ref, voice(), expected));
        if (c.applied) {
            EXPECT_TRUE(h.messages.empty());
            EXPECT_EQ(h.readConfig(), kDefaults) << "saved, with nothing to remember";
        } else {
            EXPECT_EQ(h.messages,
                      std::vector<std::string>{"Calmcrest: 'Nobody' has left, and the client gave "
                                               "no identity for them: nothing was changed."});
            EXPECT_EQ(h.readConfig(), kMarker) << "nothing changed, nothing saved";
        }
    }
}

// The chat tab reads BBCode: a nickname of it is named as the text it is, with a zero-width space
// (U+200B) after each '[', in each of the three lines that tell of someone who has left.
TEST(ClientDialogPerson, TheOneWhoLeftIsNamedAsText) {
    // The nickname has three opening brackets and so gets three of these spaces, after which the
    // client no longer sees tags in it. The closing brackets stay as they are.
    const std::string shown =
        "'[\u200B"
        "b]Ann[\u200B/b][\u200Burl=x]'";
    struct Case {
        const char* name;
        std::optional<std::string> uid;
        bool apply;
        std::string said;
    } cases[] = {
        {"apply", kUid, true,
         "Calmcrest: " + shown +
             " has left; their own settings are remembered for when they come "
             "back."},
        {"reset", kUid, false,
         "Calmcrest: " + shown +
             " has left; the global settings apply to them when they come "
             "back."},
        {"without identity", std::nullopt, true,
         "Calmcrest: " + shown +
             " has left, and the client gave no identity for them: nothing was "
             "changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {c.uid, "[b]Ann[/b][url=x]", 0};
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply);
        // Leaving the place free is enough to bring the message. Ann has no stored settings here,
        // yet the reset row still expects its line.
        h.connections[1].erase(5);
        click(c.apply ? p.apply : p.left);
        processDeletes();
        EXPECT_EQ(h.messages, std::vector<std::string>{c.said});
    }
}

// A button of the client dialog starts the person's leveling afresh: the info frame's figures of
// their voice before it, the limiter's included, are no longer shown, until they speak again.
TEST(ClientDialogPerson, AButtonStartsTheInfoFramesFiguresAfresh) {
    for (const bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "Apply" : "Reset to Global");
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.start();
        std::vector<short> shout = voice(960, 1000);  // a shout at the start: the limiter acts
        // Raises the first quarter of the block twentyfold. Samples of up to 1000 become 20000,
        // which still fits a short and lies at about -4 dBFS, above the default ceiling of -10.
        for (int k = 0; k < 240; ++k) shout[k] = static_cast<short>(shout[k] * 20);
        h.play(1, 5, voice(960, 1000));
        h.play(1, 5, shout);
        const std::string before = h.info(1, 5, PLUGIN_CLIENT).value_or("");
        // Without a limiter figure beforehand, its absence after the press would prove nothing.
        ASSERT_NE(before.find("the limiter took at most"), std::string::npos) << before;
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts p = parts(theDialog(), false);
        ASSERT_TRUE(p.apply);
        click(apply ? p.apply : p.left);
        processDeletes();
        // When the plug-in gives no text, the empty string makes the search below fail with a
        // readable message instead of an access to an empty optional.
        const std::string after = h.info(1, 5, PLUGIN_CLIENT).value_or("");
        EXPECT_NE(after.find("Not heard yet: these settings will apply."), std::string::npos)
            << after;
        h.play(1, 5, voice(960, 1000));
        const std::string again = h.info(1, 5, PLUGIN_CLIENT).value_or("");
        // Only the calm block played since the press may count; if the shout were still
        // remembered, the frame would report what the limiter took.
        EXPECT_NE(again.find("; the limiter took nothing lately."), std::string::npos) << again;
    }
}

// Ann is heard in two server tabs; her dialog is opened in tab 1.
TEST(ClientDialogPerson, ApplyAndResetReachThePersonInEveryTabAtOnce) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.connections[2][9] = {kUid, "Ann", 0};
    h.start();
    // One reference for each tab, since the same person is leveled separately in the two.
    AGCState tab1, tab2;
    EXPECT_EQ(h.play(1, 5, voice()), leveled(tab1, voice(), {}));
    EXPECT_EQ(h.play(2, 9, voice()), leveled(tab2, voice(), {}));

    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
    DialogParts p = parts(theDialog(), false);
    ASSERT_TRUE(p.apply);
    p.ceiling.slider->setValue(-22);
    p.boost.slider->setValue(3);
    click(p.apply);
    processDeletes();
    const SpeakerSettings own{-22.0f, 3.0f, true};
    AGCState fresh;
    // The tab where the button was pressed starts again with a new state. The other takes over the
    // new settings in the middle of its stream and keeps its state, so tab2 goes on with own.
    EXPECT_EQ(h.play(1, 5, voice()), leveled(fresh, voice(), own)) << "restarted where chosen";
    EXPECT_EQ(h.play(2, 9, voice()), leveled(tab2, voice(), own)) << "and in force in tab 2";

    h.plugin.onMenuItemEvent(2, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 9);
    p = parts(theDialog(), false);
    ASSERT_TRUE(p.left);
    EXPECT_EQ(p.ceiling.slider->value(), -22) << "tab 2 shows her own settings";
    click(p.left);
    processDeletes();
    EXPECT_EQ(h.readConfig(), kDefaults);
    // This time the press came from tab 2, so tab 1 is the one that goes on: the same state, now
    // under the global settings.
    EXPECT_EQ(h.play(1, 5, voice()), leveled(fresh, voice(), {}));
    EXPECT_TRUE(h.messages.empty());
}

// The client stops the plug-in while a dialog is still open: the dialog closes unsaved, so no
// change made in it can reach the file or the next start in the same process.
TEST_F(Dialogs, DialogsOpenAtTheStopCloseAndChangeNothingOfTheNextStart) {
    struct Case {
        const char* name;
        bool global;
    } cases[] = {{"global dialog", true}, {"client dialog", false}};
    // Leaves two of the global lines out, so that the file after the stop, which has all four,
    // shows that a save took place.
    const std::string file = "limiterDB=-20\nignore_" + kUid + "=1\nlimiter_" + kUid + "=-25\n";
    const std::string asSaved =
        "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\n"
        "normLevelDB=10\nignore_" +
        kUid + "=1\nlimiter_" + kUid + "=-25\n";
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(file);
        h.start();
        h.plugin.onMenuItemEvent(1, c.global ? PLUGIN_MENU_TYPE_GLOBAL : PLUGIN_MENU_TYPE_CLIENT,
                                 c.global ? kGlobalSettings : kClientSettings, 5);
        QPointer<QDialog> dialog = theDialog();
        ASSERT_TRUE(dialog) << c.name;
        // Moved but not applied; a -3 in the file afterwards would mean that the closing dialog
        // had committed it.
        parts(dialog, c.global).ceiling.slider->setValue(-3);
        h.plugin.shutdown();
        // There is no processDeletes before this check: the stop has to destroy the dialog itself
        // and not leave it to a later turn of the event loop.
        EXPECT_TRUE(dialog.isNull()) << c.name << ": closed at the stop";
        EXPECT_TRUE(openDialogs().empty()) << c.name;
        EXPECT_EQ(h.readConfig(), asSaved) << c.name;
        // Starting and stopping again loads the file and writes it once more, so a value kept in
        // memory from the dialog would reach the file now.
        h.plugin.init();  // the next start in the same process
        h.plugin.shutdown();
        EXPECT_EQ(h.readConfig(), asSaved) << c.name;
        EXPECT_TRUE(h.messages.empty()) << c.name;
    }
}

// While the client runs, the listener writes into the file by hand, before a dialog opens or
// while it is open; in the dialog they move one setting alone. The dialog opened after the edit
// shows it, and Apply writes over the file as it is then: the one setting moved, and the person's
// others as they stand at that moment.
TEST(DialogsOverHandEdits, ApplyKeepsWhatWasWrittenByHand) {
    // Differs from the loaded file in the global boost, even loudness and Ann's ceiling, none of
    // which is moved in the global dialog.
    const std::string hand =
        "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=25\n"
        "evenLoudness=1\nlimiter_" +
        kUid + "=-28\n";
    for (const bool whileOpen : {false, true}) {
        SCOPED_TRACE(whileOpen ? "edited while the dialogs are open" : "edited before they open");
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig("limiter_" + kUid + "=-25\n");
        h.start();
        if (!whileOpen) h.writeConfig(hand);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
        DialogParts g = parts(theDialog(), true);
        ASSERT_TRUE(g.apply);
        // Checked only when the edit came first; a dialog that was already open goes on showing
        // what it was opened with.
        if (!whileOpen) {
            EXPECT_EQ(g.boost.slider->value(), 25);
            EXPECT_TRUE(g.even->isChecked());
        }
        if (whileOpen) h.writeConfig(hand);
        // The only control moved. In the second round the boost slider still stands at 10, yet 25
        // has to be saved: an unmoved control must not overwrite what the file holds by now.
        g.ceiling.slider->setValue(-20);
        click(g.apply);
        processDeletes();
        EXPECT_EQ(h.readConfig(),
                  "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=25\n"
                  "evenLoudness=1\nlimiter_" +
                      kUid + "=-28\n");

        // Ann's dialog: the file now holds her ceiling at -27, by hand again.
        const std::string annHand = "limiterDB=-20\nnormLevelDB=25\nlimiter_" + kUid + "=-27\n";
        if (!whileOpen) h.writeConfig(annHand);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
        DialogParts a = parts(theDialog(), false);
        ASSERT_TRUE(a.apply);
        if (!whileOpen) { EXPECT_EQ(a.ceiling.slider->value(), -27); }
        if (whileOpen) h.writeConfig(annHand);
        a.boost.slider->setValue(4);
        click(a.apply);
        processDeletes();
        // Ann's -27 comes from the hand edit, the 4 from the slider, and normalisation from the
        // global setting. The edit had no evenLoudness line, so even loudness is off again, which
        // is why the voice below is compared by way of leveled.
        EXPECT_EQ(h.readConfig(),
                  "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\n"
                  "normLevelDB=25\nlimiter_" +
                      kUid + "=-27\nnormlvl_" + kUid + "=4\nnorm_" + kUid + "=1\n");
        AGCState ann;
        EXPECT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), {-27.0f, 4.0f, true}));
        EXPECT_TRUE(h.messages.empty());
    }
}

// Reset All and Reset to Global keep their meaning over a hand edit made while they are open:
// everything back to the defaults, and every own setting of the person gone.
TEST(DialogsOverHandEdits, TheResetsStillResetEverything) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
    DialogParts a = parts(theDialog(), false);
    ASSERT_TRUE(a.left);
    // Written while the dialog is open, so the reset has to remove overrides that did not exist
    // when it was opened.
    h.writeConfig("normLevelDB=25\nlimiter_" + kUid + "=-27\nnormlvl_" + kUid + "=3\nnorm_" + kUid +
                  "=0\n");
    click(a.left);
    processDeletes();
    // The three overrides are gone, but the global boost of 25 stays: Reset to Global changes the
    // person's settings and not the global ones.
    EXPECT_EQ(h.readConfig(),
              kDefaults.substr(0, kDefaults.find("normLevelDB")) + "normLevelDB=25\n");
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
    DialogParts g = parts(theDialog(), true);
    ASSERT_TRUE(g.left);
    // Replaces the whole file, so this time even loudness and an ignore mark are what Reset All
    // has to clear.
    h.writeConfig("evenLoudness=1\nignore_" + kUid + "=1\n");
    click(g.left);
    processDeletes();
    EXPECT_EQ(h.readConfig(), kDefaults);
}

TEST_F(Dialogs, UnloadingTheLibraryDestroysOpenDialogsUnsaved) {
    start();
    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, 5);
    auto dialogs = openDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    // The order of the list is not relied on here; the title tells which of the two is the global
    // dialog.
    if (dialogs[0]->windowTitle() != "Calmcrest Global Settings") std::swap(dialogs[0], dialogs[1]);
    // Both have to be null straight after the unload, without processDeletes, as no code of the
    // library may be needed later to destroy them.
    QPointer<QDialog> global = dialogs[0], client = dialogs[1];
    parts(global, true).ceiling.slider->setValue(-27);
    host.unload();
    EXPECT_TRUE(global.isNull());
    EXPECT_TRUE(client.isNull());
    EXPECT_EQ(host.readConfig(), kDefaults) << "the stop saved the store, not the dialog";
    EXPECT_TRUE(openDialogs().empty());
}

// Renders each dialog as a listener sees it, for the README; runs when asked to.
TEST_F(Dialogs, Screenshots) {
    // The variable names the target folder and also serves as the switch: without it the test is
    // skipped, so ordinary runs write no pictures.
    const char* dir = std::getenv("CALMCREST_SCREENSHOTS");
    if (!dir) GTEST_SKIP() << "set CALMCREST_SCREENSHOTS to a folder to render the dialogs";
    start();
    DialogParts g = openGlobal();
    ASSERT_TRUE(g.dialog);
    // grab renders the widget itself rather than copying the screen, and save returns false when
    // the picture cannot be written, for instance because the folder does not exist.
    EXPECT_TRUE(g.dialog->grab().save(QString(dir) + "/global-settings.png"));
    g.dialog->close();
    DialogParts c = openClient(5);
    ASSERT_TRUE(c.dialog);
    // Moved only for the picture; nothing is applied, and TearDown closes the dialog.
    c.ceiling.slider->setValue(-14);
    c.boost.slider->setValue(6);
    EXPECT_TRUE(c.dialog->grab().save(QString(dir) + "/client-settings.png"));
}

}  // namespace

// What the listener touches: the five menu entries, their window-less actions with a chat line
// each, and the two settings dialogs. Runs on the client's user-interface thread; the store's
// changes themselves are settings.h's. Part of plugin.cpp, which holds the one UserInterface.
#pragma once

#include "host.h"
#include "bbcode.h"
#include "config_file.h"
#include "menu_items.h"
#include "settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- Chat lines ----

// The host shows at most this many bytes of a line and cuts the rest.
constexpr size_t kChatLineBytes = 255;

inline bool continuesACharacter(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The longest start of `text` within `bytes` that ends on a whole UTF-8 character.
inline std::string_view startWithin(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && continuesACharacter(text[bytes])) --bytes;
    return text.substr(0, bytes);
}

// The longest end of `text` within `bytes` that begins on a whole UTF-8 character.
inline std::string_view endWithin(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t from = text.size() - bytes;
    while (from < text.size() && continuesACharacter(text[from])) ++from;
    return text.substr(from);
}

// One line of fixed text around one part that comes from outside (a path, a nickname). When the
// whole would not fit the host's line, that part gives up its middle for an ellipsis, cut on
// whole characters, so that what happened is always there to read.
inline void printToCurrentTab(const Host& host, std::string_view before, std::string_view part = {},
                              std::string_view after = {}) {
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, in UTF-8 on every compiler
    std::string line;
    const size_t fixed = before.size() + after.size();
    if (fixed + part.size() <= kChatLineBytes) {
        line.append(before).append(part).append(after);
    } else if (fixed + kEllipsis.size() < kChatLineBytes) {
        const size_t room = kChatLineBytes - fixed - kEllipsis.size();
        const std::string_view head = startWithin(part, room / 2);
        line.append(before).append(head).append(kEllipsis);
        line.append(endWithin(part, room - head.size())).append(after);
    } else {
        line.append(before).append(part).append(after);
        line = std::string(startWithin(line, kChatLineBytes));
    }
    host.functions.printMessageToCurrentTab(line.c_str());
}

// A save that did not go as it should gets a line of its own, after the action's: the listener
// must know whether the change will survive a restart.
inline void reportSave(const Host& host, const SaveResult& result) {
    if (!result.editedAside.empty()) {
        printToCurrentTab(host,
                          "Calmcrest: its settings file was changed outside Calmcrest and could "
                          "not be read (" +
                              result.editedReason + "); it was moved aside to ",
                          result.editedAside, ".");
    }
    if (result.outcome == SaveResult::NotSaved && result.path.empty()) {
        printToCurrentTab(host, "Calmcrest: your settings were NOT saved (" + result.reason + ").");
    } else if (result.outcome == SaveResult::NotSaved) {
        printToCurrentTab(host,
                          "Calmcrest: your settings were NOT saved (" + result.reason + ") to ",
                          result.path, ".");
    } else if (result.outcome == SaveResult::SavedUnconfirmed) {
        printToCurrentTab(host,
                          "Calmcrest: your settings were saved but not confirmed on the disk (" +
                              result.reason +
                              "); the change is in the file but may not survive a power cut: ",
                          result.path, ".");
    }
    if (!result.folderHeldBy.empty()) {
        printToCurrentTab(
            host,
            "Calmcrest: another program holds the settings folder locked; saves wait for it only "
            "briefly, then go ahead: ",
            result.folderHeldBy, ".");
    }
}

// Said once, at start, when the settings in effect are not the listener's own.
inline void reportLoad(const Host& host, const LoadResult& result) {
    const std::string unread =
        "Calmcrest runs on its defaults: its settings file could not be read (" + result.reason;
    if (result.outcome == LoadResult::MovedAside) {
        printToCurrentTab(host, unread + ") and was moved aside to ", result.movedTo, ".");
    } else if (result.outcome == LoadResult::FolderTooLong) {
        printToCurrentTab(host,
                          "Calmcrest runs on its defaults: its settings cannot be read or saved, "
                          "because the client's settings folder path is too long.");
    } else if (result.outcome == LoadResult::KeptUnread) {
        printToCurrentTab(host,
                          unread +
                              "); it is left as it is, and no settings are saved until the "
                              "next start: ",
                          result.path, ".");
    }
}

// ---- What the listener's actions reach ----

// Dialogs still open when the library is unloaded are destroyed with it, unsaved, so that no
// click can reach code that is gone. When Qt itself is already gone, nothing is touched.
struct OpenDialogs {
    std::vector<QPointer<QDialog>> dialogs;
    void add(QDialog* dialog) {
        dialogs.erase(std::remove_if(dialogs.begin(), dialogs.end(),
                                     [](const QPointer<QDialog>& d) { return d.isNull(); }),
                      dialogs.end());
        dialogs.emplace_back(dialog);
    }
    ~OpenDialogs() { closeAll(); }
    // At stop, too: a change made after it could be neither saved nor kept from the next start.
    void closeAll() {
        if (!QCoreApplication::instance()) return;
        for (auto& dialog : dialogs) delete dialog.data();
        dialogs.clear();
    }
};

// Whether a client the client has said left the server since a dialog was opened for it: the
// host would name a newcomer given its client ID just as it named the one who left.
struct Presence {
    uint64 connection;
    anyID client;
    bool left = false;
};

// The host the actions speak through, the store they change, the file they save to, and the
// dialogs open now; on Qt's thread, which the presence events come on too.
struct UserInterface {
    UserInterface(const Host& h, Store& s, ConfigFile& f) : host(h), store(s), file(f) {}
    UserInterface(const UserInterface&) = delete;
    UserInterface& operator=(const UserInterface&) = delete;

    const Host& host;
    Store& store;
    ConfigFile& file;
    OpenDialogs dialogs;
    std::vector<std::weak_ptr<Presence>> watchedPresences;  // client dialogs without an identity
};

// ---- What the listener's actions commit ----
//
// Each commit* function is one action whole: it changes the store (settings.h), saves, and says
// in the chat tab what came of it. The store's own changes save and say nothing.

inline void commitToggleEnabled(UserInterface& ui) {
    const bool enabled = ui.store.toggleEnabled();
    const SaveResult saved = ui.file.saveConfig(enabledEdit(enabled));
    printToCurrentTab(ui.host,
                      enabled ? "Calmcrest is now ENABLED." : "Calmcrest is now DISABLED.");
    reportSave(ui.host, saved);
}

inline void commitToggleIgnored(UserInterface& ui, uint64 serverConnectionHandlerID, anyID clientID,
                                const char* name) {
    if (!name) return;
    const std::string nickname = asPlainText(name);  // the chat tab reads BBCode
    const std::string uid = ui.host.getClientUUID(serverConnectionHandlerID, clientID);
    const bool nowIgnored = ui.store.toggleIgnored({serverConnectionHandlerID, clientID}, uid);
    const SaveResult saved = ui.file.saveConfig(ignoreEdit(uid, nowIgnored));
    if (nowIgnored) {
        printToCurrentTab(ui.host, "'", nickname, "' is now IGNORED by Calmcrest.");
        // Without an identity there is nothing to remember the mark under.
        if (uid.empty())
            printToCurrentTab(ui.host, "Calmcrest: the client gives no identity for '", nickname,
                              "', so the mark lasts only until they leave or the client closes.");
    } else {
        printToCurrentTab(ui.host, "'", nickname, "' is no longer ignored by Calmcrest.");
    }
    reportSave(ui.host, saved);
}

// Returns the client's own volume adjustment of every client on the connection to neutral.
inline void resetHostVolumes(const Host& host, uint64 serverConnectionHandlerID) {
    anyID* list = nullptr;
    if (host.functions.getClientList(serverConnectionHandlerID, &list) != 0 || !list) return;
    HostOwned<anyID> owned(host.functions, list);
    int count = 0;
    for (const anyID* id = list; *id != 0; ++id, ++count) {
        host.functions.setClientVolumeModifier(serverConnectionHandlerID, *id, 0.0f);
    }
    owned.giveBack();
    printToCurrentTab(host, "Calmcrest: Reset native volume for " + std::to_string(count) +
                                " TeamSpeak clients.");
}

// ---- Dialogs ----

// A single '&' would be taken as a keyboard-shortcut mark and the button would read "Apply _Close".
constexpr const char* kApplyText = "Apply && Close";

inline QString ceilingLabelText(int value) { return QString::number(value) + " dBFS"; }
inline QString boostLabelText(int value) { return "+" + QString::number(value) + " dB"; }

// The sliders offer the whole numbers of the ranges the file's globals are held to: a slider is
// given its setting's row.
struct SliderRange {
    int lowest, highest;
    constexpr SliderRange(const NumberSetting& s)
        : lowest(static_cast<int>(s.lowest)), highest(static_cast<int>(s.highest)) {}
};

// A setting onto a slider: truncated toward zero, then limited to the slider's range.
inline int sliderValue(float setting, SliderRange range) {
    if (!(setting >= range.lowest)) return range.lowest;
    if (setting > range.highest) return range.highest;
    return static_cast<int>(setting);
}

// A widget with the name a test finds it by.
template <typename W>
W* named(W* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

// A titled group with a caption, a horizontal slider and a centred label that follows it; the
// group is named `name`, its parts name + "Caption", "Slider" and "Value".
inline QSlider* addSliderGroup(QVBoxLayout* main, const QString& name, const char* title,
                               const char* caption, SliderRange range, float setting,
                               QString (*labelText)(int)) {
    auto* group = named(new QGroupBox(title), name);
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(named(new QLabel(caption), name + "Caption"));
    auto* slider = named(new QSlider(Qt::Horizontal), name + "Slider");
    layout->addWidget(slider);
    slider->setRange(range.lowest, range.highest);
    slider->setValue(sliderValue(setting, range));
    auto* value = named(new QLabel(labelText(slider->value())), name + "Value");
    value->setAlignment(Qt::AlignCenter);
    QObject::connect(slider, &QAbstractSlider::valueChanged,
                     [value, labelText](int v) { value->setText(labelText(v)); });
    layout->addWidget(value);
    main->addWidget(group);
    return slider;
}

// Widgets need the host's QApplication and its thread; anywhere else Qt would abort the process.
inline bool widgetsAvailable() {
    const QCoreApplication* app = QCoreApplication::instance();
    return qobject_cast<const QApplication*>(app) && QThread::currentThread() == app->thread();
}

// Closes every dialog still open, unsaved; only on Qt's thread, where they live.
inline void closeOpenDialogs(UserInterface& ui) {
    if (widgetsAvailable()) ui.dialogs.closeAll();
}

inline QDialog* newSettingsDialog(const QString& title, int width, int height) {
    auto* dialog = new QDialog();
    dialog->setWindowTitle(title);
    dialog->resize(width, height);
    return dialog;
}

inline void showDialog(UserInterface& ui, QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    ui.dialogs.add(dialog);
    dialog->show();
}

// The global dialog's two buttons.
inline void commitResetAll(UserInterface& ui) {
    ui.store.resetAllSettings();
    reportSave(ui.host, ui.file.saveConfig(resetAllEdit()));
}

inline void commitGlobalSettings(UserInterface& ui, const SettingsChange& moved,
                                 std::optional<bool> even) {
    ui.store.applyGlobalSettings(moved, even);
    reportSave(ui.host, ui.file.saveConfig(globalsEdit(moved, even)));
}

// What the listener moved from where a dialog's widgets stood when it opened.
template <typename T>
std::optional<T> movedFrom(T opened, T now) {
    return now == opened ? std::nullopt : std::optional<T>(now);
}

inline SettingsChange movedSettings(const EffectiveSettings& opened, const QSlider* ceiling,
                                    const QSlider* boost, const QCheckBox* normalize) {
    SettingsChange moved;
    const auto shown = [](float setting, SliderRange range) {
        return static_cast<float>(sliderValue(setting, range));
    };
    moved.ceilingDB = movedFrom(shown(opened.ceilingDB, kSettings.limiterDB),
                                static_cast<float>(ceiling->value()));
    moved.boostDB =
        movedFrom(shown(opened.boostDB, kSettings.normLevelDB), static_cast<float>(boost->value()));
    moved.normalize = movedFrom(opened.normalize, normalize->isChecked());
    return moved;
}

inline void showGlobalSettingsDialog(UserInterface& ui, uint64 serverConnectionHandlerID) {
    if (!widgetsAvailable()) return;
    ui.file.readChangedFile();
    const EffectiveSettings current = ui.store.globalSettings();
    const bool even = ui.store.evenLoudnessSetting();
    QDialog* dialog = newSettingsDialog("Calmcrest Global Settings", 420, 420);
    auto* main = new QVBoxLayout(dialog);
    auto* normalizeBox =
        named(new QCheckBox("Enable Normalization (auto-boost quiet voices)"), "normalize");
    normalizeBox->setChecked(current.normalize);
    main->addWidget(normalizeBox);
    auto* evenBox = named(new QCheckBox("Even out loudness between speakers"), "evenLoudness");
    evenBox->setChecked(even);
    main->addWidget(evenBox);
    QSlider* ceiling =
        addSliderGroup(main, "ceiling", "Ear Protection - Maximum Limit",
                       "Audio will NEVER exceed this level (dBFS):", kSettings.limiterDB,
                       current.ceilingDB, ceilingLabelText);
    QSlider* boost =
        addSliderGroup(main, "boost", "Normalization - Boost Level",
                       "How much to amplify quiet voices (dB boost):", kSettings.normLevelDB,
                       current.boostDB, boostLabelText);

    auto* volumes = named(new QGroupBox("Native TeamSpeak Volumes"), "volumes");
    auto* volumesLayout = new QVBoxLayout(volumes);
    volumesLayout->addWidget(
        named(new QLabel("Reset all per-client volume adjustments\nsaved by TeamSpeak:"),
              "volumesCaption"));
    auto* resetVolumes = named(new QPushButton("Reset TS3 Client Volumes"), "resetVolumes");
    QObject::connect(resetVolumes, &QAbstractButton::clicked, [&ui, serverConnectionHandlerID] {
        resetHostVolumes(ui.host, serverConnectionHandlerID);
    });
    volumesLayout->addWidget(resetVolumes);
    main->addWidget(volumes);

    auto* row = new QHBoxLayout();
    auto* resetAll = named(new QPushButton("Reset All"), "resetAll");
    auto* apply = named(new QPushButton(kApplyText), "apply");
    QObject::connect(resetAll, &QAbstractButton::clicked, [&ui, dialog] {
        commitResetAll(ui);
        dialog->accept();
    });
    QObject::connect(apply, &QAbstractButton::clicked,
                     [&ui, dialog, ceiling, boost, normalizeBox, evenBox, current, even] {
                         commitGlobalSettings(ui,
                                              movedSettings(current, ceiling, boost, normalizeBox),
                                              movedFrom(even, evenBox->isChecked()));
                         dialog->accept();
                     });
    row->addWidget(resetAll);
    row->addWidget(apply);
    main->addLayout(row);
    showDialog(ui, dialog);
}

inline std::shared_ptr<Presence> watchPresence(UserInterface& ui, uint64 connection, anyID client) {
    auto& watched = ui.watchedPresences;
    watched.erase(std::remove_if(watched.begin(), watched.end(),
                                 [](const std::weak_ptr<Presence>& w) { return w.expired(); }),
                  watched.end());
    auto presence = std::make_shared<Presence>(Presence{connection, client});
    watched.push_back(presence);
    return presence;
}

// The client left the server, or (without a client) our connection ended.
inline void noteDeparture(UserInterface& ui, uint64 connection, std::optional<anyID> client) {
    for (const auto& watched : ui.watchedPresences)
        if (const auto p = watched.lock();
            p && p->connection == connection && (!client || p->client == *client))
            p->left = true;
}

// The person a client dialog was opened for: the speaker it was chosen on, the identity the host
// gave for them then (empty: none), and the name its title shows.
struct DialogPerson {
    uint64 connection;
    anyID client;
    std::string uid;
    std::string name;
    std::shared_ptr<const Presence> presence;  // watched without an identity
};

// Whether the host still has a client with this ID on the connection: it gives a nickname.
inline bool hostHasClient(const Host& host, uint64 serverConnectionHandlerID, anyID clientID) {
    char* name = nullptr;
    host.functions.getClientVariableAsString(serverConnectionHandlerID, clientID, CLIENT_NICKNAME,
                                             &name);
    const HostOwned<char> nickname(host.functions, name);
    return name != nullptr;
}

// Where the person is when a button is pressed, as the host says. One it names is there while
// it names them there; one without identity, while someone without identity is there.
inline Whereabouts whereabouts(const Host& host, const DialogPerson& p) {
    const std::string now = host.getClientUUID(p.connection, p.client);
    if (!p.uid.empty()) return now == p.uid ? Whereabouts::There : Whereabouts::Left;
    if (p.presence && p.presence->left) return Whereabouts::Left;
    return now.empty() && hostHasClient(host, p.connection, p.client) ? Whereabouts::There
                                                                      : Whereabouts::Left;
}

// Apply makes all three settings the person's own: those the listener moved, and the others as
// they stand now, a hand edit of the file included, held to what the sliders offer.
inline SettingsChange allOwnSettings(UserInterface& ui, const Speaker& who, const std::string& uid,
                                     const SettingsChange& moved) {
    ui.file.readChangedFile();
    const EffectiveSettings now = ui.store.clientSettings(who, uid).settings;
    const auto held = [](float setting, SliderRange range) {
        if (!(setting >= range.lowest)) return static_cast<float>(range.lowest);
        return setting > range.highest ? static_cast<float>(range.highest) : setting;
    };
    return {moved.ceilingDB.value_or(held(now.ceilingDB, kSettings.limiterDB)),
            moved.boostDB.value_or(held(now.boostDB, kSettings.normLevelDB)),
            moved.normalize.value_or(now.normalize)};
}

// A button of the client dialog (nullptr: Reset to Global): the change for its person, the save,
// and what the chat tab must say when the person has left.
inline void commitClientSettings(UserInterface& ui, const DialogPerson& p,
                                 const SettingsChange* chosen) {
    const Whereabouts where = whereabouts(ui.host, p);
    if (p.uid.empty() && where == Whereabouts::Left) {
        printToCurrentTab(ui.host, "Calmcrest: '", asPlainText(p.name),
                          "' has left, and the client gave no identity for them: nothing was "
                          "changed.");
        return;
    }
    const Speaker who{p.connection, p.client};
    std::optional<SettingsChange> own;
    if (chosen) own = allOwnSettings(ui, who, p.uid, *chosen);
    if (own) ui.store.applyClientSettings(who, p.uid, *own, where);
    else ui.store.resetClientSettings(who, p.uid, where);
    const SaveResult saved =
        ui.file.saveConfig(own ? ownSettingsEdit(p.uid, *own) : ownSettingsRemovedEdit(p.uid));
    if (where == Whereabouts::Left) {
        if (chosen)
            printToCurrentTab(ui.host, "Calmcrest: '", asPlainText(p.name),
                              "' has left; their own settings are remembered for when they come "
                              "back.");
        else
            printToCurrentTab(ui.host, "Calmcrest: '", asPlainText(p.name),
                              "' has left; the global settings apply to them when they come back.");
    }
    reportSave(ui.host, saved);
}

inline void showClientSettingsDialog(UserInterface& ui, uint64 serverConnectionHandlerID,
                                     anyID clientID, HostOwned<char>& nickname) {
    if (!widgetsAvailable()) return;
    // The dialog belongs to the person it is opened for, whoever holds the client ID later.
    DialogPerson person{serverConnectionHandlerID, clientID,
                        ui.host.getClientUUID(serverConnectionHandlerID, clientID),
                        nickname.ptr ? std::string(nickname.ptr) : std::string("Unknown"), nullptr};
    if (person.uid.empty())
        person.presence = watchPresence(ui, serverConnectionHandlerID, clientID);
    ui.file.readChangedFile();
    // The person's own settings, else the global ones; whether the client names them channel
    // commander is not asked, as for every other setting the dialog shows.
    const EffectiveSettings current =
        ui.store.clientSettings({serverConnectionHandlerID, clientID}, person.uid).settings;
    const QString name = nickname.ptr ? QString::fromUtf8(nickname.ptr) : QString("Unknown");
    QDialog* dialog = newSettingsDialog("Calmcrest - Settings for: " + name, 400, 340);
    auto* main = new QVBoxLayout(dialog);
    auto* normalizeBox = named(new QCheckBox("Enable Normalization for this client"), "normalize");
    normalizeBox->setChecked(current.normalize);
    main->addWidget(normalizeBox);
    QSlider* ceiling = addSliderGroup(main, "ceiling", "Maximum Limit for this Client",
                                      "Ear protection ceiling (dBFS):", kSettings.limiterDB,
                                      current.ceilingDB, ceilingLabelText);
    QSlider* boost = addSliderGroup(main, "boost", "Normalization for this Client",
                                    "Normalization boost (dB):", kSettings.normLevelDB,
                                    current.boostDB, boostLabelText);

    auto* row = new QHBoxLayout();
    auto* reset = named(new QPushButton("Reset to Global"), "resetToGlobal");
    auto* apply = named(new QPushButton(kApplyText), "apply");
    QObject::connect(reset, &QAbstractButton::clicked, [&ui, dialog, person] {
        commitClientSettings(ui, person, nullptr);
        dialog->accept();
    });
    QObject::connect(apply, &QAbstractButton::clicked,
                     [&ui, dialog, ceiling, boost, normalizeBox, person, current] {
                         const SettingsChange moved =
                             movedSettings(current, ceiling, boost, normalizeBox);
                         commitClientSettings(ui, person, &moved);
                         dialog->accept();
                     });
    row->addWidget(reset);
    row->addWidget(apply);
    main->addLayout(row);
    nickname.giveBack();  // the title holds its own copy
    showDialog(ui, dialog);
}

// ---- Menus ----

struct MenuEntry {
    PluginMenuType type;
    int id;
    const char* text;
};

constexpr MenuEntry kMenu[] = {
    {PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, "Enable/Disable Calmcrest"},
    {PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, "Calmcrest Global Settings"},
    {PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, "Reset TS3 Client Volumes"},
    {PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, "Toggle Calmcrest Ignore"},
    {PLUGIN_MENU_TYPE_CLIENT, kClientSettings, "Calmcrest Client Settings"},
};
constexpr size_t kMenuCount = sizeof kMenu / sizeof kMenu[0];

// Hands the host the five records and an empty icon name, each a block of the C heap that the
// host gives back through ts3plugin_freeMemory. Without memory the host gets no menu at all.
inline void initMenus(PluginMenuItem*** menuItems, char** menuIcon) {
    auto** items = static_cast<PluginMenuItem**>(std::calloc(kMenuCount + 1, sizeof(void*)));
    char* icon = static_cast<char*>(std::calloc(PLUGIN_MENU_BUFSZ, 1));
    bool complete = items && icon;
    for (size_t i = 0; complete && i < kMenuCount; ++i) {
        items[i] = static_cast<PluginMenuItem*>(std::calloc(1, sizeof(PluginMenuItem)));
        if (!items[i]) {
            complete = false;
            break;
        }
        items[i]->type = kMenu[i].type;
        items[i]->id = kMenu[i].id;
        std::strncpy(items[i]->text, kMenu[i].text, PLUGIN_MENU_BUFSZ - 1);
    }
    if (!complete) {
        for (size_t i = 0; items && i < kMenuCount; ++i) std::free(items[i]);
        std::free(items);
        std::free(icon);
        items = nullptr;
        icon = nullptr;
    }
    *menuItems = items;
    *menuIcon = icon;
}

inline void onMenuItem(UserInterface& ui, uint64 serverConnectionHandlerID, PluginMenuType type,
                       int menuItemID, uint64 selectedItemID) {
    if (type == PLUGIN_MENU_TYPE_GLOBAL) {
        if (menuItemID == kToggleEnable) commitToggleEnabled(ui);
        if (menuItemID == kGlobalSettings) showGlobalSettingsDialog(ui, serverConnectionHandlerID);
        if (menuItemID == kResetHostVolumes) resetHostVolumes(ui.host, serverConnectionHandlerID);
    } else if (type == PLUGIN_MENU_TYPE_CLIENT) {
        const auto clientID = static_cast<anyID>(selectedItemID & 0xFFFF);
        char* name = nullptr;
        ui.host.functions.getClientVariableAsString(serverConnectionHandlerID, clientID,
                                                    CLIENT_NICKNAME, &name);
        HostOwned<char> nickname(ui.host.functions, name);  // released on every path, exactly once
        if (menuItemID == kToggleIgnore)
            commitToggleIgnored(ui, serverConnectionHandlerID, clientID, name);
        if (menuItemID == kClientSettings)
            showClientSettingsDialog(ui, serverConnectionHandlerID, clientID, nickname);
    }
}

// ---- Hotkeys ----

// The global dialog's check box, at a key: applied and saved as its Apply does, and said.
inline void commitToggleEvenLoudness(UserInterface& ui) {
    const bool even = ui.store.toggleEvenLoudness();
    FileEdit edit;
    edit.even = even;
    const SaveResult saved = ui.file.saveConfig(edit);
    printToCurrentTab(ui.host, even ? "Calmcrest now levels with even loudness."
                                    : "Calmcrest now levels with the automatic gain control.");
    reportSave(ui.host, saved);
}

struct HotkeyEntry {
    const char* keyword;
    const char* description;  // as the client's hotkey options list it
    void (*action)(UserInterface&);
};

constexpr HotkeyEntry kHotkeys[] = {
    {"toggle_enabled", "Enable/Disable Calmcrest", commitToggleEnabled},
    {"toggle_even_loudness", "Calmcrest: even loudness on/off", commitToggleEvenLoudness},
};
constexpr size_t kHotkeyCount = sizeof kHotkeys / sizeof kHotkeys[0];

// Hands the host the records, each and the array a block of the C heap that the host gives back
// through ts3plugin_freeMemory, the array ended by a null pointer. Without memory, no hotkeys.
inline void initHotkeys(PluginHotkey*** hotkeys) {
    auto** list = static_cast<PluginHotkey**>(std::calloc(kHotkeyCount + 1, sizeof(void*)));
    bool complete = list != nullptr;
    for (size_t i = 0; complete && i < kHotkeyCount; ++i) {
        list[i] = static_cast<PluginHotkey*>(std::calloc(1, sizeof(PluginHotkey)));
        if (!list[i]) {
            complete = false;
            break;
        }
        std::strncpy(list[i]->keyword, kHotkeys[i].keyword, PLUGIN_HOTKEY_BUFSZ - 1);
        std::strncpy(list[i]->description, kHotkeys[i].description, PLUGIN_HOTKEY_BUFSZ - 1);
    }
    if (!complete && list) {
        for (size_t i = 0; i < kHotkeyCount; ++i) std::free(list[i]);
        std::free(list);
        list = nullptr;
    }
    *hotkeys = list;
}

// A key the listener bound was pressed; a keyword not ours does nothing.
inline void onHotkey(UserInterface& ui, const char* keyword) {
    for (const HotkeyEntry& k : kHotkeys)
        if (std::strcmp(keyword, k.keyword) == 0) k.action(ui);
}

}  // namespace

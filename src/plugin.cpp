// The plug-in's one compiled unit: the entry points the TeamSpeak 3 client calls, each handing
// the call to the subsystem that does the work. What each is called on, and may do, is said with
// its declaration in calmcrest_exports.h; which locks each side takes, with the store in
// settings.h.
#include "calmcrest_exports.h"
#include "host.h"
#include "leveler.h"
#include "settings.h"
#include "config_file.h"
#include "admission.h"
#include "info_frame.h"
#include "ui.h"

#include <cstdlib>
#include <cstring>

namespace {

// Everything the plug-in holds: made when the library is loaded, before the host's first call,
// and gone when it is unloaded, after its last; the members go in the reverse order, the open
// dialogs first.
struct Plugin {
    Host host;
    Store store;
    ConfigFile file{store, host};
    UserInterface ui{host, store, file};
};
Plugin plugin;

}  // namespace

#if defined(CALMCREST_OLD_GLIBC)
// glibc 2.29 gave libm's pow a new version for its error handling alone: both compute the same
// numbers, and the first one is there in every glibc, so the release library asks for that one.
__asm__(".symver pow,pow@GLIBC_2.2.5");
#endif

const char* ts3plugin_name() { return kPluginName; }
const char* ts3plugin_version() { return kPluginVersion; }
int ts3plugin_apiVersion() { return kPluginApiVersion; }
const char* ts3plugin_author() { return kPluginAuthor; }
const char* ts3plugin_description() { return kPluginDescription; }
const char* ts3plugin_commandKeyword() { return ""; }
const char* ts3plugin_infoTitle() { return kPluginName; }
int ts3plugin_offersConfigure() { return 0; }
void ts3plugin_configure(void*, void*) {}
int ts3plugin_requestAutoload() { return 1; }
void ts3plugin_freeMemory(void* data) { std::free(data); }

void ts3plugin_setFunctionPointers(const struct TS3Functions funcs) {
    plugin.host.functions = completeHostTable(funcs);
}

void ts3plugin_registerPluginID(const char* id) {
    if (!id) return;  // no ID to keep; the one we have, if any, stays
    const size_t n = std::strlen(id);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return;  // without memory we keep no ID; nothing reads it
    std::free(plugin.host.pluginID);
    std::memcpy(copy, id, n);
    copy[n] = '\0';
    plugin.host.pluginID = copy;
}

int ts3plugin_init() {
    try {
        reportLoad(plugin.host, plugin.file.start());
    } catch (...) {
        // Starting never fails: whatever was read stays, the rest keeps its defaults.
    }
    return 0;
}

void ts3plugin_shutdown() {
    try {
        // Without a start the store holds no file's settings, and saving it would replace them.
        if (const auto saved = plugin.file.stop()) reportSave(plugin.host, *saved);
    } catch (...) {
        // Out of memory for the file's text: the ID and the states are released all the same.
    }
    try {
        closeOpenDialogs(plugin.ui);
    } catch (...) {
        // A dialog that cannot be closed stays; its buttons save nothing while stopped.
    }
    std::free(plugin.host.pluginID);
    plugin.host.pluginID = nullptr;
    try {
        plugin.store.forgetSessionSpeakers();
    } catch (...) {
        // A lock that cannot be taken: the states stay, and the client goes on.
    }
}

void ts3plugin_initMenus(struct PluginMenuItem*** menuItems, char** menuIcon) {
    if (!menuItems || !menuIcon) {  // nowhere to put one of the two: no menu at all
        if (menuItems) *menuItems = nullptr;
        if (menuIcon) *menuIcon = nullptr;
        return;
    }
    initMenus(menuItems, menuIcon);
}

void ts3plugin_onMenuItemEvent(uint64 serverConnectionHandlerID, enum PluginMenuType type,
                               int menuItemID, uint64 selectedItemID) {
    if (!plugin.file.running()) return;  // before the start, or after the stop, no action is ours
    try {
        onMenuItem(plugin.ui, serverConnectionHandlerID, type, menuItemID, selectedItemID);
    } catch (...) {
        // A failed action leaves the store as far as it got; the client must not go down.
    }
}

void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                            short* samples, int sampleCount, int channels) {
    try {
        levelVoiceBlock(plugin.host, plugin.store, serverConnectionHandlerID, clientID, samples,
                        sampleCount, channels);
    } catch (...) {
        // Out of memory on a speaker's first block: it plays untouched and the next one retries.
    }
}

// ---- The client's presence events ----

namespace {

// A client left the server: what we hold for it goes, and an open dialog of someone without
// identity there knows they left.
void clientLeft(uint64 serverConnectionHandlerID, anyID clientID) {
    try {
        plugin.store.forgetSpeakers(serverConnectionHandlerID, clientID);
        noteDeparture(plugin.ui, serverConnectionHandlerID, clientID);
    } catch (...) {
        // A lock that cannot be taken: the record stays, as without the event.
    }
}

}  // namespace

void ts3plugin_onConnectStatusChangeEvent(uint64 serverConnectionHandlerID, int newStatus,
                                          unsigned int) {
    if (newStatus != STATUS_DISCONNECTED) return;
    try {
        plugin.store.forgetSpeakers(serverConnectionHandlerID);
        noteDeparture(plugin.ui, serverConnectionHandlerID, std::nullopt);
    } catch (...) {
        // As for one client: what could not be dropped stays.
    }
}

// Channel 0 is the way out of the server; a move to any other channel, seen or not, keeps the
// client there under its ID.
void ts3plugin_onClientMoveEvent(uint64 serverConnectionHandlerID, anyID clientID, uint64,
                                 uint64 newChannelID, int, const char*) {
    if (newChannelID == 0) clientLeft(serverConnectionHandlerID, clientID);
}

void ts3plugin_onClientMoveTimeoutEvent(uint64 serverConnectionHandlerID, anyID clientID, uint64,
                                        uint64, int, const char*) {
    clientLeft(serverConnectionHandlerID, clientID);
}

void ts3plugin_onClientKickFromServerEvent(uint64 serverConnectionHandlerID, anyID clientID, uint64,
                                           uint64, int, anyID, const char*, const char*,
                                           const char*) {
    clientLeft(serverConnectionHandlerID, clientID);
}

void ts3plugin_onClientBanFromServerEvent(uint64 serverConnectionHandlerID, anyID clientID, uint64,
                                          uint64, int, anyID, const char*, const char*, uint64,
                                          const char*) {
    clientLeft(serverConnectionHandlerID, clientID);
}

void ts3plugin_infoData(uint64 serverConnectionHandlerID, uint64 id, enum PluginItemType type,
                        char** data) {
    if (!data) return;
    *data = nullptr;  // whatever it held on entry: nothing is shown unless set below
    if (!plugin.file.running())
        return;  // before the start, or after the stop, the store is no one's
    try {
        *data =
            onTheCHeap(infoText(plugin.host, plugin.store, serverConnectionHandlerID, id, type));
    } catch (...) {
        // Out of memory for the text: the frame shows nothing of ours.
    }
}

void ts3plugin_initHotkeys(struct PluginHotkey*** hotkeys) {
    if (hotkeys) initHotkeys(hotkeys);
}

void ts3plugin_onHotkeyEvent(const char* keyword) {
    if (!plugin.file.running() || !keyword) return;  // as a menu event: no action outside the run
    try {
        onHotkey(plugin.ui, keyword);
    } catch (...) {
        // A failed action leaves the store as far as it got; the client must not go down.
    }
}

// The functions the plug-in exports, under the names and shapes the client looks up (plug-in API
// version 26), each said here once with what the client does with it: the plug-in defines them,
// and whatever loads it (the tests' fake host, the benchmarks, the audition tool) takes their
// types from these declarations and their names from kEntryPoints below.
//
// The client calls every one of them on its user-interface thread, one call at a time, except
// ts3plugin_onEditPlaybackVoiceDataEvent. None lets an exception out: each catches what the work
// behind it may throw and leaves the client running.
#pragma once

#include "ts3_plugin_api.h"

#if defined(CALMCREST_BUILDING_PLUGIN) && defined(_WIN32)
#define CALMCREST_EXPORT __declspec(dllexport)
#elif defined(CALMCREST_BUILDING_PLUGIN)
#define CALMCREST_EXPORT __attribute__((visibility("default")))
#else
#define CALMCREST_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Who we are: asked on the user-interface thread, at any time from the load on, also before
// the function table arrives and outside init and shutdown. The strings are the plug-in's, alive
// as long as the library is loaded; the client neither frees nor changes them.

CALMCREST_EXPORT const char* ts3plugin_name(void);
CALMCREST_EXPORT const char* ts3plugin_version(void);
// 26, the version of the plug-in interface these declarations follow.
CALMCREST_EXPORT int ts3plugin_apiVersion(void);
CALMCREST_EXPORT const char* ts3plugin_author(void);
CALMCREST_EXPORT const char* ts3plugin_description(void);
// Empty: we take no chat command.
CALMCREST_EXPORT const char* ts3plugin_commandKeyword(void);
// The heading of our part of the client's info frame.
CALMCREST_EXPORT const char* ts3plugin_infoTitle(void);
// 0: no configuration window of the client's kind; the settings live in our own dialogs.
CALMCREST_EXPORT int ts3plugin_offersConfigure(void);
// Does nothing, whatever the handle and parent window (null ones too).
CALMCREST_EXPORT void ts3plugin_configure(void* handle, void* qParentWidget);
// 1: the client loads us at its start.
CALMCREST_EXPORT int ts3plugin_requestAutoload(void);

// ---- Load, start and stop, on the user-interface thread.

// Right after the load, before init: the client's table of functions, copied. Those of its
// functions we call that it left null are replaced by stand-ins that answer "not there", and
// until the table arrives the stand-ins are all the plug-in calls.
CALMCREST_EXPORT void ts3plugin_setFunctionPointers(const struct TS3Functions funcs);
// After setFunctionPointers, before init: the ID the client knows us by, copied onto the C heap
// and held until shutdown. A null ID is ignored (an ID held before stays).
CALMCREST_EXPORT void ts3plugin_registerPluginID(const char* id);
// The start: reads the settings file (what is read stays, the rest keeps its defaults) and
// reports in chat what went wrong with it. Returns 0, success: starting never fails.
CALMCREST_EXPORT int ts3plugin_init(void);
// The stop, before the library is unloaded: saves the settings if there was a start, closes our
// open dialogs, frees the plug-in ID and the speakers' states of the session. A second shutdown,
// or one without init, saves nothing.
CALMCREST_EXPORT void ts3plugin_shutdown(void);

// ---- Memory the plug-in hands over, on the user-interface thread.

// Gives back what initMenus, initHotkeys or infoData handed the client (C heap; null is allowed).
CALMCREST_EXPORT void ts3plugin_freeMemory(void* data);
// Around the start, possibly before init: our menu entries, a null-ended array of entries on the
// C heap, and an empty icon name on the C heap; each entry, the array and the icon name go back
// through freeMemory. Without memory, or with either pointer null, no menu at all (both null).
CALMCREST_EXPORT void ts3plugin_initMenus(struct PluginMenuItem*** menuItems, char** menuIcon);
// Around the start, possibly before init: our hotkeys, a null-ended array of entries on the C
// heap, each entry and the array given back through freeMemory. A null pointer is ignored.
CALMCREST_EXPORT void ts3plugin_initHotkeys(struct PluginHotkey*** hotkeys);

// ---- The listener's actions, on the user-interface thread. Outside init and shutdown they do
// nothing: before the start, or after the stop, no action is the listener's.

// A menu entry chosen: may open a dialog (which then lives on this thread) or change the
// settings; the item is the channel or client it was chosen on, if any.
CALMCREST_EXPORT void ts3plugin_onMenuItemEvent(uint64 serverConnectionHandlerID,
                                                enum PluginMenuType type, int menuItemID,
                                                uint64 selectedItemID);
// A hotkey pressed, by its keyword; a null keyword is ignored.
CALMCREST_EXPORT void ts3plugin_onHotkeyEvent(const char* keyword);
// The info frame asks what to show for a channel or client: *data becomes our text on the C
// heap, which the client gives back through freeMemory, or null (nothing shown; also outside
// the run, or without memory). A null data is ignored.
CALMCREST_EXPORT void ts3plugin_infoData(uint64 serverConnectionHandlerID, uint64 id,
                                         enum PluginItemType type, char** data);

// ---- The voice.

// A block of a speaker's decoded voice, about to be played: `sampleCount` frames of `channels`
// interleaved 16-bit samples, leveled in place. Called on the client's playback threads, not
// the user-interface thread: more than one at a time, at any moment, also around init and
// shutdown. It waits for no work that grows with the data (a save, a load, a dialog), allocates
// only for a speaker it meets the first time, and holds no lock of ours while it asks the client
// anything. A block it cannot take (null samples, a count that does not fit, no memory for a new
// speaker) plays untouched.
CALMCREST_EXPORT void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 serverConnectionHandlerID,
                                                             anyID clientID, short* samples,
                                                             int sampleCount, int channels);

// ---- The client's presence events, on the user-interface thread, at any moment the client
// sees them (also outside init and shutdown). The client does without any it does not find,
// and so does whatever loads an older build that has none: they are optional in kEntryPoints.
// A client leaving the server takes what we hold for it (its record and leveling state, the
// choices made for it without an identity); what is remembered under an identity stays.

// Our connection's status; on STATUS_DISCONNECTED every client of that connection has left.
CALMCREST_EXPORT void ts3plugin_onConnectStatusChangeEvent(uint64 serverConnectionHandlerID,
                                                           int newStatus, unsigned int errorNumber);
// A client moved: to channel 0 it left the server; to any other it stays under its ID.
CALMCREST_EXPORT void ts3plugin_onClientMoveEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                  uint64 oldChannelID, uint64 newChannelID,
                                                  int visibility, const char* moveMessage);
// A client timed out: it left the server.
CALMCREST_EXPORT void ts3plugin_onClientMoveTimeoutEvent(uint64 serverConnectionHandlerID,
                                                         anyID clientID, uint64 oldChannelID,
                                                         uint64 newChannelID, int visibility,
                                                         const char* timeoutMessage);
// A client kicked from the server: it left.
CALMCREST_EXPORT void ts3plugin_onClientKickFromServerEvent(uint64 serverConnectionHandlerID,
                                                            anyID clientID, uint64 oldChannelID,
                                                            uint64 newChannelID, int visibility,
                                                            anyID kickerID, const char* kickerName,
                                                            const char* kickerUniqueIdentifier,
                                                            const char* kickMessage);
// A client banned from the server: it left.
CALMCREST_EXPORT void ts3plugin_onClientBanFromServerEvent(uint64 serverConnectionHandlerID,
                                                           anyID clientID, uint64 oldChannelID,
                                                           uint64 newChannelID, int visibility,
                                                           anyID kickerID, const char* kickerName,
                                                           const char* kickerUniqueIdentifier,
                                                           uint64 time, const char* kickMessage);

#ifdef __cplusplus
}  // extern "C"

// The name of each function above, and whether a loader may do without it: the client finds the
// first 21 in every build, the presence events only in builds since they came.
struct EntryPoint {
    const char* name;
    bool optional;
};
inline constexpr EntryPoint kEntryPoints[] = {
    {"ts3plugin_name", false},
    {"ts3plugin_version", false},
    {"ts3plugin_apiVersion", false},
    {"ts3plugin_author", false},
    {"ts3plugin_description", false},
    {"ts3plugin_commandKeyword", false},
    {"ts3plugin_infoTitle", false},
    {"ts3plugin_offersConfigure", false},
    {"ts3plugin_configure", false},
    {"ts3plugin_requestAutoload", false},
    {"ts3plugin_setFunctionPointers", false},
    {"ts3plugin_registerPluginID", false},
    {"ts3plugin_init", false},
    {"ts3plugin_shutdown", false},
    {"ts3plugin_freeMemory", false},
    {"ts3plugin_initMenus", false},
    {"ts3plugin_initHotkeys", false},
    {"ts3plugin_onMenuItemEvent", false},
    {"ts3plugin_onHotkeyEvent", false},
    {"ts3plugin_infoData", false},
    {"ts3plugin_onEditPlaybackVoiceDataEvent", false},
    {"ts3plugin_onConnectStatusChangeEvent", true},
    {"ts3plugin_onClientMoveEvent", true},
    {"ts3plugin_onClientMoveTimeoutEvent", true},
    {"ts3plugin_onClientKickFromServerEvent", true},
    {"ts3plugin_onClientBanFromServerEvent", true},
};
#endif

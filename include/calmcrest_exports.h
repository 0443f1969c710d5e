// The functions the plug-in exports, under the names and shapes the client looks up (plug-in API
// version 26). Listed here once: the plug-in defines them, and whatever loads it (the tests' fake
// host, the benchmarks, the audition tool) takes their types from here.
#pragma once

#include "ts3_plugin_api.h"

#if defined(CALMCREST_BUILDING_PLUGIN) && defined(_WIN32)
#define CALMCREST_EXPORT __declspec(dllexport)
#elif defined(CALMCREST_BUILDING_PLUGIN)
#define CALMCREST_EXPORT __attribute__((visibility("default")))
#else
#define CALMCREST_EXPORT
#endif

// What each returns, its name after "ts3plugin_", and its parameters. The declarations below are
// made from these lists, and whatever looks the exports up by name walks them.
// Kept as laid out: the formatter reads the parameter lists as expressions.
// clang-format off
#define CALMCREST_EXPORTS(X)                                                                       \
    X(const char*, name, (void))                                                                   \
    X(const char*, version, (void))                                                                \
    X(int, apiVersion, (void))                                                                     \
    X(const char*, author, (void))                                                                 \
    X(const char*, description, (void))                                                            \
    X(void, setFunctionPointers, (const struct TS3Functions funcs))                                \
    X(int, init, (void))                                                                           \
    X(void, shutdown, (void))                                                                      \
    X(int, offersConfigure, (void))                                                                \
    X(void, configure, (void* handle, void* qParentWidget))                                        \
    X(void, registerPluginID, (const char* id))                                                    \
    X(const char*, commandKeyword, (void))                                                         \
    X(const char*, infoTitle, (void))                                                              \
    X(void, freeMemory, (void* data))                                                              \
    X(int, requestAutoload, (void))                                                                \
    X(void, initMenus, (struct PluginMenuItem*** menuItems, char** menuIcon))                      \
    X(void, onMenuItemEvent, (uint64 serverConnectionHandlerID, enum PluginMenuType type,          \
                              int menuItemID, uint64 selectedItemID))                              \
    X(void, onEditPlaybackVoiceDataEvent, (uint64 serverConnectionHandlerID, anyID clientID,       \
                                           short* samples, int sampleCount, int channels))         \
    X(void, infoData, (uint64 serverConnectionHandlerID, uint64 id, enum PluginItemType type,      \
                       char** data))                                                               \
    X(void, initHotkeys, (struct PluginHotkey*** hotkeys))                                         \
    X(void, onHotkeyEvent, (const char* keyword))

// The client's presence events, called on its main thread: a client leaving the server (moved to
// channel 0, timed out, kicked or banned) and our connection's status. The client does without
// any it does not find, and so does whatever loads a build that has none.
#define CALMCREST_PRESENCE_EXPORTS(X)                                                              \
    X(void, onConnectStatusChangeEvent, (uint64 serverConnectionHandlerID, int newStatus,          \
                                         unsigned int errorNumber))                                \
    X(void, onClientMoveEvent, (uint64 serverConnectionHandlerID, anyID clientID,                  \
                                uint64 oldChannelID, uint64 newChannelID, int visibility,          \
                                const char* moveMessage))                                          \
    X(void, onClientMoveTimeoutEvent, (uint64 serverConnectionHandlerID, anyID clientID,           \
                                       uint64 oldChannelID, uint64 newChannelID, int visibility,   \
                                       const char* timeoutMessage))                                \
    X(void, onClientKickFromServerEvent, (uint64 serverConnectionHandlerID, anyID clientID,        \
                                          uint64 oldChannelID, uint64 newChannelID,                \
                                          int visibility, anyID kickerID, const char* kickerName,  \
                                          const char* kickerUniqueIdentifier,                      \
                                          const char* kickMessage))                                \
    X(void, onClientBanFromServerEvent, (uint64 serverConnectionHandlerID, anyID clientID,         \
                                         uint64 oldChannelID, uint64 newChannelID, int visibility, \
                                         anyID kickerID, const char* kickerName,                   \
                                         const char* kickerUniqueIdentifier, uint64 time,          \
                                         const char* kickMessage))
// clang-format on

#ifdef __cplusplus
extern "C" {
#endif

#define CALMCREST_DECLARE_EXPORT(result, f, parameters)                                            \
    CALMCREST_EXPORT result ts3plugin_##f parameters;
CALMCREST_EXPORTS(CALMCREST_DECLARE_EXPORT)
CALMCREST_PRESENCE_EXPORTS(CALMCREST_DECLARE_EXPORT)
#undef CALMCREST_DECLARE_EXPORT

#ifdef __cplusplus
}  // extern "C"
#endif

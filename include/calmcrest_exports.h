// The 18 functions the plug-in exports, under the names and shapes the client looks up (plug-in
// API version 26). Declared here once: the plug-in defines them, and whatever loads it (the
// tests' fake host, the benchmarks, the audition tool) takes their types from here.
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

CALMCREST_EXPORT const char* ts3plugin_name(void);
CALMCREST_EXPORT const char* ts3plugin_version(void);
CALMCREST_EXPORT int ts3plugin_apiVersion(void);
CALMCREST_EXPORT const char* ts3plugin_author(void);
CALMCREST_EXPORT const char* ts3plugin_description(void);
CALMCREST_EXPORT void ts3plugin_setFunctionPointers(const struct TS3Functions funcs);
CALMCREST_EXPORT int ts3plugin_init(void);
CALMCREST_EXPORT void ts3plugin_shutdown(void);
CALMCREST_EXPORT int ts3plugin_offersConfigure(void);
CALMCREST_EXPORT void ts3plugin_configure(void* handle, void* qParentWidget);
CALMCREST_EXPORT void ts3plugin_registerPluginID(const char* id);
CALMCREST_EXPORT const char* ts3plugin_commandKeyword(void);
CALMCREST_EXPORT const char* ts3plugin_infoTitle(void);
CALMCREST_EXPORT void ts3plugin_freeMemory(void* data);
CALMCREST_EXPORT int ts3plugin_requestAutoload(void);
CALMCREST_EXPORT void ts3plugin_initMenus(struct PluginMenuItem*** menuItems, char** menuIcon);
CALMCREST_EXPORT void ts3plugin_onMenuItemEvent(uint64 serverConnectionHandlerID,
                                                enum PluginMenuType type, int menuItemID,
                                                uint64 selectedItemID);
CALMCREST_EXPORT void ts3plugin_onEditPlaybackVoiceDataEvent(uint64 serverConnectionHandlerID,
                                                             anyID clientID, short* samples,
                                                             int sampleCount, int channels);

#ifdef __cplusplus
}  // extern "C"
#endif

// The same 18, by the part of their names after "ts3plugin_", for those that look them up.
#define CALMCREST_EXPORTS(X)                                                                    \
    X(name) X(version) X(apiVersion) X(author) X(description) X(setFunctionPointers) X(init)   \
    X(shutdown) X(offersConfigure) X(configure) X(registerPluginID) X(commandKeyword)          \
    X(infoTitle) X(freeMemory) X(requestAutoload) X(initMenus) X(onMenuItemEvent)              \
    X(onEditPlaybackVoiceDataEvent)

// A stand-in for an older build of the plug-in: the entry points every build has, none of the
// presence events that came later. Built a second time without init, for a build a loader must
// refuse.
#include "calmcrest_exports.h"

const char* ts3plugin_name(void) { return "Older"; }
const char* ts3plugin_version(void) { return "1.0"; }
int ts3plugin_apiVersion(void) { return 26; }
const char* ts3plugin_author(void) { return ""; }
const char* ts3plugin_description(void) { return ""; }
const char* ts3plugin_commandKeyword(void) { return ""; }
const char* ts3plugin_infoTitle(void) { return "Older"; }
int ts3plugin_offersConfigure(void) { return 0; }
void ts3plugin_configure(void*, void*) {}
int ts3plugin_requestAutoload(void) { return 1; }
void ts3plugin_setFunctionPointers(const struct TS3Functions) {}
void ts3plugin_registerPluginID(const char*) {}
#ifndef CALMCREST_WITHOUT_INIT
int ts3plugin_init(void) { return 0; }
#endif
void ts3plugin_shutdown(void) {}
void ts3plugin_freeMemory(void*) {}
void ts3plugin_initMenus(struct PluginMenuItem***, char**) {}
void ts3plugin_initHotkeys(struct PluginHotkey***) {}
void ts3plugin_onMenuItemEvent(uint64, enum PluginMenuType, int, uint64) {}
void ts3plugin_onHotkeyEvent(const char*) {}
void ts3plugin_infoData(uint64, uint64, enum PluginItemType, char**) {}
void ts3plugin_onEditPlaybackVoiceDataEvent(uint64, anyID, short*, int, int) {}

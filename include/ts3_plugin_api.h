// The TeamSpeak 3 client's plug-in interface, API version 26: only the parts this plug-in uses.
// Declared here from the published record layouts; the client passes and expects exactly these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t anyID;   // a client's ID on one server connection
typedef uint64_t uint64;  // a server connection handler ID

// Menu kinds the client passes back with a menu event.
enum PluginMenuType {
    PLUGIN_MENU_TYPE_GLOBAL = 0,
    PLUGIN_MENU_TYPE_CHANNEL = 1,
    PLUGIN_MENU_TYPE_CLIENT = 2
};

#define PLUGIN_MENU_BUFSZ 128

// One menu entry as the client reads it: 264 bytes.
struct PluginMenuItem {
    int type;  // enum PluginMenuType
    int id;
    char text[PLUGIN_MENU_BUFSZ];
    char icon[PLUGIN_MENU_BUFSZ];
};

// What the client's info frame shows when it asks the plug-in for its lines.
enum PluginItemType { PLUGIN_SERVER = 0, PLUGIN_CHANNEL = 1, PLUGIN_CLIENT = 2 };

#define PLUGIN_HOTKEY_BUFSZ 128

// One hotkey as the client lists it in its hotkey options: 256 bytes.
struct PluginHotkey {
    char keyword[PLUGIN_HOTKEY_BUFSZ];
    char description[PLUGIN_HOTKEY_BUFSZ];
};

// Client properties asked for through getClientVariableAs*. The common ones end at 22; the
// rare ones count on from there, 57 among them.
enum ClientProperty {
    CLIENT_UNIQUE_IDENTIFIER = 0,
    CLIENT_NICKNAME = 1,
    CLIENT_IS_CHANNEL_COMMANDER = 57  // 1 while the client is its channel's commander
};

// A server connection's status, as the connection status event gives it.
enum ConnectStatus {
    STATUS_DISCONNECTED = 0,
    STATUS_CONNECTING = 1,
    STATUS_CONNECTED = 2,
    STATUS_CONNECTION_ESTABLISHING = 3,
    STATUS_CONNECTION_ESTABLISHED = 4
};

// What a client's move does to our view of it. One that leaves our view but not the server (a
// channel we do not subscribe to) keeps its client ID; one that leaves the server moves to
// channel 0.
enum Visibility { ENTER_VISIBILITY = 0, RETAIN_VISIBILITY = 1, LEAVE_VISIBILITY = 2 };

#define TS3_FUNCTIONS_SLOTS 210

// The client's function table: 210 pointer slots. Only the slots the plug-in calls are named;
// the rest keep their places as padding.
struct TS3Functions {
    void* reserved0_4[5];
    unsigned int (*freeMemory)(void* pointer);
    void* reserved6_38[33];
    unsigned int (*setClientVolumeModifier)(uint64 serverConnectionHandlerID, anyID clientID,
                                            float value);
    void* reserved40_78[39];
    unsigned int (*getClientVariableAsInt)(uint64 serverConnectionHandlerID, anyID clientID,
                                           size_t flag, int* result);
    void* reserved80;
    unsigned int (*getClientVariableAsString)(uint64 serverConnectionHandlerID, anyID clientID,
                                              size_t flag, char** result);
    unsigned int (*getClientList)(uint64 serverConnectionHandlerID, anyID** result);
    void* reserved83_180[98];
    void (*getConfigPath)(char* path, size_t maxLen);
    void* reserved182_184[3];
    void (*printMessageToCurrentTab)(const char* message);
    void* reserved186_209[24];
};

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PluginMenuItem) == 264, "PluginMenuItem is 264 bytes");
static_assert(sizeof(PluginHotkey) == 256, "PluginHotkey is 256 bytes");
#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(TS3Functions) == 1680, "TS3Functions is 210 pointers on 64-bit");
static_assert(offsetof(TS3Functions, freeMemory) == 40, "slot 5");
static_assert(offsetof(TS3Functions, setClientVolumeModifier) == 312, "slot 39");
static_assert(offsetof(TS3Functions, getClientVariableAsInt) == 632, "slot 79");
static_assert(offsetof(TS3Functions, getClientVariableAsString) == 648, "slot 81");
static_assert(offsetof(TS3Functions, getClientList) == 656, "slot 82");
static_assert(offsetof(TS3Functions, getConfigPath) == 1448, "slot 181");
static_assert(offsetof(TS3Functions, printMessageToCurrentTab) == 1480, "slot 185");
#endif
static_assert(sizeof(TS3Functions) == TS3_FUNCTIONS_SLOTS * sizeof(void*), "no padding");
#endif

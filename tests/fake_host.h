// A stand-in for the TeamSpeak 3 client: it loads the built plug-in with dlopen, hands it a
// function table answering from a scripted set of clients, records every call the plug-in makes,
// and keeps a ledger of the memory it hands out.
#pragma once

#include "config_format.h"
#include "menu_items.h"
#include "plugin_library.h"
#include "ts3_plugin_api.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A setting's number as the file writes it: whole numbers bare ("-10").
inline std::string settingText(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}
// What a save writes when nothing was changed or remembered: on, lifting, a ceiling of -10 dBFS
// and a boost of 10 dB, even loudness off and so not written.
inline const std::string kDefaults =
    "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n";
// A unique identifier as the host hands them out: base64, ending in '='.
inline const std::string kUid = "ann-unique-identifier-00001=";

// A client as the host knows it. A missing value makes the matching host call fail.
struct ScriptedClient {
    std::optional<std::string> uid;
    std::optional<std::string> nickname;
    std::optional<int> channelCommander;  // client property 57
    bool volumeCallFails = false;
};

struct HostCall {
    std::string function;
    uint64 connection = 0;
    anyID client = 0;
    size_t flag = 0;
    float value = 0.0f;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The library as the client loads it: resolve the exports, hand over the table and an ID.
    void load();
    // load(), then init, as the client starts a plug-in.
    void start();
    void unload();
    // Hands the plug-in this host's function table again, as load() does.
    void handOverTable();
    bool loaded() const { return library_ != nullptr; }

    // The client's presence events, each sent as the client sends it and doing nothing with a
    // build that lacks it. A client that leaves the server is gone from `connections`.
    enum class Departure { Left, TimedOut, Kicked, Banned };
    void leaveServer(uint64 connection, anyID client, Departure how = Departure::Left);
    // Moved to a channel out of our view: still on the server under its ID.
    void leaveView(uint64 connection, anyID client);
    // Our connection ended: every client on it is gone.
    void disconnect(uint64 connection);
    // Our connection's status changed to another one (enum ConnectStatus).
    void connectionStatus(uint64 connection, int status);

    // Plays one block for a speaker and returns it as the plug-in left it.
    std::vector<short> play(uint64 connection, anyID client, std::vector<short> block,
                            int channels = 1);

    // What the client's info frame shows for an item: the plug-in's text, handed back through its
    // freeMemory at once as the client does; nullopt when it shows nothing. The client's pointer
    // holds a stale value on entry, which the plug-in must not leave there.
    std::optional<std::string> info(uint64 connection, uint64 id, PluginItemType type);
    // The hotkeys as the client lists them, keyword and description; every block handed back.
    std::vector<std::pair<std::string, std::string>> hotkeys();

    std::string configPath() const { return configDir + kConfigFileName; }
    std::optional<std::string> readConfig() const;
    void writeConfig(const std::string& text) const;

    std::vector<HostCall> callsTo(const std::string& function) const;
    // How often the plug-in asked for a client's unique identifier.
    size_t identityQuestions() const;
    // Lets more time pass than the pause after which a speaker's next block starts a talk spurt.
    static void pauseLongerThanATalkSpurtGap();
    void clearCalls() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        calls.clear();
    }

    // Host-owned blocks handed to the plug-in and not yet given back.
    size_t outstanding() const { return handedOut_.size(); }

    // The scripted world, per server connection.
    std::map<uint64, std::map<anyID, ScriptedClient>> connections;
    // Host functions (by name) that fail with a non-zero result, and that succeed but hand out
    // no string or list.
    std::set<std::string> failing;
    std::set<std::string> nullOnSuccess;
    bool unterminatedConfigPath = false;  // fill all 512 bytes, with no terminator
    std::string configDir;                // ends in '/', as the client's does
    std::string configFolderOverride;     // when set, handed out in place of configDir

    // What the plug-in did.
    std::vector<HostCall> calls;
    std::vector<std::string> messages;
    std::vector<std::string> ledgerErrors;

    PluginExports plugin{};

    // Every host function runs under this lock, as a client's own lock might be held around
    // calls into the plug-in; the same thread may take it again.
    std::recursive_mutex& hostLock() { return mutex_; }

    static FakeHost* current;

private:
    friend struct HostFunctions;
    void* handOut(size_t bytes);
    const ScriptedClient* findClient(uint64 connection, anyID client) const;

    std::unique_ptr<PluginLibrary> library_;
    std::string libraryCopy_;
    std::set<void*> handedOut_;
    mutable std::recursive_mutex mutex_;  // the plug-in may call from the audio and the UI thread
};

// The store a file gives, as the next save writes it.
inline std::string storeAfterLoading(const std::string& file) {
    FakeHost host;
    host.writeConfig(file);
    host.start();
    host.plugin.shutdown();
    return host.readConfig().value_or("<no file>");
}

// Allocations made on this thread while counting is on, outside the fake host's own work.
namespace alloc_counter {
void start();
// Like start(), and from the given allocation on every one throws std::bad_alloc.
void failFromAllocation(long index);
long stop();
}  // namespace alloc_counter

/*
 * Stands in for the voice client so that tests can load the plug-in library, drive its callbacks
 * and script how the host answers. Calls into the plug-in go out through the exported functions
 * kept after load(), and its calls back land in the static functions of HostFunctions, which find
 * the test's state through FakeHost::current. Those functions log the call, consult the scripted
 * clients and failure names, and track handed-out memory in a ledger that the destructor checks.
 * The replaced allocation operators let a test count the plug-in's allocations or make them fail.
 */
#include "fake_host.h"
#include "host_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// ---- Allocation counting: the replaced global operator new is used by the plug-in too ----

namespace {
// Counting state is per thread, so a count covers just the thread that called start(), and
// allocations made by other threads neither add to it nor fail.
thread_local bool counting = false;
thread_local int hostDepth = 0;  // inside a fake host function: not the plug-in's allocation
thread_local long allocations = 0;
// Zero-based index of the first allocation to fail; a negative value turns failing off.
thread_local long failFrom = -1;

// With failFrom at 2, allocations 0 and 1 succeed, and the third and later ones throw until
// stop(). Failed attempts are counted too, so the index keeps moving past the threshold.
void* countedAlloc(size_t size) {
    if (counting && hostDepth == 0) {
        if (failFrom >= 0 && allocations >= failFrom) {
            ++allocations;
            throw std::bad_alloc();
        }
        ++allocations;
    }
    // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for
    // one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// A depth rather than a flag, so leaving a nested host call does not switch counting back on while
// an outer one is still running.
struct InHost {
    InHost() { ++hostDepth; }
    ~InHost() { --hostDepth; }
};

// Entered by every host function: not counted as the plug-in's allocation, one call at a time.
struct HostCallScope {
    // Declared before the lock, so the depth goes up before the mutex is taken and comes down only
    // after it is released.
    InHost in;
    std::lock_guard<std::recursive_mutex> lock;
    explicit HostCallScope(std::recursive_mutex& m) : lock(m) {}
};
}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
// Turns the exception into null, so an injected failure reaches nothrow callers in the form they
// test for.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) { return nullptr; }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
// The delete forms must match countedAlloc: memory comes from malloc, so it has to go back through
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace alloc_counter {
void start() {
    allocations = 0;
    failFrom = -1;
    counting = true;
}
void failFromAllocation(long index) {
    // Must come first, because start() resets failFrom to -1.
    start();
    failFrom = index;
}
long stop() {
    counting = false;
    failFrom = -1;
    return allocations;
}
}  // namespace alloc_counter

// ---- The host's function table ----

FakeHost* FakeHost::current = nullptr;

// The table holds plain function pointers with no object argument, so these are static and reach
// the test through FakeHost::current. A FakeHost must therefore be alive whenever the plug-in
// calls in.
struct HostFunctions {
    static FakeHost& host() { return *FakeHost::current; }
    static std::recursive_mutex& mutex() { return FakeHost::current->mutex_; }
    static bool fails(const char* f) { return host().failing.count(f) != 0; }
    static bool handsOutNull(const char* f) { return host().nullOnSuccess.count(f) != 0; }

    static unsigned int freeMemory(void* p) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"freeMemory"});
        // Erasing from the ledger decides whether the pointer may be freed. A second release of
        // the same pointer finds no entry, is recorded as an error and never reaches free, so the
        // test runs on and reports it at the end.
        if (h.handedOut_.erase(p) == 0) {
            std::ostringstream what;
            what << "freeMemory of " << p << ", which the host did not hand out or was freed";
            h.ledgerErrors.push_back(what.str());
            return 1;
        }
        std::free(p);
        return fails("freeMemory") ? 1 : 0;  // released all the same; the result says otherwise
    }

    static unsigned int setClientVolumeModifier(uint64 sch, anyID id, float value) {
        HostCallScope scope(mutex());
        auto& h = host();
        // Logged before the outcome is decided, so refused calls show up in callsTo() as well.
        h.calls.push_back({"setClientVolumeModifier", sch, id, 0, value});
        const ScriptedClient* c = h.findClient(sch, id);
        return c && !c->volumeCallFails && !fails("setClientVolumeModifier") ? 0 : 1;
    }

    static unsigned int getClientVariableAsInt(uint64 sch, anyID id, size_t flag, int* result) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"getClientVariableAsInt", sch, id, flag});
        const ScriptedClient* c = h.findClient(sch, id);
        if (fails("getClientVariableAsInt")) return 1;
        // Only the channel commander flag is answered, and an unset value counts as a failure. On
        // failure the result is left untouched.
        if (!c || flag != CLIENT_IS_CHANNEL_COMMANDER || !c->channelCommander) return 1;
        *result = *c->channelCommander;
        return 0;
    }

    static unsigned int getClientVariableAsString(uint64 sch, anyID id, size_t flag,
                                                  char** result) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"getClientVariableAsString", sch, id, flag});
        const ScriptedClient* c = h.findClient(sch, id);
        const std::optional<std::string>* value = nullptr;
        if (c && flag == CLIENT_UNIQUE_IDENTIFIER) value = &c->uid;
        if (c && flag == CLIENT_NICKNAME) value = &c->nickname;
        // The two strings have separate failure names, so a test can make the nickname fail while
        // the unique identifier still works.
        const std::string name = std::string("getClientVariableAsString/") +
                                 (flag == CLIENT_NICKNAME ? "nickname" : "uid");
        if (fails(name.c_str())) return 1;
        // Reports success without writing the result, so the caller sees whatever it had put there
        // beforehand.
        if (handsOutNull(name.c_str())) return 0;
        if (!value || !*value) return 1;
        char* text = static_cast<char*>(h.handOut((*value)->size() + 1));
        std::memcpy(text, (*value)->c_str(), (*value)->size() + 1);
        *result = text;
        return 0;
    }

    static unsigned int getClientList(uint64 sch, anyID** result) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"getClientList", sch});
        if (fails("getClientList")) return 1;
        if (handsOutNull("getClientList")) return 0;
        // An unknown connection gets an empty entry here, so the call succeeds with a list holding
        // just the terminator.
        const auto& clients = h.connections[sch];
        // One slot more than there are clients, for the closing 0: two clients take three slots.
        auto* list = static_cast<anyID*>(h.handOut((clients.size() + 1) * sizeof(anyID)));
        size_t i = 0;
        for (const auto& [id, client] : clients) list[i++] = id;
        list[i] = 0;
        *result = list;
        return 0;
    }

    static void getConfigPath(char* path, size_t maxLen) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"getConfigPath"});
        const std::string& folder =
            h.configFolderOverride.empty() ? h.configDir : h.configFolderOverride;
        if (h.unterminatedConfigPath) {
            // Fills the whole buffer and leaves no terminator, so the plug-in has to bound its own
            // reading by maxLen.
            std::memset(path, 'a', maxLen);
            return;
        }
        std::strncpy(path, folder.c_str(), maxLen);
        if (maxLen > 0 && folder.size() < maxLen) path[folder.size()] = '\0';
    }

    static void printMessageToCurrentTab(const char* message) {
        HostCallScope scope(mutex());
        auto& h = host();
        h.calls.push_back({"printMessageToCurrentTab"});
        h.messages.emplace_back(message);
    }

    static TS3Functions table() {
        // Entries not replaced below keep what quietHostTable() put there.
        TS3Functions f = quietHostTable();
        f.freeMemory = freeMemory;
        f.setClientVolumeModifier = setClientVolumeModifier;
        f.getClientVariableAsInt = getClientVariableAsInt;
        f.getClientVariableAsString = getClientVariableAsString;
        f.getClientList = getClientList;
        f.getConfigPath = getConfigPath;
        f.printMessageToCurrentTab = printMessageToCurrentTab;
        return f;
    }
};

// ---- Loading ----

FakeHost::FakeHost() {
    configDir = newTempFolder("calmcrest-host");
    current = this;
}

FakeHost::~FakeHost() {
    // Unloading comes before the ledger check, so memory the plug-in gives back during shutdown is
    // not reported as outstanding.
    if (loaded()) unload();
    EXPECT_EQ(outstanding(), 0u) << "host memory handed out and never given back";
    for (const auto& e : ledgerErrors) ADD_FAILURE() << e;
    std::error_code ec;
    // A test may have taken away write permission on the folder, which would stop its contents
    // from being removed. The error_code forms keep a failed clean-up from throwing out of the
    // destructor.
    fs::permissions(configDir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(configDir, ec);
    // If another host was created later, current already points to that one and must stay.
    if (current == this) current = nullptr;
}

void FakeHost::load() {
    // A fresh copy of the library per load, so every load starts with a fresh store.
    static int loads = 0;
    libraryCopy_ = newTempFolder("calmcrest-lib") + "calmcrest_" + std::to_string(++loads) + ".so";
    // CALMCREST_PLUGIN runs the tests on another build, such as the one before a change.
    const char* other = std::getenv("CALMCREST_PLUGIN");
    library_ = PluginLibrary::loadCopy(other ? other : CALMCREST_PLUGIN_PATH, libraryCopy_);
    plugin = library_->exports();
    library_->handOver(HostFunctions::table(), "calmcrest-test-id");
}

void FakeHost::handOverTable() { plugin.setFunctionPointers(HostFunctions::table()); }

void FakeHost::start() {
    load();
    EXPECT_EQ(plugin.init(), 0);
}

void FakeHost::unload() {
    // The client always stops a plug-in before unloading it; a second stop is harmless.
    plugin.shutdown();
    // The library goes only after shutdown() has returned, since that code lives in it. The export
    // table is then cleared because its pointers lead into unloaded code.
    library_.reset();
    plugin = PluginExports{};
    std::error_code ec;
    fs::remove_all(fs::path(libraryCopy_).parent_path(), ec);
}

// The block is taken by value and edited in place by the plug-in, so the caller's samples stay as
// they were and the result can be compared with them. Frames are samples per channel: 960 samples
// in 2 channels make 480 frames. With zero or negative channels the plug-in is still called, with
// 0 frames.
std::vector<short> FakeHost::play(uint64 connection, anyID client, std::vector<short> block,
                                  int channels) {
    const int frames = channels > 0 ? static_cast<int>(block.size()) / channels : 0;
    plugin.onEditPlaybackVoiceDataEvent(connection, client, block.data(), frames, channels);
    return block;
}

void FakeHost::leaveServer(uint64 connection, anyID client, Departure how) {
    // Removed before the event is sent, so if the plug-in asks about the client from inside the
    // callback, the host no longer knows it.
    connections[connection].erase(client);
    constexpr uint64 kFrom = 7, kOut = 0;  // from some channel to none
    switch (how) {
    case Departure::Left:
        if (plugin.onClientMoveEvent)
            plugin.onClientMoveEvent(connection, client, kFrom, kOut, LEAVE_VISIBILITY, "bye");
        break;
    case Departure::TimedOut:
        if (plugin.onClientMoveTimeoutEvent)
            plugin.onClientMoveTimeoutEvent(connection, client, kFrom, kOut, LEAVE_VISIBILITY,
                                            "timed out");
        break;
    case Departure::Kicked:
        if (plugin.onClientKickFromServerEvent)
            plugin.onClientKickFromServerEvent(connection, client, kFrom, kOut, LEAVE_VISIBILITY, 1,
                                               "admin", "admin-uid=", "out");
        break;
    case Departure::Banned:
        if (plugin.onClientBanFromServerEvent)
            plugin.onClientBanFromServerEvent(connection, client, kFrom, kOut, LEAVE_VISIBILITY, 1,
                                              "admin", "admin-uid=", 600, "banned");
        break;
    }
}

// Unlike leaveServer(), the target channel is not 0 and the client stays in connections, so host
// calls about it can still succeed.
void FakeHost::leaveView(uint64 connection, anyID client) {
    if (plugin.onClientMoveEvent)
        plugin.onClientMoveEvent(connection, client, 7, 8, LEAVE_VISIBILITY, "");
}

void FakeHost::disconnect(uint64 connection) {
    // Clients go first, as in leaveServer(): by the time the plug-in hears of the disconnect,
    // lookups on this connection find nobody.
    connections.erase(connection);
    connectionStatus(connection, STATUS_DISCONNECTED);
}

void FakeHost::connectionStatus(uint64 connection, int status) {
    if (plugin.onConnectStatusChangeEvent) plugin.onConnectStatusChangeEvent(connection, status, 0);
}

std::optional<std::string> FakeHost::info(uint64 connection, uint64 id, PluginItemType type) {
    // The address of a local serves as a marker, which tells a plug-in that set the pointer to
    // null from one that never wrote it.
    char stale = 0;
    char* data = &stale;
    plugin.infoData(connection, id, type, &data);
    if (data == &stale) {
        ADD_FAILURE() << "infoData left the client's pointer as it was";
        return std::nullopt;
    }
    if (!data) return std::nullopt;
    // Copied before the plug-in's own freeMemory releases the original.
    std::string text(data);
    plugin.freeMemory(data);
    return text;
}

std::vector<std::pair<std::string, std::string>> FakeHost::hotkeys() {
    PluginHotkey** list = nullptr;
    plugin.initHotkeys(&list);
    std::vector<std::pair<std::string, std::string>> found;
    if (!list) return found;
    // The list ends at a null entry. Entries are released one by one after their text is copied,
    // and the array itself last, since the loop still reads the next pointer from it.
    for (PluginHotkey** k = list; *k; ++k) {
        // Both fields must end within their 128 bytes, as the client reads them.
        EXPECT_NE(std::memchr((*k)->keyword, '\0', PLUGIN_HOTKEY_BUFSZ), nullptr);
        EXPECT_NE(std::memchr((*k)->description, '\0', PLUGIN_HOTKEY_BUFSZ), nullptr);
        found.emplace_back((*k)->keyword, (*k)->description);
        plugin.freeMemory(*k);
    }
    plugin.freeMemory(list);
    return found;
}

std::optional<std::string> FakeHost::readConfig() const {
    std::ifstream in(configPath(), std::ios::binary);
    // A missing or unreadable file gives nullopt, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void FakeHost::writeConfig(const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text has been flushed before
    // the function returns. Earlier contents are replaced.
    std::ofstream(configPath(), std::ios::binary) << text;
}

// Returns copies made under the lock, because host functions may be appending to the log from
// another thread.
std::vector<HostCall> FakeHost::callsTo(const std::string& function) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<HostCall> found;
    for (const auto& c : calls)
        if (c.function == function) found.push_back(c);
    return found;
}

size_t FakeHost::identityQuestions() const {
    size_t n = 0;
    // The comparison adds 1 for a unique identifier request and 0 for a nickname one.
    for (const auto& c : callsTo("getClientVariableAsString"))
        n += c.flag == CLIENT_UNIQUE_IDENTIFIER;
    return n;
}

void FakeHost::pauseLongerThanATalkSpurtGap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(520));  // the plug-in waits for 500
}

// Uses malloc to pair with the free in HostFunctions::freeMemory, and enters the pointer in the
// ledger that outstanding memory is judged by.
void* FakeHost::handOut(size_t bytes) {
    void* p = std::malloc(bytes);
    handedOut_.insert(p);
    return p;
}

// Uses find rather than indexing, so asking about an unknown connection or client does not create
// it. The pointer leads into connections and is good only until that client or connection is
// erased.
const ScriptedClient* FakeHost::findClient(uint64 connection, anyID client) const {
    auto c = connections.find(connection);
    if (c == connections.end()) return nullptr;
    auto it = c->second.find(client);
    return it == c->second.end() ? nullptr : &it->second;
}

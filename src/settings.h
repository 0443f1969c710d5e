// The settings store, its two guards, and every change a user action makes to it. Part of the
// single source unit plugin.cpp (the fuzzers build their own copy); its state is file-local.
#pragma once

#include "host.h"
#include "leveler.h"
#include "setting_ranges.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace {

// ---- The guards ----
//
// storeMutex guards everything the voice path reads; a voice block takes it for a few look-ups
// by client ID, never longer, and never while it calls the host. editMutex puts user actions,
// saves and the start's load in a row. The global settings and the persistent tables change only
// under both, so a save may walk them under editMutex alone and no voice block waits for it;
// first contact reads them under storeMutex alone. A block is leveled under its speaker's own
// busy lock (LevelerSlot below), not the store's. Order: editMutex, storeMutex, a busy lock.
std::mutex editMutex;
std::mutex storeMutex;

struct StoreGuard {
    std::lock_guard<std::mutex> store{storeMutex};
};
struct EditGuard {
    std::lock_guard<std::mutex> edit{editMutex};
};
struct ChangeGuard {
    std::lock_guard<std::mutex> edit{editMutex};
    std::lock_guard<std::mutex> store{storeMutex};
};

// ---- The store ----

bool pluginEnabled = kDefaultEnabled;
bool globalNormalize = kDefaultNormalize;
float limiterDB = kDefaultLimiterDB;
float normLevelDB = kDefaultNormLevelDB;

// Keyed by client ID, on any server connection; never saved.
std::set<anyID> ignoredClients;
std::map<anyID, float> clientLimiterDBs;
std::map<anyID, float> clientNormLevelDBs;
std::map<anyID, bool> clientNormalizeOverrides;

// Keyed by the client's unique identifier, ordered by unsigned bytes; saved.
std::set<std::string> persistentIgnored;
std::map<std::string, float> persistentLimiterDBs;
std::map<std::string, float> persistentNormLevelDBs;
std::map<std::string, bool> persistentNormEnableOverrides;

// A speaker's leveler state, and the lock a voice block holds while leveling with it, so that
// the state is not erased under it while the store itself is free for other speakers.
struct LevelerSlot {
    AGCState state;
    std::mutex busy;
};

// One leveler state per speaker heard; its presence also marks the client ID as met.
std::map<anyID, LevelerSlot> agcStates;

// Drops a speaker's state once no block is leveled with it. The caller holds storeMutex.
void dropLevelerState(anyID clientID) {
    const auto slot = agcStates.find(clientID);
    if (slot == agcStates.end()) return;
    { const std::lock_guard<std::mutex> idle(slot->second.busy); }
    agcStates.erase(slot);
}

// Drops every state, each once no block is leveled with it, and hands them over for the caller to
// free when it likes. The caller holds storeMutex.
decltype(agcStates) dropAllLevelerStates() {
    for (auto& [id, slot] : agcStates) {
        const std::lock_guard<std::mutex> idle(slot.busy);
    }
    return std::exchange(agcStates, {});
}

// ---- What user actions change; each takes its guard ----

// Puts the store back as the library loaded it. The tables leave the store whole under the guard
// and are freed after it, so that no voice block waits while every remembered entry is freed.
void resetAllSettings() {
    auto emptied = [] {
        const ChangeGuard guard;
        globalNormalize = kDefaultNormalize;
        limiterDB = kDefaultLimiterDB;
        normLevelDB = kDefaultNormLevelDB;
        pluginEnabled = kDefaultEnabled;
        return std::make_tuple(
            std::exchange(persistentIgnored, {}), std::exchange(persistentLimiterDBs, {}),
            std::exchange(persistentNormLevelDBs, {}),
            std::exchange(persistentNormEnableOverrides, {}), std::exchange(ignoredClients, {}),
            std::exchange(clientLimiterDBs, {}), std::exchange(clientNormLevelDBs, {}),
            std::exchange(clientNormalizeOverrides, {}), dropAllLevelerStates());
    }();
}

// Returns whether the plug-in is on after the change.
bool toggleEnabled() {
    const ChangeGuard guard;
    pluginEnabled = !pluginEnabled;
    return pluginEnabled;
}

// Returns whether the client is ignored after the change. An empty identifier leaves the
// remembered marks alone.
bool toggleIgnored(anyID clientID, const std::string& uid) {
    const ChangeGuard guard;
    const bool nowIgnored = ignoredClients.count(clientID) == 0;
    if (nowIgnored) {
        ignoredClients.insert(clientID);
        if (!uid.empty()) persistentIgnored.insert(uid);
    } else {
        ignoredClients.erase(clientID);
        if (!uid.empty()) persistentIgnored.erase(uid);
    }
    return nowIgnored;
}

EffectiveSettings globalSettings() {
    const StoreGuard guard;
    return {limiterDB, normLevelDB, globalNormalize};
}

void applyGlobalSettings(const EffectiveSettings& s) {
    const ChangeGuard guard;
    limiterDB = s.ceilingDB;
    normLevelDB = s.boostDB;
    globalNormalize = s.normalize;
}

struct OwnOrGlobal {
    EffectiveSettings settings;
    bool ownNormalize;  // the normalisation switch is the client's own
};

// The client's own settings where it has them, else the global ones; adds nothing to any table.
// The caller holds storeMutex.
OwnOrGlobal ownOrGlobalSettings(anyID clientID) {
    OwnOrGlobal r{{limiterDB, normLevelDB, globalNormalize}, false};
    if (auto it = clientLimiterDBs.find(clientID); it != clientLimiterDBs.end())
        r.settings.ceilingDB = it->second;
    if (auto it = clientNormLevelDBs.find(clientID); it != clientNormLevelDBs.end())
        r.settings.boostDB = it->second;
    if (auto it = clientNormalizeOverrides.find(clientID); it != clientNormalizeOverrides.end()) {
        r.settings.normalize = it->second;
        r.ownNormalize = true;
    }
    return r;
}

// What the client settings dialog opens with.
EffectiveSettings clientSettings(anyID clientID) {
    const StoreGuard guard;
    return ownOrGlobalSettings(clientID).settings;
}

// Gives the client its own settings, remembered under a known identifier; its next block meets
// first contact again.
void applyClientSettings(anyID clientID, const std::string& uid, const EffectiveSettings& s) {
    const ChangeGuard guard;
    clientLimiterDBs[clientID] = s.ceilingDB;
    clientNormLevelDBs[clientID] = s.boostDB;
    clientNormalizeOverrides[clientID] = s.normalize;
    dropLevelerState(clientID);
    if (!uid.empty()) {
        persistentLimiterDBs[uid] = s.ceilingDB;
        persistentNormLevelDBs[uid] = s.boostDB;
        persistentNormEnableOverrides[uid] = s.normalize;
    }
}

// Removes the client's own settings (not its ignore mark); its next block meets first contact.
void resetClientSettings(anyID clientID, const std::string& uid) {
    const ChangeGuard guard;
    clientLimiterDBs.erase(clientID);
    clientNormLevelDBs.erase(clientID);
    clientNormalizeOverrides.erase(clientID);
    dropLevelerState(clientID);
    if (!uid.empty()) {
        persistentLimiterDBs.erase(uid);
        persistentNormLevelDBs.erase(uid);
        persistentNormEnableOverrides.erase(uid);
    }
}

// At stop: every speaker starts afresh at its next block.
void forgetAllSpeakers() {
    const StoreGuard guard;
    dropAllLevelerStates();
}

}  // namespace

// The settings store, its two guards, and every change a user action makes to it. Part of the
// single source unit plugin.cpp (the fuzzers build their own copy); its state is file-local.
#pragma once

#include "host.h"
#include "leveler.h"
#include "setting_ranges.h"

#include <chrono>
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
// by speaker, never longer, and never while it calls the host. editMutex puts user actions,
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

// A speaker as the host names one: a client ID on one server connection. The same client ID on
// another connection is someone else.
struct Speaker {
    uint64 connection;
    anyID client;
    bool operator<(const Speaker& other) const {
        return std::tie(connection, client) < std::tie(other.connection, other.client);
    }
};

// Keyed by speaker; never saved.
std::set<Speaker> ignoredClients;
std::map<Speaker, float> clientLimiterDBs;
std::map<Speaker, float> clientNormLevelDBs;
std::map<Speaker, bool> clientNormalizeOverrides;

// The server hands a freed client ID to the next person who joins, so each speaker's entries
// above and its leveler state belong to the identifier they were made for. A block after this
// long without one starts a talk spurt, where the host is asked again who is speaking.
using VoiceClock = std::chrono::steady_clock;  // reads the time without a lock or an allocation
constexpr VoiceClock::duration kTalkSpurtGap = std::chrono::milliseconds(500);
struct SpeakerIdentity {
    std::string uid;  // empty: the host could not say
    VoiceClock::time_point lastBlock = VoiceClock::time_point::min();  // min: no block yet
};
std::map<Speaker, SpeakerIdentity> speakerIdentities;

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

// One leveler state per speaker heard; its presence also marks the speaker as met.
std::map<Speaker, LevelerSlot> agcStates;

// Drops a speaker's state once no block is leveled with it. The caller holds storeMutex.
void dropLevelerState(const Speaker& who) {
    const auto slot = agcStates.find(who);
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

// Drops everything held for the person who was the speaker: mark, own settings, state and
// identity. What is remembered under their identifier stays. The caller holds storeMutex.
void forgetSpeaker(const Speaker& who) {
    ignoredClients.erase(who);
    clientLimiterDBs.erase(who);
    clientNormLevelDBs.erase(who);
    clientNormalizeOverrides.erase(who);
    dropLevelerState(who);
    speakerIdentities.erase(who);
}

// A user action names who the speaker is now: what the speaker holds for someone else is dropped
// first. An empty identifier says nothing about who it is. The caller holds both guards.
void claimSpeaker(const Speaker& who, const std::string& uid) {
    const auto known = speakerIdentities.find(who);
    if (known != speakerIdentities.end()) {
        if (uid.empty() || known->second.uid == uid) return;
        forgetSpeaker(who);
    }
    speakerIdentities[who].uid = uid;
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
            std::exchange(clientNormalizeOverrides, {}), std::exchange(speakerIdentities, {}),
            dropAllLevelerStates());
    }();
}

// Returns whether the plug-in is on after the change.
bool toggleEnabled() {
    const ChangeGuard guard;
    pluginEnabled = !pluginEnabled;
    return pluginEnabled;
}

// Returns whether the speaker is ignored after the change. A mark set for someone else is no
// mark of this speaker's. An empty identifier leaves the remembered marks alone.
bool toggleIgnored(const Speaker& who, const std::string& uid) {
    const ChangeGuard guard;
    claimSpeaker(who, uid);
    const bool nowIgnored = ignoredClients.count(who) == 0;
    if (nowIgnored) {
        ignoredClients.insert(who);
        if (!uid.empty()) persistentIgnored.insert(uid);
    } else {
        ignoredClients.erase(who);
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

// The speaker's own settings where it has them, else the global ones; adds nothing to any table.
// The caller holds storeMutex.
OwnOrGlobal ownOrGlobalSettings(const Speaker& who) {
    OwnOrGlobal r{{limiterDB, normLevelDB, globalNormalize}, false};
    if (auto it = clientLimiterDBs.find(who); it != clientLimiterDBs.end())
        r.settings.ceilingDB = it->second;
    if (auto it = clientNormLevelDBs.find(who); it != clientNormLevelDBs.end())
        r.settings.boostDB = it->second;
    if (auto it = clientNormalizeOverrides.find(who); it != clientNormalizeOverrides.end()) {
        r.settings.normalize = it->second;
        r.ownNormalize = true;
    }
    return r;
}

// What the client settings dialog opens with.
EffectiveSettings clientSettings(const Speaker& who) {
    const StoreGuard guard;
    return ownOrGlobalSettings(who).settings;
}

// Gives the speaker its own settings, remembered under a known identifier; its next block meets
// first contact again.
void applyClientSettings(const Speaker& who, const std::string& uid, const EffectiveSettings& s) {
    const ChangeGuard guard;
    claimSpeaker(who, uid);
    clientLimiterDBs[who] = s.ceilingDB;
    clientNormLevelDBs[who] = s.boostDB;
    clientNormalizeOverrides[who] = s.normalize;
    dropLevelerState(who);
    if (!uid.empty()) {
        persistentLimiterDBs[uid] = s.ceilingDB;
        persistentNormLevelDBs[uid] = s.boostDB;
        persistentNormEnableOverrides[uid] = s.normalize;
    }
}

// Removes the speaker's own settings (not its ignore mark); its next block meets first contact.
void resetClientSettings(const Speaker& who, const std::string& uid) {
    const ChangeGuard guard;
    claimSpeaker(who, uid);
    clientLimiterDBs.erase(who);
    clientNormLevelDBs.erase(who);
    clientNormalizeOverrides.erase(who);
    dropLevelerState(who);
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

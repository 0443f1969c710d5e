// The settings store, its guards, and every change a user action makes to it. Part of the
// single source unit plugin.cpp (the fuzzers build their own copy); its state is file-local.
#pragma once

#include "host.h"
#include "even_leveler.h"
#include "leveler.h"
#include "locks.h"
#include "setting_ranges.h"

#include <chrono>
#include <map>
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
// under both, so a save may walk them under editMutex alone (readingUnderEditAlone) and no voice
// block waits for it; first contact reads them under storeMutex alone. A block is leveled under
// its speaker's own busy lock (LevelerSlot below), not the store's. Order: editMutex, storeMutex,
// a busy lock. clang's -Wthread-safety checks every use below against these annotations.
Mutex storeMutex;
Mutex editMutex ACQUIRED_BEFORE(storeMutex);

class SCOPED_CAPABILITY StoreGuard {
public:
    StoreGuard() ACQUIRE(storeMutex) : store_(storeMutex) {}
    ~StoreGuard() RELEASE() {}

private:
    Lock store_;
};

class SCOPED_CAPABILITY EditGuard {
public:
    EditGuard() ACQUIRE(editMutex) : edit_(editMutex) {}
    ~EditGuard() RELEASE() {}

private:
    Lock edit_;
};

// Held by every change to what the voice path reads and a save writes.
class SCOPED_CAPABILITY ChangeGuard {
public:
    ChangeGuard() ACQUIRE(editMutex, storeMutex) : edit_(editMutex), store_(storeMutex) {}
    ~ChangeGuard() RELEASE() {}

private:
    Lock edit_;
    Lock store_;
};

// What changes only under both guards may be read under editMutex alone: no writer can hold
// storeMutex meanwhile. Says so to the analysis for the rest of the caller's scope.
void readingUnderEditAlone() REQUIRES(editMutex) ASSERT_SHARED_CAPABILITY(storeMutex) {}

// ---- The store ----

bool pluginEnabled GUARDED_BY(storeMutex) = kDefaultEnabled;
bool globalNormalize GUARDED_BY(storeMutex) = kDefaultNormalize;
float limiterDB GUARDED_BY(storeMutex) = kDefaultLimiterDB;
float normLevelDB GUARDED_BY(storeMutex) = kDefaultNormLevelDB;
// The way every speaker is leveled: the first (off) or with even loudness (on).
bool evenLoudness GUARDED_BY(storeMutex) = kDefaultEvenLoudness;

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
std::set<Speaker> ignoredClients GUARDED_BY(storeMutex);
std::map<Speaker, float> clientLimiterDBs GUARDED_BY(storeMutex);
std::map<Speaker, float> clientNormLevelDBs GUARDED_BY(storeMutex);
std::map<Speaker, bool> clientNormalizeOverrides GUARDED_BY(storeMutex);

// The server hands a freed client ID to the next person who joins, so each speaker's entries
// above and its leveler state belong to the identifier they were made for. A block after this
// long without one starts a talk spurt, where the host is asked again who is speaking.
using VoiceClock = std::chrono::steady_clock;  // reads the time without a lock or an allocation
constexpr VoiceClock::duration kTalkSpurtGap = std::chrono::milliseconds(500);
struct SpeakerIdentity {
    std::string uid;  // empty: the host could not say
    VoiceClock::time_point lastBlock = VoiceClock::time_point::min();  // min: no block yet
};
std::map<Speaker, SpeakerIdentity> speakerIdentities GUARDED_BY(storeMutex);

// Keyed by the client's unique identifier, ordered by unsigned bytes; saved.
std::set<std::string> persistentIgnored GUARDED_BY(storeMutex);
std::map<std::string, float> persistentLimiterDBs GUARDED_BY(storeMutex);
std::map<std::string, float> persistentNormLevelDBs GUARDED_BY(storeMutex);
std::map<std::string, bool> persistentNormEnableOverrides GUARDED_BY(storeMutex);

// A speaker's leveler state, and the lock a voice block holds while leveling with it, so that
// the state is not erased under it while the store itself is free for other speakers.
struct LevelerSlot {
    Mutex busy;
    AGCState state GUARDED_BY(busy);
    EvenLoudnessState even GUARDED_BY(busy);
};

// One leveler state per speaker heard; its presence also marks the speaker as met.
std::map<Speaker, LevelerSlot> agcStates GUARDED_BY(storeMutex);

// Drops a speaker's state once no block is leveled with it.
void dropLevelerState(const Speaker& who) REQUIRES(storeMutex) {
    const auto slot = agcStates.find(who);
    if (slot == agcStates.end()) return;
    { const Lock idle(slot->second.busy); }
    agcStates.erase(slot);
}

// Drops every state, each once no block is leveled with it, and hands them over for the caller to
// free when it likes.
std::map<Speaker, LevelerSlot> dropAllLevelerStates() REQUIRES(storeMutex) {
    for (auto& [id, slot] : agcStates) {
        const Lock idle(slot.busy);
    }
    return std::exchange(agcStates, {});
}

// Drops everything held for the person who was the speaker: mark, own settings, state and
// identity. What is remembered under their identifier stays.
void forgetSpeaker(const Speaker& who) REQUIRES(storeMutex) {
    ignoredClients.erase(who);
    clientLimiterDBs.erase(who);
    clientNormLevelDBs.erase(who);
    clientNormalizeOverrides.erase(who);
    dropLevelerState(who);
    speakerIdentities.erase(who);
}

// A user action names who the speaker is now: what the speaker holds for someone else is dropped
// first. An empty identifier says nothing about who it is.
void claimSpeaker(const Speaker& who, const std::string& uid)
    REQUIRES(editMutex, storeMutex) {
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
void resetAllSettings() EXCLUDES(editMutex, storeMutex) {
    auto emptied = [] {
        const ChangeGuard guard;
        globalNormalize = kDefaultNormalize;
        limiterDB = kDefaultLimiterDB;
        normLevelDB = kDefaultNormLevelDB;
        evenLoudness = kDefaultEvenLoudness;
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
bool toggleEnabled() EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    pluginEnabled = !pluginEnabled;
    return pluginEnabled;
}

// Returns whether the speaker is ignored after the change. A mark set for someone else is no
// mark of this speaker's. An empty identifier leaves the remembered marks alone.
bool toggleIgnored(const Speaker& who, const std::string& uid) EXCLUDES(editMutex, storeMutex) {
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

EffectiveSettings globalSettings() EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    return {limiterDB, normLevelDB, globalNormalize};
}

bool evenLoudnessSetting() EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    return evenLoudness;
}

void applyGlobalSettings(const EffectiveSettings& s, bool even) EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    limiterDB = s.ceilingDB;
    normLevelDB = s.boostDB;
    globalNormalize = s.normalize;
    evenLoudness = even;
}

struct OwnOrGlobal {
    EffectiveSettings settings;
    bool ownNormalize;  // the normalisation switch is the client's own
};

// The speaker's own settings where it has them, else the global ones; adds nothing to any table.
OwnOrGlobal ownOrGlobalSettings(const Speaker& who) REQUIRES(storeMutex) {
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
EffectiveSettings clientSettings(const Speaker& who) EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    return ownOrGlobalSettings(who).settings;
}

// Gives the speaker its own settings, remembered under a known identifier; its next block meets
// first contact again.
void applyClientSettings(const Speaker& who, const std::string& uid, const EffectiveSettings& s)
    EXCLUDES(editMutex, storeMutex) {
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
void resetClientSettings(const Speaker& who, const std::string& uid)
    EXCLUDES(editMutex, storeMutex) {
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
void forgetAllSpeakers() EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    dropAllLevelerStates();
}

}  // namespace

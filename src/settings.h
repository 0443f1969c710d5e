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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

// ---- The guards ----
//
// storeMutex guards everything the voice path reads; a voice block takes it for a look-up or two
// by speaker, never longer, and never while it calls the host. editMutex puts user actions,
// saves and the start's load in a row. What a save writes (the global settings and the
// persistent tables) changes only under both, so it may be read under either one: a save walks
// it under editMutex alone and no voice block waits for it; the voice path reads it under
// storeMutex alone. The role savedState stands for that rule: a writer takes it holding both
// mutexes, a reader takes it shared holding one. A block is leveled under its speaker's own busy
// lock (LevelerSlot below), not the store's. Order: editMutex, storeMutex, a busy lock. clang's
// -Wthread-safety checks every use below against these annotations.
Mutex storeMutex;
Mutex editMutex ACQUIRED_BEFORE(storeMutex);
Role savedState;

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

// Held by every user action's change to what the voice path reads and a save writes.
class SCOPED_CAPABILITY ChangeGuard {
public:
    ChangeGuard() ACQUIRE(editMutex, storeMutex, savedState)
        : edit_(editMutex), store_(storeMutex) {
        savedState.take();
    }
    ~ChangeGuard() RELEASE() { savedState.drop(); }

private:
    Lock edit_;
    Lock store_;
};

// Made only where the analysis sees the mutex held, and handed to a guard below as its proof. (A
// scoped guard's own REQUIRES would mean it adopts the mutex and lets it go at its end.)
struct EditHeld {};
struct StoreHeld {};
EditHeld editHeld() REQUIRES(editMutex) { return {}; }
StoreHeld storeHeld() REQUIRES(storeMutex) { return {}; }

// Changing what a save writes, with both mutexes already held.
class SCOPED_CAPABILITY SavedStateChange {
public:
    SavedStateChange(EditHeld, StoreHeld) ACQUIRE(savedState) { savedState.take(); }
    ~SavedStateChange() RELEASE() { savedState.drop(); }
};

// Reading what a save writes under either mutex: no writer can hold both meanwhile. Scoped
// within the mutex's hold: the analysis does not see the one end before the other.
class SCOPED_CAPABILITY SavedStateRead {
public:
    explicit SavedStateRead(EditHeld) ACQUIRE_SHARED(savedState) { savedState.takeShared(); }
    explicit SavedStateRead(StoreHeld) ACQUIRE_SHARED(savedState) { savedState.takeShared(); }
    ~SavedStateRead() RELEASE() { savedState.dropShared(); }
};

// ---- The store ----

// The global settings, each named as the file's key. normLevelDB is not a level but the boost: how
// far, in dB, the gain may rise above 1 for a quiet speaker.
bool pluginEnabled GUARDED_BY(savedState) = kDefaultEnabled;  // off: every block plays untouched
bool globalNormalize GUARDED_BY(savedState) = kDefaultNormalize;  // off: the gain only attenuates
float limiterDB GUARDED_BY(savedState) = kDefaultLimiterDB;       // the ceiling, dBFS
float normLevelDB GUARDED_BY(savedState) = kDefaultNormLevelDB;   // the boost, dB
// The way every speaker is leveled: the first (off) or with even loudness (on).
bool evenLoudness GUARDED_BY(savedState) = kDefaultEvenLoudness;

// A speaker as the host names one: a client ID on one server connection. The same client ID on
// another connection is someone else.
struct Speaker {
    uint64 connection;
    anyID client;
    bool operator<(const Speaker& other) const {
        return std::tie(connection, client) < std::tie(other.connection, other.client);
    }
};

// Keyed by the client's unique identifier, ordered by unsigned bytes; saved. A person's marks and
// own settings (a ceiling, a boost, a normalisation switch) live here alone, whichever speakers
// they are heard as.
std::set<std::string> persistentIgnored GUARDED_BY(savedState);
std::map<std::string, float> persistentLimiterDBs GUARDED_BY(savedState);
std::map<std::string, float> persistentNormLevelDBs GUARDED_BY(savedState);
std::map<std::string, bool> persistentNormEnableOverrides GUARDED_BY(savedState);

// Counts every change of the four tables above, so that each speaker reads its person's choices
// afresh at its next block; whoever changes them calls rememberedChanged() under the guard.
uint64_t rememberedVersion GUARDED_BY(storeMutex) = 1;
void rememberedChanged() REQUIRES(storeMutex) { ++rememberedVersion; }

// A person's ignore mark and own settings, as a speaker's blocks are leveled with them.
struct Choices {
    bool ignored = false;
    std::optional<float> ceilingDB;
    std::optional<float> boostDB;
    std::optional<bool> normalize;
    bool any() const { return ignored || ceilingDB || boostDB || normalize; }
};

// Reads the tables only: no allocation.
Choices rememberedChoices(const std::string& uid) REQUIRES_SHARED(savedState) {
    Choices c;
    c.ignored = persistentIgnored.count(uid) != 0;
    if (auto it = persistentLimiterDBs.find(uid); it != persistentLimiterDBs.end())
        c.ceilingDB = it->second;
    if (auto it = persistentNormLevelDBs.find(uid); it != persistentNormLevelDBs.end())
        c.boostDB = it->second;
    if (auto it = persistentNormEnableOverrides.find(uid);
        it != persistentNormEnableOverrides.end())
        c.normalize = it->second;
    return c;
}

// A speaker's leveler state, and the lock a voice block holds while leveling with it, so that
// the state is not reset or let go under it while the store itself is free for other speakers.
struct LevelerSlot {
    Mutex busy;
    AGCState state GUARDED_BY(busy);  // the first leveling's gain control and limiter
    EvenLoudnessState even GUARDED_BY(busy);
    // Both ways' states at once: whichever way the speaker is leveled next, it starts afresh.
    void reset() REQUIRES(busy) {
        state = AGCState{};
        even = EvenLoudnessState{};
    }
};

// The server hands a freed client ID to the next person who joins, so what a speaker holds belongs
// to the identifier it was made for. A block after this long without one starts a talk spurt,
// where the host is asked again who is speaking.
using VoiceClock = std::chrono::steady_clock;  // reads the time without a lock or an allocation
constexpr VoiceClock::duration kTalkSpurtGap = std::chrono::milliseconds(500);

// Everything held for one speaker heard. With a known identifier the choices are a copy of the
// person's, read again whenever the remembered tables change; without one they are the speaker's
// own, made by the listener for whoever is there until someone the host names takes the place.
struct SpeakerRecord {
    std::string uid;  // empty: the host gives no identity for them
    VoiceClock::time_point lastBlock = VoiceClock::time_point::min();  // min: no block yet
    Choices choices;
    uint64_t readAt = 0;  // the rememberedVersion the choices were read at, with a uid
    LevelerSlot leveler;
};

// Its presence also marks the speaker as met. Held to about kHeldSpeakers records: beyond that a
// speaker's first block lets go of one of the longest unheard.
std::map<Speaker, SpeakerRecord> speakers GUARDED_BY(storeMutex);
constexpr size_t kHeldSpeakers = 4096;  // a 20 ms block from each of them is 80 s of voice
constexpr int kLetGoSample = 8;         // records looked at for the one to let go
Speaker letGoCursor GUARDED_BY(storeMutex) = {0, 0};  // where the next look begins

// Starts the speaker's leveling afresh once no block is leveled with its state.
void restartLeveler(SpeakerRecord& r) REQUIRES(storeMutex) {
    const Lock idle(r.leveler.busy);
    r.leveler.reset();
}

// The place is someone else's now (or, with an empty uid, someone the host cannot name): what it
// held for the one before goes, leveler state included. The uid is copied first, so that running
// out of memory leaves the record as it was.
void takeOver(SpeakerRecord& r, std::string_view uid) REQUIRES(storeMutex)
    REQUIRES_SHARED(savedState) {
    r.uid.assign(uid.data(), uid.size());
    r.choices = Choices{};
    r.readAt = 0;
    if (!r.uid.empty()) {
        r.choices = rememberedChoices(r.uid);
        r.readAt = rememberedVersion;
    }
    restartLeveler(r);
}

// Whether the record may go with nothing lost but its leveler state: a person the host names
// finds their choices again under their identifier, and one without choices has none to lose.
bool mayLetGo(const SpeakerRecord& r) { return !r.uid.empty() || !r.choices.any(); }

// Takes out of the table the longest unheard of a few records, looked at in turn through the
// table, for the caller to reuse; empty when none of them may go. Bounded work: a few steps and
// at most the wait for one block being leveled.
std::map<Speaker, SpeakerRecord>::node_type letGoOne() REQUIRES(storeMutex) {
    auto it = speakers.lower_bound(letGoCursor);
    auto oldest = speakers.end();
    for (int k = 0; k < kLetGoSample && !speakers.empty(); ++k, ++it) {
        if (it == speakers.end()) it = speakers.begin();
        if (mayLetGo(it->second) &&
            (oldest == speakers.end() || it->second.lastBlock < oldest->second.lastBlock))
            oldest = it;
    }
    if (it != speakers.end()) letGoCursor = it->first;
    else letGoCursor = {0, 0};
    if (oldest == speakers.end()) return {};
    { const Lock idle(oldest->second.leveler.busy); }
    return speakers.extract(oldest);
}

// A speaker's first block: a record for whoever the host says it is, with their choices. Should
// memory run out, nothing is inserted and the next block tries again.
SpeakerRecord& meetSpeaker(const Speaker& who, std::string_view uid, VoiceClock::time_point now)
    REQUIRES(storeMutex) REQUIRES_SHARED(savedState) {
    auto node = speakers.size() >= kHeldSpeakers ? letGoOne()
                                                 : std::map<Speaker, SpeakerRecord>::node_type{};
    SpeakerRecord* r;
    if (node) {
        node.key() = who;
        takeOver(node.mapped(), uid);
        r = &speakers.insert(std::move(node)).position->second;
    } else {
        std::string id(uid);
        r = &speakers.try_emplace(who).first->second;
        r->uid = std::move(id);
        if (!r->uid.empty()) {
            r->choices = rememberedChoices(r->uid);
            r->readAt = rememberedVersion;
        }
    }
    r->lastBlock = now;
    return *r;
}

// A user action names who the speaker is now: what the speaker holds for someone else is dropped.
void claimSpeaker(const Speaker& who, const std::string& uid) REQUIRES(storeMutex)
    REQUIRES_SHARED(savedState) {
    const auto known = speakers.find(who);
    if (known != speakers.end() && known->second.uid != uid) takeOver(known->second, uid);
}

// The record of a speaker the host gives no identity for, made if need be; what it held for
// someone named goes.
SpeakerRecord& unnamedSpeaker(const Speaker& who) REQUIRES(storeMutex) REQUIRES_SHARED(savedState) {
    auto [it, made] = speakers.try_emplace(who);
    if (!made && !it->second.uid.empty()) takeOver(it->second, {});
    return it->second;
}

// Drops every record, each once no block is leveled with it, and hands them over for the caller
// to free when it likes.
std::map<Speaker, SpeakerRecord> dropAllSpeakers() REQUIRES(storeMutex) {
    for (auto& [who, r] : speakers) { const Lock idle(r.leveler.busy); }
    letGoCursor = {0, 0};
    return std::exchange(speakers, {});
}

// ---- What user actions change; each takes its guard ----
//
// These change the store alone: the actions that call them save and say so (commit*, ui.h).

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
        rememberedChanged();
        return std::make_tuple(std::exchange(persistentIgnored, {}),
                               std::exchange(persistentLimiterDBs, {}),
                               std::exchange(persistentNormLevelDBs, {}),
                               std::exchange(persistentNormEnableOverrides, {}), dropAllSpeakers());
    }();
}

// Returns whether the plug-in is on after the change.
bool toggleEnabled() EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    pluginEnabled = !pluginEnabled;
    return pluginEnabled;
}

// Returns whether the person is ignored after the change. With an identifier the mark is the
// person's, wherever they are heard; without one it is the speaker's alone.
bool toggleIgnored(const Speaker& who, const std::string& uid) EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    if (uid.empty()) {
        SpeakerRecord& r = unnamedSpeaker(who);
        r.choices.ignored = !r.choices.ignored;
        return r.choices.ignored;
    }
    claimSpeaker(who, uid);
    const bool nowIgnored = persistentIgnored.count(uid) == 0;
    if (nowIgnored) persistentIgnored.insert(uid);
    else persistentIgnored.erase(uid);
    rememberedChanged();
    return nowIgnored;
}

EffectiveSettings globalSettings() EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    const SavedStateRead reading(storeHeld());
    return {limiterDB, normLevelDB, globalNormalize};
}

bool evenLoudnessSetting() EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    const SavedStateRead reading(storeHeld());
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
    bool ownNormalize;  // the normalisation switch is the person's own
};

// The person's own settings where they have them, else the global ones.
OwnOrGlobal ownOrGlobalSettings(const Choices& c) REQUIRES_SHARED(savedState) {
    return {{c.ceilingDB.value_or(limiterDB), c.boostDB.value_or(normLevelDB),
             c.normalize.value_or(globalNormalize)},
            c.normalize.has_value()};
}

// What the client settings dialog opens with: the person's own settings, or, for a speaker the
// host gives no identity for, the speaker's own; else the global ones. Adds nothing to any table.
EffectiveSettings clientSettings(const Speaker& who, const std::string& uid)
    EXCLUDES(editMutex, storeMutex) {
    const StoreGuard guard;
    const SavedStateRead reading(storeHeld());
    Choices c;
    if (!uid.empty()) {
        c = rememberedChoices(uid);
    } else if (const auto known = speakers.find(who);
               known != speakers.end() && known->second.uid.empty()) {
        c = known->second.choices;
    }
    return ownOrGlobalSettings(c).settings;
}

// Where a client dialog's person is when a button is pressed: still the speaker it was opened on,
// as the host says, or gone from there.
enum class Whereabouts { There, Left };

// Gives the person their own settings, remembered under a known identifier and in force wherever
// they are heard; without one, the speaker's own. Where the person still is, the speaker's
// leveling starts afresh.
void applyClientSettings(const Speaker& who, const std::string& uid, const EffectiveSettings& s,
                         Whereabouts where) EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    if (uid.empty()) {
        if (where == Whereabouts::Left) return;
        SpeakerRecord& r = unnamedSpeaker(who);
        r.choices.ceilingDB = s.ceilingDB;
        r.choices.boostDB = s.boostDB;
        r.choices.normalize = s.normalize;
        restartLeveler(r);
        return;
    }
    persistentLimiterDBs[uid] = s.ceilingDB;
    persistentNormLevelDBs[uid] = s.boostDB;
    persistentNormEnableOverrides[uid] = s.normalize;
    rememberedChanged();
    if (where == Whereabouts::Left) return;
    claimSpeaker(who, uid);
    if (const auto known = speakers.find(who); known != speakers.end())
        restartLeveler(known->second);
}

// Removes the person's own settings (not their ignore mark), as applyClientSettings gives them.
void resetClientSettings(const Speaker& who, const std::string& uid, Whereabouts where)
    EXCLUDES(editMutex, storeMutex) {
    const ChangeGuard guard;
    if (uid.empty()) {
        if (where == Whereabouts::Left) return;
        SpeakerRecord& r = unnamedSpeaker(who);
        r.choices.ceilingDB.reset();
        r.choices.boostDB.reset();
        r.choices.normalize.reset();
        restartLeveler(r);
        return;
    }
    persistentLimiterDBs.erase(uid);
    persistentNormLevelDBs.erase(uid);
    persistentNormEnableOverrides.erase(uid);
    rememberedChanged();
    if (where == Whereabouts::Left) return;
    claimSpeaker(who, uid);
    if (const auto known = speakers.find(who); known != speakers.end())
        restartLeveler(known->second);
}

// At stop: every speaker's record goes, with its leveler states and the choices made for a
// speaker without identity; what is remembered under identifiers stays. Freed after the guard. A
// block played after the stop, as playback may, meets its speaker afresh.
void forgetSessionSpeakers() EXCLUDES(editMutex, storeMutex) {
    auto dropped = [] {
        const StoreGuard guard;
        return dropAllSpeakers();
    }();
}

}  // namespace

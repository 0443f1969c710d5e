// The settings store, its guards, and every change a user action makes to it: the type Store,
// of which plugin.cpp holds the one instance (the tests and the fuzzers make their own).
#pragma once

#include "host.h"
#include "even_leveler.h"
#include "identity_table.h"
#include "leveler.h"
#include "locks.h"
#include "setting_table.h"

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <optional>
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
struct StoreLocks {
    Mutex storeMutex;
    Mutex editMutex ACQUIRED_BEFORE(storeMutex);
    Role savedState;

    // Made only where the analysis sees the mutex held, and handed to a guard below as its proof.
    // (A scoped guard's own REQUIRES would mean it adopts the mutex and lets it go at its end.)
    struct EditHeld {};
    struct StoreHeld {};
    EditHeld editHeld() REQUIRES(editMutex) { return {}; }
    StoreHeld storeHeld() REQUIRES(storeMutex) { return {}; }
};
using EditHeld = StoreLocks::EditHeld;
using StoreHeld = StoreLocks::StoreHeld;

class SCOPED_CAPABILITY StoreGuard {
public:
    explicit StoreGuard(StoreLocks& s) ACQUIRE(s.storeMutex) : store_(s.storeMutex) {}
    ~StoreGuard() RELEASE() {}

private:
    Lock store_;
};

class SCOPED_CAPABILITY EditGuard {
public:
    explicit EditGuard(StoreLocks& s) ACQUIRE(s.editMutex) : edit_(s.editMutex) {}
    ~EditGuard() RELEASE() {}

private:
    Lock edit_;
};

// Held by every user action's change to what the voice path reads and a save writes.
class SCOPED_CAPABILITY ChangeGuard {
public:
    explicit ChangeGuard(StoreLocks& s) ACQUIRE(s.editMutex, s.storeMutex, s.savedState)
        : saved_(s.savedState), edit_(s.editMutex), store_(s.storeMutex) {
        saved_.take();
    }
    ~ChangeGuard() RELEASE() { saved_.drop(); }

private:
    Role& saved_;
    Lock edit_;
    Lock store_;
};

// Changing what a save writes, with both mutexes already held.
class SCOPED_CAPABILITY SavedStateChange {
public:
    SavedStateChange(StoreLocks& s, EditHeld, StoreHeld) ACQUIRE(s.savedState)
        : saved_(s.savedState) {
        saved_.take();
    }
    ~SavedStateChange() RELEASE() { saved_.drop(); }

private:
    Role& saved_;
};

// Reading what a save writes under either mutex: no writer can hold both meanwhile. Scoped
// within the mutex's hold: the analysis does not see the one end before the other.
class SCOPED_CAPABILITY SavedStateRead {
public:
    SavedStateRead(StoreLocks& s, EditHeld) ACQUIRE_SHARED(s.savedState) : saved_(s.savedState) {
        saved_.takeShared();
    }
    SavedStateRead(StoreLocks& s, StoreHeld) ACQUIRE_SHARED(s.savedState) : saved_(s.savedState) {
        saved_.takeShared();
    }
    ~SavedStateRead() RELEASE() { saved_.dropShared(); }

private:
    Role& saved_;
};

// ---- What the store holds ----

// A speaker as the host names one: a client ID on one server connection. The same client ID on
// another connection is someone else.
struct Speaker {
    uint64 connection;
    anyID client;
    bool operator<(const Speaker& other) const {
        return std::tie(connection, client) < std::tie(other.connection, other.client);
    }
};

// A person's ignore mark and own settings, as a speaker's blocks are leveled with them.
struct Choices {
    bool ignored = false;
    std::optional<float> ceilingDB;
    std::optional<float> boostDB;
    std::optional<bool> normalize;
    bool any() const { return ignored || ceilingDB || boostDB || normalize; }
};

// What the voice path last made of a speaker, for the info frame: written at the end of a block
// under the slot's busy lock, read on the main thread under storeMutex, which keeps the record.
// Relaxed atomics, so that neither side waits for the other; linear values, made dB by the reader.
struct LevelingFigures {
    enum Way : uint8_t { NotHeard = 0, First = 1, Even = 2 };
    std::atomic<uint8_t> way{NotHeard};      // the leveling that leveled their last words, if any
    std::atomic<float> gain{1.0f};           // the leveling's gain at the end of their last words
    std::atomic<float> loudness{0.0f};       // even loudness: the level it measured; 0: none yet
    std::atomic<float> limiterLowest{1.0f};  // the limiter's lowest gain lately
};
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
              "the figures are written without a lock");
// "Lately", for the limiter: this window of their voice and the one before it (10 s at 48 kHz).
constexpr int64_t kLimiterWindowFrames = 480000;

// A speaker's leveler state, and the lock a voice block holds while leveling with it, so that
// the state is not reset or let go under it while the store itself is free for other speakers.
struct LevelerSlot {
    Mutex busy;
    AGCState state GUARDED_BY(busy);  // the first leveling's gain control and limiter
    EvenLoudnessState even GUARDED_BY(busy);
    // The limiter's lowest gain in this window and in the one before, and the window's frames.
    double limiterLowestNow GUARDED_BY(busy) = 1.0;
    double limiterLowestBefore GUARDED_BY(busy) = 1.0;
    int64_t limiterWindowFrames GUARDED_BY(busy) = 0;
    LevelingFigures figures;
    // Both ways' states and the figures at once: whichever way the speaker is leveled next, it
    // starts afresh, and what was measured of the voice before is no longer shown.
    void reset() REQUIRES(busy) {
        state = AGCState{};
        even = EvenLoudnessState{};
        limiterLowestNow = limiterLowestBefore = 1.0;
        limiterWindowFrames = 0;
        figures.way.store(LevelingFigures::NotHeard, std::memory_order_relaxed);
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

using SpeakerTable = std::map<Speaker, SpeakerRecord>;
constexpr size_t kHeldSpeakers = 4096;  // a 20 ms block from each of them is 80 s of voice
constexpr int kLetGoSample = 8;         // records looked at for the one to let go
// Records let go of in one hold of the store, so that a voice block waits for a few at most.
constexpr size_t kForgottenPerHold = 64;

// Whether the record may go with nothing lost but its leveler state: a person the host names
// finds their choices again under their identifier, and one without choices has none to lose.
inline bool mayLetGo(const SpeakerRecord& r) { return !r.uid.empty() || !r.choices.any(); }

// The settings a dialog's listener moved; the others stay as they are.
struct SettingsChange {
    std::optional<float> ceilingDB, boostDB;
    std::optional<bool> normalize;
};

struct OwnOrGlobal {
    EffectiveSettings settings;
    bool ownNormalize;  // the normalisation switch is the person's own
};

// What the info frame tells of a speaker: the store's settings for them, and what the voice path
// last published of their voice, if it was theirs (the person the host names now) and leveled
// the way in force.
struct SpeakerFacts {
    bool enabled = false;
    bool even = false;
    Choices own;  // the person's own choices, or, without identity, the speaker's
    OwnOrGlobal resolved{};
    bool heard = false;
    float gain = 1.0f, loudness = 0.0f, limiterLowest = 1.0f;  // as LevelingFigures holds them
};

// Where a client dialog's person is when a button is pressed: still the speaker it was opened on,
// as the host says, or gone from there.
enum class Whereabouts { There, Left };

// ---- The store ----

struct Store : StoreLocks {
    // The global settings, each named as its key in the file; setting_table.h says what each holds.
    bool pluginEnabled GUARDED_BY(savedState) = kSettings.pluginEnabled.byDefault;
    bool globalNormalize GUARDED_BY(savedState) = kSettings.globalNormalize.byDefault;
    float limiterDB GUARDED_BY(savedState) = kSettings.limiterDB.byDefault;
    float normLevelDB GUARDED_BY(savedState) = kSettings.normLevelDB.byDefault;
    bool evenLoudness GUARDED_BY(savedState) = kSettings.evenLoudness.byDefault;

    // Keyed by the client's unique identifier, ordered by unsigned bytes; saved. A person's marks
    // and own settings (a ceiling, a boost, a normalisation switch) live here alone, whichever
    // speakers they are heard as. Each holds its identifiers in sorted arrays; what user actions
    // change waits in a small table of its own until a save folds it in (compactRemembered below).
    IdentitySet persistentIgnored GUARDED_BY(savedState);
    IdentityTable<float> persistentLimiterDBs GUARDED_BY(savedState);
    IdentityTable<float> persistentNormLevelDBs GUARDED_BY(savedState);
    IdentityTable<bool> persistentNormEnableOverrides GUARDED_BY(savedState);

    // Counts every change of the four tables above, so that each speaker reads its person's choices
    // afresh at its next block; whoever changes them calls rememberedChanged() under the guard.
    uint64_t rememberedVersion GUARDED_BY(storeMutex) = 1;
    void rememberedChanged() REQUIRES(storeMutex) { ++rememberedVersion; }

    // Folds the changes user actions left in the four tables above into their sorted arrays, once
    // enough have gathered: built under editMutex alone, which no voice block waits for, and put in
    // place at once; the former tables are freed after the guard. Out of memory, the changes wait.
    void compactRemembered() REQUIRES(editMutex) EXCLUDES(storeMutex) {
        std::optional<IdentitySet> ignored;
        std::optional<IdentityTable<float>> limiters, normLevels;
        std::optional<IdentityTable<bool>> normEnables;
        try {
            const SavedStateRead reading(*this, editHeld());
            if (persistentIgnored.wantsCompacting()) ignored = persistentIgnored.compacted();
            if (persistentLimiterDBs.wantsCompacting()) limiters = persistentLimiterDBs.compacted();
            if (persistentNormLevelDBs.wantsCompacting())
                normLevels = persistentNormLevelDBs.compacted();
            if (persistentNormEnableOverrides.wantsCompacting())
                normEnables = persistentNormEnableOverrides.compacted();
        } catch (const std::bad_alloc&) { return; }
        if (!ignored && !limiters && !normLevels && !normEnables) return;
        const StoreGuard guard(*this);
        const SavedStateChange changing(*this, editHeld(), storeHeld());
        if (ignored) std::swap(persistentIgnored, *ignored);
        if (limiters) std::swap(persistentLimiterDBs, *limiters);
        if (normLevels) std::swap(persistentNormLevelDBs, *normLevels);
        if (normEnables) std::swap(persistentNormEnableOverrides, *normEnables);
    }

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

    // Its presence also marks the speaker as met. Held to about kHeldSpeakers records: beyond that
    // a speaker's first block lets go of one of the longest unheard.
    SpeakerTable speakers GUARDED_BY(storeMutex);
    Speaker letGoCursor GUARDED_BY(storeMutex) = {0, 0};  // where the next look begins

    // Starts the speaker's leveling afresh, either way, once no block is leveled with its state:
    // what was measured of their voice is no longer theirs to show.
    void restartLeveler(SpeakerRecord& r) REQUIRES(storeMutex) {
        const Lock idle(r.leveler.busy);
        r.leveler.reset();
    }

    // The place is someone else's now (or, with an empty uid, someone the host cannot name): the
    // identifier and the choices it held for the one before go, and its leveling starts afresh,
    // both ways. The uid is copied first, so that running out of memory leaves the record as it
    // was.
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

    // Takes out of the table the longest unheard of a few records, looked at in turn through the
    // table, for the caller to reuse; empty when none of them may go. Bounded work: a few steps and
    // at most the wait for one block being leveled.
    SpeakerTable::node_type letGoOne() REQUIRES(storeMutex) {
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
        auto node = speakers.size() >= kHeldSpeakers ? letGoOne() : SpeakerTable::node_type{};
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

    // A user action names who the speaker is now: what the speaker holds for someone else is
    // dropped.
    void claimSpeaker(const Speaker& who, const std::string& uid) REQUIRES(storeMutex)
        REQUIRES_SHARED(savedState) {
        const auto known = speakers.find(who);
        if (known != speakers.end() && known->second.uid != uid) takeOver(known->second, uid);
    }

    // The record of a speaker the host gives no identity for, made if need be; what it held for
    // someone named goes.
    SpeakerRecord& unnamedSpeaker(const Speaker& who) REQUIRES(storeMutex)
        REQUIRES_SHARED(savedState) {
        auto [it, made] = speakers.try_emplace(who);
        if (!made && !it->second.uid.empty()) takeOver(it->second, {});
        return it->second;
    }

    // Drops every record, each once no block is leveled with it, and hands them over for the caller
    // to free when it likes.
    SpeakerTable dropAllSpeakers() REQUIRES(storeMutex) {
        for (auto& [who, r] : speakers) { const Lock idle(r.leveler.busy); }
        letGoCursor = {0, 0};
        return std::exchange(speakers, {});
    }

    // ---- What the client's presence events change ----
    //
    // They come on the client's main thread, under storeMutex alone: what they drop is the
    // session's, never what a save writes.

    // Takes out of the table, for the caller to free after the guard, the records of `connection`
    // (all clients) or of one client on it, at most kForgottenPerHold of them, each once no block
    // is leveled with it; false when none was left to take.
    bool takeSpeakers(uint64 connection, std::optional<anyID> client, SpeakerTable& taken)
        REQUIRES(storeMutex) {
        auto it = speakers.lower_bound({connection, client.value_or(0)});
        size_t n = 0;
        while (it != speakers.end() && it->first.connection == connection &&
               n < kForgottenPerHold && (!client || it->first.client == *client)) {
            { const Lock idle(it->second.leveler.busy); }
            taken.insert(speakers.extract(it++));
            ++n;
        }
        return n > 0;
    }

    // A client left the server, or (without a client) our connection ended: its record goes, with
    // its leveling state and any choice made for someone without identity. What is remembered under
    // identifiers stays. A block played later for the client ID meets a newcomer.
    void forgetSpeakers(uint64 connection, std::optional<anyID> client = std::nullopt)
        EXCLUDES(editMutex, storeMutex) {
        for (bool more = true; more;) {
            SpeakerTable gone;  // freed after the guard
            const StoreGuard guard(*this);
            more = takeSpeakers(connection, client, gone) && !client;
        }
    }

    // ---- What user actions change; each takes its guard ----
    //
    // These change the store alone: the actions that call them save and say so (commit*, ui.h).

    // Puts the store back as the library loaded it. The tables leave the store whole under the
    // guard and are freed after it, so that no voice block waits while every remembered entry is
    // freed.
    void resetAllSettings() EXCLUDES(editMutex, storeMutex) {
        auto emptied = [this] {
            const ChangeGuard guard(*this);
            globalNormalize = kSettings.globalNormalize.byDefault;
            limiterDB = kSettings.limiterDB.byDefault;
            normLevelDB = kSettings.normLevelDB.byDefault;
            evenLoudness = kSettings.evenLoudness.byDefault;
            pluginEnabled = kSettings.pluginEnabled.byDefault;
            rememberedChanged();
            return std::make_tuple(std::exchange(persistentIgnored, {}),
                                   std::exchange(persistentLimiterDBs, {}),
                                   std::exchange(persistentNormLevelDBs, {}),
                                   std::exchange(persistentNormEnableOverrides, {}),
                                   dropAllSpeakers());
        }();
    }

    // Returns whether the plug-in is on after the change.
    bool toggleEnabled() EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
        pluginEnabled = !pluginEnabled;
        return pluginEnabled;
    }

    // Returns whether the person is ignored after the change. With an identifier the mark is the
    // person's, wherever they are heard; without one it is the speaker's alone.
    bool toggleIgnored(const Speaker& who, const std::string& uid) EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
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
        const StoreGuard guard(*this);
        const SavedStateRead reading(*this, storeHeld());
        return {limiterDB, normLevelDB, globalNormalize};
    }

    bool evenLoudnessSetting() EXCLUDES(editMutex, storeMutex) {
        const StoreGuard guard(*this);
        const SavedStateRead reading(*this, storeHeld());
        return evenLoudness;
    }

    bool enabledSetting() EXCLUDES(editMutex, storeMutex) {
        const StoreGuard guard(*this);
        const SavedStateRead reading(*this, storeHeld());
        return pluginEnabled;
    }

    // Returns whether even loudness is on after the change.
    bool toggleEvenLoudness() EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
        evenLoudness = !evenLoudness;
        return evenLoudness;
    }

    void applyGlobalSettings(const SettingsChange& s, std::optional<bool> even)
        EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
        limiterDB = s.ceilingDB.value_or(limiterDB);
        normLevelDB = s.boostDB.value_or(normLevelDB);
        globalNormalize = s.normalize.value_or(globalNormalize);
        evenLoudness = even.value_or(evenLoudness);
    }

    // The person's own settings where they have them, else the global ones.
    OwnOrGlobal ownOrGlobalSettings(const Choices& c) REQUIRES_SHARED(savedState) {
        return {{c.ceilingDB.value_or(limiterDB), c.boostDB.value_or(normLevelDB),
                 c.normalize.value_or(globalNormalize)},
                c.normalize.has_value()};
    }

    // What the client settings dialog opens with: the person's own settings, or, for a speaker the
    // host gives no identity for, the speaker's own; else the global ones. Adds nothing to any
    // table.
    OwnOrGlobal clientSettings(const Speaker& who, const std::string& uid)
        EXCLUDES(editMutex, storeMutex) {
        const StoreGuard guard(*this);
        const SavedStateRead reading(*this, storeHeld());
        Choices c;
        if (!uid.empty()) {
            c = rememberedChoices(uid);
        } else if (const auto known = speakers.find(who);
                   known != speakers.end() && known->second.uid.empty()) {
            c = known->second.choices;
        }
        return ownOrGlobalSettings(c);
    }

    // One short look at the store: a table look-up or two and a few loads, no allocation.
    SpeakerFacts speakerFacts(const Speaker& who, const std::string& uid)
        EXCLUDES(editMutex, storeMutex) {
        const StoreGuard guard(*this);
        const SavedStateRead reading(*this, storeHeld());
        SpeakerFacts f;
        f.enabled = pluginEnabled;
        f.even = evenLoudness;
        const auto known = speakers.find(who);
        const bool same = known != speakers.end() && known->second.uid == uid;
        if (!uid.empty()) f.own = rememberedChoices(uid);
        else if (same) f.own = known->second.choices;
        f.resolved = ownOrGlobalSettings(f.own);
        if (!same) return f;
        const LevelingFigures& figures = known->second.leveler.figures;
        const uint8_t way = figures.way.load(std::memory_order_acquire);
        f.heard = way == (f.even ? LevelingFigures::Even : LevelingFigures::First);
        f.gain = figures.gain.load(std::memory_order_relaxed);
        f.loudness = figures.loudness.load(std::memory_order_relaxed);
        f.limiterLowest = figures.limiterLowest.load(std::memory_order_relaxed);
        return f;
    }

    // Gives the person their own settings where the listener moved them, remembered under a known
    // identifier and in force wherever they are heard; without one, the speaker's own. Where the
    // person still is, the speaker's leveling starts afresh.
    void applyClientSettings(const Speaker& who, const std::string& uid, const SettingsChange& s,
                             Whereabouts where) EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
        if (uid.empty()) {
            if (where == Whereabouts::Left) return;
            SpeakerRecord& r = unnamedSpeaker(who);
            if (s.ceilingDB) r.choices.ceilingDB = s.ceilingDB;
            if (s.boostDB) r.choices.boostDB = s.boostDB;
            if (s.normalize) r.choices.normalize = s.normalize;
            restartLeveler(r);
            return;
        }
        if (s.ceilingDB) persistentLimiterDBs[uid] = *s.ceilingDB;
        if (s.boostDB) persistentNormLevelDBs[uid] = *s.boostDB;
        if (s.normalize) persistentNormEnableOverrides[uid] = *s.normalize;
        rememberedChanged();
        if (where == Whereabouts::Left) return;
        claimSpeaker(who, uid);
        if (const auto known = speakers.find(who); known != speakers.end())
            restartLeveler(known->second);
    }

    // Removes the person's own settings (not their ignore mark), as applyClientSettings gives them.
    void resetClientSettings(const Speaker& who, const std::string& uid, Whereabouts where)
        EXCLUDES(editMutex, storeMutex) {
        const ChangeGuard guard(*this);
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
    // speaker without identity; what is remembered under identifiers stays. Freed after the guard.
    // A block played after the stop, as playback may, meets its speaker afresh.
    void forgetSessionSpeakers() EXCLUDES(editMutex, storeMutex) {
        auto dropped = [this] {
            const StoreGuard guard(*this);
            return dropAllSpeakers();
        }();
    }
};

}  // namespace

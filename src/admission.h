// The front half of the voice path: whether a block is leveled, the speaker's first contact, and
// the settings that apply to it. Part of plugin.cpp (the fuzzers build their own copy).
#pragma once

#include "host.h"
#include "leveler.h"
#include "settings.h"

#include <climits>
#include <optional>
#include <string>

namespace {

// What the host said about the speaker during this block, asked with no lock of ours held.
struct HostAnswers {
    bool identifierAsked = false;  // at first contact and at the start of a talk spurt
    HostIdentifier identifier;
    std::optional<bool> channelCommander;  // client property 57 is 1
};

// A speaker's first block: what is remembered under its identifier comes back into the tables
// keyed by speaker. Returns false when the speaker turns out to be ignored. Under storeMutex the
// persistent tables do not change. Should memory run out, the leveler
// state, inserted last, is not there and the next block tries again; the restoring before it
// gives the same result when repeated.
bool firstContact(const Speaker& who, std::string_view uid, VoiceClock::time_point now)
    REQUIRES(storeMutex) {
    SpeakerIdentity& identity = speakerIdentities[who];
    identity.uid.assign(uid.data(), uid.size());
    identity.lastBlock = now;
    bool admitted = true;
    if (!uid.empty()) {
        const std::string& id = identity.uid;
        if (persistentIgnored.count(id)) {
            ignoredClients.insert(who);
            admitted = false;
        } else {
            if (auto it = persistentLimiterDBs.find(id); it != persistentLimiterDBs.end())
                clientLimiterDBs[who] = it->second;
            if (auto it = persistentNormLevelDBs.find(id); it != persistentNormLevelDBs.end())
                clientNormLevelDBs[who] = it->second;
            if (auto it = persistentNormEnableOverrides.find(id);
                it != persistentNormEnableOverrides.end())
                clientNormalizeOverrides[who] = it->second;
        }
    }
    agcStates.try_emplace(who);
    return admitted;
}

// One look at the store for a block: either the block is turned away, or the host must first be
// asked something, or the block may be leveled with its speaker's state.
struct Admission {
    enum Step { Untouched, AskIdentifier, AskChannelCommander, Level } step = Untouched;
    LevelerSlot* slot = nullptr;  // valid while storeMutex is held, or the slot's busy lock
    EffectiveSettings settings{};
    bool even = false;  // level with the speaker's even-loudness state
};

// Whether the person behind a known speaker is still the one its entries were made for. The host
// is asked at the first block of every talk spurt, ignored speakers' included, and not while the
// speaker keeps talking. Only an identifier the host does give can tell that someone else is
// there: then everything held for the one before is dropped.
bool stillTheSamePerson(const Speaker& who, VoiceClock::time_point now, const HostAnswers& answers)
    REQUIRES(storeMutex) {
    const auto known = speakerIdentities.find(who);
    if (known == speakerIdentities.end()) return true;
    SpeakerIdentity& identity = known->second;
    const bool spurtStarts = identity.lastBlock == VoiceClock::time_point::min() ||
                             now - identity.lastBlock >= kTalkSpurtGap;
    identity.lastBlock = now;
    if (spurtStarts && !answers.identifierAsked) return false;
    if (answers.identifierAsked && !answers.identifier.uid.empty() &&
        answers.identifier.uid != identity.uid) {
        forgetSpeaker(who);
    }
    return true;
}

// Adds nothing to any table but at first contact, and drops nothing but what a speaker held for
// someone else.
Admission admit(const Speaker& who, VoiceClock::time_point now, const HostAnswers& answers)
    REQUIRES(storeMutex) {
    Admission a;
    if (!pluginEnabled) return a;
    if (!stillTheSamePerson(who, now, answers)) {
        a.step = Admission::AskIdentifier;
        return a;
    }
    if (ignoredClients.count(who)) return a;
    auto slot = agcStates.find(who);
    if (slot == agcStates.end()) {
        if (!answers.identifierAsked) {
            a.step = Admission::AskIdentifier;
            return a;
        }
        if (!firstContact(who, answers.identifier.uid, now)) return a;
        slot = agcStates.find(who);
    }
    const OwnOrGlobal resolved = ownOrGlobalSettings(who);
    a.settings = resolved.settings;
    if (!resolved.ownNormalize) {
        if (!answers.channelCommander) {
            a.step = Admission::AskChannelCommander;
            return a;
        }
        if (*answers.channelCommander) a.settings.normalize = false;
    }
    a.step = Admission::Level;
    a.slot = &slot->second;
    a.even = evenLoudness;
    return a;
}

// A block the host may hand us: samples to read, and a sample count that fits in an int.
bool blockFits(const short* samples, int sampleCount, int channels) {
    return samples && sampleCount > 0 && channels > 0 && sampleCount <= INT_MAX / channels;
}

// One playback block: admitted, the speaker met if new, then leveled in place. The store is looked
// at afresh after each host question, since a user action may have changed it meanwhile; each
// question is asked at most once, so this takes at most three looks.
void levelVoiceBlock(uint64 serverConnectionHandlerID, anyID clientID, short* samples,
                     int sampleCount, int channels) {
    if (!blockFits(samples, sampleCount, channels)) return;
    const Speaker who{serverConnectionHandlerID, clientID};
    const VoiceClock::time_point now = VoiceClock::now();
    HostAnswers answers;
    for (;;) {
        Lock store(storeMutex);
        const Admission a = admit(who, now, answers);
        if (a.step == Admission::Level) {
            // The speaker's own lock is taken before the store's is let go, so that no user action
            // can drop the state in between; the store is free while the block is leveled.
            const Lock busy(a.slot->busy);
            store.unlock();
            if (a.even)
                levelBlockEvenly(a.slot->even, samples, sampleCount, channels, a.settings);
            else
                levelBlock(a.slot->state, samples, sampleCount, channels, a.settings);
            return;
        }
        store.unlock();
        switch (a.step) {
        case Admission::Untouched:
            return;
        case Admission::AskIdentifier:
            askClientUUID(serverConnectionHandlerID, clientID, answers.identifier);
            answers.identifierAsked = true;
            break;
        case Admission::AskChannelCommander:
            answers.channelCommander =
                hostSaysChannelCommander(serverConnectionHandlerID, clientID);
            break;
        case Admission::Level:
            return;
        }
    }
}

}  // namespace

// The front half of the voice path: whether a block is leveled, the speaker's first contact, and
// the settings that apply to it: free functions on the host and the store they are handed. Part of
// plugin.cpp (the fuzzers build their own copy).
#pragma once

#include "host.h"
#include "even_leveler.h"
#include "leveler.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace {

// What the host said about the speaker during this block, asked with no lock of ours held.
struct HostAnswers {
    bool identifierAsked = false;  // at a speaker's first block and at the start of a talk spurt
    HostIdentifier identifier;
    std::optional<bool> channelCommander;  // client property 57 is 1
};

// One look at the store for a block: either the block is turned away, or the host must first be
// asked something, or the block may be leveled with its speaker's state.
struct Admission {
    enum Step { Untouched, AskIdentifier, AskChannelCommander, Level } step = Untouched;
    LevelerSlot* slot = nullptr;  // valid while the store's mutex is held, or the slot's busy lock
    EffectiveSettings settings{};
    bool even = false;  // level with the speaker's even-loudness state
};

inline bool talkSpurtStarts(const SpeakerRecord& r, VoiceClock::time_point now) {
    return r.lastBlock == VoiceClock::time_point::min() || now - r.lastBlock >= kTalkSpurtGap;
}

// Whether the person behind a known speaker is still the one its record was made for, as the host
// answered at the start of a talk spurt. When unsure, protect: a speaker the host no longer names
// is someone it cannot tell, leveled with the global settings until it names them.
inline void recognise(Store& store, SpeakerRecord& r, std::string_view uid)
    REQUIRES(store.storeMutex) REQUIRES_SHARED(store.savedState) {
    if (r.uid != uid) store.takeOver(r, uid);
    else r.readAt = 0;  // the same person: their choices read again, whoever changed the tables
}

// Adds a record only for a speaker not met yet, and drops nothing but what a speaker held for
// someone else and, beyond the bound, what the longest unheard held.
inline Admission admit(Store& store, const Speaker& who, VoiceClock::time_point now,
                       const HostAnswers& answers) REQUIRES(store.storeMutex) {
    const SavedStateRead reading(store, store.storeHeld());
    Admission a;
    if (!store.pluginEnabled) return a;
    auto known = store.speakers.find(who);
    SpeakerRecord* r;
    if (known == store.speakers.end()) {
        if (!answers.identifierAsked) {
            a.step = Admission::AskIdentifier;
            return a;
        }
        r = &store.meetSpeaker(who, answers.identifier.uid, now);
    } else {
        r = &known->second;
        if (talkSpurtStarts(*r, now)) {
            // Ignored speakers' included, and not while the speaker keeps talking.
            if (!answers.identifierAsked) {
                a.step = Admission::AskIdentifier;
                return a;
            }
            recognise(store, *r, answers.identifier.uid);
        }
        r->lastBlock = now;
    }
    if (!r->uid.empty() && r->readAt != store.rememberedVersion) {
        r->choices = store.rememberedChoices(r->uid);
        r->readAt = store.rememberedVersion;
    }
    if (r->choices.ignored) return a;
    const OwnOrGlobal resolved = store.ownOrGlobalSettings(r->choices);
    a.settings = resolved.settings;
    if (!resolved.ownNormalize) {
        if (!answers.channelCommander) {
            a.step = Admission::AskChannelCommander;
            return a;
        }
        if (*answers.channelCommander) a.settings.normalize = false;
    }
    a.step = Admission::Level;
    a.slot = &r->leveler;
    a.even = store.evenLoudness;
    return a;
}

// What a leveled block leaves for the info frame: the one place that reads the levelers' state for
// it. Under the slot's busy lock, right after the block; a few loads, compares and stores.
inline void publishFigures(LevelerSlot& slot, bool even, double limiterLowest, int frames)
    REQUIRES(slot.busy) {
    slot.limiterLowestNow = std::min(slot.limiterLowestNow, limiterLowest);
    slot.limiterWindowFrames += frames;
    if (slot.limiterWindowFrames >= kLimiterWindowFrames) {
        slot.limiterLowestBefore = slot.limiterLowestNow;
        slot.limiterLowestNow = 1.0;
        slot.limiterWindowFrames = 0;
    }
    LevelingFigures& f = slot.figures;
    const double lowest = std::min(slot.limiterLowestNow, slot.limiterLowestBefore);
    f.limiterLowest.store(static_cast<float>(lowest), std::memory_order_relaxed);
    // Their last words: a block with speech in it. A pause leaves the figures of the words before.
    const bool speech = even ? slot.even.silentFrames == 0 : slot.state.speaking;
    if (!speech) return;
    const double gain = even ? slot.even.prevGain : slot.state.gain;  // where the block ended
    const double level = even && slot.even.speechSteps > 0 ? slot.even.speechLevel : 0.0;
    f.gain.store(static_cast<float>(gain), std::memory_order_relaxed);
    f.loudness.store(static_cast<float>(level), std::memory_order_relaxed);
    f.way.store(even ? LevelingFigures::Even : LevelingFigures::First, std::memory_order_release);
}

// The even leveling's measured level, as published, in LUFS (a mean square above 0).
inline double publishedLoudnessLUFS(float level) {
    return even::kLoudnessOffset +
           10.0 * std::log10(double{level} / (limiter::kFullScale * limiter::kFullScale));
}

// A block the host may hand us: samples to read, and a sample count that fits in an int.
inline bool blockFits(const short* samples, int sampleCount, int channels) {
    return samples && sampleCount > 0 && channels > 0 && sampleCount <= INT_MAX / channels;
}

// One playback block: admitted, the speaker met if new, then leveled in place. The store is looked
// at afresh after each host question, since a user action may have changed it meanwhile; each
// question is asked at most once, so this takes at most three looks.
inline void levelVoiceBlock(const Host& host, Store& store, uint64 serverConnectionHandlerID,
                            anyID clientID, short* samples, int sampleCount, int channels) {
    if (!blockFits(samples, sampleCount, channels)) return;
    const Speaker who{serverConnectionHandlerID, clientID};
    const VoiceClock::time_point now = VoiceClock::now();
    HostAnswers answers;
    for (;;) {
        Lock storeLock(store.storeMutex);
        const Admission a = admit(store, who, now, answers);
        switch (a.step) {
        case Admission::Untouched:
            return;
        case Admission::Level: {
            // The speaker's own lock is taken before the store's is let go, so that no user action
            // can drop the state in between; the store is free while the block is leveled.
            LevelerSlot& slot = *a.slot;
            const Lock busy(slot.busy);
            storeLock.unlock();
            const double limiterLowest =
                a.even ? levelBlockEvenly(slot.even, samples, sampleCount, channels, a.settings)
                       : levelBlock(slot.state, samples, sampleCount, channels, a.settings);
            publishFigures(slot, a.even, limiterLowest, sampleCount);
            return;
        }
        case Admission::AskIdentifier:
            storeLock.unlock();
            host.askClientUUID(serverConnectionHandlerID, clientID, answers.identifier);
            answers.identifierAsked = true;
            break;
        case Admission::AskChannelCommander:
            storeLock.unlock();
            answers.channelCommander =
                host.saysChannelCommander(serverConnectionHandlerID, clientID);
            break;
        }
    }
}

}  // namespace

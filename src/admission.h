// The front half of the voice path: whether a block is leveled, the speaker's first contact, and
// the settings that apply to it. Part of plugin.cpp (the fuzzers build their own copy).
#pragma once

#include "host.h"
#include "leveler.h"
#include "settings.h"

#include <mutex>
#include <optional>
#include <string>

namespace {

// What the host said about the speaker during this block, asked with no lock of ours held.
struct HostAnswers {
    std::optional<std::string> uid;      // asked at first contact
    std::optional<bool> channelCommander;  // client property 57 is 1
};

// A speaker's first block: what is remembered under its identifier comes back into the tables keyed
// by client ID. Returns false when the speaker turns out to be ignored. The caller holds
// storeMutex, under which the persistent tables do not change. Should memory run out, the leveler
// state, inserted last, is not there and the next block tries again; the restoring before it
// gives the same result when repeated.
bool firstContact(anyID clientID, const std::string& uid) {
    bool admitted = true;
    if (!uid.empty()) {
        if (persistentIgnored.count(uid)) {
            ignoredClients.insert(clientID);
            admitted = false;
        } else {
            if (auto it = persistentLimiterDBs.find(uid); it != persistentLimiterDBs.end())
                clientLimiterDBs[clientID] = it->second;
            if (auto it = persistentNormLevelDBs.find(uid); it != persistentNormLevelDBs.end())
                clientNormLevelDBs[clientID] = it->second;
            if (auto it = persistentNormEnableOverrides.find(uid);
                it != persistentNormEnableOverrides.end())
                clientNormalizeOverrides[clientID] = it->second;
        }
    }
    agcStates.try_emplace(clientID);
    return admitted;
}

// One look at the store for a block: either the block is turned away, or the host must first be
// asked something, or the block may be leveled, with its state held busy.
struct Admission {
    enum Step { Untouched, AskIdentifier, AskProperty57, Level } step = Untouched;
    AGCState* state = nullptr;
    std::unique_lock<std::mutex> busy;
    EffectiveSettings settings{};
};

// The caller holds storeMutex. Adds nothing to any table but at first contact.
Admission admit(anyID clientID, const HostAnswers& answers) {
    Admission a;
    if (!pluginEnabled || ignoredClients.count(clientID)) return a;
    auto slot = agcStates.find(clientID);
    if (slot == agcStates.end()) {
        if (!answers.uid) {
            a.step = Admission::AskIdentifier;
            return a;
        }
        if (!firstContact(clientID, *answers.uid)) return a;
        slot = agcStates.find(clientID);
    }
    const OwnOrGlobal resolved = ownOrGlobalSettings(clientID);
    a.settings = resolved.settings;
    if (!resolved.ownNormalize) {
        if (!answers.channelCommander) {
            a.step = Admission::AskProperty57;
            return a;
        }
        if (*answers.channelCommander) a.settings.normalize = false;
    }
    a.step = Admission::Level;
    a.state = &slot->second.state;
    a.busy = std::unique_lock<std::mutex>(slot->second.busy);
    return a;
}

// One playback block: admitted, the speaker met if new, then leveled in place. The store is looked
// at afresh after each host question, since a user action may have changed it meanwhile; each
// question is asked at most once, so this takes at most three looks.
void levelVoiceBlock(uint64 serverConnectionHandlerID, anyID clientID, short* samples,
                     int sampleCount, int channels) {
    HostAnswers answers;
    for (;;) {
        Admission a;
        {
            const StoreGuard guard;
            a = admit(clientID, answers);
        }
        switch (a.step) {
        case Admission::Untouched:
            return;
        case Admission::AskIdentifier:
            answers.uid = getClientUUID(serverConnectionHandlerID, clientID);
            break;
        case Admission::AskProperty57:
            answers.channelCommander =
                hostSaysChannelCommander(serverConnectionHandlerID, clientID);
            break;
        case Admission::Level:
            levelBlock(*a.state, samples, sampleCount, channels, a.settings);
            return;
        }
    }
}

}  // namespace

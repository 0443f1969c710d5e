// The front half of the voice path: whether a block is leveled, the speaker's first contact, and
// the settings that apply to it. Included once, by plugin.cpp.
#pragma once

#include "host.h"
#include "leveler.h"
#include "settings.h"

namespace {

struct EffectiveSettings {
    float ceilingDB;
    float boostDB;
    bool normalize;
};

// A speaker's first block: what is remembered under its identifier comes back into the tables keyed
// by client ID. Returns false when the speaker turns out to be ignored. The caller holds the store
// lock. Should memory run out, the leveler state, inserted last, is not there and the next block
// tries again; the restoring before it gives the same result when repeated.
bool firstContact(uint64 serverConnectionHandlerID, anyID clientID) {
    const std::string uid = getClientUUID(serverConnectionHandlerID, clientID);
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
    agcStates.emplace(clientID, AGCState{});
    return admitted;
}

// The speaker's own override where there is one, else the global setting. The caller holds the
// store lock. Adds nothing to any table.
EffectiveSettings effectiveSettings(uint64 serverConnectionHandlerID, anyID clientID) {
    EffectiveSettings e{limiterDB, normLevelDB, globalNormalize};
    if (auto it = clientLimiterDBs.find(clientID); it != clientLimiterDBs.end())
        e.ceilingDB = it->second;
    if (auto it = clientNormLevelDBs.find(clientID); it != clientNormLevelDBs.end())
        e.boostDB = it->second;
    if (auto it = clientNormalizeOverrides.find(clientID); it != clientNormalizeOverrides.end()) {
        e.normalize = it->second;
    } else if (hostSaysNoDefaultNormalize(serverConnectionHandlerID, clientID)) {
        e.normalize = false;
    }
    return e;
}

// One playback block: admitted, the speaker met if new, then leveled in place.
void levelVoiceBlock(uint64 serverConnectionHandlerID, anyID clientID, short* samples,
                     int sampleCount, int channels) {
    const auto guard = lockStore();
    if (!pluginEnabled || ignoredClients.count(clientID)) return;
    auto state = agcStates.find(clientID);
    if (state == agcStates.end()) {
        if (!firstContact(serverConnectionHandlerID, clientID)) return;
        state = agcStates.find(clientID);
    }
    const EffectiveSettings e = effectiveSettings(serverConnectionHandlerID, clientID);
    levelBlock(state->second, samples, sampleCount, channels, e.ceilingDB, e.boostDB,
               e.normalize);
}

}  // namespace

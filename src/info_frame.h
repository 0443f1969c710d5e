// The lines the client's info frame shows under the plug-in's title: for a client, what Calmcrest
// does to that speaker now; for the server, whether it is on and how it levels; for a channel,
// nothing. Built on the client's main thread from one short look at the store and what the voice
// path last published; the host is asked with no lock of ours held. Part of plugin.cpp.
#pragma once

#include "admission.h"
#include "bbcode.h"
#include "host.h"
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A setting as the dialogs and the file give it: whole numbers bare, "-12.5" otherwise.
inline std::string settingFigure(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// A boost as the dialog shows it: with its sign.
inline std::string signedSetting(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%+g", static_cast<double>(value));
    return text;
}

// A linear gain in dB with one decimal and its sign; "0.0" when it rounds to none.
inline std::string signedDecibels(double gain) {
    double db = std::round(200.0 * std::log10(gain)) / 10.0;
    if (db == 0.0) return "0.0";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", db);
    return text;
}

inline const char* wayOfLeveling(bool even) {
    return even ? "with even loudness" : "with the automatic gain control";
}

inline const char* ownOrGlobal(bool own) { return own ? " (own)" : " (global)"; }

// The settings that apply, each said to be the person's own or the global one.
inline std::string settingsLine(const SpeakerFacts& f, bool channelCommander) {
    const EffectiveSettings& s = f.resolved.settings;
    std::string line = "Ceiling " + settingFigure(s.ceilingDB) + " dBFS" +
                       ownOrGlobal(f.own.ceilingDB.has_value()) + ", ";
    // A commander is not normalised where the global switch would have them be.
    const bool commanderOff = s.normalize && !f.resolved.ownNormalize && channelCommander;
    if (s.normalize && !commanderOff) {
        line +=
            "boost " + signedSetting(s.boostDB) + " dB" + ownOrGlobal(f.own.boostDB.has_value());
        line += ", normalisation on" + std::string(ownOrGlobal(f.resolved.ownNormalize)) + ".";
    } else {
        line += "normalisation off";
        line += commanderOff ? " (channel commander)" : ownOrGlobal(f.resolved.ownNormalize);
        line += ": no boost.";
    }
    return line;
}

inline std::string lastWordsLine(const SpeakerFacts& f) {
    std::string line = "Their last words: gain " + signedDecibels(f.gain) + " dB";
    if (f.even) {
        if (f.loudness > 0.0f) {
            char lufs[32];
            std::snprintf(lufs, sizeof lufs, "%.1f", publishedLoudnessLUFS(f.loudness));
            line += std::string(", their voice measured at ") + lufs + " LUFS";
        } else {
            line += ", their loudness not measured yet";
        }
    }
    const std::string took = signedDecibels(f.limiterLowest);
    if (took == "0.0") line += "; the limiter took nothing lately.";
    else line += "; the limiter took at most " + took.substr(1) + " dB lately.";
    return line;
}

// `name` is already plain text for the client.
inline std::string clientInfoText(const SpeakerFacts& f, const std::string& name, bool identified,
                                  bool channelCommander) {
    const std::string who = "'" + name + "'";
    if (!f.enabled)
        return "[b]Off[/b]: Calmcrest is switched off and leaves " + who +
               " as they are, as everyone.";
    const char* noIdentity = "The client gives no identity for them: ";
    if (f.own.ignored) {
        return "[b]Ignored[/b]: Calmcrest leaves " + who +
               " as they are, neither leveled nor limited.\n" +
               (identified ? std::string("The mark is remembered under their identity.")
                           : noIdentity + std::string("the mark lasts only until they leave or "
                                                      "the client closes."));
    }
    std::string text = "[b]Leveled[/b]: Calmcrest levels " + who + " " + wayOfLeveling(f.even) +
                       ".\n" + settingsLine(f, channelCommander) + "\n";
    text += identified ? std::string("Their choices are remembered under their identity.\n")
                       : noIdentity + std::string(
                                          "their choices last only until they leave or "
                                          "the client closes.\n");
    text += f.heard ? lastWordsLine(f) : "Not heard yet: these settings will apply.";
    return text;
}

inline std::string serverInfoText(bool enabled, bool even) {
    if (enabled)
        return std::string("Calmcrest is [b]on[/b]: it levels every speaker ") +
               wayOfLeveling(even) + ".";
    return std::string("Calmcrest is [b]off[/b]: every speaker is heard as they are.\n") +
           "Switched on, it levels them " + wayOfLeveling(even) + ".";
}

// The info frame's text for what the client shows; empty for nothing.
inline std::string infoText(const Host& host, Store& store, uint64 serverConnectionHandlerID,
                            uint64 id, PluginItemType type) {
    if (type == PLUGIN_SERVER)
        return serverInfoText(store.enabledSetting(), store.evenLoudnessSetting());
    if (type != PLUGIN_CLIENT || id > 0xFFFF) return {};  // a channel; or no client ID at all
    const auto clientID = static_cast<anyID>(id);
    char* name = nullptr;
    host.functions.getClientVariableAsString(serverConnectionHandlerID, clientID, CLIENT_NICKNAME,
                                             &name);
    HostOwned<char> nickname(host.functions, name);
    const std::string shownName = name ? asPlainText(name) : std::string("Unknown");
    nickname.giveBack();
    const std::string uid = host.getClientUUID(serverConnectionHandlerID, clientID);
    const SpeakerFacts facts = store.speakerFacts({serverConnectionHandlerID, clientID}, uid);
    // As the voice path asks it: only a speaker without a normalisation switch of their own.
    const bool commander = !facts.resolved.ownNormalize &&
                           host.saysChannelCommander(serverConnectionHandlerID, clientID);
    return clientInfoText(facts, shownName, !uid.empty(), commander);
}

// The text as the host takes it: on the C heap, given back through ts3plugin_freeMemory; null for
// none, and when memory runs out.
inline char* onTheCHeap(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// The configuration file: key=value lines in the host's configuration folder that carry the
// global settings and the persistent tables across restarts. Part of plugin.cpp (the fuzzers
// build their own copy); its state is file-local.
#pragma once

#include "durable_file.h"
#include "host.h"
#include "config_format.h"
#include "settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Empty when the host names no folder: a bare file name would land wherever the client runs.
std::string getConfigFilePath() {
    const std::string folder = hostConfigFolder();
    return folder.empty() ? std::string() : folder + kConfigFileName;
}

// Lays one line of the file over the store.
void applyConfigLine(std::string_view line) REQUIRES(editMutex, storeMutex) {
    const auto split = splitConfigLine(line);
    if (!split) return;
    const std::string_view key = split->first, value = split->second;

    auto setNumber = [value](float& item) {
        if (const auto number = readNumber(value)) item = *number;
    };
    auto setSwitch = [value](bool& item) {
        if (const auto on = readSwitch(value)) item = *on;
    };
    // A speaker's own values are held to the ranges of the global ones.
    auto setEntry = [value](std::map<std::string, float>& table, std::string_view id,
                            float lowest, float highest) {
        if (const auto number = readNumber(value))
            table[std::string(id)] = std::clamp(*number, lowest, highest);
    };
    auto withPrefix = [key](std::string_view prefix, std::string_view& id) {
        if (key.substr(0, prefix.size()) != prefix) return false;
        id = key.substr(prefix.size());
        return true;
    };

    std::string_view id;
    if (key == kKeyEnabled) {
        setSwitch(pluginEnabled);
    } else if (key == kKeyNormalize) {
        setSwitch(globalNormalize);
    } else if (key == kKeyLimiter || key == kKeyLegacyLimiter) {
        setNumber(limiterDB);
    } else if (key == kKeyNormLevel) {
        setNumber(normLevelDB);
    } else if (key == kKeyEvenLoudness) {
        setSwitch(evenLoudness);
    } else if (withPrefix(kPrefixIgnore, id)) {
        if (const auto on = readSwitch(value)) {
            if (*on) persistentIgnored.emplace(id);
            else persistentIgnored.erase(std::string(id));
        }
    } else if (withPrefix(kPrefixLimiter, id) || withPrefix(kPrefixLegacyLimiter, id)) {
        setEntry(persistentLimiterDBs, id, kLimiterDBMin, kLimiterDBMax);
    } else if (withPrefix(kPrefixNormLevel, id)) {
        setEntry(persistentNormLevelDBs, id, kNormLevelDBMin, kNormLevelDBMax);
    } else if (withPrefix(kPrefixNormEnable, id)) {
        if (const auto on = readSwitch(value)) persistentNormEnableOverrides[std::string(id)] = *on;
    }
}

// Lays a whole file's text over the store, then forces the globals into their ranges.
void readConfigText(std::string_view text) REQUIRES(editMutex, storeMutex) {
    // Some editors on Windows begin a UTF-8 file with a byte-order mark.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files edited with Windows tools end their lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        applyConfigLine(line);
        start = end + 1;
    }
    // The ends of a range stand for anything beyond them, infinities included.
    limiterDB = std::clamp(limiterDB, kLimiterDBMin, kLimiterDBMax);
    normLevelDB = std::clamp(normLevelDB, kNormLevelDBMin, kNormLevelDBMax);
}

// The whole file as the store stands. Under editMutex nothing it reads can change.
std::string configText() REQUIRES(editMutex) {
    readingUnderEditAlone();
    std::string text;
    auto line = [&text](std::string_view key, std::string_view id, std::string_view value) {
        appendConfigLine(text, key, id, value);
    };
    line(kKeyEnabled, "", pluginEnabled ? "1" : "0");
    line(kKeyNormalize, "", globalNormalize ? "1" : "0");
    line(kKeyLimiter, "", writeNumber(limiterDB));
    line(kKeyNormLevel, "", writeNumber(normLevelDB));
    if (evenLoudness) line(kKeyEvenLoudness, "", "1");  // off, the file is as it always was
    for (const auto& id : persistentIgnored) line(kPrefixIgnore, id, "1");
    for (const auto& [id, db] : persistentLimiterDBs) line(kPrefixLimiter, id, writeNumber(db));
    for (const auto& [id, db] : persistentNormLevelDBs) line(kPrefixNormLevel, id, writeNumber(db));
    for (const auto& [id, on] : persistentNormEnableOverrides)
        line(kPrefixNormEnable, id, on ? "1" : "0");
    return text;
}

// ---- Reading at start, saving after every change ----

// Far beyond any settings file: a million remembered speakers take about 40 MiB.
constexpr size_t kLargestConfigFile = 64u << 20;

// Set at start when a file stood at the path that could not be read and could not be moved
// aside: no save may replace it until the next start.
bool unreadFileKept GUARDED_BY(editMutex) = false;

struct LoadResult {
    enum Outcome { Read, Missing, MovedAside, KeptUnread } outcome = Missing;
    std::string path;
    std::string reason;   // why the file could not be read
    std::string movedTo;  // where it went, when moved aside
};

// A file that could not be read is never overwritten: it is moved aside under a name that says
// so, that saving may go on; where that is not possible it stays, and nothing is saved.
LoadResult setAsideUnreadFile(LoadResult result, bool regularFile) REQUIRES(editMutex) {
    if (regularFile) {
        for (int n = 1; n < 100; ++n) {
            const std::string aside =
                result.path + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
            if (durable::exists(aside)) continue;
            if (durable::renameAside(result.path, aside).empty()) {
                result.outcome = LoadResult::MovedAside;
                result.movedTo = aside;
                return result;
            }
            break;
        }
    }
    unreadFileKept = true;
    result.outcome = LoadResult::KeptUnread;
    return result;
}

// Reads the file over the store, once at start. A missing file changes nothing; an unreadable
// one changes nothing and is set aside.
LoadResult loadConfig() EXCLUDES(editMutex, storeMutex) {
    LoadResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    unreadFileKept = false;
    if (result.path.empty()) return result;
    durable::ReadResult file = durable::readSmallFile(result.path, kLargestConfigFile);
    if (file.kind == durable::ReadResult::Missing) return result;
    if (file.kind == durable::ReadResult::Unreadable) {
        result.reason = file.reason;
        return setAsideUnreadFile(result, file.regularFile);
    }
    // The client starts a plug-in before it plays any voice through it, so no block waits here.
    const StoreGuard guard;
    readConfigText(file.text);
    result.outcome = LoadResult::Read;
    return result;
}

struct SaveResult {
    // SavedUnconfirmed: the file holds the change, but the disk did not confirm the replacement,
    // so a power cut may still take it. NotSaved: the previous file is whole.
    enum Outcome { Saved, SavedUnconfirmed, NotSaved } outcome = NotSaved;
    std::string path;
    std::string reason;  // why not saved, or why not confirmed
};

// Rewrites the file from the store. The voice path goes on meanwhile: the text is built and
// written under editMutex alone. Whatever fails before the file is replaced, the previous file
// stays as it was.
SaveResult saveConfig() EXCLUDES(editMutex, storeMutex) {
    SaveResult result;
    result.path = getConfigFilePath();  // asks the host, so before any guard
    const EditGuard editing;
    if (!pluginRunning) {
        result.reason = "Calmcrest is not running";
        return result;
    }
    if (result.path.empty()) {
        result.reason = "the client names no settings folder";
        return result;
    }
    if (unreadFileKept) {
        result.reason = "the file there could not be read at start and is kept as it was";
        return result;
    }
    durable::ReplaceResult replaced = durable::replaceFile(result.path, configText());
    result.reason = std::move(replaced.reason);
    if (replaced.outcome == durable::ReplaceResult::Replaced) result.outcome = SaveResult::Saved;
    if (replaced.outcome == durable::ReplaceResult::Unconfirmed)
        result.outcome = SaveResult::SavedUnconfirmed;
    return result;
}

}  // namespace

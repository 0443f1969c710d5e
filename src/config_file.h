// The configuration file: key=value lines in the host's configuration folder that carry the
// global settings and the persistent tables across restarts: its text apart from the store, and
// the type ConfigFile, what the plug-in knows of the file it reads and writes, of which plugin.cpp
// holds the one instance (the tests make their own).
#pragma once

#include "durable_file.h"
#include "host.h"
#include "config_format.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct ConfigPath {
    std::string path;  // empty when there is none to use
    bool folderTooLong = false;
};

// Empty when the host names no folder: a bare file name would land wherever the client runs.
inline ConfigPath getConfigFilePath(const Host& host) {
    const HostFolder folder = host.configFolder();
    ConfigPath where;
    where.folderTooLong = folder.tooLong;
    if (!folder.path.empty()) where.path = folder.path + kConfigFileName;
    return where;
}

// ---- The file's text as settings, apart from the store ----

// What a file holds: the global settings and the four remembered tables, built apart from the
// store so that no voice block waits while a file is read, and put in place at once.
struct ConfigValues {
    bool pluginEnabled = kSettings.pluginEnabled.byDefault;
    bool globalNormalize = kSettings.globalNormalize.byDefault;
    float limiterDB = kSettings.limiterDB.byDefault;
    float normLevelDB = kSettings.normLevelDB.byDefault;
    bool evenLoudness = kSettings.evenLoudness.byDefault;
    IdentitySet ignored;
    IdentityTable<float> limiters;
    IdentityTable<float> normLevels;
    IdentityTable<bool> normEnables;
};

// One remembered entry as a line gave it, pointing into the file's text. The identifier's first
// eight bytes, held in order of their unsigned values, settle most comparisons without a look
// into the text; `line` keeps the file's order among lines naming one identifier.
template <typename Value>
struct Entry {
    uint64_t head;
    std::string_view id;
    uint32_t line;
    Value value;
};

template <typename Value>
Entry<Value> entryOf(std::string_view id, size_t line, Value value) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i)
        head = head << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    return {head, id, static_cast<uint32_t>(line), value};
}

// The table lines of one file, gathered before any table is built.
struct GatheredEntries {
    std::vector<Entry<bool>> ignored;  // true marks, false removes a mark
    std::vector<Entry<float>> limiters, normLevels;
    std::vector<Entry<bool>> normEnables;
};

// Sorts the entries: spread by their first two bytes in one counting pass, then each run of
// equal first bytes sorted on its own, small enough to stay in the cache. Identifiers as the
// client makes them (base64) spread evenly, so this takes time in proportion to their number.
template <typename Value, typename Less>
void sortEntries(std::vector<Entry<Value>>& entries, Less less) {
    constexpr size_t kRuns = 1 << 16;
    if (entries.size() < kRuns) {  // fewer than the runs: a sort of its own is quicker
        std::sort(entries.begin(), entries.end(), less);
        return;
    }
    std::vector<uint32_t> start(kRuns + 1, 0);
    for (const auto& e : entries) ++start[(e.head >> 48) + 1];
    for (size_t run = 1; run <= kRuns; ++run) start[run] += start[run - 1];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    std::vector<Entry<Value>> spread(entries.size());
    for (const auto& e : entries) spread[next[e.head >> 48]++] = e;
    for (size_t run = 0; run < kRuns; ++run)
        if (start[run + 1] - start[run] > 1)
            std::sort(spread.begin() + start[run], spread.begin() + start[run + 1], less);
    entries.swap(spread);
}

// A table from its lines in any order: sorted first unless already in order (as a save writes
// them), then each entry appended to the table's sorted arrays in key order. Of lines naming one
// identifier, the last one counts.
template <typename Value, typename Add>
void buildInKeyOrder(std::vector<Entry<Value>>& entries, Add add) {
    const auto byId = [](const Entry<Value>& a, const Entry<Value>& b) {
        if (a.head != b.head) return a.head < b.head;
        const int order = a.id.compare(b.id);
        return order != 0 ? order < 0 : a.line < b.line;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), byId)) sortEntries(entries, byId);
    // Out of order, the identifiers lie scattered over the text: each is asked for from memory
    // some entries ahead of its turn (docs/performance.md has what that saves).
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < entries.size(); ++i) {
#if defined(__GNUC__)
        if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].id.data());
#endif
        if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
        add(entries[i]);
    }
}

// Room in the table for the entries, so that it is built without moving.
template <typename Table, typename Value>
void reserveFor(Table& table, const std::vector<Entry<Value>>& entries) {
    size_t bytes = 0;
    for (const auto& e : entries) bytes += e.id.size();
    table.reserve(entries.size(), bytes);
}

// Whether a line is one a person may leave without meaning a setting: blank, or a comment.
inline bool blankOrComment(std::string_view line) {
    line = trimBlanks(line);
    return line.empty() || line[0] == '#' || line[0] == ';';
}

// Lays one line, the file's line-th, over the gathered settings; false when it sets nothing.
inline bool gatherConfigLine(std::string_view line, size_t lineNumber, ConfigValues& values,
                             GatheredEntries& entries) {
    const auto split = splitConfigLine(line);
    if (!split) return false;
    const std::string_view key = split->first, value = split->second;

    auto setNumber = [value](float& item) {
        const auto number = readNumber(value);
        if (number) item = *number;
        return number.has_value();
    };
    auto setSwitch = [value](bool& item) {
        const auto on = readSwitch(value);
        if (on) item = *on;
        return on.has_value();
    };
    // A speaker's own values are held to the ranges of the global ones.
    auto addNumber = [value, lineNumber](std::vector<Entry<float>>& table, std::string_view id,
                                         const NumberSetting& global) {
        const auto number = readNumber(value);
        if (number)
            table.push_back(
                entryOf(id, lineNumber, std::clamp(*number, global.lowest, global.highest)));
        return number.has_value();
    };
    auto addSwitch = [value, lineNumber](std::vector<Entry<bool>>& table, std::string_view id) {
        const auto on = readSwitch(value);
        if (on) table.push_back(entryOf(id, lineNumber, *on));
        return on.has_value();
    };
    auto withPrefix = [key](std::string_view prefix, std::string_view& id) {
        if (prefix.empty() || key.substr(0, prefix.size()) != prefix) return false;
        id = key.substr(prefix.size());
        return true;
    };

    std::string_view id;
    // A number's key or its legacy one; a legacy key left empty names none.
    auto isKey = [key](const NumberSetting& s) {
        return key == s.key || (!s.legacyKey.empty() && key == s.legacyKey);
    };
    const GlobalSettings& g = kSettings;
    if (key == g.pluginEnabled.key) return setSwitch(values.pluginEnabled);
    if (key == g.globalNormalize.key) return setSwitch(values.globalNormalize);
    if (isKey(g.limiterDB)) return setNumber(values.limiterDB);
    if (isKey(g.normLevelDB)) return setNumber(values.normLevelDB);
    if (key == g.evenLoudness.key) return setSwitch(values.evenLoudness);
    if (withPrefix(kIgnorePrefix, id)) return addSwitch(entries.ignored, id);
    if (withPrefix(g.limiterDB.ownPrefix, id) || withPrefix(g.limiterDB.legacyOwnPrefix, id))
        return addNumber(entries.limiters, id, g.limiterDB);
    if (withPrefix(g.normLevelDB.ownPrefix, id))
        return addNumber(entries.normLevels, id, g.normLevelDB);
    if (withPrefix(g.globalNormalize.ownPrefix, id)) return addSwitch(entries.normEnables, id);
    return false;
}

// Appends one Unicode character in UTF-8.
inline void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 text after its byte-order mark, in UTF-8; nothing when it breaks off inside a
// character or holds half of a surrogate pair.
inline std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<uint32_t>(bigEndian ? first << 8 | second : second << 8 | first);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const uint32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

struct ParsedConfig {
    ConfigValues values;
    // Empty when the text may be used; else why not: it cannot be decoded, or it has lines that
    // are neither blank nor comments and not one of them sets anything. An empty file, or one of
    // comments alone, is a file a person may keep and is used.
    std::string unusable;
};

// A whole file's bytes as settings laid over `base`, the globals then forced into their ranges.
// A file that begins with a UTF-16 byte-order mark (either order) is read as UTF-16, one with
// the UTF-8 mark as UTF-8; a line ends at a line feed, a carriage return, or the two together.
inline ParsedConfig parseConfigText(std::string_view bytes, ConfigValues base = {}) {
    ParsedConfig parsed;
    parsed.values = std::move(base);
    std::string decoded;  // holds the text the entries point into, for UTF-16 files
    std::string_view text = bytes;
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF", kUtf16LE = "\xFF\xFE",
                               kUtf16BE = "\xFE\xFF";
    if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
        text.remove_prefix(kUtf8Mark.size());
    } else if (text.substr(0, 2) == kUtf16LE || text.substr(0, 2) == kUtf16BE) {
        const auto utf8 = utf16ToUtf8(text.substr(2), text.substr(0, 2) == kUtf16BE);
        if (!utf8) {
            parsed.unusable = "it is UTF-16 text broken off inside a character";
            return parsed;
        }
        decoded = std::move(*utf8);
        text = decoded;
    }
    GatheredEntries entries;
    bool anyUsable = false, anyOther = false;
    for (size_t start = 0, number = 0; start <= text.size(); ++number) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (gatherConfigLine(line, number, parsed.values, entries)) anyUsable = true;
        else if (!blankOrComment(line)) anyOther = true;
        if (end == text.size()) break;
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (!anyUsable && anyOther) parsed.unusable = "it holds no line Calmcrest can use";

    ConfigValues& v = parsed.values;
    reserveFor(v.ignored, entries.ignored);
    buildInKeyOrder(entries.ignored, [&v](const Entry<bool>& e) {
        if (e.value) v.ignored.appendInOrder(e.id);
        else v.ignored.erase(e.id);
    });
    reserveFor(v.limiters, entries.limiters);
    buildInKeyOrder(entries.limiters,
                    [&v](const Entry<float>& e) { v.limiters.appendInOrder(e.id, e.value); });
    reserveFor(v.normLevels, entries.normLevels);
    buildInKeyOrder(entries.normLevels,
                    [&v](const Entry<float>& e) { v.normLevels.appendInOrder(e.id, e.value); });
    reserveFor(v.normEnables, entries.normEnables);
    buildInKeyOrder(entries.normEnables,
                    [&v](const Entry<bool>& e) { v.normEnables.appendInOrder(e.id, e.value); });
    // The ends of a range stand for anything beyond them, infinities included.
    v.limiterDB = std::clamp(v.limiterDB, kSettings.limiterDB.lowest, kSettings.limiterDB.highest);
    v.normLevelDB =
        std::clamp(v.normLevelDB, kSettings.normLevelDB.lowest, kSettings.normLevelDB.highest);
    return parsed;
}

// The whole file as the plug-in writes it, from settings held anywhere.
template <typename Ignored, typename Numbers, typename Switches>
std::string configTextOf(bool enabled, bool normalize, float limiter, float normLevel, bool even,
                         const Ignored& ignored, const Numbers& limiters, const Numbers& normLevels,
                         const Switches& normEnables) {
    std::string text;
    auto line = [&text](std::string_view key, std::string_view id, std::string_view value) {
        appendConfigLine(text, key, id, value);
    };
    auto switchLine = [&line](const SwitchSetting& s, bool on) {
        if (on || s.writtenWhenOff) line(s.key, "", on ? s.words->writtenOn : s.words->writtenOff);
    };
    const GlobalSettings& g = kSettings;
    switchLine(g.pluginEnabled, enabled);
    switchLine(g.globalNormalize, normalize);
    line(g.limiterDB.key, "", writeNumber(limiter));
    line(g.normLevelDB.key, "", writeNumber(normLevel));
    switchLine(g.evenLoudness, even);
    for (const auto& id : ignored) line(kIgnorePrefix, id, kSwitchWords.writtenOn);
    for (const auto& [id, db] : limiters) line(g.limiterDB.ownPrefix, id, writeNumber(db));
    for (const auto& [id, db] : normLevels) line(g.normLevelDB.ownPrefix, id, writeNumber(db));
    for (const auto& [id, on] : normEnables)
        line(g.globalNormalize.ownPrefix, id,
             on ? kSwitchWords.writtenOn : kSwitchWords.writtenOff);
    return text;
}

inline std::string configText(const ConfigValues& v) {
    return configTextOf(v.pluginEnabled, v.globalNormalize, v.limiterDB, v.normLevelDB,
                        v.evenLoudness, v.ignored, v.limiters, v.normLevels, v.normEnables);
}

// The whole file as the store stands. Under editMutex nothing it reads can change.
inline std::string configText(Store& store) REQUIRES(store.editMutex) {
    const SavedStateRead reading(store, store.editHeld());
    return configTextOf(store.pluginEnabled, store.globalNormalize, store.limiterDB,
                        store.normLevelDB, store.evenLoudness, store.persistentIgnored,
                        store.persistentLimiterDBs, store.persistentNormLevelDBs,
                        store.persistentNormEnableOverrides);
}

// Puts a file's settings in the store's place at once, and hands the store's former tables back
// in `values`, for the caller to free after the guard.
inline void installConfig(Store& store, ConfigValues& values) REQUIRES(store.editMutex)
    EXCLUDES(store.storeMutex) {
    const StoreGuard guard(store);
    const SavedStateChange changing(store, store.editHeld(), store.storeHeld());
    store.pluginEnabled = values.pluginEnabled;
    store.globalNormalize = values.globalNormalize;
    store.limiterDB = values.limiterDB;
    store.normLevelDB = values.normLevelDB;
    store.evenLoudness = values.evenLoudness;
    std::swap(store.persistentIgnored, values.ignored);
    std::swap(store.persistentLimiterDBs, values.limiters);
    std::swap(store.persistentNormLevelDBs, values.normLevels);
    std::swap(store.persistentNormEnableOverrides, values.normEnables);
    store.rememberedChanged();  // speakers already heard read their person's choices again
}

// ---- What one user action changes of the file ----

// Laid over the file as it is on the disk when someone else changed it since we last read or
// wrote it, so that their change and the action are both kept.
struct FileEdit {
    std::optional<bool> enabled, normalize, even;
    std::optional<float> limiter, normLevel;
    bool resetAll = false;
    std::string uid;              // the speaker whose remembered entries change, if any
    std::optional<bool> ignored;  // the mark set or removed
    enum Own { Keep, Set, Remove } own = Keep;
    SettingsChange settings{};  // when own is Set: the own settings moved
};

inline FileEdit enabledEdit(bool enabled) {
    FileEdit e;
    e.enabled = enabled;
    return e;
}
inline FileEdit ignoreEdit(const std::string& uid, bool ignored) {
    FileEdit e;
    e.uid = uid;
    if (!uid.empty()) e.ignored = ignored;
    return e;
}
inline FileEdit globalsEdit(const SettingsChange& s, std::optional<bool> even) {
    FileEdit e;
    e.even = even;
    e.limiter = s.ceilingDB;
    e.normLevel = s.boostDB;
    e.normalize = s.normalize;
    return e;
}
inline FileEdit resetAllEdit() {
    FileEdit e;
    e.resetAll = true;
    return e;
}
inline FileEdit ownSettingsEdit(const std::string& uid, const SettingsChange& s) {
    FileEdit e;
    e.uid = uid;
    e.own = FileEdit::Set;
    e.settings = s;
    return e;
}
inline FileEdit ownSettingsRemovedEdit(const std::string& uid) {
    FileEdit e;
    e.uid = uid;
    e.own = FileEdit::Remove;
    return e;
}

inline void applyEdit(ConfigValues& v, const FileEdit& e) {
    if (e.resetAll) v = ConfigValues{};
    if (e.enabled) v.pluginEnabled = *e.enabled;
    if (e.normalize) v.globalNormalize = *e.normalize;
    if (e.limiter) v.limiterDB = *e.limiter;
    if (e.normLevel) v.normLevelDB = *e.normLevel;
    if (e.even) v.evenLoudness = *e.even;
    if (e.uid.empty()) return;  // an unknown person's choices are not remembered
    if (e.ignored) {
        if (*e.ignored) v.ignored.insert(e.uid);
        else v.ignored.erase(e.uid);
    }
    if (e.own == FileEdit::Set) {
        if (e.settings.ceilingDB) v.limiters[e.uid] = *e.settings.ceilingDB;
        if (e.settings.boostDB) v.normLevels[e.uid] = *e.settings.boostDB;
        if (e.settings.normalize) v.normEnables[e.uid] = *e.settings.normalize;
    } else if (e.own == FileEdit::Remove) {
        v.limiters.erase(e.uid);
        v.normLevels.erase(e.uid);
        v.normEnables.erase(e.uid);
    }
}

// ---- Reading at start, saving after every change ----

// Far beyond any settings file: a million remembered speakers take about 40 MiB.
constexpr size_t kLargestConfigFile = 64u << 20;

constexpr const char* kFolderTooLong = "the client's settings folder path is too long";
constexpr const char* kLargerThanRead =
    "the file would be larger than the 64 MiB Calmcrest reads at start";
static_assert(kLargestConfigFile == 64u << 20, "the reason names the size");

// The file as we last read or wrote it, to notice a change made by anyone else: a person's
// editor, or a second client sharing the folder.
struct FileStamp {
    bool present = false;
    size_t size = 0;
    size_t hash = 0;
    bool operator==(const FileStamp& o) const {
        return present == o.present && size == o.size && hash == o.hash;
    }
};

inline FileStamp stampOf(std::string_view bytes) {
    return {true, bytes.size(), std::hash<std::string_view>{}(bytes)};
}

struct LoadResult {
    enum Outcome { Read, Missing, MovedAside, KeptUnread, FolderTooLong } outcome = Missing;
    std::string path;
    std::string reason;   // why the file could not be read
    std::string movedTo;  // where it went, when moved aside
};

// A name beside the file, not yet taken, that says why it was put there.
inline std::optional<std::string> freeNameBeside(const std::string& path,
                                                 const std::string& suffix) {
    for (int n = 1; n < 100; ++n) {
        const std::string aside = path + suffix + (n == 1 ? "" : "-" + std::to_string(n));
        if (!durable::exists(aside)) return aside;
    }
    return std::nullopt;
}

// Moves the file aside under a free name with the suffix; the name, or nothing when it stays.
inline std::optional<std::string> moveAside(const std::string& path, const std::string& suffix) {
    const auto aside = freeNameBeside(path, suffix);
    if (aside && durable::renameAside(path, *aside).empty()) return aside;
    return std::nullopt;
}

struct SaveResult {
    // SavedUnconfirmed: the file holds the change, but the disk did not confirm the replacement,
    // so a power cut may still take it. NotSaved: the previous file is whole.
    enum Outcome { Saved, SavedUnconfirmed, NotSaved } outcome = NotSaved;
    std::string path;    // empty when there is none to name
    std::string reason;  // why not saved, or why not confirmed
    // A file changed by someone else that could not be read, moved aside to keep it.
    std::string editedAside, editedReason;
    // Another program held the settings folder for longer than a save waits, for the first time
    // since the start: the folder, to say so once.
    std::string folderHeldBy;
};

// What the plug-in knows of its file, beside the store it reads into and saves from: whether a
// run is on, and what was last read or written.
class ConfigFile {
public:
    ConfigFile(Store& s, const Host& h) : store(s), host(h) {}
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    Store& store;
    const Host& host;

    // Between ts3plugin_init and ts3plugin_shutdown: only then does the store hold the listener's
    // settings, so only then may a user action act or a save replace the file.
    bool running() const { return running_; }

    // The start: the file read into the store, and the run begun, even should the reading fail.
    LoadResult start() EXCLUDES(store.editMutex, store.storeMutex) {
        const RunSwitch begun{running_, true};
        return loadConfig();
    }

    // The stop: the store saved where a run began, and the run over, even should the save fail.
    std::optional<SaveResult> stop() EXCLUDES(store.editMutex, store.storeMutex) {
        const RunSwitch ended{running_, false};
        if (!running_) return std::nullopt;
        return saveConfig();
    }

    // A file that could not be read is never overwritten: it is moved aside under a name that says
    // so, that saving may go on; where that is not possible it stays, and nothing is saved.
    LoadResult setAsideUnreadFile(LoadResult result, bool regularFile) REQUIRES(store.editMutex) {
        if (regularFile) {
            if (const auto aside = moveAside(result.path, ".unreadable")) {
                result.outcome = LoadResult::MovedAside;
                result.movedTo = *aside;
                return result;
            }
        }
        unreadFileKept = true;
        result.outcome = LoadResult::KeptUnread;
        return result;
    }

    // Reads the file, once at start, and puts what it holds in the store's place: the globals it
    // does not name take their defaults. A missing file changes nothing; an unreadable one changes
    // nothing and is set aside. The file is read and parsed while the voice path goes on; speakers
    // met meanwhile meet their remembered settings at their next block.
    LoadResult loadConfig() EXCLUDES(store.editMutex, store.storeMutex) {
        LoadResult result;
        const ConfigPath where = getConfigFilePath(host);  // asks the host, so before any guard
        result.path = where.path;
        const EditGuard editing(store);
        unreadFileKept = false;
        lastKnownFile = {};
        folderHeldSaid = false;
        if (where.folderTooLong) {  // a cut path names another folder: nothing is read there
            result.outcome = LoadResult::FolderTooLong;
            return result;
        }
        if (result.path.empty()) return result;
        durable::ReadResult file = durable::readSmallFile(result.path, kLargestConfigFile);
        if (file.kind == durable::ReadResult::Missing) return result;
        if (file.kind == durable::ReadResult::Unreadable) {
            result.reason = file.reason;
            return setAsideUnreadFile(result, file.regularFile);
        }
        ParsedConfig parsed = parseConfigText(file.text);
        if (!parsed.unusable.empty()) {
            result.reason = parsed.unusable;
            return setAsideUnreadFile(result, true);
        }
        lastKnownFile = stampOf(file.text);
        storeAheadOfFile = false;
        std::string().swap(file.text);
        installConfig(store, parsed.values);
        result.outcome = LoadResult::Read;
        return result;
    }

    // Before a dialog opens: a file someone else changed since we last read or wrote it is read as
    // at start and put in the store's place, so that the dialog shows what is in effect from then
    // on. A file that cannot be read is left to the next save, which sets it aside.
    void readChangedFile() EXCLUDES(store.editMutex, store.storeMutex) {
        const ConfigPath where = getConfigFilePath(host);  // asks the host, so before any guard
        const EditGuard editing(store);
        if (!running_ || where.path.empty() || where.folderTooLong || unreadFileKept) return;
        durable::ReadResult disk = durable::readSmallFile(where.path, kLargestConfigFile);
        if (disk.kind != durable::ReadResult::Read) return;
        const FileStamp found = stampOf(disk.text);
        if (found == lastKnownFile) return;
        ParsedConfig parsed = parseConfigText(disk.text);
        if (!parsed.unusable.empty()) return;
        std::string().swap(disk.text);
        installConfig(store, parsed.values);
        lastKnownFile = found;
        storeAheadOfFile = false;
    }

    // Rewrites the file from the store. When someone else changed the file since we last read or
    // wrote it, the file is read as at start, `edit` (the action that led to this save) is laid
    // over it and that is saved and put in the store's place, so that both are kept; a changed file
    // that cannot be read is moved aside first. The voice path goes on meanwhile: the text is read,
    // built and written under editMutex alone. Whatever fails before the file is replaced, the
    // previous file stays as it was.
    SaveResult saveConfig(const FileEdit& edit = {}) EXCLUDES(store.editMutex, store.storeMutex) {
        SaveResult result;
        const ConfigPath where = getConfigFilePath(host);  // asks the host, so before any guard
        result.path = where.path;
        const EditGuard editing(store);
        store.compactRemembered();  // before the walk below, which then meets the arrays alone
        if (!running_) {
            result.reason = "Calmcrest is not running";
            return result;
        }
        if (where.folderTooLong) {
            result.reason = kFolderTooLong;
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
        const durable::FolderLock othersWait(result.path);
        if (othersWait.heldElsewhere() && !folderHeldSaid) {
            folderHeldSaid = true;
            result.folderHeldBy = durable::folderPart(result.path);
        }
        durable::ReadResult disk = durable::readSmallFile(result.path, kLargestConfigFile);
        const FileStamp found =
            disk.kind == durable::ReadResult::Read ? stampOf(disk.text) : FileStamp{};
        const bool changed = disk.kind != durable::ReadResult::Read ? lastKnownFile.present
                                                                    : !(found == lastKnownFile);
        std::optional<ConfigValues> merged;
        if (disk.kind == durable::ReadResult::Read && (changed || storeAheadOfFile)) {
            ParsedConfig parsed = parseConfigText(disk.text);
            if (parsed.unusable.empty()) {
                merged = std::move(parsed.values);
                applyEdit(*merged, edit);
            } else {
                result.editedReason = parsed.unusable;
            }
        } else if (disk.kind == durable::ReadResult::Unreadable && disk.regularFile) {
            result.editedReason = disk.reason;
        }
        std::string().swap(disk.text);
        if (!result.editedReason.empty()) {
            const auto aside = moveAside(result.path, ".edited");
            if (!aside) {
                result.reason = "the file there was changed and cannot be read (" +
                                result.editedReason + "); it is kept as it was";
                result.editedReason.clear();
                storeAheadOfFile = true;
                return result;
            }
            result.editedAside = *aside;
        }
        // A folder, a device, a pipe or a socket in the file's place is refused by the replacement;
        // a file larger than the start reads is not written at all, for the start would set it
        // aside.
        const std::string text = merged ? configText(*merged) : configText(store);
        durable::ReplaceResult replaced = text.size() > kLargestConfigFile
                                              ? durable::notReplaced(kLargerThanRead)
                                              : durable::replaceFile(result.path, text);
        result.reason = std::move(replaced.reason);
        if (replaced.outcome == durable::ReplaceResult::Replaced)
            result.outcome = SaveResult::Saved;
        if (replaced.outcome == durable::ReplaceResult::Unconfirmed)
            result.outcome = SaveResult::SavedUnconfirmed;
        // Someone else's change is in effect from now on, as at start, whether or not it was saved.
        if (merged && changed) installConfig(store, *merged);
        if (result.outcome == SaveResult::NotSaved) {
            if (disk.kind == durable::ReadResult::Read) lastKnownFile = found;
            storeAheadOfFile = true;
        } else {
            lastKnownFile = stampOf(text);
            // Read again only because a change was not saved: the store still holds that change.
            if (!merged || changed) storeAheadOfFile = false;
        }
        return result;
    }

private:
    // Sets the run's flag at the end of its scope, however the scope is left.
    struct RunSwitch {
        std::atomic<bool>& flag;
        bool to;
        ~RunSwitch() { flag = to; }
    };
    std::atomic<bool> running_{false};

    // Set at start when a file stood at the path that could not be read and could not be moved
    // aside: no save may replace it until the next start.
    bool unreadFileKept GUARDED_BY(store.editMutex) = false;

    // Whether a save since the start found the folder held by another program: said once.
    bool folderHeldSaid GUARDED_BY(store.editMutex) = false;

    FileStamp lastKnownFile GUARDED_BY(store.editMutex);  // as we last read or wrote it
    // The store holds a change that a save reported as NOT saved: the file is no longer the store's
    // picture, and what it holds is read again before the next save, so that the change is not
    // written later unless the listener makes it again.
    bool storeAheadOfFile GUARDED_BY(store.editMutex) = false;
};

}  // namespace

// The settings store, its one guard, and the configuration file that carries it across restarts.
// Included once, by plugin.cpp.
#pragma once

#include "host.h"
#include "leveler.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

// The client's audio thread and its user-interface thread both reach everything below; this lock
// guards all of it. Voice blocks hold it while leveling, user actions only around their changes.
std::mutex storeMutex;
[[nodiscard]] std::unique_lock<std::mutex> lockStore() { return std::unique_lock(storeMutex); }

constexpr bool kDefaultEnabled = true;
constexpr bool kDefaultNormalize = true;
constexpr float kDefaultLimiterDB = -10.0f;
constexpr float kDefaultNormLevelDB = 10.0f;
constexpr float kLimiterDBMin = -30.0f, kLimiterDBMax = 0.0f;
constexpr float kNormLevelDBMin = 0.0f, kNormLevelDBMax = 30.0f;

bool pluginEnabled = kDefaultEnabled;
bool globalNormalize = kDefaultNormalize;
float limiterDB = kDefaultLimiterDB;
float normLevelDB = kDefaultNormLevelDB;

// Keyed by client ID, on any server connection; never saved.
std::set<anyID> ignoredClients;
std::map<anyID, float> clientLimiterDBs;
std::map<anyID, float> clientNormLevelDBs;
std::map<anyID, bool> clientNormalizeOverrides;

// Keyed by the client's unique identifier, ordered by unsigned bytes; saved.
std::set<std::string> persistentIgnored;
std::map<std::string, float> persistentLimiterDBs;
std::map<std::string, float> persistentNormLevelDBs;
std::map<std::string, bool> persistentNormEnableOverrides;

// One leveler state per speaker heard; its presence also marks the client ID as met.
std::map<anyID, AGCState> agcStates;

// Puts the store back as the library loaded it. The caller holds the store lock.
void resetAllSettings() {
    globalNormalize = kDefaultNormalize;
    limiterDB = kDefaultLimiterDB;
    normLevelDB = kDefaultNormLevelDB;
    pluginEnabled = kDefaultEnabled;
    persistentIgnored.clear();
    persistentLimiterDBs.clear();
    persistentNormLevelDBs.clear();
    persistentNormEnableOverrides.clear();
    ignoredClients.clear();
    clientLimiterDBs.clear();
    clientNormLevelDBs.clear();
    clientNormalizeOverrides.clear();
    agcStates.clear();
}

// ---- Configuration file: key=value lines in the host's configuration folder ----

constexpr const char* kConfigFileName = "Calmcrest.ini";

std::string getConfigFilePath() { return hostConfigFolder() + kConfigFileName; }

// The client's strings are UTF-8; elsewhere than Windows the file system's own encoding is the
// one that gives back the very bytes the client named.
QString toQtPath(const std::string& path) {
    const QByteArray bytes(path.data(), static_cast<int>(path.size()));
#if defined(_WIN32)
    return QString::fromUtf8(bytes);
#else
    return QFile::decodeName(bytes);
#endif
}

bool readSwitch(std::string_view value) { return value == "1" || value == "true"; }

// The longest leading floating-point number, whatever the user's locale. Not-a-number and values
// beyond the float range are refused, so the line is passed over.
std::optional<float> readNumber(std::string_view value) {
    size_t i = value.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos) return std::nullopt;
    bool negative = false;
    if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
    const char* first = value.data() + i;
    const char* last = value.data() + value.size();
    if (first == last || *first == '+' || *first == '-') return std::nullopt;

    auto parse = [&](auto& out) {
        if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
            const auto hex = std::from_chars(first + 2, last, out, std::chars_format::hex);
            if (hex.ec != std::errc::invalid_argument) return hex.ec;
        }
        return std::from_chars(first, last, out, std::chars_format::general).ec;
    };
    float number = 0.0f;
    std::errc ec = parse(number);
    if (ec == std::errc::result_out_of_range) {
        // A value too small for a float reads as the nearest float; only overflow is refused.
        double wide = 0.0;
        if (parse(wide) != std::errc{} || !(std::fabs(wide) <= FLT_MAX)) return std::nullopt;
        number = static_cast<float>(wide);
        ec = std::errc{};
    }
    if (ec != std::errc{} || std::isnan(number)) return std::nullopt;
    return negative ? -number : number;
}

// "%g" with 6 significant digits, whatever the user's locale.
std::string writeNumber(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, end.ptr);
}

// Lays one line of the file over the store. The caller holds the store lock.
void applyConfigLine(std::string_view line) {
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    const size_t eq = line.rfind('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    auto setNumber = [value](float& item) {
        if (const auto number = readNumber(value)) item = *number;
    };
    auto setEntry = [value](std::map<std::string, float>& table, std::string_view id) {
        if (const auto number = readNumber(value)) table[std::string(id)] = *number;
    };
    auto withPrefix = [key](std::string_view prefix, std::string_view& id) {
        if (key.substr(0, prefix.size()) != prefix) return false;
        id = key.substr(prefix.size());
        return true;
    };

    std::string_view id;
    if (key == "pluginEnabled") {
        pluginEnabled = readSwitch(value);
    } else if (key == "globalNormalize") {
        globalNormalize = readSwitch(value);
    } else if (key == "limiterDB" || key == "targetLevelDB") {
        setNumber(limiterDB);
    } else if (key == "normLevelDB") {
        setNumber(normLevelDB);
    } else if (withPrefix("ignore_", id)) {
        if (readSwitch(value)) persistentIgnored.emplace(id);
    } else if (withPrefix("limiter_", id) || withPrefix("target_", id)) {
        setEntry(persistentLimiterDBs, id);
    } else if (withPrefix("normlvl_", id)) {
        setEntry(persistentNormLevelDBs, id);
    } else if (withPrefix("norm_", id)) {
        persistentNormEnableOverrides[std::string(id)] = readSwitch(value);
    }
}

// Lays a whole file's text over the store, then forces the globals into their ranges. The caller
// holds the store lock.
void readConfigText(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files edited with Windows tools end their lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        applyConfigLine(line);
        start = end + 1;
    }
    if (limiterDB < kLimiterDBMin) limiterDB = kLimiterDBMin;
    else if (limiterDB > kLimiterDBMax) limiterDB = kLimiterDBMax;
    if (normLevelDB < kNormLevelDBMin) normLevelDB = kNormLevelDBMin;
    else if (normLevelDB > kNormLevelDBMax) normLevelDB = kNormLevelDBMax;
}

// Reads the file over the store, once at start. A missing or unreadable file changes nothing.
void loadConfig() {
    QFile file(toQtPath(getConfigFilePath()));
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.readAll();
    const auto guard = lockStore();
    readConfigText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// The whole file as the store stands. The caller holds the store lock.
std::string configText() {
    std::string text;
    auto line = [&text](std::string_view key, std::string_view id, std::string_view value) {
        text.append(key).append(id).append("=").append(value).append("\n");
    };
    line("pluginEnabled", "", pluginEnabled ? "1" : "0");
    line("globalNormalize", "", globalNormalize ? "1" : "0");
    line("limiterDB", "", writeNumber(limiterDB));
    line("normLevelDB", "", writeNumber(normLevelDB));
    for (const auto& id : persistentIgnored) line("ignore_", id, "1");
    for (const auto& [id, db] : persistentLimiterDBs) line("limiter_", id, writeNumber(db));
    for (const auto& [id, db] : persistentNormLevelDBs) line("normlvl_", id, writeNumber(db));
    for (const auto& [id, on] : persistentNormEnableOverrides) line("norm_", id, on ? "1" : "0");
    return text;
}

// Saves are taken one at a time, so the file always ends up with the latest snapshot.
std::mutex saveMutex;

// Rewrites the file from the store. The text is taken under the store lock and written after it
// is let go; a new file replaces the old one only once it is whole, so a failed save loses nothing.
void saveConfig() {
    const std::lock_guard<std::mutex> saving(saveMutex);
    std::string text;
    {
        const auto guard = lockStore();
        text = configText();
    }
    QSaveFile file(toQtPath(getConfigFilePath()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
    // A short write (disk full, size limit) must not be committed over the old file.
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size())) {
        file.cancelWriting();
    }
    file.commit();
}

}  // namespace

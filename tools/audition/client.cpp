#include "client.h"
#include "config_format.h"
#include "host_table.h"
#include "setting_table.h"
#include "shown.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

constexpr uint64 kConnection = 1;

// What the host calls, which carry no context, answer from.
const std::vector<std::string>* speakerNames = nullptr;
std::string configFolder;                        // ends in '/'
std::vector<std::string>* startWords = nullptr;  // while starting: the chat lines, held back

TS3Functions hostFunctions() {
    TS3Functions f = quietHostTable();
    f.getClientVariableAsString = [](uint64, anyID client, size_t flag,
                                     char** result) -> unsigned int {
        if (client == 0 || client > speakerNames->size()) return 1;
        if (flag != CLIENT_UNIQUE_IDENTIFIER && flag != CLIENT_NICKNAME) return 1;
        *result = hostString((*speakerNames)[client - 1]);
        return *result ? 0 : 1;
    };
    f.getConfigPath = [](char* path, size_t maxLen) {
        answerConfigPath(configFolder, path, maxLen);
    };
    f.printMessageToCurrentTab = [](const char* message) {
        if (startWords) startWords->push_back(shown(message));
        else std::fprintf(stderr, "chat: %s\n", shown(message).c_str());
    };
    return f;
}

// The user's file, byte for byte: the plug-in reads it as it would read it in the client.
std::string userConfig(const PluginSettings& s) {
    std::string text;
    if (s.configFile.empty()) return text;
    std::error_code ec;
    if (!std::filesystem::exists(s.configFile, ec))
        throw std::runtime_error("the configuration '" + s.configFile + "' does not exist");
    // A pipe would hold the run up for ever; a folder is not a file.
    if (!std::filesystem::is_regular_file(s.configFile, ec))
        throw std::runtime_error("cannot use the configuration '" + s.configFile +
                                 "': it is not a regular file");
    std::ifstream in(s.configFile, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the configuration '" + s.configFile +
                                 "': " + std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw std::runtime_error("cannot read the configuration '" + s.configFile + "'");
    return text;
}

// The options as lines of the file, laid over what the plug-in saved of the user's file: later
// lines win.
std::string optionLines(const PluginSettings& s) {
    std::string text;
    auto number = [](double v) { return writeNumber(static_cast<float>(v)); };
    const GlobalSettings& g = kSettings;
    if (s.ceilingDbfs) appendConfigLine(text, g.limiterDB.key, "", number(*s.ceilingDbfs));
    if (s.boostDb) appendConfigLine(text, g.normLevelDB.key, "", number(*s.boostDb));
    if (s.noNormalize) appendConfigLine(text, g.globalNormalize.key, "", kSwitchWords.writtenOff);
    if (s.even) appendConfigLine(text, g.evenLoudness.key, "", kSwitchWords.writtenOn);
    return text;
}

// Why the plug-in could not read the file, from what it said: the words in the parentheses after
// "could not be read", which name no path; else all it said.
std::string reasonIn(const std::string& said) {
    const size_t open = said.find("could not be read (");
    if (open == std::string::npos) return "the plug-in said: " + said;
    const size_t from = open + std::string("could not be read (").size();
    int depth = 1;
    for (size_t i = from; i < said.size(); ++i) {
        depth += said[i] == '(' ? 1 : said[i] == ')' ? -1 : 0;
        if (depth == 0) return said.substr(from, i - from);
    }
    return "the plug-in said: " + said;
}

}  // namespace

Client::Client(const std::string& pluginPath, std::vector<std::string> names,
               const PluginSettings& settings)
    : names_(std::move(names)), folder_("calmcrest-audition") {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(pluginPath, ec))
        throw std::runtime_error("no plug-in at '" + pluginPath +
                                 "'; build it, or point --plugin at " CALMCREST_LIBRARY_NAME);
    library_ = std::make_unique<PluginLibrary>(pluginPath);
    // A folder of the client's own inside ours: the plug-in locks its folder while it saves, and
    // ours stays locked for the whole run to say that it is live.
    configFolder = folder_.path() + "/client/";
    std::filesystem::create_directory(configFolder);
    const std::string configPath = configFolder + kConfigFileName;
    auto write = [&](const std::string& text, std::ios::openmode mode) {
        std::ofstream config(configPath, std::ios::binary | mode);
        config << text;
        if (!config.flush()) throw std::runtime_error("cannot write into " + configFolder);
    };
    write(userConfig(settings), std::ios::trunc);
    speakerNames = &names_;
    const PluginExports& plugin = library_->exports();
    // Started and stopped once on the user's file alone, so that the plug-in says whether it can
    // use it and writes the settings it settled on, in its own form; then the options are laid
    // over them and it is started for good, as a client does when a plug-in is switched off and
    // on again.
    library_->handOver(hostFunctions(), "calmcrest-audition");
    std::vector<std::string> said;
    startWords = &said;
    plugin.init();
    startWords = nullptr;
    // A file the plug-in cannot read it moves aside under this name, and runs on its defaults.
    const bool unread = std::filesystem::exists(configFolder + kConfigFileName + ".unreadable", ec);
    if (!unread)
        for (const auto& line : said) std::fprintf(stderr, "chat: %s\n", line.c_str());
    plugin.shutdown();
    if (unread) {
        std::string words;
        for (const auto& line : said) words += (words.empty() ? "" : " ") + line;
        throw std::runtime_error("cannot use the configuration '" + settings.configFile +
                                 "': " + reasonIn(words));
    }
    write("\n" + optionLines(settings), std::ios::app);
    readCeilings();
    start(plugin);
}

void Client::start(const PluginExports& plugin) {
    plugin.registerPluginID("calmcrest-audition");
    plugin.init();
    running_ = true;
}

Client::~Client() {
    if (running_) library_->exports().shutdown();
    speakerNames = nullptr;
}

// The plug-in's own file, as its save wrote it: the global ceiling and each speaker's own under
// the speaker's identifier, both already held to the ceiling's range, and the even leveling.
void Client::readCeilings() {
    std::ifstream in(configFolder + kConfigFileName, std::ios::binary);
    const NumberSetting& ceiling = kSettings.limiterDB;
    double global = ceiling.byDefault;
    std::map<std::string, double> own;
    for (std::string text; std::getline(in, text);) {
        const auto line = splitConfigLine(text);
        if (!line) continue;
        const auto [key, value] = *line;
        if (key == kSettings.evenLoudness.key) even_ = readSwitch(value).value_or(even_);
        const std::optional<float> db = readNumber(value);
        if (!db) continue;
        if (key == ceiling.key) global = *db;
        else if (key.substr(0, ceiling.ownPrefix.size()) == ceiling.ownPrefix)
            own[std::string(key.substr(ceiling.ownPrefix.size()))] = *db;
    }
    for (const auto& name : names_) {
        const auto it = own.find(name);
        ceilings_.push_back(it == own.end() ? global : it->second);
    }
}

void Client::level(size_t speaker, int16_t* samples, long frames, int channels,
                   int blockFrames) const {
    const PluginExports& plugin = library_->exports();
    for (long start = 0; start < frames; start += blockFrames) {
        const long n = std::min<long>(blockFrames, frames - start);
        plugin.onEditPlaybackVoiceDataEvent(kConnection, static_cast<anyID>(speaker + 1),
                                            samples + start * channels, static_cast<int>(n),
                                            channels);
    }
}

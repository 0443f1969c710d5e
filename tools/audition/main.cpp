// calmcrest-audition: plays recordings through the built plug-in, each file a speaker, the way
// the TeamSpeak 3 client would, and shows what the plug-in made of them.
#include "audio.h"
#include "plot.h"
#include "plugin_library.h"

#include <CLI/CLI.hpp>
#include <QtGlobal>
#include <QString>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// ---- The host: speakers as clients of one server connection ----

constexpr uint64 kConnection = 1;

struct Host {
    std::vector<Speaker>* speakers = nullptr;
    std::string configFolder;  // ends in '/'
} host;

char* hostString(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

const Speaker* speakerOf(anyID client) {
    if (client == 0 || client > host.speakers->size()) return nullptr;
    return &(*host.speakers)[client - 1];
}

TS3Functions hostFunctions() {
    TS3Functions f;
    std::memset(&f, 0, sizeof f);
    f.freeMemory = [](void* p) -> unsigned int {
        std::free(p);
        return 0;
    };
    f.setClientVolumeModifier = [](uint64, anyID, float) -> unsigned int { return 0; };
    f.getClientVariableAsInt = [](uint64, anyID, size_t, int*) -> unsigned int { return 1; };
    f.getClientVariableAsString = [](uint64, anyID client, size_t flag,
                                     char** result) -> unsigned int {
        const Speaker* s = speakerOf(client);
        if (!s || (flag != CLIENT_UNIQUE_IDENTIFIER && flag != CLIENT_NICKNAME)) return 1;
        *result = hostString(s->name);
        return *result ? 0 : 1;
    };
    f.getClientList = [](uint64, anyID**) -> unsigned int { return 1; };
    f.getConfigPath = [](char* path, size_t maxLen) {
        std::snprintf(path, maxLen, "%s", host.configFolder.c_str());
    };
    f.printMessageToCurrentTab = [](const char* message) {
        std::fprintf(stderr, "chat: %s\n", message);
    };
    return f;
}

// ---- Options ----

struct Options {
    std::vector<std::string> inputs;
    std::string plugin;
    std::string config;
    std::optional<float> ceiling;
    std::optional<float> boost;
    bool noNormalize = false;
    int blockMs = 20;
    std::string out;
    std::string plot;
    bool csv = false;
    bool bypass = false;
};

std::string defaultPlugin(const char* argv0) {
    // Built side by side: the tool in tools/audition, the library at the top of the build tree.
    const fs::path self = fs::weakly_canonical(fs::path(argv0));
    for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / CALMCREST_LIBRARY_NAME;
        if (fs::exists(candidate)) return candidate.string();
        if (dir == dir.root_path()) break;
    }
    return CALMCREST_LIBRARY_NAME;
}

// ---- Output that appears whole or not at all ----

struct PendingFiles {
    std::vector<std::pair<std::string, std::string>> files;  // temporary, final
    std::string temporaryFor(const std::string& final) {
        const fs::path p(final);
        const std::string temp =
            (p.parent_path() / ("." + p.filename().string() + ".partial")).string();
        files.emplace_back(temp, final);
        return temp;
    }
    void commit() {
        for (const auto& [temp, final] : files) fs::rename(temp, final);
        files.clear();
    }
    ~PendingFiles() {
        std::error_code ec;
        for (const auto& [temp, final] : files) fs::remove(temp, ec);
    }
};

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void refuseOverwritingInputs(const std::vector<std::string>& outputs, const Options& o) {
    for (const auto& out : outputs)
        for (const auto& in : o.inputs)
            if (sameFile(out, in))
                throw std::runtime_error("output '" + out + "' would overwrite the input '" + in +
                                         "'");
}

void checkWritableFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        throw std::runtime_error("cannot create the output folder '" + folder + "'");
    const fs::path probe = fs::path(folder) / ".calmcrest-write-test";
    if (!std::ofstream(probe)) throw std::runtime_error("cannot write into '" + folder + "'");
    fs::remove(probe, ec);
}

// ---- The run ----

std::string makeConfigFolder(const Options& o) {
    char pattern[] = "/tmp/calmcrest-audition-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
    const std::string folder = std::string(pattern) + "/";
    std::ofstream config(folder + "Calmcrest.ini", std::ios::binary);
    if (!o.config.empty()) {
        std::ifstream in(o.config, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the configuration '" + o.config + "'");
        config << in.rdbuf() << "\n";
    }
    // Later lines win, so the options override the copied file.
    if (o.ceiling) config << "limiterDB=" << *o.ceiling << "\n";
    if (o.boost) config << "normLevelDB=" << *o.boost << "\n";
    if (o.noNormalize) config << "globalNormalize=0\n";
    return folder;
}

// The global ceiling the plug-in settled on, as its own save wrote it.
double savedCeiling(const std::string& folder) {
    std::ifstream in(folder + "Calmcrest.ini");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("limiterDB=", 0) == 0) return std::strtod(line.c_str() + 10, nullptr);
    return -10.0;
}

void progress(double done) {
    const int width = 40, filled = static_cast<int>(done * width);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), static_cast<int>(done * 100));
    if (done >= 1.0) std::fprintf(stderr, "\n");
}

void playThroughPlugin(const PluginExports& plugin, std::vector<Speaker>& speakers, int blockMs) {
    const long blockFrames = std::max(1L, long{kClientRate} * blockMs / 1000);
    long longest = 0, total = 0;
    for (auto& s : speakers) {
        s.output = s.input;
        longest = std::max(longest, s.frames());
        total += s.frames();
    }
    const bool showProgress = isatty(STDERR_FILENO) && total > 5L * kClientRate;
    int shown = -1;
    for (long start = 0; start < longest; start += blockFrames) {
        for (size_t k = 0; k < speakers.size(); ++k) {
            Speaker& s = speakers[k];
            if (start >= s.frames()) continue;
            const long frames = std::min(blockFrames, s.frames() - start);
            plugin.onEditPlaybackVoiceDataEvent(kConnection, static_cast<anyID>(k + 1),
                                                s.output.data() + start * s.channels,
                                                static_cast<int>(frames), s.channels);
        }
        const int percent = static_cast<int>(100 * (start + blockFrames) / longest);
        if (showProgress && percent != shown) progress(std::min(1.0, percent / 100.0));
        shown = percent;
    }
    if (showProgress && shown < 100) progress(1.0);
}

std::vector<int16_t> mixOf(const std::vector<Speaker>& speakers, int& channels) {
    channels = 1;
    long longest = 0;
    for (const auto& s : speakers) {
        channels = std::max(channels, s.channels);
        longest = std::max(longest, s.frames());
    }
    std::vector<int32_t> sum(static_cast<size_t>(longest) * channels, 0);
    for (const auto& s : speakers)
        for (long f = 0; f < s.frames(); ++f)
            for (int c = 0; c < channels; ++c)
                sum[f * channels + c] += s.output[f * s.channels + std::min(c, s.channels - 1)];
    std::vector<int16_t> mix(sum.size());
    for (size_t i = 0; i < sum.size(); ++i)
        mix[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
    return mix;
}

std::string number(double v, int decimals = 1) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(decimals);
    s << v;
    return s.str();
}

void printTable(const std::vector<Speaker>& speakers, double ceilingDbfs, bool csv) {
    struct Row {
        std::string name;
        Loudness in, out;
        AboveCeiling above;
    };
    std::vector<Row> rows;
    for (const auto& s : speakers)
        rows.push_back({s.name, measureLoudness(s.input, s.channels),
                        measureLoudness(s.output, s.channels),
                        measureAboveCeiling(s.output, s.channels, ceilingDbfs)});
    auto spread = [&rows](bool out) {
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& r : rows) {
            const double v = out ? r.out.integratedLufs : r.in.integratedLufs;
            if (!std::isfinite(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return hi >= lo ? hi - lo : 0.0;
    };
    if (csv) {
        std::printf("speaker,in_lufs,in_lra_lu,in_peak_dbfs,out_lufs,out_lra_lu,out_peak_dbfs,"
                    "above_ceiling_percent,longest_above_ms\n");
        for (const auto& r : rows)
            std::printf("%s,%s,%s,%s,%s,%s,%s,%s,%s\n", r.name.c_str(),
                        number(r.in.integratedLufs, 2).c_str(), number(r.in.rangeLu, 2).c_str(),
                        number(r.in.samplePeakDbfs, 2).c_str(),
                        number(r.out.integratedLufs, 2).c_str(), number(r.out.rangeLu, 2).c_str(),
                        number(r.out.samplePeakDbfs, 2).c_str(),
                        number(100 * r.above.share, 3).c_str(), number(r.above.longestMs, 2).c_str());
        std::printf("spread,%s,,,%s,,,,\n", number(spread(false), 2).c_str(),
                    number(spread(true), 2).c_str());
        return;
    }
    std::printf("%-20s %26s   %26s   %s (%s dBFS)\n", "", "--------- input ---------",
                "--------- output --------", "above ceiling", number(ceilingDbfs, 0).c_str());
    std::printf("%-20s %8s %8s %8s   %8s %8s %8s   %8s %10s\n", "speaker", "LUFS", "LRA LU",
                "peak dB", "LUFS", "LRA LU", "peak dB", "time %", "longest ms");
    for (const auto& r : rows)
        std::printf("%-20s %8s %8s %8s   %8s %8s %8s   %8s %10s\n", r.name.c_str(),
                    number(r.in.integratedLufs).c_str(), number(r.in.rangeLu).c_str(),
                    number(r.in.samplePeakDbfs).c_str(), number(r.out.integratedLufs).c_str(),
                    number(r.out.rangeLu).c_str(), number(r.out.samplePeakDbfs).c_str(),
                    number(100 * r.above.share, 2).c_str(), number(r.above.longestMs).c_str());
    std::printf("\nSpread of integrated loudness across speakers: %s LU before, %s LU after.\n",
                number(spread(false)).c_str(), number(spread(true)).c_str());
}

int run(const Options& o) {
    std::vector<Speaker> speakers;
    for (const auto& path : o.inputs) speakers.push_back(readSpeaker(path));
    if (speakers.size() > 65534) throw std::runtime_error("too many speakers for one server");
    std::map<std::string, std::string> names;
    for (const auto& s : speakers)
        if (!names.emplace(s.name, s.path).second)
            throw std::runtime_error("'" + s.path + "' and '" + names[s.name] +
                                     "' would be the same speaker '" + s.name + "'");

    PendingFiles pending;
    std::vector<std::string> outputs;
    if (!o.out.empty()) {
        checkWritableFolder(o.out);
        for (const auto& s : speakers) outputs.push_back((fs::path(o.out) / (s.name + ".leveled.wav")).string());
        outputs.push_back((fs::path(o.out) / "mix.wav").string());
    }
    if (!o.plot.empty()) {
        const fs::path parent = fs::path(o.plot).parent_path();
        checkWritableFolder(parent.empty() ? "." : parent.string());
        outputs.push_back(o.plot);
    }
    refuseOverwritingInputs(outputs, o);

    PluginLibrary library(o.plugin);
    const PluginExports& plugin = library.exports();
    host.speakers = &speakers;
    host.configFolder = makeConfigFolder(o);
    plugin.setFunctionPointers(hostFunctions());
    plugin.registerPluginID("calmcrest-audition");
    plugin.init();
    if (o.bypass) {
        for (auto& s : speakers) s.output = s.input;
    } else {
        playThroughPlugin(plugin, speakers, o.blockMs);
    }
    plugin.shutdown();
    const double ceiling = savedCeiling(host.configFolder);
    std::error_code ec;
    fs::remove_all(host.configFolder, ec);

    if (!o.out.empty()) {
        for (size_t k = 0; k < speakers.size(); ++k)
            writeWav(pending.temporaryFor(outputs[k]), speakers[k].output, speakers[k].channels);
        int channels = 1;
        const std::vector<int16_t> mix = mixOf(speakers, channels);
        writeWav(pending.temporaryFor(outputs[speakers.size()]), mix, channels);
    }
    if (!o.plot.empty() && !writePlot(pending.temporaryFor(o.plot), speakers, ceiling))
        throw std::runtime_error("cannot write the plot '" + o.plot + "'");
    pending.commit();
    printTable(speakers, ceiling, o.csv);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.plugin = defaultPlugin(argv[0]);
    CLI::App app{"Plays recordings through the Calmcrest plug-in, each file a speaker, as the "
                 "TeamSpeak 3 client would, and reports loudness before and after."};
    app.add_option("inputs", o.inputs, "Speaker recordings (WAV, FLAC, Ogg, ...)")->required();
    app.add_option("--plugin", o.plugin, "The plug-in library")->capture_default_str();
    app.add_option("--config", o.config, "Start from this configuration file (never written)");
    app.add_option("--ceiling", o.ceiling, "Ceiling in dBFS")->check(CLI::Range(-30.0f, 0.0f));
    app.add_option("--boost", o.boost, "Largest boost in dB")->check(CLI::Range(0.0f, 30.0f));
    app.add_flag("--no-normalize", o.noNormalize, "Do not lift quiet speakers");
    app.add_option("--block-ms", o.blockMs, "Block length in milliseconds")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--out", o.out, "Folder for the leveled speakers and the mix");
    app.add_option("--plot", o.plot, "PNG picture of the levels over time");
    app.add_flag("--csv", o.csv, "Print the table as comma-separated values");
    app.add_flag("--bypass", o.bypass,
                 "Measure the recordings as they are, without the plug-in (to compare others' "
                 "processing); the ceiling is still that of the settings");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's notes about its own environment are not the listener's business.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "calmcrest-audition: %s\n", text.toLocal8Bit().constData());
    });
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calmcrest-audition: %s\n", e.what());
        return 1;
    }
}

// calmcrest-audition: plays recordings through the built plug-in, each file a speaker, the way
// the TeamSpeak 3 client would, and shows what the plug-in made of them. This file reads the
// options and wires the stages; each stage lives in the file named for it.
#include "client.h"
#include "interruption.h"
#include "mix.h"
#include "outputs.h"
#include "pipeline.h"
#include "plot.h"
#include "progress.h"
#include "report.h"
#include "even_leveler.h"
#include "setting_table.h"
#include "shown.h"
#include "source.h"

#include <CLI/CLI.hpp>
#include <QString>
#include <QtGlobal>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Turns a command line into one audition: the options are parsed into a plain struct, and one
// function takes that struct through the stages and throws on failure. Inputs and output paths are
// checked first, then the plug-in is loaded, the speakers are played, the mix and pictures are
// made from the results, and the report is printed last. Outputs are written to temporary paths
// and committed together once each stage has succeeded. The entry point prepares the process
// (standard streams, signals, Qt) before that work starts and turns exceptions into an exit
// status. Speakers are known by their index throughout, so the lists of names, outputs, figures
// and offsets must keep the order of the inputs.
struct Options {
    std::vector<std::string> inputs;
    std::string plugin;
    PluginSettings settings;
    int blockMs = 20;
    // Empty means not asked for; the same holds for the two plot paths below.
    std::string out;
    std::string plot;
    std::string plotData;
    bool csv = false;
    bool json = false;
    bool bypass = false;
    // Seconds between one speaker's start and the next in the mix; 0 starts them together. Not
    // used when turns is set.
    double stagger = 0;
    bool turns = false;
};

// Installed, the plug-in sits in ../lib/calmcrest beside bin/; built, two folders up.
std::string defaultPlugin() {
    // Shared by the calls below so that none of them throws; its value is not looked at. If the
    // link cannot be read, the path is empty and the candidates become relative ones.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = self.parent_path();
    const fs::path installed = dir / CALMCREST_PLUGIN_FROM_TOOL / CALMCREST_LIBRARY_NAME;
    const fs::path built = dir.parent_path().parent_path() / CALMCREST_LIBRARY_NAME;
    // The build folder's library is taken only when the installed one is absent. With neither
    // there, the installed path is returned, so a failure to load speaks of the place an
    // installation uses.
    if (!fs::exists(installed, ec) && fs::exists(built, ec))
        return built.lexically_normal().string();
    return installed.lexically_normal().string();
}

// An empty string is CLI11's sign for a valid value. strtod reads "nan" and "inf" as numbers and
// turns 1e999 into infinity, so the check is on the value, not the spelling. Text that is no
// number reads as 0 and passes here; it is left to CLI11's own conversion to refuse.
const CLI::Validator kFinite{[](std::string& text) {
                                 const double v = std::strtod(text.c_str(), nullptr);
                                 return std::isfinite(v) ? std::string{}
                                                         : "must be a finite number";
                             },
                             "FINITE"};

// A setting's number as the dialog shows it: "-30", "0", "10".
std::string figure(double v) {
    char t[32];
    // %g drops trailing zeros and keeps six significant digits, so -30.0 gives "-30" and 2.5 gives
    // "2.5"; the longest such text fits the buffer easily.
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// As CLI::Range, with the bounds written as the dialog shows them: "-30 to 0".
CLI::Validator inRange(double lowest, double highest) {
    // The validator outlives this call, so the lambda holds the bounds by value.
    CLI::Validator range(
        [=](std::string& input) {
            const double v = std::strtod(input.c_str(), nullptr);
            // Both bounds are allowed. NaN fails both comparisons and is therefore refused here
            // too.
            return v >= lowest && v <= highest ? std::string{}
                                               : "Value " + input + " not in range " +
                                                     figure(lowest) + " to " + figure(highest);
        },
        "FLOAT in [" + figure(lowest) + " - " + figure(highest) + "]");
    return range;
}

// Returns 0 or throws; there is no other failure status. Whatever can be refused from the options
// and the opened inputs is refused before the plug-in is loaded and the long work starts.
int run(const Options& o) {
    std::vector<Speaker> speakers;
    std::map<std::string, std::string> names;
    std::vector<std::string> speakerNames;
    for (const auto& path : o.inputs) {
        // The name is the file name without folder and last extension: "a/alice.flac" becomes
        // "alice". It names the speaker to the plug-in and also the leveled file.
        Speaker s{path, fs::path(path).stem().string(), std::make_unique<Source>(path)};
        const long rate = s.source->sourceRate();
        // The loudness meter refuses the same rates, but only once it is first used and without
        // knowing the file; checked here, the message can name the recording.
        if (rate < LoudnessMeter::kLowestRate || rate > LoudnessMeter::kHighestRate)
            throw std::runtime_error("cannot measure the loudness of '" + path + "' at " +
                                     std::to_string(rate) + " Hz: the meters measure rates from " +
                                     std::to_string(LoudnessMeter::kLowestRate) + " to " +
                                     std::to_string(LoudnessMeter::kHighestRate) + " Hz");
        // emplace leaves an existing entry alone, so after a failure the map still holds the
        // earlier path for the message. "a/bob.wav" and "b/bob.flac" collide as "bob", and would
        // share one leveled file.
        if (!names.emplace(s.name, path).second)
            throw std::runtime_error("'" + path + "' and '" + names[s.name] +
                                     "' would be the same speaker '" + s.name + "'");
        // Must come before the move below, which may empty the name.
        speakerNames.push_back(s.name);
        speakers.push_back(std::move(s));
    }
    if (speakers.size() > 65534) throw std::runtime_error("too many speakers for one server");

    // One speaker's mix would be their leveled file over again: it is written for two or more.
    const bool mixed = !o.out.empty() && speakers.size() > 1;
    // Two parallel lists: a path and what to call it in a message. The order is relied on later:
    // index k is speaker k's leveled file, and the index just after the last speaker is the mix.
    std::vector<std::string> outputs, roles;
    if (!o.out.empty()) {
        for (const auto& s : speakers) {
            outputs.push_back((fs::path(o.out) / (s.name + ".leveled.wav")).string());
            roles.push_back(s.name + "'s leveled file");
        }
        if (mixed) {
            outputs.push_back((fs::path(o.out) / "mix.wav").string());
            roles.push_back("the mix");
        }
    }
    // Added after the speakers and the mix, so that their indices stay as they are.
    for (const auto& [file, role] :
         {std::pair{&o.plot, "the --plot"}, {&o.plotData, "the --plot-data"}})
        if (!file->empty()) {
            outputs.push_back(*file);
            roles.push_back(role);
        }
    // Compared before the folders are checked or cleared of partial files, so a clash among the
    // outputs ends the run before either.
    refuseOutputsOntoOneFile(outputs, roles);
    if (!o.out.empty()) {
        checkWritableFolder(o.out);
        removeStalePartials(o.out);
    }
    for (const std::string* file : {&o.plot, &o.plotData}) {
        if (file->empty()) continue;
        // A bare name such as "levels.png" has an empty parent, which stands for the current
        // folder.
        const fs::path parent = fs::path(*file).parent_path();
        checkWritableFolder(parent.empty() ? "." : parent.string());
        removeStalePartials(parent.empty() ? "." : parent.string());
    }
    refuseOverwritingInputs(outputs, o.inputs);

    // The names go in input order, so a speaker's index here is also the index the client's
    // ceilings use.
    const Client client(o.plugin, speakerNames, o.settings);
    long total = 0;
    for (const auto& s : speakers) total += s.source->expectedFrames();
    // Progress is drawn only on a terminal, and only when the recordings together exceed ten
    // seconds at the client's rate.
    Progress progress(isatty(STDERR_FILENO) && total > 10L * kClientRate);

    PendingFiles pending;
    // The third value asks for the data behind the pictures when either the plot or its CSV is
    // wanted. The list of leveled files stays empty without an output folder; otherwise it gets
    // one temporary path per speaker, in order.
    PlayOptions play{o.blockMs, o.bypass, !o.plot.empty() || !o.plotData.empty(), {}};
    if (!o.out.empty())
        for (size_t k = 0; k < speakers.size(); ++k)
            play.leveledWavs.push_back(pending.temporaryFor(outputs[k]));
    const std::vector<SpeakerFigures> figures = playSpeakers(speakers, client, play, progress);

    Findings findings{figures, std::nullopt};
    if (mixed) {
        std::vector<long> offsets;
        long next = 0;
        for (size_t k = 0; k < figures.size(); ++k) {
            // Offsets are in frames at the client's rate. With a stagger of 0.5 s at 48 kHz, three
            // speakers start at 0, 24000 and 48000. In turns, speakers of 48000 and 96000 frames
            // put the third at 144000.
            offsets.push_back(o.turns ? next : std::lround(k * o.stagger * kClientRate));
            next += figures[k].frames;
        }
        // The mix is made from the leveled files under their temporary paths, so it has to come
        // before the commit.
        findings.mix = writeMix(play.leveledWavs, offsets,
                                pending.temporaryFor(outputs[speakers.size()]), progress);
    }
    if (!o.plot.empty()) {
        progress.stage("plotting", 1);
        PlotMarks marks;
        // The mark for the aimed loudness is set only if the plug-in really leveled that way: the
        // client answers from the settings in effect, which may come from the configuration and
        // not from the flag, and a bypassed run is not leveled at all.
        if (client.evenLoudness() && !o.bypass) marks.aimBelowCeilingLu = even::kAimBelowCeilingLU;
        if (!writePlot(pending.temporaryFor(o.plot), figures, marks))
            throw std::runtime_error("cannot write the plot '" + o.plot + "'");
        progress.finish();
    }
    if (!o.plotData.empty()) {
        const std::string temp = pending.temporaryFor(o.plotData);
        std::ofstream file;
        file.open(temp, std::ios::binary | std::ios::trunc);
        file << loudnessSeriesCsv(figures);
        // Closed before the check, for buffered text may reach the disk only now; a failed open,
        // write or close each leaves the stream in a failed state.
        file.close();
        if (!file) throw std::runtime_error("cannot write '" + o.plotData + "'");
    }
    // Reached only when each requested output has been written; an exception in an earlier stage
    // skips it.
    pending.commit();

    // Warnings go to standard error, so that CSV or JSON on standard output stays parseable.
    for (const auto& s : figures)
        if (s.nonFinite > 0)
            std::fprintf(stderr,
                         "calmcrest-audition: warning: '%s' holds %ld samples that are not "
                         "numbers (NaN or infinite); each was played as one sample of silence\n",
                         shown(s.path).c_str(), s.nonFinite);
    for (const auto& s : figures)
        if (s.clipped > 0)
            std::fprintf(stderr,
                         "calmcrest-audition: warning: '%s': the conversion to the client's "
                         "16 bits clipped %ld samples, each held at full scale (the input "
                         "figures are of the recording as decoded)\n",
                         shown(s.path).c_str(), s.clipped);
    // The full length is rebuilt from what was played: 8 s of frames with 2 s missing reads "2.00
    // s missing of 10.00 s".
    for (const auto& s : figures)
        if (s.missingSeconds > 0)
            std::fprintf(stderr,
                         "calmcrest-audition: warning: '%s' ends %.2f s before its header says "
                         "(%.2f s missing of %.2f s); it was played as far as it goes\n",
                         shown(s.path).c_str(), s.missingSeconds, s.missingSeconds,
                         s.missingSeconds + double(s.frames) / kClientRate);
    const std::string report = o.json  ? jsonText(findings)
                               : o.csv ? csvText(findings)
                                       : tableText(findings);
    // A full disk or a closed standard output loses the figures: that is a failure, said.
    std::fputs(report.c_str(), stdout);
    // Standard output is buffered, so a write error may show only at the flush; ferror also
    // catches one that fputs has already met.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw std::runtime_error(std::string("cannot write the report to standard output: ") +
                                 std::strerror(errno));
    return 0;
}

// A standard stream the run was started without is held by /dev/null, read-only: no file the run
// opens takes its number, and a report written to it fails as it should.
void holdClosedStandardStreams() {
    // Ascending order matters: open gives the lowest free number, so with the lower streams
    // already held, a closed one usually gets its own number back and the descriptor is simply
    // left open.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDONLY);
        // When open gave another number, the descriptor is copied onto the wanted one and the
        // spare is closed.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    holdClosedStandardStreams();
    Options o;
    // Set before parsing, so that --plugin simply replaces it.
    o.plugin = defaultPlugin();
    CLI::App app{
        "Plays recordings through the Calmcrest plug-in, each file a speaker, as the "
        "TeamSpeak 3 client would, and reports loudness before and after: a table on standard "
        "output of each speaker's integrated loudness (LUFS), loudness range (LU) and sample peak "
        "(dBFS) before and after, the speaker's ceiling, and how much of the output is above it.",
        "calmcrest-audition"};
    app.set_version_flag("--version", "calmcrest-audition " CALMCREST_VERSION);
    app.add_option("inputs", o.inputs,
                   "Speaker recordings: any format libsndfile reads (WAV of any sample type, "
                   "FLAC, Ogg Vorbis, Opus, MP3, ...), any rate, mono or stereo")
        ->required();
    app.add_option("--plugin", o.plugin,
                   "The plug-in library (default: ../lib/calmcrest/ beside the installed tool, "
                   "else the build folder's)")
        ->type_name("FILE");
    app.add_option("--config", o.settings.configFile,
                   "Start from this Calmcrest.ini (never written); speakers are known by their "
                   "file names")
        ->type_name("FILE");
    // The help text and the check draw on the same table entry, so they cannot disagree. The
    // option stays unset unless given, which lets the configuration's value, or else the default,
    // stand.
    const NumberSetting& ceiling = kSettings.limiterDB;
    app.add_option("--ceiling", o.settings.ceilingDbfs,
                   "Ceiling in " + std::string(ceiling.unit) + ", " + figure(ceiling.lowest) +
                       " to " + figure(ceiling.highest) + " (default: the configuration's, else " +
                       figure(ceiling.byDefault) + ")")
        ->check(kFinite & inRange(ceiling.lowest, ceiling.highest));
    const NumberSetting& boost = kSettings.normLevelDB;
    app.add_option("--boost", o.settings.boostDb,
                   "Largest boost in " + std::string(boost.unit) + ", " + figure(boost.lowest) +
                       " to " + figure(boost.highest) + " (default: the configuration's, else " +
                       figure(boost.byDefault) + ")")
        ->check(kFinite & inRange(boost.lowest, boost.highest));
    app.add_flag("--no-normalize", o.settings.noNormalize, "Do not lift quiet speakers");
    app.add_flag("--even", o.settings.even,
                 "Level with even loudness: every speaker the boost can reach ends at the same "
                 "integrated loudness, " +
                     figure(even::kAimBelowCeilingLU) +
                     " LU below the ceiling (the configuration's " +
                     std::string(kSettings.evenLoudness.key) +
                     " key; default: " + (kSettings.evenLoudness.byDefault ? "on" : "off") + ")");
    // The default shown in the help is read from the variable at this moment, so it must already
    // hold its initial value.
    app.add_option("--block-ms", o.blockMs, "Block length in milliseconds, as the client sends")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--out", o.out,
                   "Folder for DIR/<speaker>.leveled.wav and, for two speakers or more, "
                   "DIR/mix.wav (16-bit, 48 kHz WAV; RF64 beyond 4 GiB)")
        ->type_name("DIR");
    app.add_option("--plot", o.plot,
                   "PNG picture: every speaker's short-term loudness after leveling on one axis, "
                   "then each speaker's peaks and short-term loudness over time, before and after")
        ->type_name("FILE");
    app.add_option("--plot-data", o.plotData,
                   "The picture's loudness curves as CSV: per speaker and time step, the "
                   "short-term loudness before and after")
        ->type_name("FILE");
    auto* csv = app.add_flag("--csv", o.csv, "Print the table as comma-separated values");
    // Giving both formats is a parse error, so the choice of report never has to settle between
    // them.
    app.add_flag("--json", o.json, "Print the figures as JSON")->excludes(csv);
    app.add_flag("--bypass", o.bypass,
                 "Measure the recordings as they are, without the plug-in (to compare others' "
                 "processing); the ceilings are still those of the settings");
    auto* turns = app.add_flag("--turns", o.turns,
                               "In the mix, each speaker starts where the one before ends");
    app.add_option("--stagger", o.stagger,
                   "In the mix, each speaker starts this many seconds after the one before")
        ->check(kFinite & inRange(0.0, 3600.0))
        ->excludes(turns);
    // The manual page is made from this help (help2man): a line ending in ':' heads a section.
    app.footer(
        "Exit status:\n"
        "  0        done\n"
        "  1        a file or the plug-in could not be used, or the report or an output could "
        "not be written; one line on standard error says why, and nothing is left behind\n"
        "  2        wrong options\n"
        "  128 + N  ended by signal N (SIGINT, SIGTERM, SIGHUP); the partial outputs and the "
        "temporary folder are removed first\n"
        "\n"
        "Examples:\n"
        "  calmcrest-audition *.wav --even --plot levels.png\n"
        "      each file a speaker, leveled evenly; the table, and the picture in levels.png\n"
        "  calmcrest-audition alice.flac bob.wav --ceiling -12 --boost 15 --out leveled/\n"
        "      leveled/alice.leveled.wav, leveled/bob.leveled.wav and leveled/mix.wav\n"
        "  calmcrest-audition --config ~/.ts3client/Calmcrest.ini *.wav --csv\n"
        "      your own settings from the client, the figures as comma-separated values\n"
        "  calmcrest-audition --bypass --json processed.wav\n"
        "      measures a recording as it is, to compare other processing");
    // Help and version requests are exceptions derived from ParseError, so they are caught first;
    // otherwise they would be reported as wrong options with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "calmcrest-audition: %s (see --help)\n", e.what());
        return 2;
    }
    // Started after parsing, since runs that end with the help or an option error create nothing
    // to remove.
    interruption::watch();
    // A reader that went away (`| head`, `| true`) is a report that cannot be written: said, and
    // cleaned up after, not a death by SIGPIPE that leaves the run's folder behind.
    std::signal(SIGPIPE, SIG_IGN);
    // The last argument 0 keeps a platform the user has already set; otherwise Qt draws without
    // needing a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's notes about its own environment are not the listener's business.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Debug, info and warning messages are dropped. After a fatal one, Qt aborts the process
        // once this handler returns.
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "calmcrest-audition: %s\n", text.toLocal8Bit().constData());
    });
    try {
        const int status = run(o);
        // By now the locals of the run are destroyed, and an interruption from here on leaves the
        // created folders in place.
        interruption::forgetFolders();
        // Some file systems report a failed write only at the close, so a flush that succeeded is
        // not yet the last word.
        if (std::fclose(stdout) != 0) {
            std::fprintf(stderr,
                         "calmcrest-audition: cannot write the report to standard "
                         "output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const std::exception& e) {
        // Unwinding has already destroyed the run's locals, so files removed by their destructors
        // no longer keep a created folder from being empty.
        interruption::removeEmptyFolders();
        std::fprintf(stderr, "calmcrest-audition: %s\n", shown(e.what()).c_str());
        return 1;
    }
}

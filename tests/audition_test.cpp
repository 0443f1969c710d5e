/*
 * Runs the calmcrest-audition command-line tool as a child process on recordings synthesized into
 * a folder made afresh for each test, then checks its exit status, its two output streams and the
 * files it leaves. The usual path writes inputs with writeTone or writeSamples, runs them through
 * audition, and reads the Result back with table, jsonNumber, seriesOf or pictureAt. Expected
 * figures come from the arithmetic of known signals or from libebur128 and libsndfile called
 * directly, as in measured. The KWeightedSteps test alone skips the tool and feeds the meter class
 * itself, against libebur128's windows. Tests that need signals, resource limits, memory figures
 * or a pipe without a reader fork the child themselves instead of going through audition. The
 * paths of the tool, of CMake and of the build folder are macros that the build has to define.
 */
#include "audio_format.h"
#include "meters.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sndfile.h>
#include <ebur128.h>
#include <soxr.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The outcome of one run. The status is the exit code, or -1 from the helpers that use it for a
// child that did not exit by itself; auditionIntoAClosedPipe gives 128 plus the signal's number
// instead. Helpers that send standard output to /dev/null leave `out` empty, so an empty `out`
// from them proves nothing.
struct Result {
    int status;
    std::string out, err;
};

// Both strings are pasted unquoted into one shell command, which callers make use of. The
// environment may be an assignment such as TMPDIR=..., a wrapper such as `timeout 20`, or a
// command ending in a semicolon such as `umask 022;`. The arguments may hold redirections such as
// `>/dev/full`. For the same reason a path with blanks or quotes in it has to pass through
// quoted() first.
Result audition(const std::string& arguments, const std::string& environment = "") {
    char pattern[] = "/tmp/calmcrest-stderr-XXXXXX";
    // Only the unique name is wanted: mkstemp creates the file, and the shell opens it again by
    // name for `2>`. A popen pipe carries standard output alone, so standard error needs a place
    // of its own to be told apart from it.
    const int fd = mkstemp(pattern);
    close(fd);
    const std::string command =
        environment + " " + CALMCREST_AUDITION_PATH + " " + arguments + " 2>" + pattern;
    FILE* pipe = popen(command.c_str(), "r");
    Result r{};
    std::array<char, 4096> buffer{};
    // Read to the end before pclose. A reader that closed the pipe early would make the tool's
    // later writes fail, and the run would then be judged for something the test did.
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        r.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    // Exit codes lie in 0 to 255, so -1 cannot be taken for one.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(pattern);
    std::ostringstream err;
    // Inserting an empty buffer sets the stream's fail bit, but err.str() still gives an empty
    // string, which is what a quiet run should yield.
    err << in.rdbuf();
    r.err = err.str();
    fs::remove(pattern);
    return r;
}

// Samples as given (1.0 is full scale), float or double, written in the format named.
template <class Sample>
void writeSamples(const fs::path& path, int rate, int channels, const std::vector<Sample>& samples,
                  int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    // An ASSERT in a helper returns from the helper only. The calling test goes on without the
    // file and shows further failures after this one, so the first message is the one to read.
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Float files keep what lies beyond full scale; 16-bit ones are written as they are.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Samples are interleaved, so frames are the total divided by the channels. A last frame that
    // is not complete would be dropped by the integer division.
    const auto frames = static_cast<sf_count_t>(samples.size() / channels);
    // The branch is chosen at compile time, because each call takes one pointer type. A sample
    // type other than double has to be float, or the second call does not compile.
    if constexpr (std::is_same_v<Sample, double>) sf_writef_double(f, samples.data(), frames);
    else sf_writef_float(f, samples.data(), frames);
    // Closing finishes the header with the final length, so the file is ready for the tool only
    // after this.
    sf_close(f);
}

// A sine tone of the given peak level, written as 16-bit WAV unless another format is named.
void writeTone(const fs::path& path, int rate, int channels, double seconds, double peakDbfs,
               double hz = 1000.0, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    // Truncated to whole frames: 0.5 s at 16,000 Hz is 8,000 frames.
    const long frames = static_cast<long>(seconds * rate);
    // The level is that of the sine's peak, not its RMS: -20 dBFS gives 0.1 and -1 dBFS gives
    // 0.891. A positive level such as 6 gives 1.995, which only a floating-point format keeps.
    const double amplitude = std::pow(10.0, peakDbfs / 20.0);
    // One double per sample of the whole recording: 300 s of mono at 48 kHz takes about 115 MB
    // here, in the test's own process. writeLongTone is there for longer ones.
    std::vector<double> samples(frames * channels);
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = amplitude * std::sin(2 * M_PI * hz * i / rate);
    writeSamples(path, rate, channels, samples, format);
}

// 16-bit samples of a file the tool wrote.
std::vector<short> samplesOf(const fs::path& path) {
    // libsndfile requires the structure to be zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // An unreadable file gives an empty vector and no failure. Two unreadable files would compare
    // equal, so a test that compares two outputs also has to check that one of them holds samples
    // or has the expected length.
    if (!f) return {};
    std::vector<short> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

// The path in single quotes for the shell, whatever characters it holds.
std::string quoted(const std::string& path) {
    // Inside single quotes the shell takes each character literally except the quote itself. That
    // one is written by ending the quotes, adding an escaped quote and opening them again: it's
    // becomes 'it'\''s'.
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened raises no failure here. It shows in the figures the caller
// compares, such as the frame count or the rate.
SF_INFO infoOf(const fs::path& path) {
    SF_INFO info{};
    if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) sf_close(f);
    return info;
}

// One record of RFC 4180 CSV: fields split at commas outside quotes, doubled quotes undone.
std::vector<std::string> csvFields(const std::string& line) {
    // Starting with one empty field keeps back() valid from the first character on. A line with n
    // separating commas gives n + 1 fields, and an empty line gives one empty field.
    std::vector<std::string> fields(1);
    bool inQuotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // This test has to come before the plain quote test, or a doubled quote would close and
        // reopen the field and vanish. Traced on "a,b ""q""": the first quote opens, the comma is
        // kept, the pair gives one quote, then q, then another pair gives a quote, and the last
        // one closes. The field is a,b "q".
        if (inQuotes && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            // An undoubled quote only switches the state and is not kept as part of the field.
            inQuotes = !inQuotes;
        } else if (c == ',' && !inQuotes) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Rows of the --csv table, by speaker, then by column name.
std::map<std::string, std::map<std::string, double>> table(const std::string& csv) {
    // The first field of each row becomes the outer key and the header's names become the inner
    // ones, so a test asks for rows["tone"]["in_lufs"]. The speaker is the input's file name
    // without its extension.
    std::istringstream lines(csv);
    std::string header;
    std::getline(lines, header);
    const std::vector<std::string> columns = csvFields(header);
    std::map<std::string, std::map<std::string, double>> rows;
    // Lines are split before quotes are looked at. A quoted name with a line break in it therefore
    // falls into two lines that yield no figures: the first has a single field, and the second
    // opens at its closing quote and takes the commas into that field.
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = csvFields(line);
        // An empty cell makes no entry. Reading it later through operator[] on the returned map
        // gives 0.0, as does a column name that is not in the header, so an expectation of zero is
        // weaker than one of another value. A filled cell that is not a number makes stod throw;
        // "-inf" is read as minus infinity.
        for (size_t i = 1; i < fields.size() && i < columns.size(); ++i)
            if (!fields[i].empty()) rows[fields[0]][columns[i]] = std::stod(fields[i]);
    }
    return rows;
}

class Audition : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/calmcrest-audition-test-XXXXXX";
        // A fatal failure in SetUp keeps googletest from running the test body, which would
        // otherwise build its paths from an empty folder name.
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    // Removes whatever a test or the tool left in the folder. What the tool leaves elsewhere is
    // not seen here, which is why tests about leftovers point TMPDIR into this folder.
    void TearDown() override { fs::remove_all(dir); }
    // The path comes back unquoted for the shell. An empty name gives the folder itself with a
    // trailing slash, which some cases use as an input or as the --out folder.
    std::string at(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// A sine's RMS is 3.01 dB under its peak, so peaks of -20 and -40 dBFS should measure about -23
// and -43 LUFS, 20 LU apart. The quiet tone can rise by 10 dB only and the other rises by about 5,
// which leaves 20 + 5 - 10 = 15 LU.
TEST_F(Audition, LoudnessOfKnownTones) {
    writeTone(at("tone.wav"), kClientRate, 1, 10.0, -20.0);
    writeTone(at("low.wav"), kClientRate, 1, 10.0, -40.0);
    const Result r = audition(at("tone.wav") + " " + at("low.wav") + " --csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // A copy that is not const, because operator[] is used on it below.
    auto rows = table(r.out);
    EXPECT_NEAR(rows["tone"]["in_lufs"], -23.0, 0.3);
    EXPECT_NEAR(rows["tone"]["in_peak_dbfs"], -20.0, 0.1);
    EXPECT_NEAR(rows["low"]["in_lufs"], -43.0, 0.3);
    // The spread belongs to the whole run and not to one speaker, yet it is read from a speaker's
    // row, as the table has no summary row.
    EXPECT_NEAR(rows["tone"]["spread_in_lu"], 20.0, 0.3);
    // The quiet tone is lifted by the whole 10 dB cap, the other by about 5 dB.
    EXPECT_NEAR(rows["tone"]["spread_out_lu"], 15.0, 1.0);
    EXPECT_LE(rows["tone"]["out_peak_dbfs"], -10.0 + 0.1);
    EXPECT_EQ(rows["tone"]["longest_above_ms"], 0.0);

    // With room for 30 dB both reach the level the leveler aims at.
    const Result boosted = audition(at("tone.wav") + " " + at("low.wav") + " --csv --boost 30");
    ASSERT_EQ(boosted.status, 0) << boosted.err;
    rows = table(boosted.out);
    EXPECT_LT(rows["low"]["spread_out_lu"], 1.0);
    // RMS at 0.4 of the -10 dBFS ceiling; a 1 kHz tone reads 0.69 LU below its RMS level.
    EXPECT_NEAR(rows["low"]["out_lufs"], 20 * std::log10(0.4) - 10.0 - 0.69, 0.5);
}

// Follows a setting by two routes, an option and a configuration file, by what it does to the
// sound. The tone at -1 dBFS is far over each ceiling used, so its output peak shows which ceiling
// was applied.
TEST_F(Audition, SettingsReachThePlugin) {
    writeTone(at("loud.wav"), kClientRate, 1, 5.0, -1.0);
    const Result plain = audition(at("loud.wav") + " --csv --ceiling -20");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_LE(table(plain.out)["loud"]["out_peak_dbfs"], -20.0 + 0.2);

    // The stream is a temporary that is destroyed at the semicolon. The text is thus flushed and
    // closed before the tool opens the file.
    std::ofstream(at("saved.ini")) << "limiterDB=-25\nlimiter_loud=-6\n";
    const Result configured = audition(at("loud.wav") + " --csv --config " + at("saved.ini"));
    ASSERT_EQ(configured.status, 0) << configured.err;
    // The file sets -25 for all and -6 for the speaker named loud. A peak above -10 can only mean
    // that the speaker's own value won.
    const double peak = table(configured.out)["loud"]["out_peak_dbfs"];
    EXPECT_GT(peak, -10.0) << "the speaker's own ceiling of -6 applies";
    std::ifstream again(at("saved.ini"));
    std::string text((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(text, "limiterDB=-25\nlimiter_loud=-6\n") << "the configuration is never written";
}

// With --bypass the output columns describe the unprocessed recording, so the two loudness figures
// have to be equal exactly and not just close.
TEST_F(Audition, BypassMeasuresTheRecordingsAsTheyAre) {
    writeTone(at("loud.wav"), kClientRate, 1, 3.0, -1.0);
    const Result r = audition(at("loud.wav") + " --csv --bypass --ceiling -20");
    ASSERT_EQ(r.status, 0) << r.err;
    auto row = table(r.out)["loud"];
    EXPECT_EQ(row["out_lufs"], row["in_lufs"]);
    EXPECT_NEAR(row["out_peak_dbfs"], -1.0, 0.1);
    // The ceiling of -20 dBFS is 0.112 of the tone's peak at -1 dBFS. A sine is beyond that
    // fraction of its peak for about 93 % of its samples, so 50 leaves ample room.
    EXPECT_GT(row["above_ceiling_percent"], 50.0);
}

TEST_F(Audition, SpeakersOfAnyRateAndChannelCountAreLeveledAt48kHz) {
    writeTone(at("cd.wav"), 44100, 1, 2.0, -30.0, 300.0);
    writeTone(at("stereo.wav"), kClientRate, 2, 1.0, -6.0, 500.0);
    writeTone(at("phone.wav"), 16000, 1, 0.5, -12.0, 200.0);
    const Result r = audition(at("cd.wav") + " " + at("stereo.wav") + " " + at("phone.wav") +
                              " --out " + at("out") + " --plot " + at("out/levels.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The output folder does not exist before this run, so the leveled files, the mix and a plot
    // placed inside it also show that the run creates it.
    const struct {
        const char* file;
        int channels;
        long frames;
    } expected[] = {{"cd.leveled.wav", 1, 96000},
                    {"stereo.leveled.wav", 2, kClientRate},
                    {"phone.leveled.wav", 1, 24000},
                    {"mix.wav", 2, 96000}};
    for (const auto& e : expected) {
        const SF_INFO info = infoOf(dir / "out" / e.file);
        EXPECT_EQ(info.samplerate, kClientRate) << e.file;
        EXPECT_EQ(info.channels, e.channels) << e.file;
        // Resampling may end a frame or so early or late, hence the tolerance of two frames.
        EXPECT_NEAR(info.frames, e.frames, 2) << e.file;
    }
    EXPECT_GT(fs::file_size(dir / "out" / "levels.png"), 1000u);
    EXPECT_NE(r.out.find("Spread of integrated loudness"), std::string::npos);
}

// Each case is a failure at run time: status 1, one line on standard error with the tool's name in
// front, an empty standard output and no output file. A wrong command line is kept apart from that
// by status 2, checked at the end.
TEST_F(Audition, BadInputIsRefusedWithOneLineAndNothingWritten) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("mix.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("surround.wav"), kClientRate, 3, 1.0, -20.0);
    std::ofstream(at("text.wav")) << "this is not audio";
    std::ofstream(at("a-file")) << "x";
    // The bytes of mix.wav are kept because one case sends its output into the folder that holds
    // this input, where the run's own mix would take the same name.
    const std::string before = [&] {
        std::ifstream in(at("mix.wav"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    const struct {
        const char* name;
        std::string arguments;
    } cases[] = {
        {"missing file", at("nowhere.wav") + " --out " + at("out")},
        {"not audio", at("text.wav") + " --out " + at("out")},
        {"three channels", at("surround.wav") + " --out " + at("out")},
        {"folder as input", at("") + " --out " + at("out")},
        {"same speaker twice", at("good.wav") + " " + at("good.wav") + " --out " + at("out")},
        {"output folder under a file", at("good.wav") + " --out " + at("a-file/out")},
        {"mix over an input", at("good.wav") + " " + at("mix.wav") + " --out " + at("")},
        {"plot over an input", at("good.wav") + " --plot " + at("good.wav")},
        {"plugin that is not one", at("good.wav") + " --plugin " + at("a-file")},
    };
    // The cases share one folder and run in turn, so a file wrongly left by one would also show in
    // the checks of those after it.
    for (const auto& c : cases) {
        const Result r = audition(c.arguments);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.name;
        EXPECT_FALSE(fs::exists(at("out/good.leveled.wav"))) << c.name;
        // The second place to look is the fixture's folder itself, which one case names as --out.
        EXPECT_FALSE(fs::exists(at("good.leveled.wav"))) << c.name;
    }
    std::ifstream in(at("mix.wav"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before);
    // Searches the whole folder once after the last case, since an unfinished output could lie
    // beside any of the targets used.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
            << entry.path();

    // Without an input the command line itself is wrong, which is status 2. The wording is left
    // open here, and only some explanation is required.
    const Result none = audition("");
    EXPECT_EQ(none.status, 2) << "no input";
    EXPECT_FALSE(none.err.empty());
}

// The same tone is stored in formats that differ in sample type, rate, channels and codec, and
// then measured with --bypass. The figures thus depend on decoding and metering alone, not on
// leveling.
TEST_F(Audition, EveryFormatIsReadAtItsTrueLevel) {
    const struct {
        const char* file;
        int format, rate, channels;
        double tolerance;  // dB; lossy codecs move the level, and their peaks more
    } cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kClientRate, 1, 0.1},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, kClientRate, 2, 0.1},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 1, 0.1},
        {"float48.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, kClientRate, 1, 0.1},
        {"double48.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, kClientRate, 2, 0.1},
        {"float44.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 0.1},
        // Measured at its own rate: libebur128's weighting filter at 8 kHz reads this tone
        // 0.2 LU louder than at 48 kHz.
        {"double8.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 8000, 1, 1.0},
        {"flac.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 2, 0.1},
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, 1.0},
        {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, kClientRate, 1, 1.0},
        {"mp3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, 1.0},
    };
    // One run takes all the files. The names before the extension have to differ from each other,
    // because they become the row names.
    std::string arguments = "--csv --bypass";
    for (const auto& c : cases) {
        writeTone(at(c.file), c.rate, c.channels, 3.0, -20.0, 440.0, c.format);
        arguments += " " + at(c.file);
    }
    const Result r = audition(arguments);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = table(r.out);
    // Every file against the plain 16-bit one: a second channel of the same tone adds 3.01 LU.
    const double reference = rows["pcm16"]["in_lufs"];
    EXPECT_NEAR(reference, -23.0, 1.0);
    for (const auto& c : cases) {
        // The row is const, so its columns are read with at(), which throws for a missing column
        // where operator[] on a row that can change would read 0.
        const auto& row = rows[fs::path(c.file).stem().string()];
        EXPECT_NEAR(row.at("in_peak_dbfs"), -20.0, c.tolerance) << c.file;
        // The loudness is held closer than the peak, at 0.05 plus a quarter of the format's
        // tolerance: 0.075 LU for the exact formats and 0.3 LU for those with a tolerance of 1.0.
        EXPECT_NEAR(row.at("in_lufs"), reference + (c.channels == 2 ? 3.01 : 0.0),
                    0.05 + c.tolerance / 4)
            << c.file;
    }
}

// A float recording with isolated NaN and infinite samples in a steady tone.
void writeToneWithHoles(const fs::path& path, int rate, const std::vector<long>& holes) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Two seconds of mono, so the positions in `holes` have to be below 2 * rate; they are used as
    // indices without a check.
    std::vector<float> samples(rate * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.1f * std::sin(2 * M_PI * 300.0 * i / rate);
    // Even entries become NaN and odd ones infinity, so three holes give NaN, infinity, NaN. A
    // float format is needed because integer samples can hold neither.
    for (size_t k = 0; k < holes.size(); ++k) samples[holes[k]] = k % 2 ? INFINITY : NAN;
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

// Runs once at the client's rate and once at 44,100 Hz, where the samples also pass through a
// resampler. A NaN that got into its filter would spread over the neighbouring output samples.
TEST_F(Audition, SamplesThatAreNotNumbersBecomeOneSampleOfSilenceEach) {
    for (int rate : {kClientRate, 44100}) {
        SCOPED_TRACE(rate);
        const std::string name = "holes" + std::to_string(rate);
        // The holes lie 1/2, 1 and 4/3 seconds in, which is after 150, 300 and 400 whole cycles of
        // the 300 Hz tone. The tone crosses zero there, so a single silenced sample does not
        // lengthen the quiet run measured below.
        writeToneWithHoles(at(name + ".wav"), rate, {rate / 2, rate, rate + rate / 3});
        const Result r = audition(at(name + ".wav") + " --csv --bypass --out " + at("out"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table(r.out)[name]["non_finite_samples"], 3.0);
        EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(name + ".wav"), std::string::npos) << r.err;
        // The blanks on both sides keep a longer number that contains the digit from passing for
        // the count.
        EXPECT_NE(r.err.find(" 3 "), std::string::npos) << r.err;
        // The tone goes on through each hole: no stretch of silence longer than a zero crossing.
        const std::vector<short> out = samplesOf(dir / "out" / (name + ".leveled.wav"));
        ASSERT_FALSE(out.empty());
        long run = 0, longest = 0;
        // The tone peaks at about 3,277 in 16 bits and moves by about 129 per sample near zero at
        // 48 kHz. Four samples in a row span 386 and can all lie within 200 of zero, while five
        // would span 515. A longer run thus means that silence was put in.
        for (short x : out) {
            run = std::abs(x) < 200 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, 4);
    }
}

// Each row pairs a configuration and options with the ceiling expected for two speakers, of whom
// only loud has a key of its own. That key beats both the global key and --ceiling, as in the
// fourth case: -3 for loud and -16 for other. Values outside the range are held at its ends, so
// -45 becomes -30 and 6 becomes 0.
TEST_F(Audition, EachSpeakerIsMeasuredAgainstItsOwnCeiling) {
    writeTone(at("loud.wav"), kClientRate, 1, 4.0, -1.0);
    writeTone(at("other.wav"), kClientRate, 1, 4.0, -1.0, 700.0);
    const struct {
        const char* name;
        std::string config, options;
        double loudCeiling, otherCeiling;
    } cases[] = {
        {"defaults", "", "", -10, -10},
        {"global option", "", "--ceiling -20", -20, -20},
        {"own ceiling", "limiterDB=-25\nlimiter_loud=-3\n", "", -3, -25},
        {"own ceiling beside the option", "limiter_loud=-3\n", "--ceiling -16", -3, -16},
        {"global out of range", "limiterDB=-45\n", "", -30, -30},
        {"own ceiling above full scale", "limiter_loud=6\n", "", 0, -10},
    };
    for (const auto& c : cases) {
        // Opening the stream truncates the file, so nothing of the case before remains. An empty
        // text makes an empty configuration, which has to be accepted and leave the defaults.
        std::ofstream(at("saved.ini")) << c.config;
        const Result r = audition(at("loud.wav") + " " + at("other.wav") + " --csv --config " +
                                  at("saved.ini") + " " + c.options);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        auto rows = table(r.out);
        EXPECT_NEAR(rows["loud"]["ceiling_dbfs"], c.loudCeiling, 0.01) << c.name;
        EXPECT_NEAR(rows["other"]["ceiling_dbfs"], c.otherCeiling, 0.01) << c.name;
        // Held at its own ceiling, a steady tone is over it only for the limiter's first moments.
        for (const char* speaker : {"loud", "other"}) {
            // The tone at -1 dBFS would be over each of these ceilings but the one at 0 for most
            // of its length. A share under 1 % therefore shows that the figure is counted against
            // the same ceiling that the limiter applied to this speaker.
            EXPECT_LT(rows[speaker]["above_ceiling_percent"], 1.0) << c.name << ", " << speaker;
            EXPECT_LE(rows[speaker]["out_peak_dbfs"], rows[speaker]["ceiling_dbfs"] + 6.0)
                << c.name << ", " << speaker;
        }
    }
}

// The value of "key": in a flat stretch of JSON text after `from`, as a number.
double jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    // Looks for the quoted key directly followed by its colon, so the text must have had its
    // blanks removed. Keys repeat from one speaker to the next, and `from` chooses the first one
    // past a given place.
    const size_t at = json.find("\"" + key + "\":", from);
    // NaN fails each comparison it enters, so a missing key fails the caller's EXPECT_NEAR instead
    // of passing as a number.
    if (at == std::string::npos) return NAN;
    // The value starts after the key, its two quotes and the colon, hence the 3. stod then stops
    // at the first character that is not part of the number.
    return std::stod(json.substr(at + key.size() + 3));
}

TEST_F(Audition, CsvAndJsonCarryTheTableForScripts) {
    // A comma, a blank and quotes in one name call for CSV quoting, JSON escaping and shell
    // quoting at once.
    const std::string odd = "a,b \"q\"";
    writeTone(at(odd + ".wav"), kClientRate, 1, 2.0, -20.0);
    writeTone(at("plain.wav"), kClientRate, 1, 2.0, -30.0);
    const std::string inputs = quoted(at(odd + ".wav")) + " " + at("plain.wav");
    const Result csv = audition(inputs + " --csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::istringstream lines(csv.out);
    std::vector<std::vector<std::string>> records;
    // The records are kept as they stand, beside the parsed table, so that their count and their
    // widths can be checked too.
    for (std::string line; std::getline(lines, line);) records.push_back(csvFields(line));
    ASSERT_EQ(records.size(), 3u) << "a header and one row per speaker, nothing else";
    for (const auto& r : records) EXPECT_EQ(r.size(), records[0].size()) << r[0];
    EXPECT_EQ(records[1][0], odd);
    EXPECT_EQ(records[2][0], "plain");

    const Result json = audition(inputs + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    auto rows = table(csv.out);
    // Searched in the output as it was printed, because the next step takes out blanks, including
    // the one inside this name.
    const size_t first = json.out.find("\"speaker\": \"a,b \\\"q\\\"\"");
    ASSERT_NE(first, std::string::npos) << json.out;
    // Layout is removed so that jsonNumber does not depend on how the JSON is indented.
    std::string flat;
    for (char c : json.out)
        if (c != ' ' && c != '\n') flat += c;
    const size_t plain = flat.find("\"speaker\":\"plain\"");
    ASSERT_NE(plain, std::string::npos);
    // Both speakers' figures, and the summary, are the same numbers in both forms.
    const size_t firstOut = flat.find("\"out\":");
    // The tolerance of 0.006 is just over half of 0.01, so a figure rounded to two decimals still
    // agrees with the unrounded one. The same tolerance returns in later tests for the same
    // reason.
    EXPECT_NEAR(jsonNumber(flat, "lufs", firstOut), rows[odd]["out_lufs"], 0.006);
    EXPECT_NEAR(jsonNumber(flat, "ceiling_dbfs"), rows[odd]["ceiling_dbfs"], 0.006);
    EXPECT_NEAR(jsonNumber(flat, "spread_in_lu"), rows["plain"]["spread_in_lu"], 0.006);
    EXPECT_NEAR(jsonNumber(flat, "spread_out_lu"), rows["plain"]["spread_out_lu"], 0.006);
    EXPECT_EQ(csv.out.find("spread,"), std::string::npos);
}

// Sorts runs by status: 0 for information that was asked for, 2 for a command line that cannot be
// accepted, 1 for a failure at run time. The ranges shown in the messages, -30 to 0 for the
// ceiling and 0 to 30 for the boost, are part of what is checked.
TEST_F(Audition, OptionsFollowTheConventions) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    const std::string good = at("good.wav");
    const struct {
        const char* name;
        std::string arguments;
        int status;
        const char* shown;  // on standard output for 0, on standard error otherwise
    } cases[] = {
        {"version", "--version", 0, "calmcrest-audition 5.0"},
        {"help shows the ceiling's default", "--help", 0, "else -10"},
        {"help shows the boost's default", "--help", 0, "else 10)"},
        {"help names the outputs", "--help", 0, "<speaker>.leveled.wav"},
        {"help names the mix", "--help", 0, "mix.wav"},
        {"ceiling not a number", good + " --ceiling nan", 2, "--ceiling"},
        {"ceiling infinite", good + " --ceiling -inf", 2, "--ceiling"},
        {"boost not a number", good + " --boost nan", 2, "--boost"},
        {"ceiling out of range", good + " --ceiling -40", 2,
         "--ceiling: Value -40 not in range -30 to 0"},
        {"boost out of range", good + " --boost 31", 2, "--boost: Value 31 not in range 0 to 30"},
        {"stagger not a number", good + " --stagger nan", 2, "--stagger"},
        {"unknown option", good + " --loudness", 2, "--loudness"},
        {"csv and json at once", good + " --csv --json", 2, "--json"},
        {"no input", "", 2, "inputs"},
        {"runtime failure", at("nowhere.wav"), 1, "nowhere.wav"},
    };
    for (const auto& c : cases) {
        const Result r = audition(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Help and version text belong on standard output, complaints on standard error, so the
        // expected status decides which stream is searched.
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ": " << text;
        // The braces keep the macro, which expands to an if with an else of its own, from being
        // paired with this if.
        if (c.status != 0) { EXPECT_TRUE(r.out.empty()) << c.name; }
    }
}

// TMPDIR points into the fixture's folder, so whatever the run keeps there can be checked. It has
// to be empty after a run that worked as well as after each way of failing, whether the trouble is
// the configuration, the plug-in or the output.
TEST_F(Audition, TemporaryFilesGoToTmpdirAndNeverStay) {
    writeTone(at("good.wav"), kClientRate, 1, 12.0, -20.0);
    fs::create_directories(at("tmp"));
    fs::create_directories(at("a-folder"));
    const std::string tmpdir = "TMPDIR=" + at("tmp");
    const struct {
        const char* name;
        std::string arguments;
        int status;
    } cases[] = {
        {"a run that works", at("good.wav") + " --out " + at("out"), 0},
        {"a run with a plot", at("good.wav") + " --plot " + at("levels.png"), 0},
        {"a missing configuration", at("good.wav") + " --config " + at("nowhere.ini"), 1},
        {"a folder as configuration", at("good.wav") + " --config " + at("a-folder"), 1},
        {"a plug-in that is not one", at("good.wav") + " --plugin " + at("good.wav"), 1},
        {"output that cannot be written", at("good.wav") + " --plot " + at("a-folder"), 1},
    };
    for (const auto& c : cases) {
        const Result r = audition(c.arguments, tmpdir);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Also says that the run took its temporary folder away by itself: the test empties
        // nothing between the cases.
        EXPECT_TRUE(fs::is_empty(at("tmp"))) << c.name;
        // Quiet on standard error when it is not a terminal, long input or not.
        if (c.status == 0) { EXPECT_EQ(r.err, "") << c.name; }
    }
    // A TMPDIR that is not there is used, not passed over.
    const Result r = audition(at("good.wav"), "TMPDIR=" + at("not-there"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(at("not-there")), std::string::npos) << r.err;
}

// Rebuilds the mix from the leveled files that the same run wrote and compares it sample by
// sample. The lengths follow from the starts of three 2 s speakers: together 2 s, in turn 6 s, and
// a second apart the last starts at 2 s and ends at 4 s.
TEST_F(Audition, TheMixIsSummedAsHeardAndSaysWhenItClips) {
    for (const char* name : {"one", "two", "three"})
        writeTone(at(name + std::string(".wav")), kClientRate, 1, 2.0, -1.0);
    const std::string all = at("one.wav") + " " + at("two.wav") + " " + at("three.wav");
    // For a leveled RMS of 0.4 of the ceiling, a tone peaks at about 0.57. At a ceiling of 0 dBFS
    // two in step reach 1.13 and three reach 1.70, so overlapping tones clip. At -20 dBFS three
    // together reach only 0.17.
    const struct {
        const char* name;
        std::string options;
        long frames;  // of the mix
        long offset;  // from one speaker's start to the next one's
        bool clips;
    } cases[] = {
        // Three tones in step, each leveled to about half of full scale at a ceiling of 0 dBFS.
        {"all at once", "--ceiling 0", 96000, 0, true},
        {"all at once, lower", "--ceiling -20", 96000, 0, false},
        {"taking turns", "--ceiling 0 --turns", 3 * 96000, 96000, false},
        {"staggered by a second", "--ceiling 0 --stagger 1", 4 * kClientRate, kClientRate, true},
        {"staggered by their length", "--ceiling 0 --stagger 2", 3 * 96000, 96000, false},
    };
    for (const auto& c : cases) {
        // Starts from no folder, so a file from the case before cannot stand in for one this run
        // failed to write.
        fs::remove_all(at("out"));
        const Result r = audition(all + " --out " + at("out") + " " + c.options);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const SF_INFO info = infoOf(dir / "out" / "mix.wav");
        EXPECT_EQ(info.frames, c.frames) << c.name;
        // The leveled speakers added up at their starts, and held at full scale.
        std::vector<int> sum(static_cast<size_t>(c.frames), 0);
        long start = 0;
        for (const char* name : {"one", "two", "three"}) {
            const std::vector<short> v =
                samplesOf(dir / "out" / (name + std::string(".leveled.wav")));
            // Summed as int, since three 16-bit samples can exceed what a short holds. The second
            // bound guards the array if a leveled file runs longer than the table expects; the
            // length of the mix is checked separately.
            for (size_t i = 0; i < v.size() && start + i < sum.size(); ++i) sum[start + i] += v[i];
            start += c.offset;
        }
        const std::vector<short> mix = samplesOf(dir / "out" / "mix.wav");
        ASSERT_EQ(mix.size(), sum.size()) << c.name;
        long held = 0, differ = 0;
        for (size_t i = 0; i < sum.size(); ++i) {
            // Counts the sums that do not fit 16 bits. Their share is what the tool has to report
            // as clipped.
            held += sum[i] > INT16_MAX || sum[i] < INT16_MIN;
            // The clamp comes once, after the whole sum. Clamping after each added speaker would
            // give another result where a later sample has the opposite sign.
            differ += mix[i] != std::clamp<int32_t>(sum[i], INT16_MIN, INT16_MAX);
        }
        EXPECT_EQ(differ, 0) << c.name;
        EXPECT_EQ(held > 0, c.clips) << c.name;
        EXPECT_EQ(r.out.find("The mix clips") != std::string::npos, c.clips) << c.name << r.out;
        // The same options run again, this time for the JSON figure. It is compared to 1e-9, which
        // needs a value that is not rounded for display.
        const Result json = audition(all + " --json --out " + at("out") + " " + c.options);
        std::string flat;
        for (char ch : json.out)
            if (ch != ' ' && ch != '\n') flat += ch;
        EXPECT_NEAR(jsonNumber(flat, "clipped_percent"), 100.0 * held / double(mix.size()), 1e-9)
            << c.name;
    }
}

// Peak resident memory of one run of the tool, in kilobytes, measured in the child itself.
long peakKilobytes(const std::vector<std::string>& arguments) {
    // The pointers refer to the strings in `arguments`, which outlive the exec because the caller
    // holds them. The null pointer added below ends the list, as execv requires; the const_cast is
    // needed only for execv's signature.
    std::vector<char*> argv{const_cast<char*>(CALMCREST_AUDITION_PATH)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The report is discarded in the child alone; standard error stays connected, so that a
        // failing run can be read in the test's own output.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when the exec failed. _exit leaves out the parent's exit handlers and the
        // stdio buffers copied by the fork, which would otherwise be written twice.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child alone. getrusage for children would give the largest
    // of all children so far, and the later, longer run could not be compared with the shorter
    // one. A run that did not succeed gives -1, which the callers reject.
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status))
        return -1;
    // On Linux the value is in kilobytes.
    return usage.ru_maxrss;
}

// The two runs differ only in the length of their input and in where they write. Growth of up to
// half is accepted, so the check aims at buffers that scale with the recording and not at small
// differences between runs.
TEST_F(Audition, MemoryDoesNotGrowWithTheRecording) {
    writeTone(at("short.wav"), kClientRate, 1, 30.0, -20.0, 300.0);
    writeTone(at("long.wav"), kClientRate, 1, 300.0, -20.0, 300.0);
    const long shortRun = peakKilobytes({at("short.wav"), "--out", at("a"), "--plot", at("a.png")});
    const long longRun = peakKilobytes({at("long.wav"), "--out", at("b"), "--plot", at("b.png")});
    // Both have to be positive first. A failed long run gives -1, which would pass the comparison
    // below.
    ASSERT_GT(shortRun, 0);
    ASSERT_GT(longRun, 0);
    // Ten times the audio, held whole, would add 29 MB for each copy of it.
    EXPECT_LT(longRun, shortRun * 3 / 2)
        << shortRun << " kB for 30 s, " << longRun << " kB for 300 s";
}

// Installs the build into the fixture's folder and runs the tool from there, then runs a copy of
// the program alone from another folder. The first has to find its plug-in without being told
// where, and the second has to fail and point to the --plugin option.
TEST_F(Audition, InstalledToolFindsItsPlugin) {
    writeTone(at("tone.wav"), kClientRate, 1, 1.0, -20.0);
    const std::string install = std::string(CALMCREST_CMAKE) + " --install " + CALMCREST_BUILD_DIR +
                                " --prefix " + at("prefix") + " >/dev/null";
    // The output is discarded but standard error is not, so a failed installation explains itself
    // in the log.
    ASSERT_EQ(std::system(install.c_str()), 0);
    const std::string tool = at("prefix/bin/calmcrest-audition");
    fs::create_directories(at("elsewhere"));
    fs::copy_file(tool, at("elsewhere/calmcrest-audition"));
    const struct {
        const char* name;
        std::string tool;
        int status;
    } cases[] = {
        {"installed", tool, 0},
        {"copied away from its plug-in", at("elsewhere/calmcrest-audition"), 1},
    };
    for (const auto& c : cases) {
        // audition() runs the tool from the build, so this one is started by hand. Both streams
        // are merged, which serves both cases: the table for the installed tool and the error text
        // for the moved one.
        const std::string command = c.tool + " " + at("tone.wav") + " --csv 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        std::array<char, 4096> buffer{};
        while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), n);
        const int raw = pclose(pipe);
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << c.name << ": " << output;
        if (c.status == 0) {
            // count() looks without inserting, where operator[] would create the row it is asked
            // about.
            EXPECT_NE(table(output).count("tone"), 0u) << c.name << ": " << output;
        } else {
            EXPECT_NE(output.find("--plugin"), std::string::npos) << c.name << ": " << output;
        }
    }
}

// Runs the tool with every file it writes held under `bytes`, as a full disk would.
Result auditionWithFilesUnder(rlim_t bytes, const std::vector<std::string>& arguments,
                              const fs::path& errors) {
    // The arguments go directly to execv here, without a shell, so they need no quoting.
    std::vector<char*> argv{const_cast<char*>(CALMCREST_AUDITION_PATH)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Opened by the child and made its standard error before the limit is set. The file falls
        // under the limit like others, which a line of text does not come near.
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // An ignored signal stays ignored across exec, so the tool inherits this. With the default
        // action the kernel would end it at the first write past the limit, and its own handling
        // of errors would not run.
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
        // The soft and the hard limit are both set, so the tool cannot raise its own again.
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(errors);
    // The output is given as empty because the child's standard output went to /dev/null.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "",
            std::string((std::istreambuf_iterator<char>(in)), {})};
}

TEST_F(Audition, AWriteThatFailsMidwayLeavesNothingBehind) {
    writeTone(at("long.wav"), kClientRate, 2, 20.0, -20.0);
    writeTone(at("other.wav"), kClientRate, 1, 20.0, -30.0);
    writeTone(at("third.wav"), kClientRate, 1, 20.0, -25.0);
    fs::create_directories(at("tmp"));
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a leveled speaker", {at("long.wav"), at("other.wav"), "--out", at("out")}},
        // Taking turns, two mono speakers make a mix twice as long as either.
        {"the mix", {at("other.wav"), at("third.wav"), "--out", at("out"), "--turns"}},
    };
    for (const auto& c : cases) {
        // 2.5 MB: more than 20 s of mono (1.9 MB), less than 20 s of stereo or 40 s of mono.
        setenv("TMPDIR", at("tmp").c_str(), 1);
        // TMPDIR is set in the test's own environment because the child inherits it through fork
        // and exec. It is taken back right after the run so that later tests do not see it.
        const Result r = auditionWithFilesUnder(2'500'000, c.arguments, at("errors"));
        unsetenv("TMPDIR");
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        // The folder may be gone or may still be there, and both are accepted. An entry inside it
        // is reported by name.
        if (fs::exists(at("out")))
            for (const auto& entry : fs::directory_iterator(at("out")))
                ADD_FAILURE() << c.name << ": left " << entry.path();
        EXPECT_TRUE(fs::is_empty(at("tmp"))) << c.name;
    }
}

// A tone that speaks for a second and pauses for one, `seconds` long, on every channel.
std::vector<float> speakingTone(int rate, double seconds, double peak, double hz = 300.0,
                                int channels = 1) {
    // The pattern follows whole seconds through integer division: with i / rate even the tone
    // sounds, with it odd there is silence. The channels carry the same samples.
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[i * channels + c] =
                (i / rate) % 2 ? 0.0f
                               : static_cast<float>(peak * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

// A 16-bit WAV file written a second at a time, for recordings too long to hold as doubles.
void writeLongTone(const fs::path& path, double seconds, double peak) {
    SF_INFO info{};
    info.samplerate = kClientRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // One second is computed once and written again and again. 300 Hz makes 300 whole cycles in
    // it, so the phase fits at each join and no click gets into the loudness.
    std::vector<short> second(kClientRate);
    // Only whole seconds are written; a fraction in `seconds` is dropped.
    for (long s = 0; s < static_cast<long>(seconds); ++s) {
        for (long i = 0; i < kClientRate; ++i)
            second[i] = static_cast<short>(
                std::lround(peak * 32767 * std::sin(2 * M_PI * 300.0 * i / kClientRate)));
        sf_writef_short(f, second.data(), kClientRate);
    }
    sf_close(f);
}

// What an independent reading of a file gives, for comparison with the tool's figures. When the
// file cannot be opened the figures are NaN and the list is empty, so comparisons with them fail.
struct Reference {
    double integratedLufs, peakDbfs, rangeLu;
    std::vector<double> shortTerm;  // every 100 ms, as libebur128 reports it
};

// libebur128 on a file as libsndfile decodes it, at the file's own rate.
Reference measured(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {NAN, NAN, NAN, {}};
    // The short-term reading in the loop needs no flag of its own, as libebur128's loudness range
    // mode includes the short-term mode.
    ebur128_state* st = ebur128_init(static_cast<unsigned>(info.channels),
                                     static_cast<unsigned long>(info.samplerate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA);
    const long step = 100L * info.samplerate / 1000;
    std::vector<float> block(static_cast<size_t>(step) * info.channels);
    Reference r{NAN, -INFINITY, NAN, {}};
    float peak = 0;
    // Blocks of exactly 100 ms let the short-term loudness be read at the same moments at which
    // the tool reports it. At 44,100 Hz a block is 4,410 frames.
    for (sf_count_t got; (got = sf_readf_float(f, block.data(), step)) > 0;) {
        ebur128_add_frames_float(st, block.data(), static_cast<size_t>(got));
        // The highest sample as decoded, over all channels, without oversampling. Values above 1.0
        // in a float file count as they are.
        for (sf_count_t i = 0; i < got * info.channels; ++i)
            peak = std::max(peak, std::fabs(block[i]));
        // A last block that is not full still counts towards the integrated loudness and the peak,
        // but gets no short-term entry.
        if (got == step) {
            double st3 = -INFINITY;
            ebur128_loudness_shortterm(st, &st3);
            r.shortTerm.push_back(st3);
        }
    }
    ebur128_loudness_global(st, &r.integratedLufs);
    ebur128_loudness_range(st, &r.rangeLu);
    // Silence gives a peak of 0 and so minus infinity here.
    r.peakDbfs = 20 * std::log10(peak);
    ebur128_destroy(&st);
    sf_close(f);
    return r;
}

// Debian's recorded voices (alsa-utils) one after another, each followed by 5 s of digital
// silence, long enough for the K-weighting filter's memory to fade past the smallest normal
// double; with `channels` 2 the right channel starts at the second voice.
std::vector<float> recordedVoices(int channels, int rate) {
    // An empty result tells the caller that the recordings are not installed or are not 48 kHz
    // mono; the test turns that into a message of its own.
    std::vector<float> voices;
    for (const char* name : {"Front_Center", "Front_Left", "Rear_Right", "Side_Left"}) {
        SF_INFO info{};
        const std::string path = std::string("/usr/share/sounds/alsa/") + name + ".wav";
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f || info.channels != 1 || info.samplerate != 48000) return {};
        std::vector<float> voice(static_cast<size_t>(info.frames));
        sf_readf_float(f, voice.data(), info.frames);
        sf_close(f);
        voices.insert(voices.end(), voice.begin(), voice.end());
        voices.insert(voices.end(), 5 * 48000, 0.0f);
    }
    if (rate != 48000) {
        // Sized for the new rate with 16 samples to spare, as the division rounds down and the
        // resampler may give a few more.
        std::vector<float> resampled(voices.size() * static_cast<size_t>(rate) / 48000 + 16);
        size_t done = 0;
        soxr_oneshot(48000, rate, 1, voices.data(), voices.size(), nullptr, resampled.data(),
                     resampled.size(), &done, nullptr, nullptr, nullptr);
        // Cut to what was really produced, so the unused end of the buffer does not count as
        // silence.
        resampled.resize(done);
        voices = resampled;
    }
    std::vector<float> frames;
    // Each further channel starts a quarter of the whole length later and wraps round at the end.
    // The channels thus have the same length but differ at each moment, which shows up a meter
    // that confuses them.
    const size_t offset = voices.size() / 4;
    for (size_t i = 0; i < voices.size(); ++i)
        for (int c = 0; c < channels; ++c)
            frames.push_back(voices[(i + static_cast<size_t>(c) * offset) % voices.size()]);
    return frames;
}

// Scales by 32,768, rounds to the nearest and holds at the ends of the range: 1.0 would give
// 32,768, which does not fit, and becomes 32,767, while -1.0 gives -32,768 exactly.
std::vector<int16_t> asShorts(const std::vector<float>& samples) {
    std::vector<int16_t> shorts;
    for (float s : samples)
        shorts.push_back(
            static_cast<int16_t>(std::clamp(std::lrint(s * 32768.0), -32768L, 32767L)));
    return shorts;
}

// libebur128's loudness of each 100 ms step, fed 1000 frames at a time.
template <typename Sample>
std::vector<double> libraryWindows(const std::vector<Sample>& samples, int channels, int rate) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels),
                                     static_cast<unsigned long>(rate), EBUR128_MODE_S);
    // A step is a tenth of a second in frames, which comes out whole for the rates used: 4,800,
    // 4,410 and 1,600.
    const long frames = static_cast<long>(samples.size()) / channels, step = rate / 10;
    std::vector<double> windows;
    for (long f = 0; f < frames;) {
        // No block crosses the end of a step, since the window has to be read exactly there. At
        // 44,100 Hz a step is fed as four blocks of 1,000 and one of 410.
        const long take = std::min({1000L, frames - f, step - f % step});
        if constexpr (std::is_same_v<Sample, float>)
            ebur128_add_frames_float(st, samples.data() + f * channels, static_cast<size_t>(take));
        else ebur128_add_frames_short(st, samples.data() + f * channels, static_cast<size_t>(take));
        f += take;
        // Frames left over after the last full step give no window, just as the class under test
        // gives no step for them.
        if (f % step == 0) {
            double lufs = 0;
            ebur128_loudness_window(st, 100, &lufs);
            windows.push_back(lufs);
        }
    }
    ebur128_destroy(&st);
    return windows;
}

// A step's energy as libebur128 turns it into loudness.
double loudnessOfEnergy(double energy) {
    // Written with log(energy) / log(10.0) rather than log10, which may differ in the last bit;
    // the comparison that uses this is exact. Zero energy gives minus infinity instead of a call
    // to log(0).
    return energy > 0 ? 10 * (std::log(energy) / std::log(10.0)) - 0.691 : -HUGE_VAL;
}

// Feeds KWeightedSteps and libebur128 the same speech and compares each 100 ms step for equality,
// not closeness. The cases vary the rate, the channel count and the sample type, and each runs
// once alone and once with a second meter fed in the same call.
TEST(KWeightedSteps, AreLibebur128sWindowsToTheBitOnRecordedSpeech) {
    struct Case {
        int rate, channels;
        bool floats;
    };
    for (const Case c : {Case{48000, 1, false}, Case{48000, 2, false}, Case{44100, 1, true},
                         Case{16000, 2, true}, Case{16000, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
        const std::vector<float> floats = recordedVoices(c.channels, c.rate);
        ASSERT_FALSE(floats.empty()) << "needs alsa-utils' /usr/share/sounds/alsa";
        // Made even for the float cases, because both branches of the choice below name it.
        const std::vector<int16_t> shorts = asShorts(floats);
        const std::vector<double> expected = c.floats ? libraryWindows(floats, c.channels, c.rate)
                                                      : libraryWindows(shorts, c.channels, c.rate);
        const long frames = static_cast<long>(floats.size()) / c.channels;

        // Alone, and as the first lane beside the 48 kHz output's 16-bit samples of another
        // recording, which run out earlier.
        const std::vector<int16_t> other = asShorts(recordedVoices(c.channels, 48000));
        // The second lane ends no later than half way. The first then goes on alone, so one run
        // covers the joint call, the change to the plain one and the filter state carried across.
        const long otherFrames = std::min(frames / 2, static_cast<long>(other.size()) / c.channels);
        for (const bool together : {false, true}) {
            SCOPED_TRACE(together ? "together" : "alone");
            KWeightedSteps steps(c.channels, c.rate), beside(c.channels, 48000);
            std::vector<double> got;
            for (long f = 0; f < frames;) {
                // Blocks of 777 frames deliberately do not match the 1,000 used for libebur128, so
                // the result must not depend on how the input is cut up. room() keeps a block from
                // running past the end of the step.
                const long n = std::min({777L, frames - f, steps.room()});
                const size_t at = static_cast<size_t>(f * c.channels);
                if (together && f < otherFrames) {
                    // Both meters take the same number of frames in a joint call, so the room of
                    // both limits it. They fill at different times, as a step is 4,410 frames at
                    // 44,100 Hz and 4,800 at 48,000.
                    const long m = std::min({n, otherFrames - f, beside.room()});
                    if (c.floats)
                        KWeightedSteps::addTogether(steps, floats.data() + at, beside,
                                                    other.data() + at, m);
                    else
                        KWeightedSteps::addTogether(steps, shorts.data() + at, beside,
                                                    other.data() + at, m);
                    // The second meter's value is not compared. It is taken so that the meter can
                    // begin its next step.
                    if (beside.full()) beside.takeStep();
                    f += m;
                } else {
                    if (c.floats) steps.add(floats.data() + at, n);
                    else steps.add(shorts.data() + at, n);
                    f += n;
                }
                // A step is taken as soon as it is full and before more frames are added. Frames
                // after the last full step are never taken, which matches libraryWindows.
                if (steps.full()) got.push_back(loudnessOfEnergy(steps.takeStep()));
            }
            ASSERT_EQ(got.size(), expected.size());
            // -1000 in loudness is an energy of roughly 1e-100. Steps that low come only from the
            // filter ringing on after a voice, and counting them shows that this range was really
            // reached and compared.
            long fading = 0;  // steps of the filter's memory alone, far under any voice
            for (size_t k = 0; k < got.size(); ++k) {
                // Exact equality also works for silence, since minus infinity equals itself,
                // whereas a difference of the two would be NaN.
                EXPECT_EQ(got[k], expected[k]) << "step " << k;
                fading += std::isfinite(expected[k]) && expected[k] < -1000;
            }
            EXPECT_GT(fading, 8);
        }
    }
}

// The tool's input figures have to agree with libebur128 run on the file at its own rate, before
// conversion to the client's 16 bits. The clipping of that conversion is checked apart: a warning
// on standard error and a count in the table, both absent or zero for a recording that fits.
TEST_F(Audition, InputFiguresAreOfTheRecordingAsDecoded) {
    // Peaks at 1.2 (+1.58 dBFS), which only a float file can hold.
    std::vector<float> hot = speakingTone(kClientRate, 6.0, 1.2);
    writeSamples(at("hot.wav"), kClientRate, 1, hot, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSamples(at("hot44.wav"), 44100, 1, speakingTone(44100, 6.0, 1.2),
                 SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSamples(at("plain44.wav"), 44100, 2, speakingTone(44100, 12.0, 0.3, 300.0, 2),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    long beyond = 0;
    // From 32,767.5 on, a sample rounds past the largest 16-bit value. The product is formed in
    // double, so that a float's rounding does not move samples across that edge.
    for (float x : hot) beyond += std::fabs(double{x} * kShortFullScale) >= 32767.5;
    const struct {
        const char* speaker;
        // At the client's own rate the clipped samples can be counted in advance. After resampling
        // from 44,100 Hz they are other samples, so only their presence can be foretold.
        long clipped;  // -1: some, after resampling
    } cases[] = {{"hot", beyond}, {"hot44", -1}, {"plain44", 0}};
    // Done with and without --bypass, since leveling must not change what is said about the input.
    for (const char* mode : {"", " --bypass"}) {
        const Result r = audition(at("hot.wav") + " " + at("hot44.wav") + " " + at("plain44.wav") +
                                  " --csv" + mode);
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = table(r.out);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.speaker) + mode);
            const Reference file = measured(at(c.speaker + std::string(".wav")));
            EXPECT_NEAR(rows[c.speaker]["in_lufs"], file.integratedLufs, 0.006);
            EXPECT_NEAR(rows[c.speaker]["in_peak_dbfs"], file.peakDbfs, 0.006);
            EXPECT_NEAR(rows[c.speaker]["in_lra_lu"], file.rangeLu, 0.006);
            // The text up to the number. What follows it is read as the count, so a change in the
            // message's wording has to be made here too.
            const std::string line = "'" + at(c.speaker + std::string(".wav")) +
                                     "': the conversion to the client's 16 bits clipped ";
            const size_t warned = r.err.find(line);
            if (c.clipped == 0) {
                EXPECT_EQ(warned, std::string::npos) << r.err;
                EXPECT_EQ(rows[c.speaker]["clipped_samples"], 0.0);
            } else {
                ASSERT_NE(warned, std::string::npos) << r.err;
                // The count on standard error and the one in the table have to be the same number,
                // whatever it is.
                const long said = std::stol(r.err.substr(warned + line.size()));
                EXPECT_EQ(rows[c.speaker]["clipped_samples"], double(said));
                if (c.clipped > 0) {
                    EXPECT_EQ(said, c.clipped);
                } else {
                    EXPECT_GT(said, 0);
                }
            }
        }
        EXPECT_NEAR(rows["hot"]["in_peak_dbfs"], 20 * std::log10(1.2), 0.01);
    }
}

// A square wave of the given magnitude, as 16-bit samples.
void writeSquare(const fs::path& path, int magnitude, double seconds) {
    // Each half wave is 24 samples, so the wave is 1 kHz at 48 kHz. Each sample has the same
    // magnitude, which means that either none or all of them are above a given ceiling.
    std::vector<float> v(static_cast<size_t>(seconds * kClientRate));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>((i / 24) % 2 ? -magnitude : magnitude) /
               static_cast<float>(kShortFullScale);
    writeSamples(path, kClientRate, 1, v, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// Pins the edge between at the ceiling and above it. The ceiling of -10 dBFS is 10,362.15 on the
// 16-bit scale, so 10,362 is under it and 10,363 over it. Half scale is -6.0206 dBFS, which lies
// between the two ceilings tried with it.
TEST_F(Audition, AboveTheCeilingMeansLouderThanItOnThePeaksScale) {
    const struct {
        const char* name;
        int magnitude;
        double ceiling;
        double abovePercent;
    } cases[] = {
        // 10362 / 32768 is -10.0001 dBFS, the highest sample the plug-in holds at -10.
        {"held at -10", 10362, -10, 0},
        {"one step over -10", 10363, -10, 100},
        {"full scale at 0", 32767, 0, 0},
        {"half scale just under -6.0205", 16384, -6.0205, 0},
        {"half scale just over -6.0207", 16384, -6.0207, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSquare(at("square.wav"), c.magnitude, 1.0);
        // %g keeps the four decimals of -6.0205 and -6.0207, which std::to_string would pad and a
        // shorter format would merge.
        char ceiling[32];
        std::snprintf(ceiling, sizeof ceiling, "%g", c.ceiling);
        const Result r = audition(at("square.wav") + " --csv --bypass --ceiling " + ceiling);
        ASSERT_EQ(r.status, 0) << r.err;
        auto row = table(r.out)["square"];
        EXPECT_EQ(row["above_ceiling_percent"], c.abovePercent);
        EXPECT_NEAR(row["out_peak_dbfs"], 20 * std::log10(c.magnitude / kShortFullScale), 0.006);
        // Strictly louder, whatever the rounding of the printed figures.
        if (c.abovePercent == 0) {
            EXPECT_LE(20 * std::log10(c.magnitude / kShortFullScale), c.ceiling);
        } else {
            EXPECT_GT(20 * std::log10(c.magnitude / kShortFullScale), c.ceiling);
        }
    }
}

// The sample type of a file must not matter when its values are the same. The comparison is for
// equal samples after leveling, with the conversion and, at 44,100 Hz, the resampler in between.
TEST_F(Audition, SixteenBitFilesLevelAsTheirFloatCopies) {
    // The same samples as 16-bit and as float files, at the client's rate and at another.
    for (int rate : {kClientRate, 44100}) {
        SCOPED_TRACE(rate);
        std::vector<float> v = speakingTone(rate, 4.0, 0.9);
        // Rounded to whole steps of 1/32,768 first, so that the 16-bit file loses nothing and both
        // files hold the same values.
        for (float& x : v)
            x = std::round(x * static_cast<float>(kShortFullScale)) /
                static_cast<float>(kShortFullScale);
        writeSamples(at("short.wav"), rate, 1, v, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        writeSamples(at("float.wav"), rate, 1, v, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        fs::remove_all(at("out"));
        const Result r = audition(at("short.wav") + " " + at("float.wav") + " --out " + at("out"));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<short> a = samplesOf(dir / "out" / "short.leveled.wav");
        // Guards the comparison that follows: two files that could not be read would both be empty
        // and so equal.
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == samplesOf(dir / "out" / "float.leveled.wav"));
    }
}

// Each configuration is unusable in another way, and each has to end the run before anything is
// written. The one line has to name the file as the user gave it and the reason, and say nothing
// about the run's temporary folder.
TEST_F(Audition, AnUnusableConfigurationEndsTheRunWithOneLine) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    fs::create_directories(at("tmp"));
    fs::create_directories(at("a-folder"));
    // Larger than the plug-in reads any settings file; sparse, so cheap to make.
    { std::ofstream(at("huge.ini")) << "limiterDB=-20\n"; }
    fs::resize_file(at("huge.ini"), (65u << 20));
    // Opening a pipe for reading waits for a writer, and none ever comes here. The tool has to see
    // what the path is before it opens it, or this case would hang.
    ASSERT_EQ(mkfifo(at("pipe.ini").c_str(), 0600), 0);
    { std::ofstream(at("words.ini")) << "Dear diary,\nnothing happened today.\n"; }
    { std::ofstream(at("broken.ini"), std::ios::binary) << std::string("\xFF\xFEl\0i\0m", 7); }
    // broken.ini above is built with an explicit length of 7, as its text holds zero bytes that
    // would end a plain literal. After the two-byte mark come two whole characters of two bytes
    // and one single byte.
    const struct {
        const char* name;
        std::string file;
        const char* why;
    } cases[] = {
        {"larger than a settings file can be", at("huge.ini"), "larger than"},
        {"a pipe", at("pipe.ini"), "not a regular file"},
        {"a folder", at("a-folder"), "not a regular file"},
        {"missing", at("nowhere.ini"), "does not exist"},
        {"not a settings file", at("words.ini"), "it holds no line Calmcrest can use"},
        {"UTF-16 broken off inside a character", at("broken.ini"),
         "it is UTF-16 text broken off inside a character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = audition(at("good.wav") + " --out " + at("out") + " --config " + c.file,
                                  "TMPDIR=" + at("tmp"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << r.err;
        // The path in the message is the one from the command line.
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("chat:"), std::string::npos) << r.err;
        // Nothing of the run's own folder, gone by the time anyone reads the line.
        EXPECT_EQ(r.err.find(at("tmp")), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(fs::exists(at("out/good.leveled.wav")));
        EXPECT_TRUE(fs::is_empty(at("tmp")));
    }
    EXPECT_EQ(fs::file_size(at("huge.ini")), 65u << 20) << "the configuration is never touched";
}

// The first `bytes` of a file, as a copy cut short would hold.
void cutShort(const fs::path& from, const fs::path& to, size_t bytes) {
    // Read and written as raw bytes, so the header survives and still promises the full length.
    // That mismatch is what the tool has to notice.
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << data.substr(0, bytes);
}

// The headers promise 10 and 5 seconds while only part of the sound is there. The run still has to
// succeed, level what it finds and say how much is missing, both as a warning and in the table,
// and the uncut recording beside them gets no warning.
TEST_F(Audition, ARecordingCutShortIsPlayedAsFarAsItGoesWithAWarning) {
    writeTone(at("whole.wav"), kClientRate, 1, 10.0, -20.0);
    writeTone(at("whole.flac"), 44100, 1, 10.0, -20.0, 440.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeTone(at("whole.aiff"), kClientRate, 2, 5.0, -20.0, 440.0,
              SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    // The sizes follow from the layout: for the WAV, 44 bytes of header and 4,800 frames of 2
    // bytes make 9,644. For the AIFF, 28,800 bytes are 4,800 frames of 6 bytes, with 54 bytes
    // before them.
    cutShort(at("whole.wav"), at("wav.wav"), 9644);        // header and 0.1 s
    cutShort(at("whole.flac"), at("flac.flac"), 100'000);  // some seconds of FLAC frames
    cutShort(at("whole.aiff"), at("aiff.aiff"), 28'854);   // about 0.1 s of stereo 24-bit
    const Result r = audition(at("wav.wav") + " " + at("flac.flac") + " " + at("aiff.aiff") + " " +
                              at("whole.wav") + " --csv --out " + at("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = table(r.out);
    EXPECT_EQ(rows["whole"]["missing_seconds"], 0.0);
    const struct {
        const char* file;
        double headerSeconds;
    } cases[] = {{"wav.wav", 10.0}, {"flac.flac", 10.0}, {"aiff.aiff", 5.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string speaker = fs::path(c.file).stem().string();
        const SF_INFO out = infoOf(dir / "out" / (speaker + ".leveled.wav"));
        // Taken from the output's length, not from the cut size, because how much a decoder saves
        // from a broken FLAC frame is not known in advance.
        const double played = double(out.frames) / kClientRate;
        EXPECT_GT(played, 0.05);
        EXPECT_LT(played, c.headerSeconds - 1.0);
        const std::string line = "'" + at(c.file) + "' ends ";
        const size_t warned = r.err.find(line);
        ASSERT_NE(warned, std::string::npos) << r.err;
        // The number after "ends" is the missing time in seconds. Together with what was played it
        // has to make up the header's length.
        EXPECT_NEAR(std::stod(r.err.substr(warned + line.size())), c.headerSeconds - played, 0.02)
            << r.err;
        EXPECT_NEAR(rows[speaker]["missing_seconds"], c.headerSeconds - played, 0.02);
    }
    EXPECT_EQ(r.err.find(at("whole.wav")), std::string::npos) << r.err;
    // Three cut recordings, three lines: a warning neither repeats nor runs over several lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
}

// Rows of --plot-data: per speaker, the start of each step and the loudness before and after.
struct Series {
    // The vectors run in parallel: entry b of each belongs to the same step. Times are in seconds;
    // the loudness entries may be minus infinity where there is nothing to show.
    std::vector<double> start, end, in, out, speechIn, speechOut;
};
std::map<std::string, Series> seriesOf(const fs::path& csv) {
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    std::map<std::string, Series> series;
    while (std::getline(in, line)) {
        const auto f = csvFields(line);
        // A row without exactly seven fields is passed over in silence. Tests that use the result
        // therefore also check how many steps came out.
        if (f.size() != 7) continue;
        Series& s = series[f[0]];
        s.start.push_back(std::stod(f[1]));
        s.end.push_back(std::stod(f[2]));
        // stod accepts "-inf", so a step without measurable loudness stays in its place and the
        // indices keep matching the time.
        s.in.push_back(std::stod(f[3]));
        s.out.push_back(std::stod(f[4]));
        s.speechIn.push_back(std::stod(f[5]));
        s.speechOut.push_back(std::stod(f[6]));
    }
    return series;
}

// libebur128's short-term loudness every 100 ms, as the highest of each bucket of `steps`.
std::vector<double> highestPer(const std::vector<double>& shortTerm, size_t steps) {
    std::vector<double> buckets;
    // The last bucket may hold fewer values, and the min keeps its end inside the list. 4,100
    // values in buckets of four give 1,025.
    for (size_t i = 0; i < shortTerm.size(); i += steps)
        buckets.push_back(
            *std::max_element(shortTerm.begin() + i,
                              shortTerm.begin() + std::min(i + steps, shortTerm.size())));
    return buckets;
}

// Checks the curves' numbers through --plot-data, against libebur128 on the recording and on the
// leveled file. The quiet speaker peaks at 0.02 and the hot one at 0.9, so the leveler has to move
// them in opposite directions.
TEST_F(Audition, ThePlotShowsEachSpeakersLoudnessBeforeAndAfter) {
    writeSamples(at("quiet.wav"), kClientRate, 1, speakingTone(kClientRate, 20.0, 0.02),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeSamples(at("hot.wav"), 44100, 2, speakingTone(44100, 16.0, 0.9, 500.0, 2),
                 SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Result r = audition(at("quiet.wav") + " " + at("hot.wav") + " --csv --out " + at("out") +
                              " --plot " + at("levels.png") + " --plot-data " + at("levels.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::file_size(at("levels.png")), 10'000u);
    auto rows = table(r.out);
    auto series = seriesOf(at("levels.csv"));
    const struct {
        const char* speaker;
        std::string input;
    } cases[] = {{"quiet", at("quiet.wav")}, {"hot", at("hot.wav")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speaker);
        const Series& s = series[c.speaker];
        ASSERT_FALSE(s.start.empty());
        // Twenty seconds fit at the finest step.
        for (size_t b = 0; b < s.start.size(); ++b) {
            EXPECT_NEAR(s.start[b], 0.1 * b, 0.006);
            EXPECT_NEAR(s.end[b] - s.start[b], 0.1, 0.006);
        }
        // The curves are libebur128's short-term loudness of the recording and of what was heard.
        const Reference in = measured(c.input);
        const Reference out = measured(dir / "out" / (c.speaker + std::string(".leveled.wav")));
        // Equal lengths are required before the entries are compared by index. A curve that was
        // one step short would otherwise be read past its end.
        ASSERT_EQ(s.in.size(), in.shortTerm.size());
        ASSERT_EQ(s.out.size(), out.shortTerm.size());
        for (size_t b = 0; b < s.in.size(); ++b) {
            // Steps without a finite loudness are left out, since the difference of two infinities
            // is NaN and would fail.
            if (std::isfinite(in.shortTerm[b])) {
                EXPECT_NEAR(s.in[b], in.shortTerm[b], 0.006) << b;
            }
            if (std::isfinite(out.shortTerm[b])) {
                EXPECT_NEAR(s.out[b], out.shortTerm[b], 0.006) << b;
            }
        }
        EXPECT_NEAR(rows[c.speaker]["in_lufs"], in.integratedLufs, 0.006);
        EXPECT_NEAR(rows[c.speaker]["out_lufs"], out.integratedLufs, 0.006);
        EXPECT_NEAR(rows[c.speaker]["in_lra_lu"], in.rangeLu, 0.006);
        EXPECT_NEAR(rows[c.speaker]["out_lra_lu"], out.rangeLu, 0.006);
    }
    // What a listener reads off the curves: the quiet one lifted, the hot one brought down, and
    // after the first seconds the two closer than before.
    const Series& quiet = series["quiet"];
    const Series& hot = series["hot"];
    ASSERT_GE(std::min(quiet.in.size(), hot.in.size()), 150u);
    // Steps 100 to 149 are the seconds from 10 to 15, when the leveler has had time to settle. The
    // shorter recording has 160 steps, which the line above makes sure of.
    for (size_t b = 100; b < 150; ++b) {
        EXPECT_GT(quiet.out[b], quiet.in[b] + 5) << b;
        EXPECT_LT(hot.out[b], hot.in[b] - 5) << b;
        EXPECT_LT(std::fabs(hot.out[b] - quiet.out[b]), std::fabs(hot.in[b] - quiet.in[b]) - 10)
            << b;
    }
}

// Halving 4,100 steps once leaves 2,050, still over 2,048, and halving again leaves 1,025 of 0.4 s
// each. The short speaker is drawn on the same step: 30 steps of 100 ms give seven full buckets
// and one of two, so 8.
TEST_F(Audition, ThePlotsTimeStepFollowsTheLongestRecording) {
    writeLongTone(at("long.wav"), 410.0, 0.1);  // 4,100 steps of 100 ms: more than 2,048
    writeTone(at("short.wav"), kClientRate, 1, 3.0, -20.0);
    const Result r =
        audition(at("long.wav") + " " + at("short.wav") + " --plot-data " + at("levels.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto series = seriesOf(at("levels.csv"));
    const struct {
        const char* speaker;
        size_t steps;
    } cases[] = {{"long", 1025}, {"short", 8}};  // 0.4 s each
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speaker);
        const Series& s = series[c.speaker];
        ASSERT_EQ(s.start.size(), c.steps);
        EXPECT_NEAR(s.end[0] - s.start[0], 0.4, 0.006);
        EXPECT_NEAR(s.start.back(), 0.4 * (c.steps - 1), 0.006);
    }
    // The steady tone at its own level once its first 3 s are in.
    const Reference file = measured(at("long.wav"));
    // Bucket 500 begins at 200 s, well past the first 3 s over which the short-term window fills.
    EXPECT_NEAR(series["long"].in[500], highestPer(file.shortTerm, 4)[500], 0.006);
}

// Every file and folder under `folder`, by name.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code the iterator does not throw: a folder that does not exist gives an empty
    // list, which the caller's comparison then judges.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted to be comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The one file in `folder` whose name starts with `prefix`; empty when there is none.
fs::path startingWith(const fs::path& folder, const std::string& prefix) {
    // Used to poll for a file that may not be there yet, in a folder that may not be there either,
    // so errors yield an empty path instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
    return {};
}

// Stops a run in the middle of writing, confirms that its partial file and its temporary folder
// exist, and then lets a signal end it. Afterwards the temporary folder and the partial files are
// gone, an earlier mix is untouched, and a folder that the run itself made is gone as well.
TEST_F(Audition, ASignalDuringARunLeavesNothingBehind) {
    // Long enough that the run is stopped well before its end, once it has written two seconds.
    writeLongTone(at("long.wav"), 300.0, 0.3);
    writeTone(at("other.wav"), kClientRate, 1, 5.0, -20.0);
    fs::create_directories(at("tmp"));
    const struct {
        const char* name;
        int signal;
        const char* out;
        bool outThere;  // before the run, with an earlier mix in it
    } cases[] = {
        {"SIGINT", SIGINT, "out", true},
        {"SIGTERM", SIGTERM, "out", true},
        {"SIGHUP", SIGHUP, "out", true},
        {"SIGINT, the folder made by the run", SIGINT, "made/out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("out"));
        fs::remove_all(at("made"));
        if (c.outThere) {
            fs::create_directories(at(c.out));
            std::ofstream(at(c.out) + "/mix.wav") << "an earlier mix";
        }
        const pid_t child = fork();
        if (child == 0) {
            // Set in the child only, between fork and exec, so the test's own environment stays as
            // it was.
            setenv("TMPDIR", at("tmp").c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // The cast null pointer ends execl's variable argument list; a bare 0 might be passed
            // as an int.
            execl(CALMCREST_AUDITION_PATH, CALMCREST_AUDITION_PATH, at("long.wav").c_str(),
                  at("other.wav").c_str(), "--out", at(c.out).c_str(), "--plot",
                  (at(c.out) + "/levels.png").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Stopped once it has leveled and written the first seconds, then signalled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code ec;
        fs::path partial;
        // Two seconds of 16-bit mono are 192,000 bytes. On an error file_size returns the largest
        // possible value, which would look like a big file, so the error code has to be looked at
        // as well.
        while ((partial.empty() || fs::file_size(partial, ec) <= 2u * kClientRate * 2 || ec) &&
               std::chrono::steady_clock::now() < until) {
            partial = startingWith(at(c.out), ".long.leveled.wav.");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Frozen first, so that the checks below see a state that cannot change. Without this the
        // run could finish or rename its files between two of them.
        kill(child, SIGSTOP);
        int status = 0;
        // WUNTRACED makes waitpid return for a stopped child and not only for one that ended, so
        // the process is known to stand still from here on.
        waitpid(child, &status, WUNTRACED);
        EXPECT_GT(fs::file_size(partial, ec), 2u * kClientRate * 2);
        EXPECT_FALSE(namesIn(at("tmp")).empty()) << "the plug-in's folder is there during the run";
        // A stopped process does not act on this signal yet. It stays pending until SIGCONT lets
        // the process run, and then it takes effect.
        kill(child, c.signal);
        kill(child, SIGCONT);
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The tool has to exit by itself with 128 plus the signal's number, as a shell would
        // report it: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        EXPECT_EQ(namesIn(at("tmp")), std::vector<std::string>{});
        if (c.outThere) {
            EXPECT_EQ(namesIn(at(c.out)), std::vector<std::string>{"mix.wav"});
            std::ifstream old(at(c.out) + "/mix.wav");
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), {}), "an earlier mix");
        } else {
            EXPECT_FALSE(fs::exists(at("made"))) << "the folders it made, left empty, go";
        }
    }
}

// The number of a process that has ended.
pid_t endedProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Waiting for the child matters: until it is reaped it remains as a zombie, and its number
    // would still count as in use.
    waitpid(child, nullptr, 0);
    return child;
}

// Holds an exclusive lock on a file or folder, as a live run of another process namespace would.
class Locked {
public:
    // A descriptor opened for reading is enough for flock and works for a folder too. The lock
    // belongs to the open file, so it lasts until the destructor closes it.
    explicit Locked(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY)) {
        flock(fd_, LOCK_EX);
    }
    ~Locked() { close(fd_); }
    // A copy would close the same descriptor a second time and end the lock early.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    int fd_;
};

// Plants files and folders with names of many forms and lets one run clear up. Only those that
// carry the full naming pattern, the number of a process that has ended and no lock may go. A live
// number, a held lock or a name that differs in form protects its owner's work.
TEST_F(Audition, ARunRemovesOnlyTheLeftoversOfRunsThatHaveEnded) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    fs::create_directories(at("out"));
    fs::create_directories(at("tmp"));
    const std::string ended = std::to_string(endedProcess());
    // The test's own number is certain to be in use while the tool runs.
    const std::string alive = std::to_string(getpid());
    const struct {
        const char* name;
        std::string file;  // under out/, or a folder under tmp/
        bool folder, locked, removed;
    } cases[] = {
        {"a speaker's, by an ended run", ".gone.leveled.wav.calmcrest-" + ended + "-aB3dE9.partial",
         false, false, true},
        {"the mix, by an ended run", ".mix.wav.calmcrest-" + ended + "-xYz012.partial", false,
         false, true},
        {"a plot, by an ended run", ".levels.png.calmcrest-" + ended + "-q1w2e3.partial", false,
         false, true},
        {"by a run still going", ".good.leveled.wav.calmcrest-" + alive + "-aB3dE9.partial", false,
         false, false},
        {"by an ended number whose lock is held", ".mix.wav.calmcrest-" + ended + "-LoCkEd.partial",
         false, true, false},
        {"another program's", ".notes.partial", false, false, false},
        {"not hidden", "gone.leveled.wav.calmcrest-" + ended + "-aB3dE9.partial", false, false,
         false},
        {"no process number", ".gone.leveled.wav.calmcrest-12x-aB3dE9.partial", false, false,
         false},
        {"an earlier form", ".gone.leveled.wav.partial", false, false, false},
        {"an output", "keep.leveled.wav", false, false, false},
        {"a folder of an ended run", "calmcrest-audition-" + ended + "-aB3dE9", true, false, true},
        {"a plot's runtime folder of an ended run",
         "calmcrest-audition-runtime-" + ended + "-aB3dE9", true, false, true},
        {"a folder of a run still going", "calmcrest-audition-" + alive + "-aB3dE9", true, false,
         false},
        {"a folder by an ended number whose lock is held",
         "calmcrest-audition-" + ended + "-LoCkEd", true, true, false},
        {"a folder of an earlier form", "calmcrest-audition-aB3dE9", true, false, false},
        {"another program's folder", "calmcrest-audition-test-aB3dE9", true, false, false},
    };
    // Held by pointer, since a Locked can be neither copied nor moved. The locks last until the
    // end of the test and so through the whole run.
    std::vector<std::unique_ptr<Locked>> locks;
    for (const auto& c : cases) {
        const fs::path path = c.folder ? dir / "tmp" / c.file : dir / "out" / c.file;
        if (c.folder) {
            fs::create_directories(path);
            // A file inside the folder makes sure that a leftover folder is removed with its
            // contents, as removing an empty one would be a weaker check.
            std::ofstream(path / "Calmcrest.ini") << "left by a killed run";
        } else {
            std::ofstream(path) << "left by a killed run";
        }
        if (c.locked) locks.push_back(std::make_unique<Locked>(path));
    }
    const Result r =
        audition(at("good.wav") + " --out " + at("out") + " --plot " + at("out/levels.png"),
                 "TMPDIR=" + at("tmp"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& c : cases) {
        const fs::path path = c.folder ? dir / "tmp" / c.file : dir / "out" / c.file;
        // Both directions are checked at once: the path is gone exactly when the table says it
        // should be.
        EXPECT_EQ(!fs::exists(path), c.removed) << c.name;
    }
    for (const char* made : {"good.leveled.wav", "levels.png"})
        EXPECT_TRUE(fs::exists(dir / "out" / made)) << made;
}

// A Unix socket bound at `path`, as a server would leave one in a folder.
void bindSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address has a short, fixed room for the path, of about a hundred characters, and
    // snprintf cuts rather than overruns. The fixture's paths are well within it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the socket does not remove the name that bind created, so the entry stays in the
    // folder with nobody listening.
    close(fd);
}

// What sort of thing is at `path`, links not followed.
fs::file_type typeAt(const fs::path& path) {
    // Reads the entry itself, so a link counts as a link and not as what it points to. With the
    // error code, a path that is not there gives a type to compare and no exception.
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

// Names something other than a regular file as an output, directly or through a link. The run has
// to refuse with one line that says what the thing is, leave it as it was and create nothing
// beside it.
TEST_F(Audition, OnlyRegularFilesAreWrittenOrReplaced) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    fs::create_directories(at("a-folder"));
    fs::create_directories(at("out"));
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("out/mix.wav").c_str(), 0600), 0);
    bindSocket(at("socket"));
    writeTone(at("other.wav"), kClientRate, 1, 1.0, -30.0);  // a second speaker, for a mix
    fs::create_symlink("/dev/null", at("null-link"));
    fs::create_symlink(at("pipe"), at("pipe-link"));
    const std::string good = at("good.wav") + " --out " + at("made");
    const struct {
        const char* name;
        std::string options, thing;
        const char* kind;
    } cases[] = {
        {"the plot onto a pipe", " --plot " + at("pipe"), at("pipe"), "a named pipe"},
        {"the curves onto a pipe", " --plot-data " + at("pipe"), at("pipe"), "a named pipe"},
        {"the curves onto a link to a device", " --plot-data " + at("null-link"), at("null-link"),
         "a device"},
        {"the plot onto a socket", " --plot " + at("socket"), at("socket"), "a socket"},
        {"the curves onto a folder", " --plot-data " + at("a-folder"), at("a-folder"), "a folder"},
        {"the plot onto a link to a pipe", " --plot " + at("pipe-link"), at("pipe-link"),
         "a named pipe"},
        {"the mix onto a pipe", " " + at("other.wav") + " --out " + at("out"), at("out/mix.wav"),
         "a named pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::file_type before = typeAt(c.thing);
        // A tool that opened a pipe without a reader would wait for ever. `timeout` ends it after
        // 20 s with status 124, so the case fails instead of hanging the test.
        const Result r = audition("--csv " + at("good.wav") + c.options, "timeout 20");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("'" + c.thing + "' is " + c.kind), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(typeAt(c.thing), before) << "left as it was";
        // The device itself is checked too, since replacing what a link points to, in a run with
        // enough rights, would turn it into an ordinary file.
        EXPECT_EQ(typeAt("/dev/null"), fs::file_type::character);
        for (const auto& e : fs::recursive_directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
        // With an --out folder of its own making, the run that failed leaves none.
        if (c.options.find("--out") != std::string::npos) continue;
        const Result made = audition(good + c.options, "timeout 20");
        EXPECT_EQ(made.status, 1) << made.err;
        EXPECT_FALSE(fs::exists(at("made")));
    }
}

// Asks the same of inputs, where the thing must not even be opened. A good recording comes first
// on the command line, so its missing leveled file shows that all inputs are checked before any is
// leveled.
TEST_F(Audition, InputsThatAreNotRegularFilesAreRefusedUnopened) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    ASSERT_EQ(mkfifo(at("pipe.wav").c_str(), 0600), 0);
    bindSocket(at("socket.wav"));
    fs::create_symlink(at("pipe.wav"), at("link.wav"));
    const struct {
        const char* name;
        std::string input;
        const char* kind;
    } cases[] = {
        {"a pipe without a writer", at("pipe.wav"), "a named pipe"},
        {"a link to a pipe", at("link.wav"), "a named pipe"},
        {"a socket", at("socket.wav"), "a socket"},
        {"a device that never ends", "/dev/zero", "a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // The pipe's writer, were the tool to open it for reading, would never come: `timeout`.
        const Result r =
            audition(at("good.wav") + " " + c.input + " --out " + at("out"), "timeout 20");
        // Well below the 20 s of `timeout`, so a refusal that only came from being ended could not
        // pass.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "calmcrest-audition: '" + c.input + "' is " + c.kind +
                             "; only recordings in regular files are read\n");
        EXPECT_FALSE(fs::exists(at("out/good.leveled.wav")));
    }
}

// The three redirections replace standard output with one where writing fails: /dev/full reports a
// full disk at each write, `>&-` leaves the descriptor closed, and the last is open for reading
// only. With number 1 closed, a file opened later could receive that number and the report with
// it, so the leveled file's length is checked as well.
TEST_F(Audition, AReportThatCannotBeWrittenIsAFailure) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    const struct {
        const char* name;
        std::string redirection;
    } cases[] = {
        {"a full disk", ">/dev/full"},
        {"a closed standard output", ">&-"},
        {"standard output open for reading only", "1</dev/null"},
    };
    for (const auto& c : cases)
        for (const char* form : {"", " --csv", " --json"}) {
            SCOPED_TRACE(std::string(c.name) + form);
            // The redirection stands in the command itself, so the shell applies it after
            // connecting the pipe and it wins over it. Nothing of the report reaches the test.
            const Result r =
                audition(at("good.wav") + form + " --out " + at("out") + " " + c.redirection);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err.rfind("calmcrest-audition: cannot write the report to standard output",
                                  0),
                      0u)
                << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // What it wrote to files is whole, and none of it took the report's place.
            EXPECT_EQ(infoOf(at("out/good.leveled.wav")).frames, kClientRate);
        }
}

// Four runs write the same names into the same folder at once, three times over; in the second and
// third round they also replace existing files. Each has to succeed, and what remains has to be
// whole files with no partial among them.
TEST_F(Audition, ConcurrentRunsOnOneFolderEachFinishWhole) {
    const char* names[] = {"ann", "bob", "cy"};
    for (const char* n : names) writeLongTone(at(n + std::string(".wav")), 30.0, 0.3);
    const std::string inputs = at("ann.wav") + " " + at("bob.wav") + " " + at("cy.wav");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        constexpr int kRuns = 4;
        std::vector<pid_t> runs;
        for (int k = 0; k < kRuns; ++k) {
            const pid_t child = fork();
            if (child == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                // Run through a shell for the sake of the redirection, which gives each run a
                // standard error file of its own to be shown if it fails.
                execl("/bin/sh", "sh", "-c",
                      (std::string(CALMCREST_AUDITION_PATH) + " " + inputs + " --out " + at("out") +
                       " --plot " + at("out/levels.png") + " --plot-data " + at("out/levels.csv") +
                       " 2>" + at("err" + std::to_string(k)))
                          .c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            runs.push_back(child);
        }
        for (int k = 0; k < kRuns; ++k) {
            int status = 0;
            waitpid(runs[k], &status, 0);
            std::ifstream err(at("err" + std::to_string(k)));
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << err.rdbuf();
        }
        for (const char* n : names)
            EXPECT_EQ(infoOf(dir / "out" / (n + std::string(".leveled.wav"))).frames,
                      30L * kClientRate)
                << n;
        EXPECT_EQ(infoOf(at("out/mix.wav")).frames, 30L * kClientRate);
        // 30 s in steps of 0.1 s make 300.
        EXPECT_EQ(seriesOf(at("out/levels.csv"))["cy"].start.size(), 300u);
        EXPECT_GT(fs::file_size(at("out/levels.png")), 1000u);
        for (const auto& e : fs::directory_iterator(at("out")))
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    }
}

// Checks the table as a terminal displays it. Control characters come out as visible escapes, and
// a name is padded or shortened to 20 columns, where a wide letter takes two and a combining
// accent none.
TEST_F(Audition, NamesAreShownSafelyAndLinedUpAsATerminalShowsThem) {
    // Shortening keeps both ends: 10 letters, the ellipsis and 9 letters make 20 columns. With
    // wide letters 5 and 4 fit around the ellipsis, 10 + 1 + 8 = 19 columns, and a blank fills the
    // last one.
    const struct {
        const char* name;
        std::string stem;
        std::string shown;  // in the table, 20 columns
    } cases[] = {
        {"plain", "plain", "plain               "},
        {"an escape sequence", "clear\x1b[2J", "clear\\x1b[2J        "},
        {"a line break and a tab", "two\nlines\tx", "two\\nlines\\tx       "},
        {"letters beyond ASCII", "caf\xc3\xa9-na\xc3\xafve", "caf\xc3\xa9-na\xc3\xafve          "},
        {"wide letters", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "\xe6\x97\xa5\xe6\x9c\xac"
         "\xe8\xaa\x9e              "},
        {"a combining accent", "e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9" + std::string(17, ' ')},
        {"longer than the column", "a-rather-long-speaker-name-here",
         "a-rather-l\xe2\x80\xa6name-here"},
        {"long and wide",
         "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"
         "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
         "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe2\x80\xa6\xe6\x97\xa5"
         "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5 "},
    };
    std::string inputs;
    for (const auto& c : cases) {
        writeTone(at(c.stem + ".wav"), kClientRate, 1, 1.0, -20.0);
        inputs += " " + quoted(at(c.stem + ".wav"));
    }
    const Result r = audition(inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    ASSERT_GE(rows.size(), 2 + std::size(cases));
    // The first line is not looked at; the second is the column header. Its own name column is
    // plain ASCII, so there 20 bytes are 20 columns.
    const std::string header = rows[1].substr(20);  // "speaker" and its blanks: 20 columns
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const std::string& row = rows[2 + k];
        // Compared as bytes: the expected text holds the name with its padding, so its length in
        // bytes differs from row to row though its width does not.
        ASSERT_EQ(row.substr(0, cases[k].shown.size()), cases[k].shown) << row;
        // Past the name, every row's figures stand under the header's columns.
        EXPECT_EQ(row.size() - cases[k].shown.size(), header.size()) << row;
    }
    for (char c : r.out) EXPECT_FALSE(c == '\x1b') << "no control character reaches the terminal";
    // CSV keeps the names as they are, for scripts.
    const Result csv = audition(inputs + " --csv");
    // A script needs the name unchanged, so the escape character is kept in this form.
    EXPECT_EQ(table(csv.out).count(cases[1].stem), 1u);

    // In a line on standard error too.
    std::ofstream(at("bad\x1b[2J.wav")) << "not audio";
    const Result bad = audition(quoted(at("bad\x1b[2J.wav")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad\\x1b[2J.wav"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;
}

// Names may be 255 bytes long on common Linux file systems, and the three outputs here use all of
// them. A temporary name made by adding to the final one would be too long, so the run has to
// shorten it.
TEST_F(Audition, TemporaryNamesNeverMakeAValidOutputNameTooLong) {
    // The longest names a folder takes: the leveled file's, the plot's and the curves'.
    const std::string stem(255 - std::string(".leveled.wav").size(), 's');
    // Adds up to 255: 120 letters, 9 bytes for three characters of three bytes each, 122 letters
    // and the 4 bytes of the extension. The multi-byte characters stand in the middle, where
    // shortening by bytes could cut one apart.
    const std::string wide = std::string(120, 'w') + "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5" +
                             std::string(255 - 120 - 9 - 4, 'w') + ".png";
    writeTone(at(stem + ".wav"), kClientRate, 1, 1.0, -20.0);
    ASSERT_EQ(stem.size() + 4, 247u);
    const Result r =
        audition(at(stem + ".wav") + " --out " + at("out") + " --plot " + at("out/" + wide) +
                 " --plot-data " + at("out/" + std::string(251, 'c') + ".csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(infoOf(dir / "out" / (stem + ".leveled.wav")).frames, kClientRate);
    EXPECT_GT(fs::file_size(dir / "out" / wide), 1000u);
    EXPECT_GT(fs::file_size(dir / "out" / (std::string(251, 'c') + ".csv")), 10u);
    // The leveled file, the picture and the curves. One speaker writes no mix.
    EXPECT_EQ(namesIn(at("out")).size(), 3u) << "nothing else left";
}

// Sixteen is the lowest rate accepted, so 15 has to fail and 16 has to work. The message is
// compared in full because it tells the user the range.
TEST_F(Audition, ARateTheMetersCannotMeasureSaysWhichTheyCan) {
    for (int rate : {1, 10, 15}) {
        SCOPED_TRACE(rate);
        writeTone(at("slow.wav"), rate, 1, 100.0, -20.0, 0.1);
        const Result r = audition(at("slow.wav") + " --out " + at("out"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "calmcrest-audition: cannot measure the loudness of '" + at("slow.wav") +
                             "' at " + std::to_string(rate) +
                             " Hz: the meters measure rates from 16 to 2822400 Hz\n");
    }
    writeTone(at("lowest.wav"), 16, 1, 100.0, -20.0, 1.0);
    EXPECT_EQ(audition(at("lowest.wav")).status, 0);
}

// What a picture says of its own layout: its size and its text chunks, by key.
struct Picture {
    // Both stay 0 when the file is no PNG or is too short, which the callers' checks of size and
    // layout then show.
    unsigned width = 0, height = 0;
    std::map<std::string, std::string> text;
};

Picture pictureAt(const fs::path& png) {
    std::ifstream in(png, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(in)), {});
    Picture p;
    // PNG stores its numbers with the highest byte first. Each byte goes through unsigned char,
    // since a negative char would fill the upper bits with ones.
    auto word = [&](size_t at) {
        return (unsigned(static_cast<unsigned char>(d[at])) << 24) |
               (unsigned(static_cast<unsigned char>(d[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(d[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(d[at + 3]));
    };
    // 33 bytes are the 8-byte signature and the complete first chunk: 4 for its length, 4 for its
    // type, 13 of data and 4 of checksum.
    if (d.size() < 33 || d.compare(1, 3, "PNG") != 0) return p;
    // The first chunk's data begins at 8 + 4 + 4 = 16 and opens with the width, followed by the
    // height.
    p.width = word(16);
    p.height = word(20);
    // Walks from chunk to chunk by their lengths. The condition makes sure that a length and a
    // type can still be read, and the checksums are not verified.
    for (size_t at = 8; at + 8 <= d.size();) {
        const size_t length = word(at);
        const std::string type = d.substr(at + 4, 4);
        if (type == "tEXt") {
            const std::string chunk = d.substr(at + 8, length);
            // A text chunk is a key, a zero byte and the value. The key is what the tests look up,
            // for example "graph 0".
            const size_t zero = chunk.find('\0');
            p.text[chunk.substr(0, zero)] = chunk.substr(zero + 1);
        }
        // Length, type and checksum take 12 bytes beside the data.
        at += 12 + length;
    }
    return p;
}

// The words of a text chunk's value.
std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A graph as the picture lays it out: where it lies and what its axis spans.
struct Graph {
    std::string what;
    // Rows of the picture count downwards, so top is the smaller number, whereas topValue is the
    // larger value on the axis.
    double top, bottom, topValue, bottomValue;
};

std::vector<Graph> graphsOf(const Picture& p) {
    std::vector<Graph> graphs;
    // The graphs are numbered from 0 without gaps, and the first missing number ends the list.
    for (int k = 0; p.text.count("graph " + std::to_string(k)); ++k) {
        const auto w = wordsOf(p.text.at("graph " + std::to_string(k)));
        if (w.size() < 5) continue;
        std::string what = w[0];
        // A name may have several words, so the four numbers are counted from the end. Six words
        // such as "0 peaks" and four numbers give i = 1 only, and the name "0 peaks".
        for (size_t i = 1; i + 4 < w.size(); ++i) what += " " + w[i];
        const size_t n = w.size();
        graphs.push_back({what, std::stod(w[n - 4]), std::stod(w[n - 3]), std::stod(w[n - 2]),
                          std::stod(w[n - 1])});
    }
    return graphs;
}

// Reads the layout that the picture describes in its text chunks, not its pixels. Two shared
// graphs come first and then two for each speaker, in the order of the command line, so three
// speakers make eight.
TEST_F(Audition, ThePictureComparesTheSpeakersAndFitsItsData) {
    // Above 0 LUFS: a float recording at twice full scale.
    writeTone(at("hot.wav"), kClientRate, 1, 6.0, 6.0, 1000.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSamples(at("quiet.wav"), kClientRate, 1, speakingTone(kClientRate, 6.0, 0.02),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeTone(at("plain.wav"), kClientRate, 1, 5.0, -20.0);
    const Result r = audition(at("hot.wav") + " " + at("quiet.wav") + " " + at("plain.wav") +
                              " --csv --plot " + at("levels.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = pictureAt(at("levels.png"));
    EXPECT_EQ(p.width, 1200u);
    const std::vector<Graph> graphs = graphsOf(p);
    ASSERT_EQ(graphs.size(), 2u + 2 * 3);
    // First the speakers together after leveling, their integrated loudness before and after,
    // then each speaker's peaks and loudness.
    EXPECT_EQ(graphs[0].what, "all after");
    EXPECT_EQ(graphs[1].what, "before after");
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(graphs[2 + 2 * k].what, std::to_string(k) + " peaks");
        EXPECT_EQ(graphs[3 + 2 * k].what, std::to_string(k) + " loudness");
    }
    // Each graph has to start below the end of the one before, so none overlap, and the last has
    // to end inside the picture.
    for (size_t g = 1; g < graphs.size(); ++g) EXPECT_GT(graphs[g].top, graphs[g - 1].bottom) << g;
    EXPECT_LE(graphs.back().bottom, p.height);
    auto rows = table(r.out);
    // Graph 2 + 2k holds speaker k's peaks and 3 + 2k the loudness, so 3 is the hot speaker's and
    // 5 the quiet one's. The hot tone peaks at +6 dBFS and measures about +3 LUFS, which an axis
    // ending at 0 would cut off, so its top moves to 10.
    const struct {
        const char* name;
        size_t graph;
        double top, bottom;
    } axes[] = {
        {"the hot speaker's loudness, above 0 LUFS", 3, 10, -60},
        {"the quiet speaker's loudness", 5, 0, -60},
        {"peaks", 4, 0, -60},
        {"every speaker after leveling", 0, 0, -60},
    };
    for (const auto& a : axes) {
        EXPECT_EQ(graphs[a.graph].topValue, a.top) << a.name;
        EXPECT_EQ(graphs[a.graph].bottomValue, a.bottom) << a.name;
    }
    EXPECT_GT(rows["hot"]["in_lufs"], 0.0);
    // The shared axis holds every speaker's integrated loudness after leveling.
    for (const char* speaker : {"hot", "quiet", "plain"}) {
        EXPECT_LT(rows[speaker]["out_lufs"], graphs[0].topValue) << speaker;
        EXPECT_GT(rows[speaker]["out_lufs"], graphs[0].bottomValue) << speaker;
    }
    // A colour each, named in the legend, and the spread written on it.
    std::vector<std::string> colors;
    // A missing legend entry becomes an empty text. Two of them would be equal and fail the
    // comparisons below, without an exception from at().
    for (int k = 0; k < 3; ++k)
        colors.push_back(p.text.count("legend " + std::to_string(k))
                             ? p.text.at("legend " + std::to_string(k))
                             : "");
    EXPECT_EQ(colors.size(), 3u);
    EXPECT_NE(colors[0], colors[1]);
    EXPECT_NE(colors[1], colors[2]);
    EXPECT_NE(colors[0], colors[2]);
    ASSERT_EQ(p.text.count("spread"), 1u);
    const auto spread = wordsOf(p.text.at("spread"));
    // The picture's figures are compared with a tolerance just over half of 0.1, which fits a
    // label rounded to one decimal.
    EXPECT_NEAR(std::stod(spread[0]), rows["hot"]["spread_in_lu"], 0.051);
    EXPECT_NEAR(std::stod(spread[1]), rows["hot"]["spread_out_lu"], 0.051);
}

// Each speaker's label carries where it lies, the name and the loudness. The labels must not
// overlap even when the curves almost coincide, which --even provokes.
TEST_F(Audition, ThePictureNamesEachLoudnessAndTheAim) {
    // Three speakers that even loudness brings within a few LU of each other: their lines lie
    // close, and their names must still each be read.
    writeSamples(at("anna.wav"), kClientRate, 1, speakingTone(kClientRate, 12.0, 0.5),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeSamples(at("bert.wav"), kClientRate, 1, speakingTone(kClientRate, 12.0, 0.2, 400.0),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeSamples(at("cleo.wav"), kClientRate, 1, speakingTone(kClientRate, 12.0, 0.05, 500.0),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string three = at("anna.wav") + " " + at("bert.wav") + " " + at("cleo.wav");
    // The aim lies 18 LU under the ceiling: -28 for the default of -10 and -38 for -20. It is
    // drawn only when even loudness is really applied, so not with --bypass.
    const struct {
        const char* name;
        std::string options;
        const char* aim;  // nullptr: none drawn
    } cases[] = {
        {"the first leveling", "", nullptr},
        {"even loudness", " --even", "-28.0"},
        {"even loudness under another ceiling", " --even --ceiling -20", "-38.0"},
        {"measured as recorded", " --even --bypass", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = audition(three + c.options + " --csv --plot " + at("levels.png"));
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = table(r.out);
        const Picture p = pictureAt(at("levels.png"));
        if (c.aim) {
            ASSERT_EQ(p.text.count("aim"), 1u);
            EXPECT_EQ(p.text.at("aim"), c.aim);
        } else {
            EXPECT_EQ(p.text.count("aim"), 0u);
        }
        std::vector<std::pair<double, double>> boxes;
        const char* names[] = {"anna", "bert", "cleo"};
        for (int k = 0; k < 3; ++k) {
            const std::string key = "label " + std::to_string(k);
            ASSERT_EQ(p.text.count(key), 1u) << key;
            const auto w = wordsOf(p.text.at(key));
            ASSERT_EQ(w.size(), 4u) << p.text.at(key);
            // The first two words are the label's upper and lower edge. Two labels are clear of
            // each other when one ends before or where the other begins.
            boxes.emplace_back(std::stod(w[0]), std::stod(w[1]));
            EXPECT_EQ(w[2], names[k]);
            EXPECT_NEAR(std::stod(w[3]), rows[names[k]]["out_lufs"], 0.051) << names[k];
            // The chart of before and after gives the table's figures.
            const auto change = wordsOf(p.text.at("change " + std::to_string(k)));
            ASSERT_EQ(change.size(), 2u);
            EXPECT_NEAR(std::stod(change[0]), rows[names[k]]["in_lufs"], 0.051) << names[k];
            EXPECT_NEAR(std::stod(change[1]), rows[names[k]]["out_lufs"], 0.051) << names[k];
        }
        // No two names over one another.
        for (size_t a = 0; a < boxes.size(); ++a)
            for (size_t b = a + 1; b < boxes.size(); ++b)
                EXPECT_TRUE(boxes[a].second <= boxes[b].first || boxes[b].second <= boxes[a].first)
                    << a << " and " << b;
        // The shared axis is the same whatever the run: -60 to 0 LUFS.
        const Graph all = graphsOf(p).at(0);
        EXPECT_EQ(all.topValue, 0.0);
        EXPECT_EQ(all.bottomValue, -60.0);
    }
    // Evenly the three end within a few LU: what the names had to be kept apart for.
    const Result even = audition(three + " --even --csv");
    auto rows = table(even.out);
    EXPECT_LT(rows["anna"]["spread_out_lu"], 3.0);
}

// A spread needs two speakers to lie between. Both the report and the picture have to leave it out
// for one, and the run with two shows that the words searched for are the ones really used.
TEST_F(Audition, OneSpeakerHasNoSpread) {
    writeSamples(at("alone.wav"), kClientRate, 1, speakingTone(kClientRate, 6.0, 0.2),
                 SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeTone(at("other.wav"), kClientRate, 1, 6.0, -30.0);
    const Result one = audition(at("alone.wav") + " --plot " + at("one.png"));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find("Spread"), std::string::npos) << one.out;
    EXPECT_EQ(pictureAt(at("one.png")).text.count("spread"), 0u);
    const Result two =
        audition(at("alone.wav") + " " + at("other.wav") + " --plot " + at("two.png"));
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find("Spread of integrated loudness"), std::string::npos) << two.out;
    EXPECT_EQ(pictureAt(at("two.png")).text.count("spread"), 1u);
}

TEST_F(Audition, TheLoudnessOfSpeechLeavesPausesOut) {
    // A steady tone said for 1 s after every 2 s of pause, then 6 s of room noise alone.
    const double peak = 0.1;
    std::vector<float> samples;
    // A fixed seed gives the same noise in each run, so the limits below are not met or missed by
    // chance.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, std::pow(10.0, -52.0 / 20.0));
    for (long i = 0; i < 24L * kClientRate; ++i) {
        // The tone sounds in the seconds 0, 3, 6, 9, 12 and 15 and ends for good at 16 s. The
        // noise goes on under it throughout, so the pauses are quiet but not digitally silent.
        const bool said = i / kClientRate < 18 && (i / kClientRate) % 3 == 0;
        samples.push_back(static_cast<float>(
            noise(rng) + (said ? peak * std::sin(2 * M_PI * 300.0 * i / kClientRate) : 0.0)));
    }
    writeSamples(at("pauses.wav"), kClientRate, 1, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeTone(at("steady.wav"), kClientRate, 1, 6.0, 20 * std::log10(peak), 300.0,
              SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Result r = audition(at("pauses.wav") + " " + at("steady.wav") +
                              " --bypass --csv --plot-data " + at("levels.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    const double toneLufs = table(r.out)["steady"]["in_lufs"];
    const Series s = seriesOf(at("levels.csv"))["pauses"];
    ASSERT_EQ(s.speechIn.size(), 240u);
    // While the 3 s window holds speech, the speech alone stays near the tone's own loudness,
    // where the short-term loudness, pauses and all, dips far below it.
    double lowestSpeech = HUGE_VAL, lowestShortTerm = HUGE_VAL;
    // From step 30 on the 3 s window is full, and up to step 180 it always holds about one second
    // of tone. A third of the energy lowers the short-term loudness by 10 * log10(3) = 4.8 LU,
    // which is why it must dip more than 4 below the tone while the speech figure stays within 2.
    for (size_t b = 30; b < 180; ++b) {
        lowestSpeech = std::min(lowestSpeech, s.speechIn[b]);
        lowestShortTerm = std::min(lowestShortTerm, s.in[b]);
        EXPECT_LE(s.speechIn[b], toneLufs + 0.1) << b;
    }
    EXPECT_GT(lowestSpeech, toneLufs - 2.0);
    EXPECT_LT(lowestShortTerm, toneLufs - 4.0);
    // Once the window holds room noise alone, there is no speech to draw: a gap, not a dip.
    for (size_t b = 200; b < 240; ++b) {
        EXPECT_TRUE(std::isinf(s.speechIn[b]) && s.speechIn[b] < 0) << b << " " << s.speechIn[b];
        EXPECT_GT(s.in[b], -70.0) << b;
    }
}

// Two outputs can meet under one name, by two spellings of a path or through a link. The run has
// to notice before it writes, and the message has to name both outputs in a fixed order.
TEST_F(Audition, TwoOutputsOntoOneFileAreRefusedBeforeAnythingIsWritten) {
    writeTone(at("x.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("y.wav"), kClientRate, 1, 1.0, -30.0);
    fs::create_directories(at("tmp"));
    fs::create_directories(at("there"));
    { std::ofstream(at("there/kept.png")) << "a picture of the user's"; }
    fs::create_symlink(at("there/kept.png"), at("link.png"));
    const std::string two = at("x.wav") + " " + at("y.wav");
    const struct {
        const char* name;
        std::string options;
        const char* first;  // the two outputs the line names, in the order given
        const char* second;
    } cases[] = {
        {"the plot onto the mix", " --out " + at("o") + " --plot " + at("o/mix.wav"), "the mix",
         "the --plot"},
        {"the curves onto a leveled file",
         " --out " + at("o") + " --plot-data " + at("o/x.leveled.wav"), "x's leveled file",
         "the --plot-data"},
        {"the plot and the curves onto one name",
         " --plot " + at("p.png") + " --plot-data " + at("p.png"), "the --plot", "the --plot-data"},
        {"one file by two paths", " --plot " + at("there/../p.png") + " --plot-data " + at("p.png"),
         "the --plot", "the --plot-data"},
        {"a file and a link to it",
         " --plot " + at("there/kept.png") + " --plot-data " + at("link.png"), "the --plot",
         "the --plot-data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = audition(two + c.options, "TMPDIR=" + at("tmp"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << r.err;
        // Found by position so that the order in the line can be compared as well.
        const size_t first = r.err.find(c.first), second = r.err.find(c.second);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_NE(second, std::string::npos) << r.err;
        EXPECT_LT(first, second) << r.err;
        EXPECT_NE(r.err.find("one file"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        // Nothing written: no folder made, no file, no partial, the user's picture as it was.
        EXPECT_FALSE(fs::exists(at("o")));
        EXPECT_FALSE(fs::exists(at("p.png")));
        EXPECT_EQ(namesIn(at("there")), std::vector<std::string>{"kept.png"});
        // The length of the text written above. A picture written through the link would have
        // replaced it.
        EXPECT_EQ(fs::file_size(at("there/kept.png")), 23u);
        EXPECT_TRUE(fs::is_empty(at("tmp")));
    }
    // Outputs of their own names are written as ever.
    const Result r = audition(two + " --out " + at("o") + " --plot " + at("o/levels.png") +
                              " --plot-data " + at("o/levels.csv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(namesIn(at("o")), (std::vector<std::string>{"levels.csv", "levels.png", "mix.wav",
                                                          "x.leveled.wav", "y.leveled.wav"}));
}

// The tool run with its standard output a pipe that no one reads any more: the reader is gone
// before the run writes a byte, as after `| true` or `| head -1`.
Result auditionIntoAClosedPipe(const std::string& arguments, const std::string& environment) {
    char pattern[] = "/tmp/calmcrest-stderr-XXXXXX";
    const int err = mkstemp(pattern);
    int ends[2];
    // Returns a status that no run can have, so the caller's expectation fails with this text.
    if (pipe(ends) != 0) return {-1, "", "no pipe"};
    // Closed before the fork, so neither process holds a reading end and the tool's first write
    // already finds no reader.
    close(ends[0]);
    // exec puts the tool in the shell's place, so the status waited for is the tool's own. Had it
    // been killed by a signal, that would be seen here directly.
    const std::string command = environment + " exec " + CALMCREST_AUDITION_PATH + " " + arguments;
    const pid_t child = fork();
    if (child == 0) {
        // A test process that ignores SIGPIPE would pass that on through fork and exec, and the
        // tool would be spared the very thing under test.
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        dup2(ends[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int raw = 0;
    waitpid(child, &raw, 0);
    Result r{};
    // A death by signal is given as a shell shows it: SIGPIPE is 13, which makes 141 and cannot be
    // mistaken for the expected 1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    std::ifstream in(pattern);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    close(err);
    fs::remove(pattern);
    return r;
}

// A reader that is gone makes writing the report fail. The tool has to treat that as an ordinary
// failure, with its message, status 1 and its temporary folder removed, in each of the three
// report forms.
TEST_F(Audition, AReaderThatWentAwayIsAFailureSaidWithNothingLeft) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    fs::create_directories(at("tmp"));
    for (const char* form : {"", " --csv", " --json"}) {
        SCOPED_TRACE(form);
        const Result r =
            auditionIntoAClosedPipe(at("good.wav") + form + " --plot " + at("levels.png"),
                                    "TMPDIR=" + at("tmp"));
        EXPECT_EQ(r.status, 1) << "not killed by SIGPIPE (141): " << r.err;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: cannot write the report to standard output", 0),
                  0u)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(at("tmp"))) << "the run's folder is gone";
    }
}

// The same two lines are stored in several encodings and have to give the same ceilings: -20 for
// alice from the global key and -14 for bob from his own. An option laid over the file changes
// only the global one.
TEST_F(Audition, AUtf16ConfigurationReadsAsThePluginReadsIt) {
    writeTone(at("alice.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("bob.wav"), kClientRate, 1, 1.0, -20.0);
    const std::string lines = "limiterDB=-20\r\nlimiter_bob=-14\r\n";
    auto utf16 = [&](bool bigEndian) {
        // The text is ASCII, so each character becomes itself and a zero byte: the zero comes
        // first in big-endian order and last in little-endian. The two-byte mark in front tells
        // the orders apart.
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : lines) {
            if (bigEndian) bytes += '\0';
            bytes += c;
            if (!bigEndian) bytes += '\0';
        }
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes, options;
        double alice, bob;  // the ceilings measured against
    } cases[] = {
        {"UTF-16, little-endian (Notepad's \"Unicode\")", utf16(false), "", -20, -14},
        {"UTF-16, big-endian", utf16(true), "", -20, -14},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + lines, "", -20, -14},
        {"UTF-16 with an option laid over it", utf16(false), " --ceiling -25", -25, -14},
        {"UTF-16 with even loudness", utf16(false), " --even", -20, -14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(at("Calmcrest.ini"), std::ios::binary) << c.bytes; }
        const Result r = audition(at("alice.wav") + " " + at("bob.wav") + " --csv --config " +
                                  at("Calmcrest.ini") + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = table(r.out);
        EXPECT_EQ(rows["alice"]["ceiling_dbfs"], c.alice);
        EXPECT_EQ(rows["bob"]["ceiling_dbfs"], c.bob);
        // The file is never written.
        std::ifstream in(at("Calmcrest.ini"), std::ios::binary);
        // Compared with the bytes written above, mark and zero bytes included, so rewriting the
        // file in another encoding would show.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    }
}

// The run with two speakers serves as the counterpart: it shows that a mix is written and
// mentioned when there is something to sum.
TEST_F(Audition, OneSpeakerWritesNoMix) {
    writeTone(at("alone.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("other.wav"), kClientRate, 1, 1.0, -30.0);
    const Result one = audition(at("alone.wav") + " --out " + at("one"));
    ASSERT_EQ(one.status, 0) << one.err;
    // Their mix would be the leveled file over again.
    EXPECT_EQ(namesIn(at("one")), std::vector<std::string>{"alone.leveled.wav"});
    EXPECT_EQ(one.out.find("mix"), std::string::npos) << one.out;
    const Result two = audition(at("alone.wav") + " " + at("other.wav") + " --out " + at("two"));
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(namesIn(at("two")),
              (std::vector<std::string>{"alone.leveled.wav", "mix.wav", "other.leveled.wav"}));
    EXPECT_NE(two.out.find("The mix"), std::string::npos) << two.out;
}

// Two runs on the same inputs differ only in the environment variable that lowers the size limit.
// The form of the container may change for each output that is too large, but neither the samples
// nor the report may.
TEST_F(Audition, OutputsBeyondWhatAWavFileHoldsAreWrittenAsRf64) {
    // A WAV file's sizes are 32 bits: beyond about 4 GiB of samples, 12.4 hours of one speaker, a
    // WAV header wraps and the file reads short. The tool's limit is lowered here to 100,000
    // bytes (1.04 s of one channel) so that the same choice is made without writing 4 GiB.
    writeTone(at("long.wav"), kClientRate, 1, 3.0, -20.0);
    writeTone(at("stereo.wav"), kClientRate, 2, 1.5, -20.0);
    writeTone(at("short.wav"), kClientRate, 1, 0.5, -30.0);
    const std::string inputs = at("long.wav") + " " + at("stereo.wav") + " " + at("short.wav");
    const Result plain = audition(inputs + " --out " + at("plain"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Result limited =
        audition(inputs + " --out " + at("limited"), "CALMCREST_AUDITION_WAV_BYTES=100000");
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out, plain.out);
    // Sizes are frames times channels times 2 bytes. Only the short speaker's 48,000 bytes stay
    // under 100,000, so the choice is made for each file by itself and not once for the run.
    const struct {
        const char* file;
        long frames;
        int channels;
        bool rf64;  // under the lowered limit
    } cases[] = {
        {"long.leveled.wav", 3 * kClientRate, 1, true},    // 288,000 bytes
        {"stereo.leveled.wav", 72000, 2, true},            // 288,000 bytes
        {"short.leveled.wav", kClientRate / 2, 1, false},  // 48,000 bytes
        {"mix.wav", 3 * kClientRate, 2, true},             // 576,000 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const SF_INFO normal = infoOf(dir / "plain" / c.file);
        const SF_INFO big = infoOf(dir / "limited" / c.file);
        EXPECT_EQ(normal.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(big.format, (c.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16);
        EXPECT_EQ(big.frames, c.frames);
        EXPECT_EQ(big.channels, c.channels);
        EXPECT_EQ(big.samplerate, kClientRate);
        // The same samples, whole, in either form.
        EXPECT_EQ(samplesOf(dir / "limited" / c.file), samplesOf(dir / "plain" / c.file));
    }
}

// The time ticks a picture lays out: position, and the left and right of the label.
std::vector<std::array<double, 3>> ticksOf(const Picture& p) {
    std::vector<std::array<double, 3>> ticks;
    // Ticks are numbered from 0 and the first missing number ends the list, as with the graphs.
    // The three values are the tick's place and the two edges of its label.
    for (int k = 0; p.text.count("time tick " + std::to_string(k)); ++k) {
        const auto w = wordsOf(p.text.at("time tick " + std::to_string(k)));
        ticks.push_back({std::stod(w[0]), std::stod(w[1]), std::stod(w[2])});
    }
    return ticks;
}

// From one second to several minutes the number of ticks has to stay between 4 and 12, so the
// spacing in time has to adapt to the length.
TEST_F(Audition, ThePicturesTimeTicksFollowTheLength) {
    const double lengths[] = {1.4, 7.0, 75.0, 410.0};
    for (double seconds : lengths) {
        SCOPED_TRACE(seconds);
        writeLongTone(at("long.wav"), std::ceil(seconds), 0.1);
        // writeLongTone makes whole seconds only. For 1.4 s its 2 s file is written over by one of
        // the exact length.
        if (seconds != std::ceil(seconds)) writeTone(at("long.wav"), kClientRate, 1, seconds, -20);
        const Result r = audition(at("long.wav") + " --plot " + at("levels.png"));
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture p = pictureAt(at("levels.png"));
        const auto ticks = ticksOf(p);
        EXPECT_GE(ticks.size(), 4u);
        EXPECT_LE(ticks.size(), 12u);
        // Evenly spaced from the start of the graph, the last no later than its end.
        const Graph all = graphsOf(p).at(0);
        ASSERT_GE(ticks.size(), 2u);
        const double spacing = ticks[1][0] - ticks[0][0];
        for (size_t k = 0; k < ticks.size(); ++k) {
            // The spacing is taken from two positions that may themselves be rounded, and the
            // error adds up with each tick, so the tolerance grows with k.
            EXPECT_NEAR(ticks[k][0], ticks[0][0] + k * spacing, 0.1 * double(k) + 0.1) << k;
            // No label cut at either edge of the picture.
            EXPECT_GE(ticks[k][1], 0.0) << k;
            EXPECT_LE(ticks[k][2], p.width) << k;
        }
        // The graph starts 70 pixels from the left and ends 30 before the right edge. The first
        // tick stands exactly at the start.
        EXPECT_EQ(ticks[0][0], 70.0);
        EXPECT_LE(ticks.back()[0], p.width - 30 + 0.1);
        EXPECT_GT(all.bottom, all.top);
    }
}

// A colour written "#rrggbb" in CIELAB (sRGB, D65).
std::array<double, 3> labOf(const std::string& hex) {
    // Takes two hex digits as 0 to 1 and undoes the sRGB curve, which is a straight line near
    // black and a power above 0.04045. The matrix that follows is valid for linear light only.
    auto linear = [&](size_t at) {
        const double u = std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0;
        return u > 0.04045 ? std::pow((u + 0.055) / 1.055, 2.4) : u / 12.92;
    };
    const double r = linear(1), g = linear(3), b = linear(5);
    // The divisions are by the D65 white point, so white comes out as 1 on each axis, which gives
    // a lightness of 100 and almost no colour.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    auto f = [](double t) {
        // The cube root gets infinitely steep at zero, so very dark values use a straight line.
        // The two pieces meet at 216/24389, about 0.0089.
        return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// How far apart two colours look (CIE 2000 colour difference, Sharma's formulation).
double ciede2000(const std::array<double, 3>& one, const std::array<double, 3>& two) {
    const double deg = M_PI / 180;
    const auto [l1, a1, b1] = one;
    const auto [l2, a2, b2] = two;
    const double cMean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
    // Enlarges the first colour axis for dull colours and leaves it nearly alone for strong ones:
    // g tends to 0.5 for a mean chroma of 0 and to 0 for a large one.
    const double g =
        0.5 * (1 - std::sqrt(std::pow(cMean, 7) / (std::pow(cMean, 7) + std::pow(25, 7))));
    const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
    const double c1 = std::hypot(a1p, b1), c2 = std::hypot(a2p, b2);
    auto hue = [&](double b, double a) {
        const double h = std::atan2(b, a) / deg;
        // atan2 gives -180 to 180 degrees; the formulas below expect 0 to 360.
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(b1, a1p), h2 = hue(b2, a2p);
    // A grey has no hue, so a pair with one has no hue difference either. Otherwise the difference
    // is taken the short way round: from 350 to 10 degrees it is -340 at first and becomes 20.
    double dh = c1 * c2 == 0 ? 0 : h2 - h1;
    if (dh > 180) dh -= 360;
    if (dh < -180) dh += 360;
    const double dl = l2 - l1, dc = c2 - c1;
    const double dH = 2 * std::sqrt(c1 * c2) * std::sin(dh / 2 * deg);
    const double lMean = (l1 + l2) / 2, cpMean = (c1 + c2) / 2;
    // The mean also has to lie on the short way. 350 and 10 are more than 180 apart and add up to
    // 360, which gives 0 and not 180. With a grey in the pair the plain sum stays, as the grey
    // adds a hue of 0.
    double hMean = h1 + h2;
    if (c1 * c2 != 0)
        hMean = std::fabs(h1 - h2) <= 180 ? (h1 + h2) / 2
                : h1 + h2 < 360           ? (h1 + h2 + 360) / 2
                                          : (h1 + h2 - 360) / 2;
    const double t = 1 - 0.17 * std::cos((hMean - 30) * deg) + 0.24 * std::cos(2 * hMean * deg) +
                     0.32 * std::cos((3 * hMean + 6) * deg) -
                     0.20 * std::cos((4 * hMean - 63) * deg);
    const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
    const double rc = 2 * std::sqrt(std::pow(cpMean, 7) / (std::pow(cpMean, 7) + std::pow(25, 7)));
    // The weights make equal numbers look equally different: lightness counts fully at a mean of
    // 50 and less towards black and white, and differences in chroma count less between strong
    // colours.
    const double sl = 1 + 0.015 * std::pow(lMean - 50, 2) / std::sqrt(20 + std::pow(lMean - 50, 2));
    const double sc = 1 + 0.045 * cpMean, sh = 1 + 0.015 * cpMean * t;
    // A correction for blues, strongest at a mean hue of 275 degrees and fading out on both sides,
    // in which chroma and hue act together.
    const double rt = -std::sin(2 * dTheta * deg) * rc;
    return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dH / sh, 2) +
                     rt * (dc / sc) * (dH / sh));
}

// Sixteen speakers make 34 graphs. The picture may not grow without limit, yet each graph has to
// keep at least 60 rows and none may overlap, so the two demands bound the layout from both sides.
TEST_F(Audition, ManySpeakersKeepAPictureOfSensibleHeight) {
    std::string inputs;
    for (int k = 0; k < 16; ++k) {
        const std::string name = "speaker-" + std::to_string(k) + ".wav";
        // Each speaker gets its own level, from -40 to -10 dBFS, and its own pitch, so the curves
        // differ.
        writeTone(at(name), kClientRate, 1, 3.0, -40.0 + 2 * k, 300.0 + 20 * k);
        inputs += " " + at(name);
    }
    const Result r = audition(inputs + " --plot " + at("levels.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = pictureAt(at("levels.png"));
    // Sixteen speakers once made 6,256 rows: a panel of two 150-row graphs each.
    EXPECT_LE(p.height, 4800u);
    const std::vector<Graph> graphs = graphsOf(p);
    ASSERT_EQ(graphs.size(), 2u + 2 * 16);
    for (size_t g = 1; g < graphs.size(); ++g) {
        EXPECT_GT(graphs[g].top, graphs[g - 1].bottom) << g;
        EXPECT_GE(graphs[g].bottom - graphs[g].top, 60.0) << g;
    }
    // A colour each, every two told apart at a glance: CIEDE2000 15 or more, where colours
    // spread round the hues at sixteen came to 9.5 (two greens).
    std::vector<std::string> colors;
    for (int k = 0; k < 16; ++k) colors.push_back(p.text.at("legend " + std::to_string(k)));
    // Compares each pair once, 120 in all for sixteen colours.
    for (size_t a = 0; a < colors.size(); ++a)
        for (size_t b = a + 1; b < colors.size(); ++b)
            EXPECT_GE(ciede2000(labOf(colors[a]), labOf(colors[b])), 15.0)
                << colors[a] << " and " << colors[b];
}

// A new file normally gets mode 0666 without the bits in the mask, so 022 gives 0644 and 077 gives
// 0600. The outputs have to follow that, including those that were built under a temporary name.
TEST_F(Audition, OutputsTakeThePermissionsOfAnyNewFile) {
    writeTone(at("good.wav"), kClientRate, 1, 1.0, -20.0);
    writeTone(at("other.wav"), kClientRate, 1, 1.0, -30.0);  // a second speaker, for a mix
    const struct {
        const char* name;
        mode_t umask;
        fs::perms expected;
    } cases[] = {
        {"the usual mask", 022, fs::perms(0644)},
        {"a private mask", 077, fs::perms(0600)},
        {"an open mask", 0, fs::perms(0666)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("out"));
        char mask[8];
        // Printed in octal, as the shell's umask reads it. The command stands before the tool in
        // the same shell, so the test's own mask is not touched.
        std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(c.umask));
        const Result r =
            audition(at("good.wav") + " " + at("other.wav") + " --out " + at("out") + " --plot " +
                         at("out/levels.png") + " --plot-data " + at("out/levels.csv"),
                     std::string("umask ") + mask + ";");
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* file : {"good.leveled.wav", "mix.wav", "levels.png", "levels.csv"})
            EXPECT_EQ(fs::status(dir / "out" / file).permissions() & fs::perms::all, c.expected)
                << file;
    }
}

// --even, and the key in a configuration, level the plug-in's second way: both tones end 18 LU
// below the ceiling; without either, the first way.
TEST_F(Audition, EvenLoudnessByOptionOrConfiguration) {
    // The low tone starts at about -43 LUFS and needs 15 dB to reach -28, which is 18 under the
    // default ceiling of -10. With the usual limit of 10 dB it would stop at -33, hence --boost 30
    // in each run.
    writeTone(at("tone.wav"), kClientRate, 1, 10.0, -20.0);
    writeTone(at("low.wav"), kClientRate, 1, 10.0, -40.0);
    std::ofstream(at("even.ini")) << "evenLoudness=1\n";
    const std::string both = at("tone.wav") + " " + at("low.wav") + " --csv --boost 30";
    // The option and the configuration key have to lead to the same result, so one loop holds both
    // to the same figures.
    for (const std::string& way : {std::string(" --even"), " --config " + at("even.ini")}) {
        const Result r = audition(both + way);
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = table(r.out);
        // Within the block measure's half dB of the K-weighting (+0.4 dB at 1 kHz).
        EXPECT_NEAR(rows["tone"]["out_lufs"], -28.0, 0.6) << way;
        EXPECT_NEAR(rows["low"]["out_lufs"], -28.0, 0.6) << way;
    }
    const Result first = audition(both);
    ASSERT_EQ(first.status, 0) << first.err;
    // Without either, the tone ends at -7.96 - 10 - 0.69 = -18.65, about 9 LU from the even
    // target. The two ways can therefore not be mistaken for each other within these tolerances.
    EXPECT_NEAR(table(first.out)["tone"]["out_lufs"], 20 * std::log10(0.4) - 10.0 - 0.69, 0.5);
    const Result help = audition("--help");
    EXPECT_NE(help.out.find("--even"), std::string::npos);
}
}  // namespace

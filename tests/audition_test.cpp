#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status;
    std::string out, err;
};

Result audition(const std::string& arguments) {
    char pattern[] = "/tmp/calmcrest-stderr-XXXXXX";
    const int fd = mkstemp(pattern);
    close(fd);
    const std::string command =
        std::string(CALMCREST_AUDITION_PATH) + " " + arguments + " 2>" + pattern;
    FILE* pipe = popen(command.c_str(), "r");
    Result r{};
    std::array<char, 4096> buffer{};
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) r.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(pattern);
    std::ostringstream err;
    err << in.rdbuf();
    r.err = err.str();
    fs::remove(pattern);
    return r;
}

// A sine tone of the given peak level, written as 16-bit WAV.
void writeTone(const fs::path& path, int rate, int channels, double seconds, double peakDbfs,
               double hz = 1000.0) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const long frames = static_cast<long>(seconds * rate);
    const double amplitude = std::pow(10.0, peakDbfs / 20.0);
    std::vector<double> samples(frames * channels);
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = amplitude * std::sin(2 * M_PI * hz * i / rate);
    sf_writef_double(f, samples.data(), frames);
    sf_close(f);
}

SF_INFO infoOf(const fs::path& path) {
    SF_INFO info{};
    if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) sf_close(f);
    return info;
}

// Rows of the --csv table, by speaker, then by column name.
std::map<std::string, std::map<std::string, double>> table(const std::string& csv) {
    std::istringstream lines(csv);
    std::string header;
    std::getline(lines, header);
    std::vector<std::string> columns;
    std::stringstream hs(header);
    for (std::string c; std::getline(hs, c, ',');) columns.push_back(c);
    std::map<std::string, std::map<std::string, double>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::stringstream ls(line);
        std::string name, cell;
        std::getline(ls, name, ',');
        for (size_t i = 1; std::getline(ls, cell, ',') && i < columns.size(); ++i)
            if (!cell.empty()) rows[name][columns[i]] = std::stod(cell);
    }
    return rows;
}

class Audition : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/calmcrest-audition-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(Audition, LoudnessOfKnownTones) {
    writeTone(at("tone.wav"), 48000, 1, 10.0, -20.0);
    writeTone(at("low.wav"), 48000, 1, 10.0, -40.0);
    const Result r = audition(at("tone.wav") + " " + at("low.wav") + " --csv");
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = table(r.out);
    EXPECT_NEAR(rows["tone"]["in_lufs"], -23.0, 0.3);
    EXPECT_NEAR(rows["tone"]["in_peak_dbfs"], -20.0, 0.1);
    EXPECT_NEAR(rows["low"]["in_lufs"], -43.0, 0.3);
    EXPECT_NEAR(rows["spread"]["in_lufs"], 20.0, 0.3);
    // The quiet tone is lifted by the whole 10 dB cap, the other by about 5 dB.
    EXPECT_NEAR(rows["spread"]["out_lufs"], 15.0, 1.0);
    EXPECT_LE(rows["tone"]["out_peak_dbfs"], -10.0 + 0.1);
    EXPECT_EQ(rows["tone"]["longest_above_ms"], 0.0);

    // With room for 30 dB both reach the level the leveler aims at.
    const Result boosted = audition(at("tone.wav") + " " + at("low.wav") + " --csv --boost 30");
    ASSERT_EQ(boosted.status, 0) << boosted.err;
    rows = table(boosted.out);
    EXPECT_LT(rows["spread"]["out_lufs"], 1.0);
    // RMS at 0.4 of the -10 dBFS ceiling; a 1 kHz tone reads 0.69 LU below its RMS level.
    EXPECT_NEAR(rows["low"]["out_lufs"], 20 * std::log10(0.4) - 10.0 - 0.69, 0.5);
}

TEST_F(Audition, SettingsReachThePlugin) {
    writeTone(at("loud.wav"), 48000, 1, 5.0, -1.0);
    const Result plain = audition(at("loud.wav") + " --csv --ceiling -20");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_LE(table(plain.out)["loud"]["out_peak_dbfs"], -20.0 + 0.2);

    std::ofstream(at("saved.ini")) << "limiterDB=-25\nlimiter_loud=-6\n";
    const Result configured = audition(at("loud.wav") + " --csv --config " + at("saved.ini"));
    ASSERT_EQ(configured.status, 0) << configured.err;
    const double peak = table(configured.out)["loud"]["out_peak_dbfs"];
    EXPECT_GT(peak, -10.0) << "the speaker's own ceiling of -6 applies";
    std::ifstream again(at("saved.ini"));
    std::string text((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(text, "limiterDB=-25\nlimiter_loud=-6\n") << "the configuration is never written";
}

TEST_F(Audition, BypassMeasuresTheRecordingsAsTheyAre) {
    writeTone(at("loud.wav"), 48000, 1, 3.0, -1.0);
    const Result r = audition(at("loud.wav") + " --csv --bypass --ceiling -20");
    ASSERT_EQ(r.status, 0) << r.err;
    auto row = table(r.out)["loud"];
    EXPECT_EQ(row["out_lufs"], row["in_lufs"]);
    EXPECT_NEAR(row["out_peak_dbfs"], -1.0, 0.1);
    EXPECT_GT(row["above_ceiling_percent"], 50.0);
}

TEST_F(Audition, SpeakersOfAnyRateAndChannelCountAreLeveledAt48kHz) {
    writeTone(at("cd.wav"), 44100, 1, 2.0, -30.0, 300.0);
    writeTone(at("stereo.wav"), 48000, 2, 1.0, -6.0, 500.0);
    writeTone(at("phone.wav"), 16000, 1, 0.5, -12.0, 200.0);
    const Result r = audition(at("cd.wav") + " " + at("stereo.wav") + " " + at("phone.wav") +
                              " --out " + at("out") + " --plot " + at("out/levels.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char* file;
        int channels;
        long frames;
    } expected[] = {{"cd.leveled.wav", 1, 96000},
                    {"stereo.leveled.wav", 2, 48000},
                    {"phone.leveled.wav", 1, 24000},
                    {"mix.wav", 2, 96000}};
    for (const auto& e : expected) {
        const SF_INFO info = infoOf(dir / "out" / e.file);
        EXPECT_EQ(info.samplerate, 48000) << e.file;
        EXPECT_EQ(info.channels, e.channels) << e.file;
        EXPECT_NEAR(info.frames, e.frames, 2) << e.file;
    }
    EXPECT_GT(fs::file_size(dir / "out" / "levels.png"), 1000u);
    EXPECT_NE(r.out.find("Spread of integrated loudness"), std::string::npos);
}

TEST_F(Audition, BadInputIsRefusedWithOneLineAndNothingWritten) {
    writeTone(at("good.wav"), 48000, 1, 1.0, -20.0);
    writeTone(at("mix.wav"), 48000, 1, 1.0, -20.0);
    writeTone(at("surround.wav"), 48000, 3, 1.0, -20.0);
    std::ofstream(at("text.wav")) << "this is not audio";
    std::ofstream(at("a-file")) << "x";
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
    for (const auto& c : cases) {
        const Result r = audition(c.arguments);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_EQ(r.err.rfind("calmcrest-audition: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.name;
        EXPECT_FALSE(fs::exists(at("out/good.leveled.wav"))) << c.name;
        EXPECT_FALSE(fs::exists(at("good.leveled.wav"))) << c.name;
    }
    std::ifstream in(at("mix.wav"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
            << entry.path();

    const Result none = audition("");
    EXPECT_NE(none.status, 0) << "no input";
    EXPECT_FALSE(none.err.empty());
}

}  // namespace

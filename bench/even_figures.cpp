// The even leveling's figures on real recordings, beside the first leveling's: a newcomer's first
// phrase and first 20 s against the same speech once they have settled, calm speech after a shout
// against the same before it, a speaker over steady noise, clicks, and the first word after a
// pause. Every recording is raw 16-bit mono at 48 kHz (bench/even-figures makes them from the
// speech sets). Ceiling -10 dBFS, boost 30 dB: the aim is -28 LUFS.
// Usage: calmcrest_even_figures SPEAKER.raw...
#include "even_leveler.h"
#include "leveler.h"
#include "../tests/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 960;
constexpr EffectiveSettings kSettings{-10.0f, 30.0f, true};
const double kCeiling = std::pow(10.0, -10.0 / 20.0) * 32767.0;

using Samples = std::vector<int16_t>;

Samples readRaw(const char* path) {
    Samples s;
    if (std::FILE* f = std::fopen(path, "rb")) {
        int16_t chunk[4096];
        for (size_t got; (got = std::fread(chunk, 2, 4096, f)) > 0;)
            s.insert(s.end(), chunk, chunk + got);
        std::fclose(f);
    }
    return s;
}

// Leveled in 20 ms blocks one way or the other; gains[k] is the gain the block k was leveled at.
// With `alone`, each of its blocks is leveled too by a copy of the state the block of x is about
// to be leveled with, the copy then dropped: `alone` goes through the same gains, guard and
// limiter as x, and is measured by none of it.
Samples leveled(Samples x, bool even, std::vector<double>* gains = nullptr,
                Samples* alone = nullptr) {
    EvenLoudnessState e;
    AGCState a;
    for (size_t start = 0; start + kFrames <= x.size(); start += kFrames) {
        if (gains) gains->push_back(even ? e.gain : a.gain);
        if (alone && even) {
            EvenLoudnessState copy = e;
            levelBlockEvenly(copy, alone->data() + start, kFrames, 1, kSettings);
        } else if (alone) {
            AGCState copy = a;
            levelBlock(copy, alone->data() + start, kFrames, 1, kSettings);
        }
        if (even) levelBlockEvenly(e, x.data() + start, kFrames, 1, kSettings);
        else levelBlock(a, x.data() + start, kFrames, 1, kSettings);
    }
    x.resize(x.size() / kFrames * kFrames);
    if (alone) alone->resize(x.size());
    return x;
}

Samples part(const Samples& x, size_t from, size_t to) {
    to = std::min(to, x.size());
    return Samples(x.begin() + std::min(from, to), x.begin() + to);
}

// Where the speech starts: the first 20 ms block above -50 dBFS RMS.
size_t speechStart(const Samples& x) {
    for (size_t s = 0; s + kFrames <= x.size(); s += kFrames) {
        double sum = 0;
        for (size_t i = s; i < s + kFrames; ++i) sum += double(x[i]) * x[i];
        if (std::sqrt(sum / kFrames) > 32767 * std::pow(10.0, -50 / 20.0)) return s;
    }
    return 0;
}

// Speech said enough times in a row to last `seconds`.
Samples repeated(const Samples& x, double seconds) {
    Samples out;
    while (out.size() < seconds * kRate) out.insert(out.end(), x.begin(), x.end());
    return out;
}

Samples scaled(const Samples& x, double db) {
    Samples out(x.size());
    const double g = std::pow(10.0, db / 20.0);
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp(std::lround(x[i] * g), -32768L, 32767L));
    return out;
}

// Each way's integrated loudness of every speaker's first and second copy, for the spreads.
std::vector<double> firstCopies[2], secondCopies[2];

// A newcomer: the speaker's recording said twice in a row from a fresh state; the first copy's
// opening against the second copy's (the same speech, settled).
void newcomer(const std::string& name, const Samples& x, bool even) {
    const Samples twice = [&] {
        Samples t = repeated(x, 40.0);
        t.insert(t.end(), t.begin(), t.end());
        return t;
    }();
    const size_t copy = twice.size() / 2;
    const Samples out = leveled(twice, even);
    const size_t s = speechStart(twice);
    auto delta = [&](double from, double to) {
        const size_t a = s + size_t(from * kRate), b = s + size_t(to * kRate);
        return integratedLoudness(part(out, a, b)) -
               integratedLoudness(part(out, copy + a, copy + b));
    };
    firstCopies[even].push_back(integratedLoudness(part(out, 0, copy)));
    secondCopies[even].push_back(integratedLoudness(part(out, copy, out.size())));
    double worstPhrase = -HUGE_VAL;
    for (double t = 0; t + 1.5 <= 20.0; t += 0.5)
        if (std::isfinite(delta(t, t + 1.5)))
            worstPhrase = std::max(worstPhrase, delta(t, t + 1.5));
    std::printf("| %s | %s | %+.2f | %+.2f | %+.2f | %.2f | %.2f |\n", name.c_str(),
                even ? "even" : "first", delta(0, 1.5), delta(0, 20.0), worstPhrase,
                firstCopies[even].back(), secondCopies[even].back());
}

// A known speaker (30 s of their speech, said twice), then a shout: `seconds` of their speech 15 dB
// louder, then their calm speech again; the calm speech after the shout, from its third second on,
// in 3 s stretches, against the same speech before it.
void shout(const std::string& name, const Samples& x, bool even, double seconds) {
    // A hot recording is first turned down, so that the shout is 15 dB louder unclipped.
    int highest = 1;
    for (int16_t v : x) highest = std::max(highest, std::abs(int{v}));
    const double down = std::min(0.0, -15.0 - 20 * std::log10(highest / 32767.0));
    const Samples calm = scaled(repeated(x, 30.0), down);
    const Samples loud =
        part(scaled(repeated(x, seconds), down + 15.0), 0, size_t(seconds * kRate));
    Samples in = calm;  // said twice: the second time, the speaker is settled
    in.insert(in.end(), calm.begin(), calm.end());
    in.insert(in.end(), loud.begin(), loud.end());
    in.insert(in.end(), calm.begin(), calm.end());
    const Samples out = leveled(in, even);
    const size_t before = calm.size(), after = 2 * calm.size() + loud.size();
    double worst = 0, firstTwo = 0;
    for (double t = 2.0; t + 3.0 <= 20.0; t += 1.0) {
        const size_t a = size_t(t * kRate), b = size_t((t + 3.0) * kRate);
        const double d = integratedLoudness(part(out, after + a, after + b)) -
                         integratedLoudness(part(out, before + a, before + b));
        if (std::isfinite(d) && std::fabs(d) > std::fabs(worst)) worst = d;
    }
    firstTwo = integratedLoudness(part(out, after, after + 2 * kRate)) -
               integratedLoudness(part(out, before, before + 2 * kRate));
    std::printf("| %s | %s | %.0f s | %+.2f | %+.2f |\n", name.c_str(), even ? "even" : "first",
                seconds, firstTwo, worst);
}

// The speaker over steady noise `belowDB` under their speech's loudness (noise filtered to a
// room's slope, the same seed each run): the output's integrated loudness against the aim; the
// speech alone through the same leveling (the gains, guard and limiter the mix was leveled with)
// against the aim, which leaves out the noise between words that BS.1770's relative gate lets
// into the mix's measure; and the gain in the pauses over the median gain on speech.
void noisy(const std::string& name, const Samples& x, bool even, double belowDB) {
    const Samples speech = repeated(x, 40.0);
    std::mt19937 rng(7);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> n(speech.size());
    double lp = 0;
    for (auto& v : n) v = lp = 0.9 * lp + white(rng);  // more energy low, as a room's noise
    Samples noise(n.size());
    const double speechLUFS = integratedLoudness(speech);
    Samples probe(n.size());
    for (size_t i = 0; i < n.size(); ++i)
        probe[i] = static_cast<int16_t>(std::clamp(n[i] * 100, -32768.0, 32767.0));
    const double noiseLUFS = integratedLoudness(probe);
    const double g = 100 * std::pow(10.0, (speechLUFS - belowDB - noiseLUFS) / 20.0);
    Samples in(speech.size());
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(std::clamp(speech[i] + n[i] * g, -32768.0, 32767.0));
    std::vector<double> gains;
    Samples alone = speech;
    const Samples out = leveled(in, even, &gains, &alone);
    std::vector<double> onSpeech, inPauses;
    for (size_t k = (speechStart(speech) + 2 * kRate) / kFrames; k < gains.size(); ++k) {
        double sum = 0;
        for (size_t i = k * kFrames; i < (k + 1) * kFrames; ++i)
            sum += double(speech[i]) * speech[i];
        const double rmsDB = 10 * std::log10(sum / kFrames / (32767.0 * 32767.0) + 1e-30);
        (rmsDB > speechLUFS - 10 ? onSpeech : inPauses).push_back(20 * std::log10(gains[k]));
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return double(NAN);
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double highestInPauses =
        inPauses.empty() ? NAN : *std::max_element(inPauses.begin(), inPauses.end());
    std::printf("| %s | %s | %.0f dB | %+.2f | %+.2f | %+.2f | %+.2f |\n", name.c_str(),
                even ? "even" : "first", belowDB, integratedLoudness(out) + 28.0,
                integratedLoudness(alone) + 28.0, median(inPauses) - median(onSpeech),
                highestInPauses - median(onSpeech));
}

// Peaks over the ceiling, in dB, of the output sample by sample.
double overCeilingDB(const Samples& out, size_t from, size_t to) {
    int highest = 0;
    for (size_t i = from; i < std::min(to, out.size()); ++i)
        highest = std::max(highest, std::abs(int{out[i]}));
    return 20 * std::log10(highest / kCeiling);
}

void transients(const Samples& speech, bool even) {
    // Single-sample full-scale clicks every 50 ms for 2 s, after 2 s of speech.
    Samples clicks = part(speech, 0, 2 * kRate);
    const size_t from = clicks.size();
    clicks.resize(from + 2 * kRate, 0);
    for (size_t i = from; i < clicks.size(); i += kRate / 20) clicks[i] = 32767;
    const Samples out = leveled(clicks, even);
    std::printf("| clicks: first, every later one (dB over the ceiling) | %s | %+.2f | %+.2f |\n",
                even ? "even" : "first", overCeilingDB(out, from, from + kRate / 20),
                overCeilingDB(out, from + kRate / 20, out.size()));
    // The first word after 2 and 18 s of silence, after 20 s of speech: its first 250 ms.
    for (double pause : {2.0, 18.0}) {
        Samples in = repeated(speech, 20.0);
        const size_t word = in.size() + size_t(pause * kRate);
        in.resize(word, 0);
        const Samples loud =
            scaled(part(speech, speechStart(speech), speechStart(speech) + kRate), 10.0);
        in.insert(in.end(), loud.begin(), loud.end());
        const Samples o = leveled(in, even);
        std::printf(
            "| first word 10 dB louder after %.0f s of silence: its first 250 ms, the rest | %s | "
            "%+.2f | %+.2f |\n",
            pause, even ? "even" : "first", overCeilingDB(o, word, word + kRate / 4),
            overCeilingDB(o, word + kRate / 4, o.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, Samples>> speakers;
    for (int k = 1; k < argc; ++k) {
        std::string name = argv[k];
        name = name.substr(name.rfind('/') + 1);
        name = name.substr(0, name.rfind('.'));
        speakers.emplace_back(name, readRaw(argv[k]));
    }
    std::printf("### A newcomer: their opening against the same speech settled (LU)\n\n");
    std::printf(
        "| speaker | leveling | first 1.5 s | first 20 s | loudest 1.5 s of the first 20 s "
        "| first 40 s (LUFS) | second 40 s (LUFS) |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [name, x] : speakers)
        for (bool even : {true, false}) newcomer(name, x, even);
    auto spread = [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    };
    for (bool even : {true, false})
        std::printf(
            "\n%s: the speakers' integrated loudness, each said for 40 s and again, %.2f LU apart "
            "the first time, %.2f the second",
            even ? "Even" : "First", spread(firstCopies[even]), spread(secondCopies[even]));
    std::printf("\n");
    std::printf(
        "\n### Calm speech after a shout 15 dB louder, against the same before it (LU)\n\n");
    std::printf(
        "| speaker | leveling | shout | its first 2 s | worst 3 s from the third second "
        "|\n|---|---|---|---|---|\n");
    for (const auto& [name, x] : speakers)
        for (bool even : {true, false})
            for (double seconds : {3.0, 10.0}) shout(name, x, even, seconds);
    std::printf(
        "\n### Over steady noise: integrated loudness against the aim, gain in the pauses over the "
        "gain on speech\n\n");
    std::printf(
        "| speaker | leveling | noise below the speech | output - aim (LU) | the speech alone - "
        "aim "
        "(LU) | median gain in pauses (dB) | highest (dB) |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [name, x] : speakers)
        for (bool even : {true, false})
            for (double below : {12.0, 20.0}) noisy(name, x, even, below);
    std::printf("\n### Transients (%s)\n\n| what | leveling | dB | dB |\n|---|---|---|---|\n",
                speakers[0].first.c_str());
    for (bool even : {true, false}) transients(speakers[0].second, even);
    return 0;
}

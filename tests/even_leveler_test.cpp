#include "even_leveler.h"
#include "fake_host.h"
#include "leveler.h"
#include "loudness_meter.h"
#include "sound_state.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr float kCeilingDB = -10.0f;
const double kCeiling = std::pow(10.0, kCeilingDB / 20.0) * limiter::kFullScale;
const double kAim = -28.0;  // LUFS: where speech ends, 18 LU below a ceiling of -10 dBFS

// A speech-like voice: a buzz at its pitch with a share of hiss, in syllables of 200 ms whose
// shape sets the crest (a high power: peaky; a low one: dense), at a level; driven past full
// scale, it is clipped as a hot microphone clips.
struct VoiceKind {
    const char* name;
    double pitchHz;
    double levelDB;  // gain on a phrase whose peaks reach full scale
    double shape;    // power of the syllable envelope
};

std::vector<int16_t> phrase(const VoiceKind& v, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> hiss(0.0, 1.0);
    const int n = static_cast<int>(seconds * kRate);
    std::vector<double> x(n);
    double phase = 0, highest = 0;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        phase += 2 * M_PI * v.pitchHz * (1 + 0.05 * std::sin(2 * M_PI * 0.7 * t)) / kRate;
        double buzz = 0;
        for (int k = 1; k <= 24; ++k) buzz += std::sin(k * phase) / k;
        const double syllable = std::pow(std::fabs(std::sin(M_PI * t / 0.2)), v.shape);
        x[i] = syllable * (buzz + 0.3 * hiss(rng));
        highest = std::max(highest, std::fabs(x[i]));
    }
    const double gain = 32767.0 / highest * std::pow(10.0, v.levelDB / 20.0);
    std::vector<int16_t> out(n);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(std::clamp(x[i] * gain, -32768.0, 32767.0));
    return out;
}

void append(std::vector<int16_t>& to, const std::vector<int16_t>& what) {
    to.insert(to.end(), what.begin(), what.end());
}
void appendSilence(std::vector<int16_t>& to, double seconds) {
    to.insert(to.end(), static_cast<size_t>(seconds * kRate), int16_t{0});
}

// Phrases of 1.5 s with pauses of 0.3 to 2 s, about 25 s in all.
std::vector<int16_t> speaker(const VoiceKind& v) {
    const double pauses[] = {0.3, 1.0, 2.0, 0.5, 1.5, 0.3, 0.8, 2.0, 0.4, 1.2};
    std::vector<int16_t> out;
    uint32_t seed = 1;
    for (double pause : pauses) {
        append(out, phrase(v, 1.5, seed++));
        appendSilence(out, pause);
    }
    return out;
}

// Levels a recording in blocks of `frames` (the last one shorter), as the client would.
std::vector<int16_t> levelEvenly(std::vector<int16_t> samples, EvenLoudnessState& s,
                                 float boostDB = 30.0f, bool normalize = true, int frames = 960,
                                 int channels = 1, float ceilingDB = kCeilingDB) {
    const size_t step = size_t(frames) * channels;
    for (size_t start = 0; start < samples.size(); start += step) {
        const int n = static_cast<int>(std::min(step, samples.size() - start)) / channels;
        levelBlockEvenly(s, samples.data() + start, n, channels, {ceilingDB, boostDB, normalize});
    }
    return samples;
}

std::vector<int16_t> levelEvenly(const std::vector<int16_t>& samples, float boostDB = 30.0f) {
    EvenLoudnessState s;
    return levelEvenly(samples, s, boostDB);
}

const VoiceKind kVoices[] = {
    {"very quiet, low", 100, -40, 1.0}, {"quiet, high", 230, -30, 1.0},
    {"normal", 150, -18, 1.0},          {"loud", 130, -6, 1.0},
    {"peaky", 170, -18, 6.0},           {"dense", 140, -18, 0.2},
    {"hot, clipped", 200, 8, 1.0},      {"very hot, clipped hard", 120, 16, 0.5},
};

TEST(EvenLeveler, SpeakersOfEveryLevelAndCrestEndAtTheAimedLoudness) {
    double lowest = HUGE_VAL, highest = -HUGE_VAL;
    for (const VoiceKind& v : kVoices) {
        const std::vector<int16_t> in = speaker(v);
        const double out = integratedLoudness(levelEvenly(in));
        EXPECT_NEAR(out, kAim, 1.0) << v.name << ", from " << integratedLoudness(in) << " LUFS";
        lowest = std::min(lowest, out);
        highest = std::max(highest, out);
    }
    EXPECT_LE(highest - lowest, 1.5) << "spread of the speakers' integrated loudness";
}

TEST(EvenLeveler, TheAimFollowsTheCeiling) {
    const VoiceKind v = kVoices[2];
    for (auto [ceilingDB, aim] : {std::pair{-20.0f, -38.0}, {-10.0f, -28.0}, {-3.0f, -21.0}}) {
        EvenLoudnessState s;
        const auto out = levelEvenly(speaker(v), s, 30.0f, true, 960, 1, ceilingDB);
        EXPECT_NEAR(integratedLoudness(out), aim, 1.0) << ceilingDB;
    }
}

// Loudness of each phrase of the output, in order; phrases are 1.5 s long and begin after the
// pauses given.
std::vector<double> phraseLoudness(const std::vector<int16_t>& out,
                                   const std::vector<double>& pauses) {
    std::vector<double> result;
    size_t start = 0;
    for (double pause : pauses) {
        start += static_cast<size_t>(pause * kRate);
        const std::vector<int16_t> one(out.begin() + start, out.begin() + start + 72000);
        result.push_back(integratedLoudness(one));
        start += 72000;
    }
    return result;
}

// Once a speaker's level is known, a pause of any length leaves the next phrase as loud as the
// one before it: the gain is held while they are silent. (What moves at all is the estimate's own
// gating, which counts a 400 ms window reaching into a pause as a little quieter speech.)
TEST(EvenLeveler, APauseMakesTheNextPhraseNeitherLouderNorQuieter) {
    const double pauses[] = {0.3, 1.0, 2.0, 10.0, 60.0, 3600.0};
    for (const VoiceKind& v : {kVoices[0], kVoices[2], kVoices[6]}) {
        SCOPED_TRACE(v.name);
        const std::vector<int16_t> said = phrase(v, 1.5, 7);
        std::vector<int16_t> in;
        std::vector<double> before;
        for (int k = 0; k < 12; ++k) {  // 18 s of speech to settle on
            before.push_back(0.2);
            appendSilence(in, 0.2);
            append(in, said);
        }
        for (double pause : pauses) {
            before.push_back(pause);
            appendSilence(in, pause);
            append(in, said);
        }
        const std::vector<double> loudness = phraseLoudness(levelEvenly(in), before);
        for (size_t k = 12; k < loudness.size(); ++k)
            EXPECT_NEAR(loudness[k], loudness[11], 0.3) << "after " << pauses[k - 12] << " s";
    }
}

// No look-ahead: two inputs alike up to a sample give outputs alike up to it, whatever the block
// length and channel count, also when the moment falls inside a block.
TEST(EvenLeveler, OutputUpToAMomentDependsOnlyOnInputUpToIt) {
    struct Case {
        int frames, channels;
        size_t moment;  // first sample that differs
    } cases[] = {{960, 1, 96000}, {960, 1, 96000 + 517}, {480, 2, 120000 + 3}, {441, 1, 50000},
                 {1, 1, 30011},   {4800, 1, 70000},      {14400, 3, 90000}};
    const std::vector<int16_t> speech = speaker(kVoices[2]);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) +
                     " channels, from " + std::to_string(c.moment));
        std::vector<int16_t> a(speech.begin(), speech.begin() + 240000), b = a;
        for (size_t i = c.moment; i < b.size(); ++i)  // a shout where a was quiet
            b[i] = static_cast<int16_t>(std::clamp(b[i] * 8, -32768, 32767) + 3000 * (i % 2));
        EvenLoudnessState sa, sb;
        const auto outA = levelEvenly(a, sa, 30.0f, true, c.frames, c.channels);
        const auto outB = levelEvenly(b, sb, 30.0f, true, c.frames, c.channels);
        ASSERT_TRUE(std::equal(outA.begin(), outA.begin() + c.moment, outB.begin()));
        EXPECT_FALSE(std::equal(outA.begin() + c.moment, outA.end(), outB.begin() + c.moment));
    }
}

// The forms of the K-weighting this processor runs: the two-lane one everywhere, the four-lane one
// where AVX2 and FMA are.
std::vector<bool> kWeightingForms() {
    if (even::kWideForm) return {false, true};
    return {false};
}

// The block measure is BS.1770's K-weighting: a tone's measured level against the standard's
// curve (its gain at each frequency, in dB), at any phase, block length and channel count (each
// channel a little louder than the one before), in each form the processor runs.
TEST(EvenLeveler, BlockMeasureIsTheKWeighting) {
    const struct {
        double hz, gainDB;
    } curve[] = {{30, -8.30},  {50, -3.93},  {100, -1.13},  {200, -0.26},
                 {500, 0.04},  {1000, 0.70}, {1500, 2.04},  {2000, 3.07},
                 {3000, 3.81}, {6000, 4.03}, {10000, 4.04}, {16000, 4.04}};
    const struct {
        int frames, channels;
    } layouts[] = {{960, 1}, {441, 1}, {480, 2}, {960, 3}, {240, 10}};
    for (const bool wide : kWeightingForms()) {
        for (const auto& point : curve) {
            for (double phase : {0.0, 0.8, 1.9, 2.7}) {
                for (const auto& layout : layouts) {
                    SCOPED_TRACE(std::to_string(point.hz) + " Hz, phase " + std::to_string(phase) +
                                 ", " + std::to_string(layout.channels) + " channels" +
                                 (wide ? ", four lanes" : ", two lanes"));
                    const double amplitude = 8000;
                    const int n = 2 * kRate;
                    std::vector<int16_t> tone(size_t(n) * layout.channels);
                    for (int i = 0; i < n; ++i)
                        for (int c = 0; c < layout.channels; ++c)
                            tone[size_t(i) * layout.channels + c] = static_cast<int16_t>(
                                std::lround(amplitude * (1 + 0.1 * c) *
                                            std::sin(2 * M_PI * point.hz * i / kRate + phase)));
                    EvenLoudnessState s;
                    double energy = 0;
                    for (int start = 0; start < n; start += layout.frames) {
                        const int frames = std::min(layout.frames, n - start);
                        const double e =
                            even::kWeightedEnergy(s, tone.data() + size_t(start) * layout.channels,
                                                  frames, layout.channels, wide);
                        if (start >= n / 2) energy += e;  // the second second, the filters settled
                    }
                    const double meanSquare =
                        energy / (n - (n / 2 + layout.frames - 1) / layout.frames * layout.frames);
                    // Channels sum; beyond the second, each is counted as loud as the first two's
                    // mean.
                    const int measured = std::min(layout.channels, 2);
                    double unweighted = 0;
                    for (int c = 0; c < measured; ++c)
                        unweighted += std::pow(amplitude * (1 + 0.1 * c), 2) / 2;
                    unweighted *= double(layout.channels) / measured;
                    EXPECT_NEAR(10 * std::log10(meanSquare / unweighted), point.gainDB, 0.05);
                }
            }
        }
    }
}

// Where the processor runs both forms, they measure the same: every step of 100 ms within 0.01 dB
// (0.005 measured: the four-lane form's first taps round in single precision, and the high-pass's
// poles lift that rounding near 0 Hz), on speech and on tones by the mirrors of the high-pass's
// poles (12 kHz) and near 24 kHz, in any block length and channel count.
TEST(EvenLeveler, TheFourLaneFormMeasuresWhatTheTwoLaneFormMeasures) {
    if (!even::kWideForm) GTEST_SKIP() << "this processor runs only the two-lane form";
    std::vector<int16_t> sound = speaker(kVoices[6]);
    sound.resize(sound.size() + 6 * kRate);
    for (size_t i = sound.size() - 6 * kRate; i < sound.size(); ++i) {
        const double t = double(i) / kRate;
        sound[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 11990 * t) +
                                                    9000 * std::sin(2 * M_PI * 23000 * t) +
                                                    4000 * std::sin(2 * M_PI * 40 * t)));
    }
    const struct {
        int frames, channels;
    } layouts[] = {{960, 1}, {441, 1}, {1, 1}, {3, 1}, {480, 2}, {7, 2}, {960, 3}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.frames) + " frames, " + std::to_string(layout.channels) +
                     " channels");
        std::vector<int16_t> frames(sound.size() * layout.channels);  // the sound, each channel
        for (size_t i = 0; i < frames.size(); ++i) {                  // 7 samples later
            const size_t at = i / layout.channels, later = 7 * (i % layout.channels);
            frames[i] = at < later ? 0 : sound[at - later];
        }
        EvenLoudnessState narrow, wide;
        const size_t block = size_t(layout.frames) * layout.channels;
        double worst = 0, a = 0, b = 0;
        int done = 0;
        for (size_t start = 0; start + block <= frames.size(); start += block) {
            a += even::kWeightedEnergy(narrow, frames.data() + start, layout.frames,
                                       layout.channels, false);
            b += even::kWeightedEnergy(wide, frames.data() + start, layout.frames, layout.channels,
                                       true);
            if ((done += layout.frames) < 4800) continue;  // the leveling's steps of 100 ms
            if (a > 0 || b > 0) worst = std::max(worst, std::fabs(10 * std::log10(b / a)));
            a = b = 0, done = 0;
        }
        EXPECT_LT(worst, 0.01);
    }
}

// The silence test's sum of squares is exact at full scale, where two squares pass 2^31.
TEST(EvenLeveler, SquaresAreExactAtFullScale) {
    for (int n : {1, 8, 961}) {
        const std::vector<int16_t> full(size_t(n), -32768);
        EXPECT_EQ(even::sumOfSquares(full.data(), n), int64_t{n} << 30) << n;
    }
}

// An hour of a tone, an hour of a small offset that the high-pass takes out, and the tone again:
// the measure neither drifts nor leaves the filters in the slow subnormal range.
TEST(EvenLeveler, TheKWeightingHoldsOverHours) {
    const int frames = 960;
    std::vector<int16_t> tone(static_cast<size_t>(kRate)), offset(frames, 3);
    for (int i = 0; i < kRate; ++i)  // 1 kHz, a whole number of periods in a second
        tone[size_t(i)] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * i / 48.0)));
    const double toneMeanSquare = 8000.0 * 8000.0 / 2;
    for (const bool wide : kWeightingForms()) {
        SCOPED_TRACE(wide ? "four lanes" : "two lanes");
        EvenLoudnessState s;
        const auto secondOfTone = [&] {
            double energy = 0;
            for (int start = 0; start < kRate; start += frames)
                energy += even::kWeightedEnergy(s, tone.data() + start, frames, 1, wide);
            return 10 * std::log10(energy / kRate / toneMeanSquare);
        };
        const auto noSubnormal = [&] {
            for (const KWeightingFilter& f : s.filters)
                for (int j = 0; j < 8; ++j)
                    if (std::fpclassify(f.u[j]) == FP_SUBNORMAL ||
                        std::fpclassify(f.k[j]) == FP_SUBNORMAL)
                        return false;
            return true;
        };
        secondOfTone();
        EXPECT_NEAR(secondOfTone(), 0.70, 0.05);  // BS.1770's K-weighting at 1 kHz
        for (int second = 2; second < 3600; ++second) secondOfTone();
        EXPECT_NEAR(secondOfTone(), 0.70, 0.05);
        double last = 0;
        for (int block = 0; block < 3600 * kRate / frames; ++block) {
            last = even::kWeightedEnergy(s, offset.data(), frames, 1, wide);
            ASSERT_TRUE(noSubnormal()) << "block " << block;
        }
        EXPECT_EQ(last, 0.0);
        secondOfTone();
        EXPECT_NEAR(secondOfTone(), 0.70, 0.05);
    }
}

TEST(EvenLeveler, NormalisationAndBoostMeanWhatTheyMeanInTheFirstLeveling) {
    struct Case {
        const char* name;
        float boostDB;
        bool normalize;
        double highestGainDB;  // the gain never goes above this
        bool reaches;          // and ends there
    } cases[] = {
        {"normalisation off never lifts", 30.0f, false, 0.0, true},
        {"a boost of 0 dB never lifts", 0.0f, true, 0.0, true},
        {"a boost of 10 dB lifts 10 dB at most", 10.0f, true, 10.0, true},
        {"a boost of 30 dB brings the speaker to the aim", 30.0f, true, 30.0, false},
    };
    const std::vector<int16_t> quiet = speaker(kVoices[0]);  // about -46 LUFS
    for (const auto& c : cases) {
        EvenLoudnessState s;
        double highest = 0;
        for (size_t start = 0; start + 960 <= quiet.size(); start += 960) {
            std::vector<int16_t> block(quiet.begin() + start, quiet.begin() + start + 960);
            levelBlockEvenly(s, block.data(), 960, 1, {kCeilingDB, c.boostDB, c.normalize});
            highest = std::max(highest, 20 * std::log10(s.gain));
        }
        EXPECT_LE(highest, c.highestGainDB + 1e-9) << c.name;
        if (c.reaches) EXPECT_NEAR(20 * std::log10(s.gain), c.highestGainDB, 1e-9) << c.name;
        else EXPECT_LT(20 * std::log10(s.gain), c.highestGainDB) << c.name;
    }
}

TEST(EvenLeveler, BlockWithoutSamplesLeavesTheStateAsItWas) {
    for (auto [frames, channels] : {std::pair{0, 1}, {480, 0}, {-480, 1}, {480, -2}}) {
        EvenLoudnessState s;
        s.gain = 0.7;
        int16_t guard[4] = {1000, 1000, 1000, 1000};
        levelBlockEvenly(s, guard, frames, channels, {kCeilingDB, 10.0f, true});
        EXPECT_EQ(s.gain, 0.7);
        EXPECT_EQ(s.stepFrames, 0);
        EXPECT_EQ(guard[0], 1000);
    }
}

TEST(EvenLeveler, NoSettingOrInputLeavesANonFiniteState) {
    EXPECT_EQ(firstUnsoundState<EvenLoudnessState>(2027, 100, 100, 6000,
                                                   [](EvenLoudnessState& s, int16_t* x, int frames,
                                                      int channels, const EffectiveSettings& e) {
                                                       levelBlockEvenly(s, x, frames, channels, e);
                                                   }),
              "");
}

// ---- Each rule of the even leveling, on steady tones whose loudness is known ----

// A 1 kHz tone of a loudness in LUFS: BS.1770 weights 1 kHz by +0.70 dB, and a sine's mean
// square is half its peak's square.
std::vector<int16_t> tone(double lufs, double seconds) {
    const double amplitude = 32767.0 * std::sqrt(2.0) * std::pow(10.0, (lufs + 0.691 - 0.70) / 20);
    std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    return out;
}
// A sound of 100 ms steps of 1 kHz tone, `loud` and `quiet` LUFS by turns, the loud first.
std::vector<int16_t> alternating(double loud, double quiet, double seconds) {
    std::vector<int16_t> out;
    for (int step = 0; step < std::lround(seconds * 10); ++step)
        append(out, tone(step % 2 ? quiet : loud, 0.1));
    return out;
}
std::vector<int16_t> silence(double seconds) {
    return std::vector<int16_t>(static_cast<size_t>(seconds * kRate), 0);
}
// Levels in 20 ms blocks at a ceiling of -10 dBFS and a boost of 30 dB; `each` sees the state
// after every block.
template <typename Each>
std::vector<int16_t> feed(EvenLoudnessState& s, std::vector<int16_t> x, Each each) {
    for (size_t start = 0; start + 960 <= x.size(); start += 960) {
        levelBlockEvenly(s, x.data() + start, 960, 1, {kCeilingDB, 30.0f, true});
        each(s);
    }
    return x;
}
std::vector<int16_t> feed(EvenLoudnessState& s, const std::vector<int16_t>& x) {
    return feed(s, x, [](const EvenLoudnessState&) {});
}
double gainDB(const EvenLoudnessState& s) { return 20 * std::log10(s.gain); }

// Whatever a steady speaker's level, they end at -28 LUFS: the gain is the aim less their level.
TEST(EvenLevelerRules, ASteadySpeakerEndsAtTheAim) {
    for (double lufs : {-50.0, -35.0, -20.0, -5.0}) {
        EvenLoudnessState s;
        feed(s, tone(lufs, 30));
        EXPECT_NEAR(even::loudnessOf(s), lufs, 0.05) << lufs;
        EXPECT_NEAR(gainDB(s), -28.0 - lufs, 0.05) << lufs;
    }
}

// Windows below -60 LUFS are silence: they are not measured and move nothing.
TEST(EvenLevelerRules, TheSilenceGateIsAtMinus60LUFS) {
    EvenLoudnessState below;
    feed(below, tone(-63, 2));
    EXPECT_EQ(below.speechLevel, 0.0);
    EXPECT_EQ(below.gain, 1.0);
    EvenLoudnessState above;
    feed(above, tone(-57, 2));
    EXPECT_NEAR(even::loudnessOf(above), -57, 0.05);
}

// A known speaker's windows 15 LU below their level (a noise between words) leave the estimate
// and the gain as they were; 5 LU below, they count.
TEST(EvenLevelerRules, WindowsTenLUBelowTheSpeakerAreNotMeasured) {
    for (auto [lufs, counted] : {std::pair{-45.0, false}, {-35.0, true}}) {
        EvenLoudnessState s;
        feed(s, tone(-30, 25));
        feed(s, silence(0.5));
        const double level = s.speechLevel, gain = s.gain;
        feed(s, tone(lufs, 2));
        if (counted) {
            EXPECT_LT(even::loudnessOf(s), -30.1) << lufs;
        } else {
            EXPECT_EQ(s.speechLevel, level) << lufs;
            EXPECT_EQ(s.gain, gain) << lufs;
        }
    }
}

// In a noisy room, the noise between words is never lifted above the speech's gain, nor does it
// move the estimate: speech at -30 LUFS with the room at -50 between, then the room at -42.5 (12 LU
// below the speech, which its pauses bring to about -31).
TEST(EvenLevelerRules, NoiseBetweenWordsMovesNeitherTheEstimateNorTheGain) {
    EvenLoudnessState s;
    for (int k = 0; k < 15; ++k) {
        feed(s, tone(-30, 1));
        feed(s, tone(-50, 1));
    }
    const double level = s.speechLevel, gain = s.gain;
    feed(s, tone(-42.5, 3), [&](const EvenLoudnessState& now) { EXPECT_LE(now.gain, gain); });
    EXPECT_EQ(s.speechLevel, level);
}

// A steady noise (its 100 ms steps within 3 dB of each other) 6 LU or more below a known
// speaker leaves the estimate and the gain as they were, however near the relative gate it is;
// the same loudness coming and going by 4 dB from step to step, as speech does, counts, and so
// does a steady sound 5 LU below. Speech at -30 LUFS, then 2 s of the sound: the estimate over
// its last 1.5 s, once the windows reaching back into the speech have passed.
TEST(EvenLevelerRules, ASteadyNoiseSixLUBelowTheSpeakerIsNotMeasured) {
    const struct {
        const char* name;
        double loud, quiet;  // LUFS of its odd and even 100 ms steps
        bool counted;
    } cases[] = {
        {"steady, 7 LU below", -37, -37, false},
        {"steps 2 dB apart, about 7 LU below", -36, -38, false},
        {"steps 4 dB apart, about 7 LU below", -35, -39, true},
        {"steady, 5 LU below", -35, -35, true},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, tone(-30, 25));
        const std::vector<int16_t> sound = alternating(c.loud, c.quiet, 2);
        feed(s, std::vector<int16_t>(sound.begin(), sound.begin() + kRate / 2));
        const EvenLoudnessState before = s;
        feed(s, std::vector<int16_t>(sound.begin() + kRate / 2, sound.end()));
        if (c.counted) {
            EXPECT_LT(even::loudnessOf(s), even::loudnessOf(before) - 0.2) << c.name;
        } else {
            EXPECT_EQ(s.speechLevel, before.speechLevel) << c.name;
            EXPECT_EQ(s.gain, before.gain) << c.name;
        }
    }
}

// After a shout turned the gain down, it comes back at most 30 dB a second: 3 dB per 100 ms.
TEST(EvenLevelerRules, TheGainRisesAtMost30DBASecond) {
    EvenLoudnessState s;
    feed(s, tone(-30, 25));
    const double settled = gainDB(s);
    feed(s, tone(-15, 2));
    ASSERT_LT(gainDB(s), settled - 6) << "the shout was turned down";
    std::vector<double> gains;
    feed(s, tone(-30, 2), [&](const EvenLoudnessState& now) { gains.push_back(gainDB(now)); });
    double fastest = 0;
    for (size_t k = 5; k < gains.size(); ++k) fastest = std::max(fastest, gains[k] - gains[k - 5]);
    EXPECT_LE(fastest, 3.0 + 1e-9);
    EXPECT_GE(fastest, 2.9) << "and it rises as fast as that";
    EXPECT_NEAR(gains[50], settled, 0.05) << "back within a second";
}

// A block that the gain would bring more than 8 LU above the aim is turned down at once, to 8 LU
// above it: a block at -10 LUFS after speech at -30 plays at -20 LUFS, and the gain stays there.
TEST(EvenLevelerRules, ABlockFarAboveTheAimIsTurnedDownAtOnce) {
    EvenLoudnessState s;
    feed(s, tone(-30, 25));
    feed(s, tone(-10, 0.02));
    EXPECT_NEAR(gainDB(s), -20.0 - -10.0, 0.05);
}

// A new speaker's gain goes where their first blocks ask at once, and follows the mean of their
// blocks so far until a whole window of their speech (400 ms) is measured: a speaker at -50 LUFS
// is lifted 22 dB by their third block; after 200 ms at -40 and 180 ms at -34 LUFS, the mean
// of those 19 blocks (-36.18 LUFS) is brought to the aim, a louder block among them no lower.
TEST(EvenLevelerRules, ANewSpeakersGainStartsWhereTheirFirstBlocksAsk) {
    EvenLoudnessState quiet;
    feed(quiet, tone(-50, 0.06));
    EXPECT_NEAR(gainDB(quiet), 22.0, 0.1);
    EvenLoudnessState louder;
    feed(louder, tone(-40, 0.2));
    feed(louder, tone(-34, 0.18));
    EXPECT_NEAR(gainDB(louder), 8.18, 0.1);
    // A first block 10 LU below the next (a breath) is forgotten: after blocks at -50, -30 and
    // -36 LUFS the gain brings the mean of the last two (-32.04 LUFS) to the aim.
    EvenLoudnessState breath;
    for (double lufs : {-50.0, -30.0, -36.0}) feed(breath, tone(lufs, 0.02));
    EXPECT_NEAR(gainDB(breath), 4.04, 0.1);
}

// A new speaker's room noise before their first word is lifted as though it were them; a block
// 10 LU above it, after a window whose 100 ms steps stayed within 6 dB of each other, is their
// first word: they start again from it, and it is brought to the aim at once. The noise: steps
// alternating 4 dB apart (about -49.3 LUFS as measured, a gain of 19.8 dB, 1.5 dB short of its
// 21.3 for a steady opening) for a second, or the same sound for 25 s (a known speaker), or steps
// 10 dB apart (-47.4 LUFS, speech-like); then one block. Without the restart, the block is turned
// down to 8 LU above the aim.
TEST(EvenLevelerRules, ANewSpeakersFirstWordAfterTheirRoomsNoiseIsLeveledAtOnce) {
    const struct {
        const char* name;
        double loud, quiet, seconds;  // the sound before: its odd and even steps (LUFS), how long
        double word;                  // LUFS of the block after it
        double gainDB;                // after the block
    } cases[] = {
        {"12.6 LU above a steady noise: the first word, at the aim", -48, -52, 1, -37, 9.0},
        {"9.7 LU above it: turned down to 8 LU above the aim", -48, -52, 1, -39.6, 19.6},
        {"above a sound coming and going by 10 dB", -45, -55, 1, -36, 16.0},
        {"above a known speaker's steady sound", -48, -52, 25, -37, 17.0},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, alternating(c.loud, c.quiet, c.seconds));
        feed(s, tone(c.word, 0.02));
        EXPECT_NEAR(gainDB(s), c.gainDB, 0.05) << c.name;
    }
}

// While every window of a new speaker's first 3 s has kept its 100 ms steps within 6 dB of each
// other (their room, perhaps, not them), the gain stops 1.5 dB short of what the estimate asks;
// the first window that does not ends that for good, and after 3 s a steady speaker is at the aim.
TEST(EvenLevelerRules, ANewSpeakersSteadyOpeningIsLiftedOneAndAHalfDecibelsShort) {
    const struct {
        const char* name;
        std::vector<std::vector<int16_t>> sounds;  // one after another
        double shortDB;  // how far the gain stays below what the estimate asks
    } cases[] = {
        {"2 s of a steady tone", {tone(-40, 2)}, 1.5},
        {"2 s of steps 5 dB apart", {alternating(-38, -43, 2)}, 1.5},
        {"4 s of a steady tone", {tone(-40, 4)}, 0.0},
        {"2 s of steps 10 dB apart", {alternating(-35, -45, 2)}, 0.0},
        {"steady, 0.5 s of steps 10 dB apart, steady again",
         {tone(-40, 1), alternating(-35, -45, 0.5), tone(-40, 1)},
         0.0},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        for (const auto& sound : c.sounds) feed(s, sound);
        EXPECT_NEAR(gainDB(s), -28.0 - even::loudnessOf(s) - c.shortDB, 0.05) << c.name;
    }
}

// The same noise makes the first word after it a word after a pause: its first 250 ms let no
// sample pass the ceiling, though the noise's gain (some 20 dB) puts the word's peaks 3 dB over
// it. Not so after a sound coming and going by 10 dB (speech), nor after a known speaker's steady
// sound: there the limiter alone stands between the word and the ear.
TEST(EvenLevelerRules, TheFirstWordAfterANewSpeakersSteadyNoiseIsGuarded) {
    const struct {
        const char* name;
        double loud, quiet, seconds;  // the sound before: its odd and even steps (LUFS), how long
        bool guarded;
    } cases[] = {
        {"after a second of steady noise", -48, -52, 1, true},
        {"after 2.5 s of it", -48, -52, 2.5, true},
        {"after a sound coming and going by 10 dB", -45, -55, 1, false},
        {"after a known speaker's steady sound", -48, -52, 25, false},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, alternating(c.loud, c.quiet, c.seconds));
        const auto word = feed(s, tone(-20, 0.25));
        int highest = 0;
        for (int16_t v : word) highest = std::max(highest, std::abs(int{v}));
        if (c.guarded) {
            EXPECT_LE(highest, kCeiling) << c.name;
        } else {
            EXPECT_GT(highest, kCeiling) << c.name;
        }
    }
}

// Before a new speaker's first window, a block 10 LU above their blocks so far (a word after a
// soft start) is guarded as a word after a pause: after 300 ms at -50 LUFS (a gain of +22 dB),
// a block at -38 and then a word at -20 LUFS, whose peaks the gain the blocks before it asked
// puts 3 dB over the ceiling, no sample of it passes the ceiling. After a block only 8 LU above
// the soft start, the same word has the limiter alone.
TEST(EvenLevelerRules, AWordAfterANewSpeakersSoftStartIsGuarded) {
    for (auto [between, guarded] : {std::pair{-38.0, true}, {-42.0, false}}) {
        EvenLoudnessState s;
        feed(s, tone(-50, 0.3));
        feed(s, tone(between, 0.02));
        const auto word = feed(s, tone(-20, 0.2));
        int highest = 0;
        for (int16_t v : word) highest = std::max(highest, std::abs(int{v}));
        if (guarded) {
            EXPECT_LE(highest, kCeiling) << "after a block at " << between << " LUFS";
        } else {
            EXPECT_GT(highest, kCeiling) << "after a block at " << between << " LUFS";
        }
    }
}

// In a speaker's first 3 s, a window 6 LU above what came before means that was a breath or a
// noise before the first word: it is forgotten. Later, the same window starts a shout.
TEST(EvenLevelerRules, WhatCameBeforeTheFirstWordIsForgotten) {
    struct Case {
        const char* name;
        double before, seconds, then;  // LUFS, s, LUFS
        double estimate;               // LUFS, after 1.5 s of `then`
    } cases[] = {
        {"half a second of noise before the first word", -45, 0.5, -30, -30},
        {"2.5 s of noise before it", -45, 2.5, -30, -30},
        {"15 LU louder after 4 s: a shout", -30, 4.0, -15, -30},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, tone(c.before, c.seconds));
        feed(s, tone(c.then, 1.5));
        EXPECT_NEAR(even::loudnessOf(s), c.estimate, 0.5) << c.name;
    }
    // The 3 s are counted from the first word: after 2.5 s of a sound coming and going by 10 dB
    // (steps at -40 and -50 LUFS), 1 s of speech at -30 and then a stretch 15 LU louder, the
    // louder stretch is still the new speaker's level, not a shout.
    EvenLoudnessState s;
    feed(s, alternating(-40, -50, 2.5));
    feed(s, tone(-30, 1));
    feed(s, tone(-15, 1.5));
    EXPECT_NEAR(even::loudnessOf(s), -15, 0.5) << "15 LU louder 1 s after the first word";
}

// A new speaker is measured over their last second of speech for their first 20 s, a known one
// over the last 10 s: 2 s of speech 5 LU quieter move a new speaker's estimate about 4 LU (of the
// 5) and a known speaker's about 0.6 LU. The 20 s are 3 s of speech, then time, pauses included
// (4 s of speech, a 16.5 s pause and 12 s of speech are known); a pause before those 3 s counts
// nothing (1 s, 19.5 s and 12 s are 13 s of a new speaker).
TEST(EvenLevelerRules, TheEstimatesMemoryIsASecondForANewSpeakerThenTenSeconds) {
    const struct {
        const char* name;
        double heard;   // s of speech before
        double pause;   // s of silence after it, then 12 s more of the speech
        double lo, hi;  // LU the estimate falls
    } cases[] = {{"new, 15 s heard", 15, 0, 3.4, 4.4},
                 {"known, 50 s heard", 50, 0, 0.4, 0.8},
                 {"known, 4 s heard, 16.5 s of pause, 12 s heard", 4, 16.5, 0.4, 0.8},
                 {"new, 1 s heard, 19.5 s of pause, 12 s heard", 1, 19.5, 3.4, 4.4}};
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, tone(-30, c.heard));
        if (c.pause > 0) feed(s, silence(c.pause)), feed(s, tone(-30, 12));
        feed(s, tone(-35, 2));
        const double fell = -30 - even::loudnessOf(s);
        EXPECT_GE(fell, c.lo) << c.name;
        EXPECT_LE(fell, c.hi) << c.name;
    }
}

// A shout is a shout and then over: a stretch 15 LU above a known speaker, or one that falls to
// 4.5 LU above them now and then, moves neither their estimate nor, once it is over, their gain;
// a stretch 8 LU above that lasts longer than 15 s is the speaker's new level, and is followed.
TEST(EvenLevelerRules, AShoutIsAShoutAndThenOver) {
    auto settledSpeaker = [] {
        EvenLoudnessState s;
        feed(s, tone(-30, 25));
        return s;
    };
    {
        EvenLoudnessState s = settledSpeaker();
        const double gain = gainDB(s);
        feed(s, tone(-15, 10));
        EXPECT_NEAR(even::loudnessOf(s), -30, 0.3) << "a 10 s shout";
        feed(s, tone(-30, 2));
        EXPECT_NEAR(gainDB(s), gain, 0.3) << "two seconds after it";
    }
    {
        EvenLoudnessState s = settledSpeaker();
        for (int k = 0; k < 5; ++k) {
            feed(s, tone(-15, 1));
            feed(s, tone(-25.5, 1));
        }
        EXPECT_NEAR(even::loudnessOf(s), -30, 0.3) << "a shout with calmer moments";
    }
    {
        EvenLoudnessState s = settledSpeaker();
        feed(s, tone(-22, 12));
        EXPECT_NEAR(even::loudnessOf(s), -30, 0.3) << "12 s louder: still a shout";
        feed(s, tone(-22, 18));
        EXPECT_NEAR(even::loudnessOf(s), -22, 1.5) << "30 s louder: the speaker's new level";
    }
}

// Loud stretches that keep coming back are the speaker's level, as a track's loud passages are
// its level: a calm window takes back half of a shout's window, so that stretches loud more than
// a third of the time add up to the 15 s. After a settled -30 LUFS, 5 s at -15 and 5 s at -30 by
// turns are the level within 100 s: the loud ones then play within 1 LU of the aim (-28 LUFS).
// Loud 4 s in every 14 s stays a shout for two minutes: the estimate stays at -30, and the loud
// stretches are only turned down to 8 LU above the aim (-20 LUFS).
TEST(EvenLevelerRules, LoudStretchesComingBackAreTheLevel) {
    const struct {
        const char* name;
        double loud, calm;  // s of each, by turns
        int turns;
        double estimate;  // LUFS after them, or NAN: it has left the calm -30
        double loudOut;   // LUFS, the loud stretch after them played at (its second half)
        double within;    // LU
    } cases[] = {
        {"loud half the time", 5, 5, 10, NAN, -28, 1.0},
        {"loud 4 s in every 14 s", 4, 10, 9, -30, -20, 0.1},
    };
    for (const auto& c : cases) {
        EvenLoudnessState s;
        feed(s, tone(-30, 25));
        for (int k = 0; k < c.turns; ++k) {
            feed(s, tone(-15, c.loud));
            feed(s, tone(-30, c.calm));
        }
        feed(s, tone(-15, c.loud / 2));
        double played = -HUGE_VAL;  // the loudest block of it
        feed(s, tone(-15, c.loud / 2),
             [&](const EvenLoudnessState& now) { played = std::max(played, -15 + gainDB(now)); });
        if (std::isnan(c.estimate)) {
            EXPECT_GT(even::loudnessOf(s), -20) << c.name;
        } else {
            EXPECT_NEAR(even::loudnessOf(s), c.estimate, 0.3) << c.name;
        }
        EXPECT_NEAR(played, c.loudOut, c.within) << c.name;
    }
}

// The first 250 ms of a word after 200 ms of silence let no sample pass the ceiling: a word of
// growing pulses, each over the ceiling at the speaker's gain. After a shorter pause, or later in
// the word, the limiter alone stands between it and the ear.
TEST(EvenLevelerRules, TheFirstQuarterSecondAfterAPauseStaysUnderTheCeiling) {
    std::vector<int16_t> word(static_cast<size_t>(0.5 * kRate), 0);
    for (size_t k = 0; k * 480 < word.size(); ++k)  // 100 pulses a second, each higher
        word[k * 480 + 7] = static_cast<int16_t>(3000 + 200 * k);
    for (auto [pause, guarded] : {std::pair{0.3, true}, {0.1, false}}) {
        EvenLoudnessState s;
        feed(s, tone(-45, 25));  // the gain is about +17 dB
        feed(s, silence(pause));
        const auto out = feed(s, word);
        int firstQuarter = 0;
        for (size_t i = 0; i < static_cast<size_t>(0.25 * kRate); ++i)
            firstQuarter = std::max(firstQuarter, std::abs(int{out[i]}));
        if (guarded) {
            EXPECT_LE(firstQuarter, kCeiling) << "after " << pause << " s";
        } else {
            EXPECT_GT(firstQuarter, kCeiling) << "after " << pause << " s";
        }
    }
}

// Every sample is bounded 1 dB above the ceiling before the limiter: a train of single-sample
// clicks at full scale passes the ceiling by 1 dB at most, on every click.
TEST(EvenLevelerRules, ClicksPassTheCeilingByOneDecibelAtMost) {
    std::vector<int16_t> clicks = tone(-30, 5);
    const size_t from = clicks.size();
    clicks.resize(from + 2 * kRate, 0);
    for (size_t i = from; i < clicks.size(); i += kRate / 20) clicks[i] = 32767;
    EvenLoudnessState s;
    const auto out = feed(s, clicks);
    for (size_t i = from; i < out.size(); i += kRate / 20) {
        EXPECT_LE(std::abs(int{out[i]}), kCeiling * std::pow(10.0, 1.0 / 20) + 1) << i;
        EXPECT_GT(std::abs(int{out[i]}), kCeiling) << "a click is not lost: " << i;
    }
}

// ---- The switch, as the plug-in reads, writes and follows it ----

TEST(EvenLoudnessSwitch, ReadAsASwitchAndWrittenOnlyWhenOn) {
    const std::string on = kDefaults + "evenLoudness=1\n";
    const struct {
        const char* name;
        std::string file, saved;
    } cases[] = {
        {"absent: off, the file as it always was", "", kDefaults},
        {"1", "evenLoudness=1\n", on},
        {"true", "evenLoudness=true\n", on},
        {"On, with blanks", " evenLoudness = On \n", on},
        {"yes, with CR LF", "evenLoudness=yes\r\n", on},
        {"0", "evenLoudness=1\nevenLoudness=0\n", kDefaults},
        {"off", "evenLoudness=off\n", kDefaults},
        {"anything else leaves it", "evenLoudness=1\nevenLoudness=maybe\n", on},
        {"right after the four globals", "ignore_a=1\nlimiter_b=-12\nevenLoudness=1\n",
         on + "ignore_a=1\nlimiter_b=-12\n"},
        {"letter case of the key matters", "EvenLoudness=1\n", kDefaults},
    };
    for (const auto& c : cases) EXPECT_EQ(storeAfterLoading(c.file), c.saved) << c.name;
}

// Every speaker is leveled the way the switch says, from its first block; off, exactly as the
// first leveling does.
TEST(EvenLoudnessSwitch, TheVoicePathLevelsTheWayTheSwitchSays) {
    const std::vector<int16_t> speech = speaker(kVoices[3]);
    for (bool even : {false, true}) {
        FakeHost host;
        host.connections[1][5] = {kUid, "Ann", 0};
        host.writeConfig(even ? "evenLoudness=1\n" : "");
        host.start();
        AGCState agc;
        EvenLoudnessState evenState;
        for (size_t start = 0; start + 960 <= 200 * 960; start += 960) {
            std::vector<short> block(speech.begin() + start, speech.begin() + start + 960);
            std::vector<int16_t> expected(block.begin(), block.end());
            if (even) levelBlockEvenly(evenState, expected.data(), 960, 1, {-10.0f, 10.0f, true});
            else levelBlock(agc, expected.data(), 960, 1, {-10.0f, 10.0f, true});
            const std::vector<short> out = host.play(1, 5, block);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), expected.begin()))
                << (even ? "even" : "first") << " leveling, block " << start / 960;
        }
    }
}

// ---- A speaker's leveling restarts both ways ----

// What the plug-in must make of a block with even loudness on, for this state and settings.
std::vector<short> leveledEvenly(EvenLoudnessState& s, std::vector<short> block,
                                 EffectiveSettings e = {-10.0f, 10.0f, true}) {
    levelBlockEvenly(s, block.data(), static_cast<int>(block.size()), 1, e);
    return block;
}

// Ann speaks loudly on client ID 5, long enough for her even leveling to turn her well down;
// then someone else is heard there, and is leveled as a speaker never heard before. Ann's state
// must not reach them: her turned-down gain would play a quiet newcomer far too quietly.
TEST(EvenLoudnessRestart, ANewcomerOnAReusedClientIDOrRecordStartsFresh) {
    const std::string cleo = "cleo-unique-identifier-0003";
    const auto loud = speaker(kVoices[6]);  // hot and clipped
    const auto quiet = speaker(kVoices[1]);
    auto block = [](const std::vector<int16_t>& from, size_t k) {
        return std::vector<short>(from.begin() + k * 960, from.begin() + (k + 1) * 960);
    };
    enum class How { OtherPersonOnTheID, HostCannotSay, RecordLetGoAndReused };
    for (How how : {How::OtherPersonOnTheID, How::HostCannotSay, How::RecordLetGoAndReused}) {
        SCOPED_TRACE(static_cast<int>(how));
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig("evenLoudness=1\n");
        h.start();
        EvenLoudnessState ann;
        for (size_t k = 0; k < 250; ++k)  // 5 s
            ASSERT_EQ(h.play(1, 5, block(loud, k)), leveledEvenly(ann, block(loud, k)));
        ASSERT_LT(ann.gain, 0.1) << "Ann is turned well down";
        if (how == How::RecordLetGoAndReused) {
            const std::vector<short> word = voice(48, 3000);
            for (int k = 0; k < 12000; ++k)  // people heard once each, on other servers
                h.play(3 + k / 4000, static_cast<anyID>(1 + k % 4000), word);
        } else {
            h.connections[1][5].uid =
                how == How::HostCannotSay ? std::nullopt : std::optional<std::string>(cleo);
            FakeHost::pauseLongerThanATalkSpurtGap();
        }
        EvenLoudnessState fresh;
        for (size_t k = 0; k < 50; ++k)
            ASSERT_EQ(h.play(1, 5, block(quiet, k)), leveledEvenly(fresh, block(quiet, k)))
                << "block " << k;
    }
}

}  // namespace

#include "leveler.h"
#include "sound_state.h"
#include "takes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kCeilingDB = -10.0f;
constexpr float kBoostDB = 10.0f;
const double kCeiling = std::pow(10.0, -0.5) * 32767.0;  // about 10361.84

std::vector<int16_t> constant(int n, int16_t value) { return std::vector<int16_t>(n, value); }

// Alternating signs, so the block has the level of its magnitude and no DC.
std::vector<int16_t> square(int n, int16_t magnitude) {
    std::vector<int16_t> block(n);
    for (int i = 0; i < n; ++i) block[i] = static_cast<int16_t>(i % 2 ? -magnitude : magnitude);
    return block;
}

void level(AGCState& s, std::vector<int16_t>& block, float ceilingDB = kCeilingDB,
           float boostDB = kBoostDB, bool normalize = true, int channels = 1) {
    levelBlock(s, block.data(), static_cast<int>(block.size()) / channels, channels,
               {ceilingDB, boostDB, normalize});
}

TEST(Leveler, FreshStateMatchesTheInitialRecord) {
    const AGCState s;
    EXPECT_EQ(s.gain, 1.0);
    EXPECT_EQ(s.prevGain, 1.0);
    EXPECT_EQ(s.rmsEnvelope, 0.0);
    EXPECT_EQ(s.holdBlocks, 0);
    EXPECT_EQ(s.limiter.peakEnvelope, 0.0);
    EXPECT_EQ(s.limiter.gain, 1.0);
    EXPECT_FALSE(s.speaking);
    EXPECT_EQ(s.silentBlocks, 0);
}

// A new speaker's first loud block: RMS 5000 with raw peaks of 20000 (60 of 960 samples).
TEST(Leveler, FirstLoudBlockIsCutSoItsRawPeakMeetsTheCeiling) {
    std::vector<int16_t> block(960, 0);
    for (int i = 0; i < 60; ++i) block[i * 16] = static_cast<int16_t>(i % 2 ? -20000 : 20000);
    AGCState s;
    level(s, block);

    EXPECT_DOUBLE_EQ(s.rmsEnvelope, 5000.0);
    EXPECT_NEAR(s.gain, kCeiling / 20000.0, 1e-12);
    EXPECT_NEAR(s.gain, 0.518092, 1e-6);
    EXPECT_EQ(s.prevGain, s.gain);
    EXPECT_EQ(s.holdBlocks, 15);  // the gain fell (to about 0.993158) before the cut
    EXPECT_TRUE(s.speaking);
    for (int i = 0; i < 60; ++i) {
        const int out = block[i * 16];
        EXPECT_GE(std::abs(out), 10355) << "peak " << i;
        EXPECT_LE(std::abs(out), 10362) << "peak " << i;
        EXPECT_EQ(out > 0, i % 2 == 0);
    }
}

TEST(Leveler, SilentBlocksDriftTheGainBackToOne) {
    AGCState s;
    s.gain = 0.5;
    s.holdBlocks = 7;
    s.speaking = true;
    s.rmsEnvelope = 3000.0;
    const double expected[] = {0.51, 0.5198, 0.529404};
    for (int k = 0; k < 3; ++k) {
        std::vector<int16_t> block = constant(960, 0);
        level(s, block);
        EXPECT_NEAR(s.gain, expected[k], 1e-12) << "block " << k;
        EXPECT_EQ(s.prevGain, s.gain);
        EXPECT_EQ(s.holdBlocks, 0);
        EXPECT_FALSE(s.speaking);
        EXPECT_EQ(s.silentBlocks, k + 1);
        EXPECT_EQ(s.rmsEnvelope, 3000.0);
        for (int16_t v : block) ASSERT_EQ(v, 0);
    }
    s.silentBlocks = INT32_MAX;  // hours of silence
    std::vector<int16_t> block = constant(960, 0);
    level(s, block);
    EXPECT_EQ(s.silentBlocks, INT32_MAX);
}

TEST(Leveler, SilentBlockIsScaledAtOneGainAndTruncatedTowardZero) {
    AGCState s;
    s.gain = 0.5;
    s.prevGain = 0.9;                              // ignored: a silent block has no ramp
    std::vector<int16_t> block = square(960, 50);  // RMS 50: silent
    level(s, block);
    ASSERT_NEAR(s.gain, 0.51, 1e-12);
    for (int i = 0; i < 960; ++i) ASSERT_EQ(block[i], i % 2 ? -25 : 25) << i;  // +-25.5
}

struct LoudnessCase {
    const char* name;
    int16_t magnitude;
    bool loud;
};

TEST(Leveler, SilenceThresholdIsStrict) {
    const LoudnessCase cases[] = {{"rms 80 is loud", 80, true}, {"rms 79 is silent", 79, false}};
    for (const auto& c : cases) {
        AGCState s;
        std::vector<int16_t> block = square(480, c.magnitude);
        level(s, block);
        EXPECT_EQ(s.speaking, c.loud) << c.name;
        EXPECT_EQ(s.rmsEnvelope, c.loud ? 80.0 : 0.0) << c.name;
    }
}

// The level estimate restarts from a block only below the silence threshold; else it covers 0.2
// of its distance to a louder block and 0.06 to a quieter one.
TEST(Leveler, LevelEstimateRestartsOnlyBelowTheSilenceThreshold) {
    const struct {
        const char* name;
        double envelope;
        int16_t magnitude;  // the block's RMS
        double after;
    } cases[] = {
        {"80 is smoothed", 80.0, 200, 0.2 * 200 + 0.8 * 80},
        {"79.5 restarts", 79.5, 200, 200.0},
        {"a louder block", 1000.0, 2000, 0.2 * 2000 + 0.8 * 1000},
        {"a quieter block", 3000.0, 200, 0.06 * 200 + 0.94 * 3000},
    };
    for (const auto& c : cases) {
        AGCState s;
        s.speaking = true;
        s.rmsEnvelope = c.envelope;
        std::vector<int16_t> block = square(480, c.magnitude);
        level(s, block);
        EXPECT_NEAR(s.rmsEnvelope, c.after, 1e-9) << c.name;
    }
}

// A loud block that finds the limiter's gain below 0.9 holds the gain, as a reduction does.
TEST(Leveler, LimiterAlarmIsStrict) {
    const struct {
        double limiterGain;
        int holdBlocks;
    } cases[] = {{1.0, 0}, {0.9, 0}, {0.899, 15}, {0.5, 15}};
    for (const auto& c : cases) {
        AGCState s;
        s.speaking = true;
        s.limiter.gain = c.limiterGain;
        std::vector<int16_t> block = square(480, 1000);  // wants a gain of 4.1: rises
        level(s, block);
        EXPECT_EQ(s.holdBlocks, c.holdBlocks) << c.limiterGain;
        EXPECT_NEAR(s.gain, 1.0 + (std::sqrt(10.0) - 1.0) * 0.015, 1e-12) << c.limiterGain;
    }
}

TEST(Leveler, TargetNeverExceedsOneWithoutNormalisation) {
    // A quiet loud block (RMS 100) would want a gain of 41; the cap decides.
    struct Case {
        const char* name;
        float boostDB;
        bool normalize;
        bool rises;
    } cases[] = {
        {"normalisation off", 10.0f, false, false},
        {"boost of 0 dB", 0.0f, true, false},
        {"negative boost", -6.0f, true, false},
        {"boost not a number", std::numeric_limits<float>::quiet_NaN(), true, false},
        {"boost 10 dB", 10.0f, true, true},
    };
    for (const auto& c : cases) {
        AGCState s;
        s.gain = 2.0;  // left high by earlier blocks
        s.prevGain = 2.0;
        s.speaking = true;
        std::vector<int16_t> block = square(480, 100);
        level(s, block, kCeilingDB, c.boostDB, c.normalize);
        // A target of exactly half the gain is not below half: the gain falls 4 %, not 15 %.
        // Rising, it covers 1.5 % of the way to the cap of 10 dB.
        const double expected = c.rises ? 2.0 + (std::sqrt(10.0) - 2.0) * 0.015 : 2.0 - 0.04;
        EXPECT_NEAR(s.gain, expected, 1e-12) << c.name;
        EXPECT_EQ(s.holdBlocks, c.rises ? 0 : 15) << c.name;
    }
}

// A speaker far too loud for a low ceiling is turned down 40 dB at most: the target gain is
// never below 0.01.
TEST(Leveler, TheGainFallsNoLowerThanFortyDecibels) {
    AGCState s;
    s.speaking = true;  // no first word to cut at once
    for (int k = 0; k < 800; ++k) {
        std::vector<int16_t> block = square(480, 20000);  // wants 0.4 x 32.8 / 20000 = 0.00066
        level(s, block, -60.0f);
    }
    EXPECT_NEAR(s.gain, 0.01, 1e-12);
}

// A ceiling of 1 (-100 dBFS, or one that is not a number) lets samples leave the pre-clip at 2 at
// most, and the limiter brings them under 2: truncated, no output passes 1.
TEST(Leveler, CeilingIsBoundedToOneAndFullScale) {
    struct Case {
        float ceilingDB;
        int bound;  // largest output magnitude allowed
    } cases[] = {{0.0f, 32767},
                 {6.0f, 32767},
                 {-100.0f, 1},
                 {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto& c : cases) {
        AGCState s;
        int largest = 0;
        for (int k = 0; k < 20; ++k) {
            std::vector<int16_t> block = square(960, 32000);
            level(s, block, c.ceilingDB, 30.0f, true);
            for (int16_t v : block) largest = std::max(largest, std::abs(int{v}));
        }
        EXPECT_LE(largest, c.bound) << c.ceilingDB;
        EXPECT_GE(largest, (c.bound + 1) / 2) << c.ceilingDB;
    }
}

// ---- The automatic gain over whole takes, played in the client's blocks ----

using takes::FirstLeveling;
using takes::Heard;
using takes::kRate;
using takes::play;
using takes::Shape;
using takes::Take;

// How far the automatic gain may rise: the boost, when normalisation is on.
double gainCap(float boostDB, bool normalize) {
    return normalize ? std::max(1.0, std::pow(10.0, boostDB / 20.0)) : 1.0;
}

// The most the gain rose in one block beyond what it may: 1.5 % of its distance to the cap, or
// in silence 2 % of its way back to 1.
double riseBeyondAllowed(const Heard& h, double cap) {
    double beyond = 0;
    for (const auto& [before, after] : h.gains) {
        const double allowed =
            std::max(0.015 * std::max(0.0, cap - before), 0.02 * std::max(0.0, 1.0 - before));
        beyond = std::max(beyond, after - before - allowed);
    }
    return beyond;
}

// Whatever the speaker does, the gain rises no faster than its share: through a scream after a
// lifted quiet stretch, and through a loud first word after a pause.
TEST(LevelerOverTime, TheGainRisesNoFasterThanItsShare) {
    std::vector<std::pair<std::string, Take>> what = {
        {"scream", takes::screamAfterAQuietStretch()}};
    for (const takes::Pause pause : takes::kPauses)
        what.emplace_back(takes::describe(pause), takes::firstWordAfter(pause));
    for (const auto& [name, take] : what) {
        for (const float ceilingDB : {-30.0f, -10.0f, 0.0f}) {
            for (const float boostDB : {0.0f, 10.0f, 30.0f}) {
                for (const Shape shape : takes::kClientBlocks) {
                    SCOPED_TRACE(name + ", " + takes::describe(shape, ceilingDB, boostDB));
                    const Heard h = play<FirstLeveling>(take, shape, ceilingDB, boostDB);
                    EXPECT_LE(riseBeyondAllowed(h, gainCap(boostDB, true)), 1e-12);
                    if (name == "scream" && boostDB > 0.0f) {
                        EXPECT_GT(h.gainAt(3.9), 1.1) << "the quiet stretch was lifted";
                    }
                }
            }
        }
    }
}

// The automatic gain brings a steady voice to about 8 dB under the ceiling (0.4 times it): down
// within 50 blocks from far above, up slowly from below, never beyond the cap.
TEST(LevelerOverTime, TheGainAimsEightDecibelsUnderTheCeiling) {
    const double ceiling = takes::linearCeiling(-10.0f);
    const double aimDB = 20 * std::log10(0.4);
    struct Case {
        const char* name;
        double rms;
        float boostDB;
        bool normalize;
        double endsAtDB;  // the output's RMS at the end, relative to the ceiling
    } cases[] = {
        {"loud, brought down", 6000.0, 10.0f, true, aimDB},
        {"loud, normalisation off", 6000.0, 10.0f, false, aimDB},
        {"quiet, lifted to the aim", 2000.0, 10.0f, true, aimDB},
        {"quiet, the cap binds", 300.0, 10.0f, true, 20 * std::log10(300.0 * 3.16228 / ceiling)},
        {"quiet, normalisation off", 2000.0, 10.0f, false, 20 * std::log10(2000.0 / ceiling)},
    };
    for (const auto& c : cases) {
        for (const Shape shape : {Shape{960, 1}, Shape{480, 2}, Shape{2880, 1}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(shape.frames) + " frames");
            Take take;
            const double amplitude = c.rms * std::sqrt(2.0);
            take.add(40.0,
                     [amplitude](double t) { return amplitude * std::sin(2 * M_PI * 220.0 * t); });
            const Heard h = play<FirstLeveling>(take, shape, -10.0f, c.boostDB, c.normalize);
            EXPECT_LE(riseBeyondAllowed(h, gainCap(c.boostDB, c.normalize)), 1e-12);
            EXPECT_LE(h.gains.back().second, gainCap(c.boostDB, c.normalize) + 1e-12);
            const double endDB = 20 * std::log10(c.rms * h.gains.back().second / ceiling);
            EXPECT_NEAR(endDB, c.endsAtDB, 0.25);
            if (h.gains.back().second < 0.7) {
                EXPECT_LT(20 * std::log10(h.gains[49].second / h.gains.back().second), 3.0)
                    << "within 3 dB of the aim after 50 blocks";
            }
        }
    }
}

// After the gain was turned down, it waits 15 blocks of speech (300 ms of 20 ms blocks) before it
// may rise again.
TEST(LevelerOverTime, AfterAReductionTheGainWaitsBeforeRising) {
    for (const Shape shape : {Shape{960, 1}, Shape{480, 2}, Shape{120, 1}, Shape{2880, 1}}) {
        SCOPED_TRACE(std::to_string(shape.frames) + " frames x " + std::to_string(shape.channels));
        const double blockSeconds = shape.frames / kRate;
        const auto tone = [](double rms) {
            return [rms](double t) { return rms * std::sqrt(2.0) * std::sin(2 * M_PI * 220 * t); };
        };
        Take take;
        take.add(blockSeconds * 100, tone(6000.0));
        take.add(blockSeconds * 60, tone(1000.0));
        const Heard h = play<FirstLeveling>(take, shape, -10.0f, 10.0f);
        ASSERT_LT(h.gains[99].second, h.gains[0].second) << "turned down first";
        size_t rise = 100;
        while (rise < h.gains.size() && h.gains[rise].second <= h.gains[rise - 1].second) ++rise;
        EXPECT_EQ(rise - 100, 15u) << "blocks of the quieter voice before the gain rises";
        EXPECT_LE(riseBeyondAllowed(h, gainCap(10.0f, true)), 1e-12);
    }
}

TEST(Leveler, OutputIsClampedToSixteenBits) {
    for (int16_t sign : {1, -1}) {
        AGCState s;
        s.speaking = true;
        s.gain = s.prevGain = 2.0;
        std::vector<int16_t> block = constant(480, static_cast<int16_t>(sign * 30000));
        level(s, block, 0.0f);
        EXPECT_EQ(block[0], sign > 0 ? INT16_MAX : INT16_MIN);
    }
}

TEST(Leveler, FramesOfManyChannelsAreOneInterleavedStream) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    std::vector<int16_t> stereo(960);
    for (auto& v : stereo) v = static_cast<int16_t>(sample(rng));
    std::vector<int16_t> mono = stereo;
    AGCState a, b;
    for (int k = 0; k < 3; ++k) {
        level(a, stereo, kCeilingDB, kBoostDB, true, 2);
        level(b, mono, kCeilingDB, kBoostDB, true, 1);
    }
    EXPECT_EQ(stereo, mono);
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.limiter.gain, b.limiter.gain);
}

TEST(Leveler, BlockWithoutSamplesLeavesTheStateAsItWas) {
    struct Case {
        int frames, channels;
    } cases[] = {{0, 1}, {480, 0}, {-480, 1}, {480, -2}, {-480, -2}};
    for (const auto& c : cases) {
        AGCState s;
        s.gain = 0.7;
        s.holdBlocks = 3;
        s.speaking = true;
        int16_t guard[4] = {1000, 1000, 1000, 1000};
        levelBlock(s, guard, c.frames, c.channels, {kCeilingDB, kBoostDB, true});
        EXPECT_EQ(s.gain, 0.7);
        EXPECT_EQ(s.holdBlocks, 3);
        EXPECT_TRUE(s.speaking);
        EXPECT_EQ(s.silentBlocks, 0);
        EXPECT_EQ(guard[0], 1000) << c.frames << "x" << c.channels;
    }
}

// The leveler as its behaviour is described, step by step and sample by sample, each number
// written out here rather than taken from the code: the oracle for the tuned leveler. Every
// comparison is strict unless negated (a NaN setting goes to the safe bound).
void referenceLevelBlock(AGCState& s, int16_t* samples, int sampleCount, int channels,
                         float ceilingDB, float boostDB, bool normalize) {
    // A block without samples has no level: it leaves the state as it was.
    if (sampleCount <= 0 || channels <= 0) return;
    const int64_t n = int64_t{sampleCount} * channels;

    // The linear ceiling, within [1, full scale 32767].
    double ceiling = std::pow(10.0, double{ceilingDB} / 20.0) * 32767.0;
    if (ceiling > 32767.0) ceiling = 32767.0;
    if (!(ceiling >= 1.0)) ceiling = 1.0;

    // The gain cap: 1 without normalisation or with a boost of 0 dB or less.
    double maxGain = 1.0;
    if (normalize) {
        maxGain = std::pow(10.0, double{boostDB} / 20.0);
        if (!(maxGain >= 1.0)) maxGain = 1.0;
    }

    double sum = 0.0;
    double peak = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double x = samples[i];
        sum += x * x;
        const double a = std::fabs(x);
        if (a > peak) peak = a;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));

    if (rms < 80.0) {  // silence: the gain drifts 2 % of its way back to 1
        s.gain = s.gain + (1.0 - s.gain) * 0.02;
        s.prevGain = s.gain;
        s.speaking = false;
        if (s.silentBlocks < INT32_MAX) s.silentBlocks += 1;  // hours of silence must not overflow
        s.holdBlocks = 0;
    } else {
        // The level estimate restarts below the silence threshold, else follows louder blocks by
        // 0.2 and quieter ones by 0.06.
        if (s.rmsEnvelope < 80.0) {
            s.rmsEnvelope = rms;
        } else {
            const double c = rms > s.rmsEnvelope ? 0.2 : 0.06;
            s.rmsEnvelope = c * rms + (1.0 - c) * s.rmsEnvelope;
        }

        // Aimed at 0.4 times the ceiling, within the cap, never below 0.01.
        double target = 0.4 * ceiling / s.rmsEnvelope;
        if (maxGain < target) target = maxGain;
        if (target < 0.01) target = 0.01;

        // Falls by 0.15 towards a target under half the gain, else by 0.04, and hold 15 blocks;
        // rises by 0.015 once the hold has passed.
        s.prevGain = s.gain;
        if (s.gain > target) {
            const double c = target < 0.5 * s.gain ? 0.15 : 0.04;
            s.gain = s.gain + (target - s.gain) * c;
            s.holdBlocks = 15;
        } else if (s.holdBlocks > 0) {
            s.holdBlocks -= 1;
        } else {
            s.gain = s.gain + (target - s.gain) * 0.015;
        }

        if (s.limiter.gain < 0.9) s.holdBlocks = 15;  // the limiter's alarm restarts the hold

        // First loud block after silence: never let its raw peak pass the ceiling.
        if (!s.speaking) {
            s.speaking = true;
            s.silentBlocks = 0;
            if (peak > 0.0 && peak * s.gain > ceiling) {
                s.gain = ceiling / peak;
                s.prevGain = s.gain;
            }
        }
    }

    const double preClip = 2.0 * ceiling;
    const double nd = static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
        const double g = s.prevGain + (static_cast<double>(i) / nd) * (s.gain - s.prevGain);
        double y = samples[i] * g;
        if (y > preClip) y = preClip;
        if (y < -preClip) y = -preClip;

        // The peak follower decays by 0.9996 a sample; the limiter's gain falls by 0.25 of its
        // distance to the target a sample and recovers by 0.0007.
        const double a = std::fabs(y);
        if (a > s.limiter.peakEnvelope) {
            s.limiter.peakEnvelope = a;
        } else {
            s.limiter.peakEnvelope = s.limiter.peakEnvelope * 0.9996;
        }
        const double t = s.limiter.peakEnvelope > ceiling ? ceiling / s.limiter.peakEnvelope : 1.0;
        const double c = s.limiter.gain > t ? 0.25 : 0.0007;
        s.limiter.gain = s.limiter.gain + (t - s.limiter.gain) * c;

        double o = y * s.limiter.gain;
        if (o > 32767.0) o = 32767.0;
        if (o < -32768.0) o = -32768.0;
        samples[i] = static_cast<int16_t>(o);  // truncation toward zero
    }
}

bool sameState(const AGCState& a, const AGCState& b) {
    return a.gain == b.gain && a.prevGain == b.prevGain && a.rmsEnvelope == b.rmsEnvelope &&
           a.holdBlocks == b.holdBlocks && a.limiter.peakEnvelope == b.limiter.peakEnvelope &&
           a.limiter.gain == b.limiter.gain && a.speaking == b.speaking &&
           a.silentBlocks == b.silentBlocks;
}

TEST(Leveler, TunedLevelerMatchesThePlainOneSampleForSample) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> frames(1, 2000), channels(1, 2), kind(0, 4), level(0, 32767);
    std::uniform_real_distribution<float> ceilingDB(-35.0f, 3.0f), boostDB(-3.0f, 33.0f);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int speaker = 0; speaker < 40; ++speaker) {
        AGCState tuned, plain;
        const float ceil = ceilingDB(rng), boost = boostDB(rng);
        const bool normalize = speaker % 3 != 0;
        for (int k = 0; k < 150; ++k) {
            const int ch = channels(rng), n = frames(rng) * ch, amp = level(rng), what = kind(rng);
            std::vector<int16_t> block(n);
            for (int i = 0; i < n; ++i) {
                const double x = what == 0   ? 0.0
                                 : what == 1 ? amp * noise(rng) * 0.05
                                 : what == 2 ? amp * std::sin(i * 0.07)
                                             : amp * noise(rng);
                block[i] = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
            }
            std::vector<int16_t> expected = block;
            referenceLevelBlock(plain, expected.data(), n / ch, ch, ceil, boost, normalize);
            levelBlock(tuned, block.data(), n / ch, ch, {ceil, boost, normalize});
            ASSERT_EQ(block, expected) << "speaker " << speaker << " block " << k;
            ASSERT_TRUE(sameState(tuned, plain)) << "speaker " << speaker << " block " << k;
        }
    }
}

TEST(Leveler, RampTableHoldsTheQuotientsOfEveryLengthThatDividesIt) {
    using leveler::kRampTable;
    using leveler::kRampTableLength;
    for (int n = 1; n <= kRampTableLength; ++n) {
        if (kRampTableLength % n != 0) continue;
        SCOPED_TRACE(n);
        const int stride = kRampTableLength / n;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(kRampTable.share[i * stride], static_cast<double>(i) / static_cast<double>(n))
                << i;
    }
}

// Speech at the client's block lengths, with loud bursts that the limiter catches and then
// recovers from until its gain rests just under 1, and holds that keep the ramp flat.
TEST(Leveler, TunedLevelerMatchesThePlainOneOnTheClientsBlockLengths) {
    struct Case {
        const char* name;
        int frames, channels;
    } cases[] = {
        {"20 ms mono", 960, 1}, {"10 ms mono", 480, 1},     {"20 ms stereo", 960, 2},
        {"5 ms mono", 240, 1},  {"44.1 kHz 10 ms", 441, 1}, {"longer than the table", 2400, 1},
    };
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        AGCState tuned, plain;
        const int n = c.frames * c.channels;
        bool restedBelowOne = false;
        for (int k = 0; k < 600; ++k) {
            const double amplitude = k % 300 < 3 ? 20000.0 : k % 50 == 10 ? 0.0 : 900.0;
            std::vector<int16_t> block(n);
            for (int i = 0; i < n; ++i)
                block[i] = static_cast<int16_t>(
                    std::clamp(amplitude * (0.6 + 0.4 * std::sin(i * 0.002)) * noise(rng), -32768.0,
                               32767.0));
            std::vector<int16_t> expected = block;
            const double limiterBefore = tuned.limiter.gain;
            referenceLevelBlock(plain, expected.data(), c.frames, c.channels, kCeilingDB, kBoostDB,
                                true);
            levelBlock(tuned, block.data(), c.frames, c.channels, {kCeilingDB, kBoostDB, true});
            ASSERT_EQ(block, expected) << "block " << k;
            ASSERT_TRUE(sameState(tuned, plain)) << "block " << k;
            restedBelowOne |= tuned.limiter.gain < 1.0 && tuned.limiter.gain == limiterBefore;
        }
        EXPECT_TRUE(restedBelowOne) << "the limiter never came to rest after a burst";
    }
}

TEST(Leveler, NoSettingOrInputLeavesANonFiniteState) {
    EXPECT_EQ(firstUnsoundState<AGCState>(2026, 200, 60, 1200,
                                          [](AGCState& s, int16_t* x, int frames, int channels,
                                             const EffectiveSettings& e) {
                                              levelBlock(s, x, frames, channels, e);
                                          }),
              "");
}

}  // namespace

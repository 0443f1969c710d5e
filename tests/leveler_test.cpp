#include "leveler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kCeilingDB = -10.0f;
constexpr float kBoostDB = 10.0f;
const double kCeiling = std::pow(10.0, -0.5) * leveler::kFullScale;  // about 10361.84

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
    EXPECT_EQ(s.peakEnvelope, 0.0);
    EXPECT_EQ(s.limiterGain, 1.0);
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

TEST(Leveler, FirstBlockGainFallBeforeTheCutFollowsTheFallRule) {
    // Level as above but no raw peak above the ceiling: only the gain update of the loud block
    // acts. RMS and peak 5000 from alternating samples of ±5000: target 0.828947, fall by 4 %.
    std::vector<int16_t> block = square(960, 5000);
    AGCState s;
    level(s, block);
    const double target = 0.4 * kCeiling / 5000.0;
    EXPECT_NEAR(target, 0.828947, 1e-6);
    EXPECT_NEAR(s.gain, 1.0 + (target - 1.0) * 0.04, 1e-12);
    EXPECT_NEAR(s.gain, 0.993158, 1e-6);
    EXPECT_EQ(s.prevGain, 1.0);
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
}

TEST(Leveler, SilentBlockIsScaledAtOneGainAndTruncatedTowardZero) {
    AGCState s;
    s.gain = 0.5;
    s.prevGain = 0.9;  // ignored: a silent block has no ramp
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

TEST(Leveler, EnvelopeRestartsBelowThresholdAndIsSmoothedFromIt) {
    struct Case {
        double envelope;
        int16_t rms;
        double expected;
    } cases[] = {
        {0.0, 1000, 1000.0},                    // fresh: restarted
        {79.9, 1000, 1000.0},                   // below threshold: restarted
        {80.0, 1000, 0.2 * 1000 + 0.8 * 80.0},  // at threshold: smoothed, rising
        {4000.0, 1000, 0.06 * 1000 + 0.94 * 4000.0},  // falling
    };
    for (const auto& c : cases) {
        AGCState s;
        s.rmsEnvelope = c.envelope;
        s.speaking = true;
        std::vector<int16_t> block = square(480, c.rms);
        level(s, block);
        EXPECT_NEAR(s.rmsEnvelope, c.expected, 1e-9) << "from " << c.envelope;
    }
}

TEST(Leveler, GainUpdateFallsHoldsAndRises) {
    struct Case {
        const char* name;
        double gain;
        int hold;
        double limiterGain;
        int16_t rms;
        bool normalize;
        double expectedGain;  // NaN: computed in the case below
        int expectedHold;
    };
    // At RMS 1000 the level aims at a gain of 4.14: the cap decides (3.16228 boosting, else 1).
    const double cap = std::pow(10.0, 0.5);
    const Case cases[] = {
        {"rise 1.5 % towards the cap", 1.0, 0, 1.0, 1000, true, 1.0 + (cap - 1.0) * 0.015, 0},
        {"hold counts down, gain kept", 1.0, 5, 1.0, 1000, true, 1.0, 4},
        {"gain equal to target does not fall", 1.0, 0, 1.0, 1000, false, 1.0, 0},
        {"fall 4 %", 1.2, 0, 1.0, 1000, false, 1.2 + (1.0 - 1.2) * 0.04, 15},
        {"fast fall 15 % below half the gain", 3.0, 0, 1.0, 1000, false,
         3.0 + (1.0 - 3.0) * 0.15, 15},
        {"limiter at 0.9 does not alarm", 1.0, 0, 0.9, 1000, true, 1.0 + (cap - 1.0) * 0.015, 0},
        {"limiter below 0.9 restarts the hold", 1.0, 0, 0.89, 1000, true,
         1.0 + (cap - 1.0) * 0.015, 15},
    };
    for (const auto& c : cases) {
        AGCState s;
        s.gain = c.gain;
        s.prevGain = c.gain;
        s.holdBlocks = c.hold;
        s.limiterGain = c.limiterGain;
        s.speaking = true;  // no first-block guard
        s.rmsEnvelope = c.rms;
        std::vector<int16_t> block = square(480, c.rms);
        level(s, block, kCeilingDB, kBoostDB, c.normalize);
        EXPECT_NEAR(s.gain, c.expectedGain, 1e-12) << c.name;
        EXPECT_EQ(s.holdBlocks, c.expectedHold) << c.name;
        EXPECT_EQ(s.prevGain, c.gain) << c.name;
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
        {"boost 10 dB", 10.0f, true, true},
    };
    for (const auto& c : cases) {
        AGCState s;
        s.gain = 2.0;  // left high by earlier blocks
        s.prevGain = 2.0;
        s.speaking = true;
        std::vector<int16_t> block = square(480, 100);
        level(s, block, kCeilingDB, c.boostDB, c.normalize);
        EXPECT_EQ(s.gain > 2.0, c.rises) << c.name;
        EXPECT_EQ(s.holdBlocks, c.rises ? 0 : 15) << c.name;
    }
}

TEST(Leveler, LowestTargetGainIsOneHundredth) {
    // Ceiling -100 dBFS is a linear ceiling of 1: the target 0.4 / 30000 is raised to 0.01.
    AGCState s;
    s.gain = 0.02;
    s.prevGain = 0.02;
    s.speaking = true;
    std::vector<int16_t> block = square(480, 30000);
    level(s, block, -100.0f);
    EXPECT_NEAR(s.gain, 0.02 + (0.01 - 0.02) * 0.04, 1e-15);
}

TEST(Leveler, CeilingIsBoundedToOneAndFullScale) {
    struct Case {
        float ceilingDB;
        int bound;  // largest output magnitude allowed
    } cases[] = {{0.0f, 32767}, {6.0f, 32767}, {-100.0f, 2}};
    for (const auto& c : cases) {
        AGCState s;
        int largest = 0;
        for (int k = 0; k < 20; ++k) {
            std::vector<int16_t> block = square(960, 32000);
            level(s, block, c.ceilingDB, 30.0f, true);
            for (int16_t v : block) largest = std::max(largest, std::abs(int{v}));
        }
        EXPECT_LE(largest, c.bound) << c.ceilingDB;
        EXPECT_GE(largest, c.bound / 2) << c.ceilingDB;
    }
}

TEST(Leveler, LimiterCatchesANewPeakByAQuarterPerSample) {
    AGCState s;
    s.speaking = true;  // no first-block guard: the gain of 2 reaches the limiter
    s.gain = s.prevGain = 2.0;
    s.holdBlocks = 15;
    std::vector<int16_t> block = constant(480, 8000);
    const std::vector<int16_t> input = block;
    level(s, block);
    // Replay the per-sample stage by hand for the first samples.
    const double target = 0.4 * kCeiling / 8000.0;  // below half the gain: the fast fall
    const double gain = 2.0 + (target - 2.0) * 0.15;
    double env = 0.0, lg = 1.0;
    for (int i = 0; i < 5; ++i) {
        const double g = 2.0 + (double(i) / 480.0) * (gain - 2.0);
        const double y = input[i] * g;
        env = std::fabs(y) > env ? std::fabs(y) : env * 0.9996;
        const double t = env > kCeiling ? kCeiling / env : 1.0;
        lg += (t - lg) * (lg > t ? 0.25 : 0.0007);
        EXPECT_EQ(block[i], static_cast<int16_t>(y * lg)) << i;
        EXPECT_GT(y * lg, kCeiling) << "the ceiling is not a hard clip";
    }
    EXPECT_NEAR(s.gain, gain, 1e-12);
    EXPECT_LT(s.limiterGain, 0.9);
    EXPECT_GT(s.peakEnvelope, kCeiling);
}

TEST(Leveler, LimiterRecoversSlowlyWhileTheFollowerIsBelowTheCeiling) {
    AGCState s;
    s.speaking = true;
    s.limiterGain = 0.5;
    s.holdBlocks = 15;
    std::vector<int16_t> block = square(100, 1000);
    level(s, block, kCeilingDB, kBoostDB, false);
    EXPECT_NEAR(s.limiterGain, 1.0 - 0.5 * std::pow(1.0 - 0.0007, 100), 1e-12);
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
    EXPECT_EQ(a.limiterGain, b.limiterGain);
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

// The leveler as first written, step by step and sample by sample, before it was tuned.
void referenceLevelBlock(AGCState& s, int16_t* samples, int sampleCount, int channels,
                       float ceilingDB, float boostDB, bool normalize) {
    using namespace leveler;
    // Each step written out as plainly as it can be: the oracle for the tuned leveler.
    // A block without samples has no level: it leaves the state as it was.
    if (sampleCount <= 0 || channels <= 0) return;
    const int64_t n = int64_t{sampleCount} * channels;

    // Negated comparisons send a NaN setting to the safe bound.
    double ceiling = std::pow(10.0, double{ceilingDB} / 20.0) * kFullScale;
    if (ceiling > kFullScale) ceiling = kFullScale;
    if (!(ceiling >= kLowestCeiling)) ceiling = kLowestCeiling;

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

    if (rms < kSilenceRms) {
        s.gain = s.gain + (1.0 - s.gain) * kSilentDrift;
        s.prevGain = s.gain;
        s.speaking = false;
        if (s.silentBlocks < INT32_MAX) s.silentBlocks += 1;  // hours of silence must not overflow
        s.holdBlocks = 0;
    } else {
        if (s.rmsEnvelope < kSilenceRms) {
            s.rmsEnvelope = rms;
        } else {
            const double c = rms > s.rmsEnvelope ? kEnvelopeAttack : kEnvelopeRelease;
            s.rmsEnvelope = c * rms + (1.0 - c) * s.rmsEnvelope;
        }

        double target = kAimedLevel * ceiling / s.rmsEnvelope;
        if (maxGain < target) target = maxGain;
        if (target < kLowestTarget) target = kLowestTarget;

        s.prevGain = s.gain;
        if (s.gain > target) {
            const double c = target < 0.5 * s.gain ? kFastFall : kFall;
            s.gain = s.gain + (target - s.gain) * c;
            s.holdBlocks = kHoldBlocks;
        } else if (s.holdBlocks > 0) {
            s.holdBlocks -= 1;
        } else {
            s.gain = s.gain + (target - s.gain) * kRise;
        }

        if (s.limiterGain < kLimiterAlarm) s.holdBlocks = kHoldBlocks;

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

    const double preClip = kPreClip * ceiling;
    const double nd = static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
        const double g = s.prevGain + (static_cast<double>(i) / nd) * (s.gain - s.prevGain);
        double y = samples[i] * g;
        if (y > preClip) y = preClip;
        if (y < -preClip) y = -preClip;

        const double a = std::fabs(y);
        if (a > s.peakEnvelope) {
            s.peakEnvelope = a;
        } else {
            s.peakEnvelope = s.peakEnvelope * kPeakDecay;
        }
        const double t = s.peakEnvelope > ceiling ? ceiling / s.peakEnvelope : 1.0;
        const double c = s.limiterGain > t ? kLimiterAttack : kLimiterRelease;
        s.limiterGain = s.limiterGain + (t - s.limiterGain) * c;

        double o = y * s.limiterGain;
        if (o > kFullScale) o = kFullScale;
        if (o < kLowestOutput) o = kLowestOutput;
        samples[i] = static_cast<int16_t>(o);  // truncation toward zero
    }
}

bool sameState(const AGCState& a, const AGCState& b) {
    return a.gain == b.gain && a.prevGain == b.prevGain && a.rmsEnvelope == b.rmsEnvelope &&
           a.holdBlocks == b.holdBlocks && a.peakEnvelope == b.peakEnvelope &&
           a.limiterGain == b.limiterGain && a.speaking == b.speaking &&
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
        {"20 ms mono", 960, 1},    {"10 ms mono", 480, 1},       {"20 ms stereo", 960, 2},
        {"5 ms mono", 240, 1},     {"44.1 kHz 10 ms", 441, 1},   {"longer than the table", 2400, 1},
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
                block[i] = static_cast<int16_t>(std::clamp(
                    amplitude * (0.6 + 0.4 * std::sin(i * 0.002)) * noise(rng), -32768.0, 32767.0));
            std::vector<int16_t> expected = block;
            const double limiterBefore = tuned.limiterGain;
            referenceLevelBlock(plain, expected.data(), c.frames, c.channels, kCeilingDB, kBoostDB,
                                true);
            levelBlock(tuned, block.data(), c.frames, c.channels, {kCeilingDB, kBoostDB, true});
            ASSERT_EQ(block, expected) << "block " << k;
            ASSERT_TRUE(sameState(tuned, plain)) << "block " << k;
            restedBelowOne |= tuned.limiterGain < 1.0 && tuned.limiterGain == limiterBefore;
        }
        EXPECT_TRUE(restedBelowOne) << "the limiter never came to rest after a burst";
    }
}

TEST(Leveler, NoSettingOrInputLeavesANonFiniteState) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {nan, inf, -inf, 0.0f, -0.0f, 1e30f, -1e30f, 3.4e38f, -3.4e38f};
    std::mt19937 rng(2026);
    std::uniform_real_distribution<float> db(-200.0f, 200.0f);
    std::uniform_int_distribution<int> pick(0, 12), frames(0, 1200), channels(1, 2),
        amplitude(0, 32768), choice(0, 3);
    auto setting = [&] {
        const int k = pick(rng);
        return k < 9 ? specials[k] : db(rng);
    };
    std::vector<int16_t> block;
    for (int speaker = 0; speaker < 200; ++speaker) {
        AGCState s;
        for (int k = 0; k < 60; ++k) {
            const int ch = channels(rng), n = frames(rng) * ch, amp = amplitude(rng);
            std::uniform_int_distribution<int> value(-amp, std::min(amp, 32767));
            block.resize(n);
            const int kind = choice(rng);
            for (auto& v : block)
                v = static_cast<int16_t>(kind == 0 ? 0 : kind == 1 ? -32768 : value(rng));
            const float ceil = setting(), boost = setting();
            levelBlock(s, block.data(), n / ch, ch, {ceil, boost, choice(rng) != 0});
            ASSERT_TRUE(stateIsSound(s)) << "speaker " << speaker << " block " << k << " ceiling "
                                   << ceil << " boost " << boost;
        }
    }
}

}  // namespace

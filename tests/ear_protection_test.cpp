// The ear protection, held as properties of what each leveling plays: both end with the same peak
// limiter, each behind its own pre-clip, so each keeps its bound, whatever the speaker does.
#include "peak_limiter.h"
#include "takes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace takes;

// The bound. The pre-clip holds a sample at p times the ceiling, and the limiter's gain covers a
// quarter of its way to ceiling / p at that very sample: p x (1 - 0.25 x (1 - 1/p)) times the
// ceiling, reached by a peak at the pre-clip that meets the limiter at rest. The first leveling
// clips at twice the ceiling: 1.75 (4.86 dB); the even one 1 dB above it (p = 1.1220): 1.0915
// (0.76 dB).
template <typename Leveling>
constexpr double kHighestOverCeiling = 1.75;
template <>
constexpr double kHighestOverCeiling<EvenLeveling> = 1.0916;
// After such a peak the output is within 0.1 dB of the ceiling once the gain has covered all but
// 0.75^16 of its way (1 + 0.75^16 < 10^(0.1 / 20)): 16 samples, 0.33 ms of mono at 48 kHz, and
// less in stereo, whose two channels share the limiter. (Below 0.1 dB, the follower's decay between
// two peaks of one height leaves a sample a fraction of a step above the ceiling for as long as
// they last.)
constexpr double kAboveByDB = 0.1;
constexpr double kLongestAboveMs = 16 * 1000.0 / 48000.0;

const float kCeilingsDB[] = {-30.0f, -10.0f, 0.0f};
const float kBoostsDB[] = {0.0f, 10.0f, 30.0f};

template <typename Leveling>
class EarProtection : public ::testing::Test {};

struct LevelingNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, FirstLeveling> ? "FirstLeveling" : "EvenLeveling";
    }
};
using Levelings = ::testing::Types<FirstLeveling, EvenLeveling>;
TYPED_TEST_SUITE(EarProtection, Levelings, LevelingNames);

// The take at every ceiling and boost in every block shape the client plays, under the bound;
// the loudest sample of each ceiling is returned.
template <typename Leveling>
std::vector<double> expectUnderTheBound(const Take& take, const std::string& what) {
    std::vector<double> loudest;
    for (const float ceilingDB : kCeilingsDB) {
        double highest = 0;
        for (const float boostDB : kBoostsDB) {
            for (const Shape shape : kClientBlocks) {
                SCOPED_TRACE(what + ", " + describe(shape, ceilingDB, boostDB));
                const Heard h = play<Leveling>(take, shape, ceilingDB, boostDB, true, kAboveByDB);
                EXPECT_LE(h.highestOverCeiling, kHighestOverCeiling<Leveling>);
                EXPECT_LE(h.longestAboveMs, kLongestAboveMs);
                highest = std::max(highest, h.highestOverCeiling);
            }
        }
        loudest.push_back(highest);
    }
    return loudest;
}

TYPED_TEST(EarProtection, ASuddenClippedScreamAfterAQuietStretch) {
    const std::vector<double> loudest =
        expectUnderTheBound<TypeParam>(screamAfterAQuietStretch(), "scream");
    // Below full scale the limiter has to catch it, and at some boost and block shape the scream
    // meets it at rest: the bound is reached. At 0 dBFS the 16 bits are the bound (-32768).
    const double reached = kHighestOverCeiling<TypeParam> - 0.01;
    EXPECT_GT(loudest[0], reached) << "ceiling -30";
    EXPECT_GT(loudest[1], reached) << "ceiling -10";
    EXPECT_LE(loudest[2], 32768.0 / 32767.0) << "ceiling 0";
}

TYPED_TEST(EarProtection, TheFirstWordAfterASilence) {
    for (const Pause pause : kPauses)
        expectUnderTheBound<TypeParam>(firstWordAfter(pause), describe(pause));
}

// Speech driven far past full scale, and screams after pauses of a quiet speaker.
TYPED_TEST(EarProtection, HotClippedSpeechAndScreamsAfterPauses) {
    Take hot;
    hot.add(6.0, speech(20000.0, 11));
    expectUnderTheBound<TypeParam>(hot, "hot, clipped speech");
    Take screams;
    for (const double pause : {0.5, 2.0, 8.0}) {
        screams.add(1.5, speech(150.0, 12));
        screams.add(pause, silence);
        screams.add(0.6, scream);
    }
    expectUnderTheBound<TypeParam>(screams, "screams after pauses");
}

// The limiter alone, sample by sample, at a ceiling of 10000: a peak beyond the pre-clip is held
// at 20000 and met by a gain that falls a quarter of its way to ceiling / peak at each sample,
// while the follower decays by 0.9996 at each sample that brings no new peak (a sample as high
// as the peak is none). The output is truncated toward zero.
TEST(PeakLimiter, FollowsAPeakSampleBySample) {
    for (const int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        std::vector<int16_t> block = {25000, 25000, 25000, 25000, 5000, 5000, 5000};
        for (auto& v : block) v = static_cast<int16_t>(sign * v);
        PeakLimiterState s;
        limiter::limitBlock(s, block.data(), static_cast<int64_t>(block.size()), 10000.0, 2.0,
                            [](int16_t x, int64_t) { return static_cast<double>(x); });
        const int expected[] = {17500, 15626, 14219, 13165, 3094, 2946, 2835};
        for (size_t k = 0; k < block.size(); ++k) EXPECT_EQ(block[k], sign * expected[k]) << k;
        EXPECT_NEAR(s.peakEnvelope, 19968.0192, 1e-4);
        EXPECT_NEAR(s.gain, 0.567144, 1e-6);
    }
}

}  // namespace

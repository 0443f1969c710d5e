// What every block keeps true of a leveler's state, for the tests and the fuzzers to check: a
// non-finite gain or envelope would silence or distort every later block of the speaker.
#pragma once

#include "even_leveler.h"
#include "leveler.h"

#include <cmath>

inline bool stateIsSound(const AGCState& s) {
    return std::isfinite(s.gain) && std::isfinite(s.prevGain) && std::isfinite(s.rmsEnvelope) &&
           std::isfinite(s.peakEnvelope) && std::isfinite(s.limiterGain) && s.limiterGain > 0.0;
}

inline bool stateIsSound(const EvenLoudnessState& s) {
    bool sound = std::isfinite(s.gain) && std::isfinite(s.prevGain) &&
                 std::isfinite(s.peakEnvelope) && std::isfinite(s.limiterGain) &&
                 s.limiterGain > 0.0 && std::isfinite(s.stepEnergy) &&
                 std::isfinite(s.ungatedLevel) && std::isfinite(s.speechLevel);
    for (double e : s.windowEnergy) sound = sound && std::isfinite(e);
    return sound;
}

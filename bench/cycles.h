// Core cycles counted, not assumed from a nominal clock: this machine's cores change speed with
// the host's load and give no cycle counters to a guest, so every benchmark times a chain of
// dependent integer adds (one cycle each on any x86-64 or AArch64 core) in turns with its work.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace cycles {

using Clock = std::chrono::steady_clock;

constexpr int kAddsPerRound = 100;
constexpr int kRounds = 200;  // 20,000 adds, about 7 µs: long against the clock's own cost

// Nanoseconds of kRounds * kAddsPerRound dependent adds.
inline double addChainNanoseconds() {
    uint64_t x = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
#if defined(__x86_64__)
        asm volatile(".rept 100\n\tadd $1, %0\n\t.endr" : "+r"(x));
#elif defined(__aarch64__)
        asm volatile(".rept 100\n\tadd %0, %0, #1\n\t.endr" : "+r"(x));
#else
#error "no add chain for this processor"
#endif
    }
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// Nanoseconds that f() takes.
template <class F>
double timed(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Runs `work` as the benchmark's iterations; each call of it levels `samplesPerCall` samples and
// returns the nanoseconds of what it measures (a block's copy, standing for the client's decoder,
// stays outside). Every iteration times a batch of calls, then the add chain. The benchmark's time
// is the work's alone; its counters give nanoseconds and cycles per sample, and the clock the add
// chain saw. With a `reference`, a batch of it runs in every iteration too, and the counter
// vs_reference holds the work's time over the reference's: a ratio that the machine's changes of
// speed do not move.
template <class Work, class Reference>
void inTurns(benchmark::State& state, double samplesPerCall, int callsPerTurn, Work&& work,
             Reference&& reference) {
    double workNs = 0, chainNs = 0, referenceNs = 0;
    for (auto _ : state) {
        double ns = 0;
        for (int k = 0; k < callsPerTurn; ++k) ns += work();
        state.SetIterationTime(ns * 1e-9);
        workNs += ns;
        chainNs += addChainNanoseconds();
        if constexpr (!std::is_same_v<std::decay_t<Reference>, std::nullptr_t>)
            for (int k = 0; k < callsPerTurn; ++k) referenceNs += reference();
    }
    const double samples = double(state.iterations()) * callsPerTurn * samplesPerCall;
    const double nsPerCycle = chainNs / (double(state.iterations()) * kRounds * kAddsPerRound);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["ns_per_sample"] = workNs / samples;
    state.counters["cycles_per_sample"] = workNs / nsPerCycle / samples;
    state.counters["GHz"] = 1.0 / nsPerCycle;
    if (referenceNs > 0) state.counters["vs_reference"] = workNs / referenceNs;
}

template <class Work>
void inTurns(benchmark::State& state, double samplesPerCall, int callsPerTurn, Work&& work) {
    inTurns(state, samplesPerCall, callsPerTurn, work, nullptr);
}

}  // namespace cycles

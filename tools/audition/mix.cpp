/*
 * Adds the speakers' WAV files, each shifted by its offset, into one 16-bit WAV and gathers the
 * figures on clipping and peak. A first pass over the files settles the channel count and length,
 * then the work is cut into numbered stretches. Mixer threads claim the numbers in rising order
 * and fill slots of a shared ring; the calling thread empties the slots in the same order, so the
 * file is written sequentially. One mutex and one condition variable guard the counters and the
 * ready flags, and an exception in a mixer travels through its slot to the caller.
 */
#include "mix.h"

#include "meters.h"
#include "wav_file.h"
#include "worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr long kStretch = 16384;  // frames summed at once
// Mixers beside the writer: the sum is mostly reading back, which more threads than this do not
// make faster; each opens every speaker's file once.
constexpr unsigned kMostMixers = 4;
constexpr size_t kMostOpenFiles = 256;

// A slot of the ring, reused for every stretch whose number falls on it. Until `ready` is set it
// belongs to the mixer that claimed the stretch, afterwards to the writer until that clears the
// flag; so only the flag needs the mutex, not the samples.
struct Stretch {
    std::vector<int16_t> mixed;
    long frames = 0, clipped = 0;
    int32_t peak = 0;
    bool ready = false;
    std::exception_ptr error;
};

// One mixer's own readers of every speaker, and its sum.
class Mixer {
public:
    // Keeps references to both vectors, which must outlive the mixer.
    Mixer(const std::vector<std::string>& leveledWavs, const std::vector<long>& offsets,
          int channels)
        : paths_(leveledWavs),
          offsets_(offsets),
          channels_(channels),
          sum_(static_cast<size_t>(kStretch) * channels),
          part_(static_cast<size_t>(kStretch) * 2) {
        for (const auto& path : leveledWavs) speakers_.push_back(std::make_unique<WavReader>(path));
    }

    // The stretch from `start`, added and held at full scale.
    void mix(long start, long frames, Stretch& out) {
        std::fill(sum_.begin(), sum_.end(), 0);
        for (size_t k = 0; k < speakers_.size(); ++k) {
            WavReader& s = *speakers_[k];
            const long from = std::max(start, offsets_[k]);
            // The part of the speaker inside this stretch, in frames of the mix. For a speaker at
            // offset 20000 and the stretch from 16384 to 32768, `from` is 20000: reading starts at
            // the speaker's frame 0 and adding at frame 3616 of the sum.
            const long to = std::min(start + frames, offsets_[k] + s.frames());
            if (from >= to) continue;
            s.seek(from - offsets_[k]);
            const long got = s.read(part_.data(), to - from);
            // A mix cut short would pass for a whole one.
            if (got != to - from)
                throw std::runtime_error("cannot read back '" + paths_[k] +
                                         "': it ends before its header says");
            const int ch = s.channels();
            int32_t* into = sum_.data() + (from - start) * channels_;
            if (ch == channels_) {
                for (long i = 0; i < got * ch; ++i) into[i] += part_[i];
            } else {
                // A mono voice plays on both sides of a stereo mix.
                for (long f = 0; f < got; ++f) {
                    into[2 * f] += part_[f];
                    into[2 * f + 1] += part_[f];
                }
            }
        }
        const size_t n = static_cast<size_t>(frames) * channels_;
        out.mixed.resize(n);
        long clipped = 0;
        int32_t peak = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t x = sum_[i];
            const int32_t held = std::clamp(x, -32768, 32767);
            // Taken before holding: two samples of 20000 give a peak of 40000, one clipped sample
            // and 32767 in the output.
            peak = std::max(peak, std::abs(x));
            clipped += held != x;
            out.mixed[i] = static_cast<int16_t>(held);
        }
        out.frames = frames;
        out.clipped = clipped;
        out.peak = peak;
    }

private:
    const std::vector<std::string>& paths_;
    const std::vector<long>& offsets_;
    int channels_;
    std::vector<std::unique_ptr<WavReader>> speakers_;
    std::vector<int32_t> sum_;
    std::vector<int16_t> part_;
};

}  // namespace

// The stretches are summed by mixers on the CPUs the process may use, a few ahead of the writer,
// which takes them in order; on one CPU the writer sums them itself.
MixFigures writeMix(const std::vector<std::string>& leveledWavs, const std::vector<long>& offsets,
                    const std::string& path, Progress& progress) {
    MixFigures m;
    for (size_t k = 0; k < leveledWavs.size(); ++k) {
        const WavReader s(leveledWavs[k]);
        m.channels = std::max(m.channels, s.channels());
        m.frames = std::max(m.frames, offsets[k] + s.frames());
    }
    progress.stage("mixing", m.frames);
    WavWriter out(path, m.channels, m.frames);
    // Rounded up, so 40000 frames make three stretches, the last of 7232 frames; an empty mix
    // makes none.
    const long stretches = (m.frames + kStretch - 1) / kStretch;
    const unsigned cpus = usableCpus();
    const size_t speakers = std::max<size_t>(1, leveledWavs.size());
    // Every mixer opens all the files, so many speakers mean fewer mixers: 100 speakers allow 2.
    // Beyond 256 speakers one mixer still runs.
    const size_t byFiles = std::max<size_t>(1, kMostOpenFiles / speakers);
    const size_t most = std::min<size_t>({cpus, kMostMixers, byFiles, size_t(stretches)});
    const unsigned mixers = cpus < 2 ? 0 : static_cast<unsigned>(most);
    const long ahead = 2 * std::max(1u, mixers);
    std::vector<Stretch> ring(static_cast<size_t>(ahead));
    std::mutex mutex;
    std::condition_variable changed;
    long taken = 0, written = 0;
    bool stop = false;

    auto mixerLoop = [&] {
        std::unique_ptr<Mixer> mixer;
        for (;;) {
            long k;
            {
                std::unique_lock lock(mutex);
                // A stretch may be claimed only once the one `ahead` places before it is written,
                // since both use the same slot. With 4 mixers `ahead` is 8, and stretch 8 waits
                // for stretch 0.
                changed.wait(lock,
                             [&] { return stop || taken >= stretches || taken < written + ahead; });
                if (stop || taken >= stretches) return;
                k = taken++;
            }
            Stretch& s = ring[static_cast<size_t>(k % ahead)];
            try {
                // Made inside the try, so that a failure to open a file reaches the writer too; an
                // exception leaving the thread's function would end the process.
                if (!mixer) mixer = std::make_unique<Mixer>(leveledWavs, offsets, m.channels);
                mixer->mix(k * kStretch, std::min(kStretch, m.frames - k * kStretch), s);
            } catch (...) { s.error = std::current_exception(); }
            {
                std::lock_guard lock(mutex);
                s.ready = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    // The mixers stop and are joined however the writer leaves.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stop;
        // Runs before the ring, mutex and counters are destroyed, as `joiner` is declared after
        // them. It also joins the threads already started if creating a later one throws.
        ~Joiner() {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            for (auto& t : threads) t.join();
        }
    } joiner{threads, mutex, changed, stop};
    for (unsigned i = 0; i < mixers; ++i) threads.emplace_back(mixerLoop);

    std::unique_ptr<Mixer> own;
    int32_t peak = 0;
    for (long k = 0; k < stretches; ++k) {
        Stretch& s = ring[static_cast<size_t>(k % ahead)];
        if (mixers == 0) {
            if (!own) own = std::make_unique<Mixer>(leveledWavs, offsets, m.channels);
            own->mix(k * kStretch, std::min(kStretch, m.frames - k * kStretch), s);
        } else {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return s.ready; });
        }
        if (s.error) std::rethrow_exception(s.error);
        peak = std::max(peak, s.peak);
        m.clipped += s.clipped;
        out.write(s.mixed.data(), s.frames);
        progress.advance(s.frames);
        {
            std::lock_guard lock(mutex);
            // Cleared in the same locked section that raises `written`; otherwise the writer could
            // later take the slot's old samples for the next stretch that uses it.
            s.ready = false;
            ++written;
        }
        changed.notify_all();
    }
    out.close();
    m.samples = m.frames * m.channels;
    m.peakDbfs = dbfs(peak);
    progress.finish();
    return m;
}

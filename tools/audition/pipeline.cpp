#include "pipeline.h"

#include "wav_file.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr long kStretchMs = 500;  // the unit of work; its samples stay in the cache between stages
constexpr int kStretchesInFlight = 6;

struct Stretch {
    std::vector<int16_t> in, out;
    Decoded decoded;
    long frames = 0;
    std::atomic<int> users{0};
};

class SpeakerRun {
public:
    SpeakerRun(WorkerPool& pool, Speaker& speaker, size_t index, const Client& client,
               const PlayOptions& o, Progress& progress)
        : pool_(pool),
          client_(client),
          options_(o),
          progress_(progress),
          index_(index),
          source_(*speaker.source),
          channels_(source_.channels()),
          blockFrames_(std::max(1L, long{kClientRate} * o.blockMs / 1000)),
          // Whole blocks only, so the plug-in sees the same blocks as if it were one stretch.
          stretchFrames_(blockFrames_ *
                         std::max(1L, kClientRate * kStretchMs / 1000 / blockFrames_)),
          inMeter_(channels_, source_.sourceRate(), o.loudnessTraces),
          outMeter_(channels_, kClientRate, o.loudnessTraces),
          ceiling_(channels_, client.ceilingOf(index)),
          reader_(pool),
          leveler_(pool),
          meters_(pool),
          writeStage_(pool) {
        figures_.path = speaker.path;
        figures_.name = speaker.name;
        figures_.channels = channels_;
        figures_.sourceRate = source_.sourceRate();
        figures_.ceilingDbfs = client.ceilingOf(index);
        figures_.inTrace = LevelTrace(channels_);
        figures_.outTrace = LevelTrace(channels_);
        if (!o.leveledWavs.empty())
            writer_ = std::make_unique<WavWriter>(o.leveledWavs[index], channels_,
                                                  source_.expectedFrames());
    }

    void start() {
        reader_.post([this] { produce(); });
    }

    SpeakerFigures finish() {
        if (writer_) writer_->close();
        figures_.nonFinite = source_.nonFinite();
        figures_.clipped = source_.clipped();
        figures_.missingSeconds = source_.missingSeconds();
        figures_.in = inMeter_.result();
        figures_.out = outMeter_.result();
        figures_.inLoudness = inMeter_.trace();
        figures_.outLoudness = outMeter_.trace();
        figures_.inSpeech = inMeter_.speechTrace();
        figures_.outSpeech = outMeter_.speechTrace();
        figures_.above = ceiling_.result();
        figures_.inTrace.finish();
        figures_.outTrace.finish();
        return std::move(figures_);
    }

private:
    std::shared_ptr<Stretch> take() {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            auto s = std::move(spare_.back());
            spare_.pop_back();
            return s;
        }
        auto s = std::make_shared<Stretch>();
        s->in.resize(static_cast<size_t>(stretchFrames_) * channels_);
        s->out.resize(s->in.size());
        return s;
    }

    // Reads a stretch, hands it to the leveler, and goes on reading while few enough stretches
    // are on their way.
    void produce() {
        if (pool_.failed()) return;
        std::shared_ptr<Stretch> s = take();
        s->frames = source_.read(s->in.data(), stretchFrames_, s->decoded);
        if (s->frames == 0 && s->decoded.frames == 0) return;
        figures_.frames += s->frames;
        s->users = 1;  // the reader's own hold, let go at the end of this function
        {
            std::lock_guard lock(mutex_);
            ++inFlight_;
        }
        handTo(leveler_, s, [this, s] { level(s); });
        {
            std::lock_guard lock(mutex_);
            if (inFlight_ < kStretchesInFlight) reader_.post([this] { produce(); });
            else paused_ = true;
        }
        release(s);
    }

    void level(const std::shared_ptr<Stretch>& s) {
        const size_t samples = static_cast<size_t>(s->frames) * channels_;
        std::copy(s->in.begin(), s->in.begin() + samples, s->out.begin());
        if (!options_.bypass)
            client_.level(index_, s->out.data(), s->frames, channels_, blockFrames_);
        // The meters in one stage, for a stage of its own costs each stretch a pass through the
        // pool's lock. The two loudness meters filter together, each the other's second lane; the
        // input's measures the recording as decoded, before the client's conversion.
        handTo(meters_, s, [this, s] {
            const Decoded& d = s->decoded;
            const int16_t* out = s->out.data();
            if (source_.decodedIsOutput())
                LoudnessMeter::addTogether(inMeter_, s->in.data(), s->frames, outMeter_, out,
                                           s->frames);
            else if (source_.decodesShorts())
                LoudnessMeter::addTogether(inMeter_, d.shorts.data(), d.frames, outMeter_, out,
                                           s->frames);
            else
                LoudnessMeter::addTogether(inMeter_, d.floats.data(), d.frames, outMeter_, out,
                                           s->frames);
            figures_.inTrace.add(s->in.data(), s->frames);
            ceiling_.add(out, s->frames);
            figures_.outTrace.add(out, s->frames);
        });
        if (writer_)
            handTo(writeStage_, s, [this, s] { writer_->write(s->out.data(), s->frames); });
    }

    // Gives a stretch to a stage. Every stage it is given to holds it until its work is done, so
    // the stretch goes back to the reader only when the last of them lets go.
    template <typename Work>
    void handTo(Strand& stage, const std::shared_ptr<Stretch>& s, Work work) {
        ++s->users;
        stage.post([this, s, work = std::move(work)] {
            work();
            release(s);
        });
    }

    // The last stage done with a stretch hands it back and lets the reader go on.
    void release(const std::shared_ptr<Stretch>& s) {
        if (--s->users > 0) return;
        progress_.advance(s->frames);
        std::lock_guard lock(mutex_);
        spare_.push_back(s);
        --inFlight_;
        if (paused_) {
            paused_ = false;
            reader_.post([this] { produce(); });
        }
    }

    WorkerPool& pool_;
    const Client& client_;
    const PlayOptions& options_;
    Progress& progress_;
    size_t index_;
    Source& source_;
    int channels_;
    long blockFrames_, stretchFrames_;
    LoudnessMeter inMeter_, outMeter_;
    CeilingMeter ceiling_;
    SpeakerFigures figures_;
    std::unique_ptr<WavWriter> writer_;
    Strand reader_, leveler_, meters_, writeStage_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Stretch>> spare_;
    int inFlight_ = 0;
    bool paused_ = false;
};

// A speaker's reader, leveler, meters and writer can work at once; more workers than that
// only wait. One worker per speaker would leave a lone speaker on a many-core machine twice as
// slow (ten minutes: 0.80 s instead of 0.44 s on 15 cores).
constexpr size_t kWorkersPerSpeaker = 4;

// As many workers as the CPUs this process may run on (taskset, cgroups' cpusets), and no more
// than the speakers can keep busy: on a core shared with others, more threads only wait.
unsigned workersFor(size_t speakers) {
    return static_cast<unsigned>(
        std::min<size_t>(usableCpus(), kWorkersPerSpeaker * std::max<size_t>(1, speakers)));
}

}  // namespace

std::vector<SpeakerFigures> playSpeakers(std::vector<Speaker>& speakers, const Client& client,
                                         const PlayOptions& options, Progress& progress) {
    long total = 0;
    for (const auto& s : speakers) total += s.source->expectedFrames();
    progress.stage("leveling", total);
    std::vector<std::unique_ptr<SpeakerRun>> runs;
    {
        WorkerPool pool(workersFor(speakers.size()));
        for (size_t k = 0; k < speakers.size(); ++k)
            runs.push_back(
                std::make_unique<SpeakerRun>(pool, speakers[k], k, client, options, progress));
        for (auto& r : runs) r->start();
        pool.wait();
    }
    std::vector<SpeakerFigures> figures;
    for (auto& r : runs) figures.push_back(r->finish());
    progress.finish();
    return figures;
}

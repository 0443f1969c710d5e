/*
 * Runs posted jobs on a fixed set of threads that share one queue, one mutex and the first error
 * thrown. A Strand keeps its own queue and occupies at most one pool job at a time, which drains
 * that queue in order; its exceptions pass through the pool to wait.
 */
#include "worker_pool.h"

#include <algorithm>
#include <sched.h>

unsigned usableCpus() {
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return cpus;
}

WorkerPool::WorkerPool(unsigned threads) {
    // At least one thread, for with none a posted job would never run and wait would block for
    // ever.
    for (unsigned i = 0; i < (threads ? threads : 1); ++i)
        threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::wait() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: a job still running may post more.
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
    if (error_) std::rethrow_exception(error_);
}

bool WorkerPool::failed() const {
    std::lock_guard lock(mutex_);
    return error_ != nullptr;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Reached with no jobs only when stopping, so the destructor lets queued jobs finish
        // before it joins.
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted before the mutex is released, or wait could see an empty queue and return while
        // this job is in hand.
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            std::lock_guard errorLock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

void Strand::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!scheduled_) {
        scheduled_ = true;
        pool_.post([this] { runOne(); });
    }
}

// Runs what is queued, so that a busy stage stays on one worker and keeps its state in that core's
// cache; a stage with nothing left gives the worker back.
void Strand::runOne() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) {
                // Cleared under the same lock as the emptiness test: a job posted just after finds
                // false and schedules a new run, so none is stranded.
                scheduled_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
            // After a failure the jobs still queued are dropped, while later posts schedule the
            // strand afresh.
            jobs_.clear();
            throw;
        }
    }
}

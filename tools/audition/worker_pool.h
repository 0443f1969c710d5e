// About one thread per core, shared by every speaker's stages. A Strand runs its jobs one at a
// time and in order, on whichever worker is free, so a stage never needs a lock of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The CPUs this process may run on (taskset, cgroups' cpusets), at least 1.
unsigned usableCpus();

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);
    // Blocks until every job posted, and every job they posted, has run; rethrows the first
    // exception a job threw.
    void wait();
    bool failed() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    int running_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

class Strand {
public:
    explicit Strand(WorkerPool& pool) : pool_(pool) {}
    void post(std::function<void()> job);

private:
    void runOne();

    WorkerPool& pool_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
};

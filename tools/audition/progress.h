// One line per stage on a terminal, redrawn as the stage moves on: "leveling  [####....]  42%".
// Silent when standard error is not a terminal or the run is short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Ends the stage under way, if any, and starts one that counts up to `total`.
    void stage(const std::string& name, long total);
    void advance(long amount) { done_.fetch_add(amount, std::memory_order_relaxed); }
    void finish();  // ends the stage under way

private:
    void draw(bool last);

    bool shown_;
    std::string name_;
    long total_ = 1;
    std::atomic<long> done_{0};
    int drawn_ = -1;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread ticker_;
};

/*
 * Shows a stage's progress on standard error from a thread that wakes every 100 ms, while advance
 * only adds to an atomic counter. stage calls finish first, so the old thread is joined before the
 * fields it reads are reset. When nothing is to be shown, no thread starts.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

void Progress::stage(const std::string& name, long total) {
    finish();
    if (!shown_) return;
    name_ = name;
    total_ = std::max(1L, total);
    done_ = 0;
    drawn_ = -1;
    stopping_ = false;
    ticker_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; }))
            draw(false);
    });
}

void Progress::finish() {
    if (!ticker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    ticker_.join();
    draw(true);
}

// Draws only when the whole percentage changed, and ends the line once.
void Progress::draw(bool last) {
    // A running stage stops at 99, so 100 always differs from drawn_ and the closing line with its
    // newline gets printed.
    const int percent = last ? 100 : static_cast<int>(std::min(99L, 100 * done_.load() / total_));
    if (percent == drawn_) return;
    drawn_ = percent;
    const int width = 30, filled = percent * width / 100;
    std::fprintf(stderr, "\r%-10s [%s%s] %3d%%%s", name_.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), percent, last ? "\n" : "");
    std::fflush(stderr);
}

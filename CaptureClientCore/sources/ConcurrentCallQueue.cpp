/*
 * Reserves a slot in a shared counter, then runs the block on a detached thread that gives the
 * slot back as its last step.
 */
#include "CaptureClientCore/sources/ConcurrentCallQueue.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace CaptureClientCore {

ConcurrentCallQueue::ConcurrentCallQueue(std::string label, int64_t capacity)
    : label_(std::move(label)), capacity_(capacity), counters_(std::make_shared<Counters>()) {}

bool ConcurrentCallQueue::async(std::function<void()> work) {
    int64_t running = counters_->running.load();
    // The exchange makes the capacity check and the increment one step. When it fails, running
    // holds the fresh count and the check repeats, so two callers cannot both take the last slot.
    do {
        if (capacity_ > 0 && running >= capacity_) {
            counters_->refused.fetch_add(1);
            return false;
        }
    } while (!counters_->running.compare_exchange_weak(running, running + 1));
    // Thread names hold 15 characters: keep the label's most specific tail.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    try {
        std::thread([counters = counters_, name = std::move(name), work = std::move(work)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            work();
            work = nullptr;  // release what the block holds before it counts as done
            counters->running.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to give the slot back, so the reservation is undone here.
        counters_->running.fetch_sub(1);
        counters_->refused.fetch_add(1);
        return false;
    }
    return true;
}

}  // namespace CaptureClientCore

/*
 * Runs queued work on one dedicated thread, taking items from a ready list and a map of delayed
 * ones. Submitters add to either under the mutex and signal the thread, whose loop moves delayed
 * items that are due to the end of the ready list and runs the front item with the mutex released.
 * The destructor only sets a flag, wakes the thread and joins it; the loop ends once that flag is
 * set and both containers are empty.
 */
#include "foundation/async/SerialQueue.h"

#include <pthread.h>

#include <stdexcept>

namespace CaptureFoundation {

namespace {
thread_local SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // thread_ is the last member declared, so the state that run() uses is already constructed
    // here.
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Work work) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        async(std::move(work));
        return;
    }
    asyncAfter(Clock::now() + delay, std::move(work));
}

void SerialQueue::asyncAfter(Clock::time_point deadline, Work work) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(std::make_pair(deadline, nextOrder_++), std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        throw std::logic_error("SerialQueue::sync called on its own queue \"" + label_ + "\"");
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Signalled with the lock held: the mutex and condition live on the caller's stack, and
        // the caller could otherwise see done, return and destroy them before the notify.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

SerialQueue* SerialQueue::current() { return currentQueue; }

void SerialQueue::setSpecific(const void* key, intptr_t value) {
    std::lock_guard lock(mutex_);
    specifics_[key] = value;
}

std::optional<intptr_t> SerialQueue::currentSpecific(const void* key) {
    SerialQueue* queue = currentQueue;
    if (queue == nullptr) return std::nullopt;
    // Work runs with this mutex released, so looking up a marker from inside an item does not
    // deadlock.
    std::lock_guard lock(queue->mutex_);
    auto it = queue->specifics_.find(key);
    if (it == queue->specifics_.end()) return std::nullopt;
    return it->second;
}

void SerialQueue::run() {
    currentQueue = this;
    {
        // Thread names are at most 15 characters; keep the label's tail,
        // which names the queue most precisely.
        std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
        pthread_setname_np(pthread_self(), name.c_str());
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty()) {
            Work work = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // release captures off the lock
            lock.lock();
            // Back to the top after each item, so that delayed work that came due meanwhile joins
            // the ready list before the wait or exit decision below.
            continue;
        }
        if (stopping_ && delayed_.empty()) break;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, delayed_.begin()->first.first);
        }
    }
    currentQueue = nullptr;
}

}  // namespace CaptureFoundation

#pragma once

// A notification center: observers register for a name and are called,
// synchronously on the posting thread, for every post of that name.
//
// The process has one default center (`defaultCenter()`, never destroyed);
// tests may make centers of their own.
//
// Delivery rules:
// - A post reaches the observers registered when it starts; an observer
//   added during a post is called from the next post on.
// - No lock of the center is held while an observer runs, so an observer
//   may add or remove observers (itself included) and post again.
// - An observer removed before its turn in a running post is not called.
// - Removing an observer waits until calls of it already running on other
//   threads have returned (so its captures may be destroyed afterwards);
//   removal from inside the observer's own call does not wait for itself.
// - An exception thrown by an observer ends the post and reaches the poster;
//   the observers after it are not called for that post.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CapturePlatform {

struct Notification {
    std::string name;
    bool operator==(const Notification&) const = default;
};

class NotificationCenter;

// Identifies one registration; removal by token is idempotent.
class ObserverToken {
public:
    ObserverToken() = default;
    uint64_t id() const { return id_; }
    bool isValid() const { return id_ != 0; }
    bool operator==(const ObserverToken&) const = default;

private:
    friend class NotificationCenter;
    explicit ObserverToken(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    // Removes its registration when destroyed or reset. Outliving the
    // center is harmless: removal then does nothing.
    class ScopedObserver {
    public:
        ScopedObserver() = default;
        ScopedObserver(ScopedObserver&& other) noexcept;
        ScopedObserver& operator=(ScopedObserver&& other) noexcept;
        ScopedObserver(const ScopedObserver&) = delete;
        ScopedObserver& operator=(const ScopedObserver&) = delete;
        ~ScopedObserver();

        const ObserverToken& token() const { return token_; }
        // Removes the registration now.
        void reset();
        // Gives up ownership: the registration stays until removed by token.
        ObserverToken release();

    private:
        friend class NotificationCenter;
        ScopedObserver(std::weak_ptr<void> registry, ObserverToken token);
        std::weak_ptr<void> registry_;
        ObserverToken token_;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    ObserverToken addObserver(std::string name, Callback callback);
    ScopedObserver addScopedObserver(std::string name, Callback callback);
    void removeObserver(const ObserverToken& token);

    // Delivers to the observers of `name` registered now, in the order they
    // were added.
    void post(const std::string& name);

    // Number of observers registered for a name.
    int64_t observerCount(const std::string& name) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace CapturePlatform

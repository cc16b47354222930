/*
 * Calls registered callbacks by notification name, on the thread that posts. The registry lives in
 * a shared block that the center and running posts keep alive, while scoped observers only refer
 * to it weakly. A post copies the matching observers under the mutex and calls them without it, so
 * callbacks may add, remove or post themselves. Removal marks the observer and waits for calls on
 * other threads, so once it has removed an observer, no callback of it is running elsewhere or
 * starts later.
 */
#include "platform/notifications/NotificationCenter.h"

#include <algorithm>
#include <utility>

namespace CapturePlatform {

namespace {

// Shared between the registry and the posts that have picked it as a recipient, so it can outlive
// its removal until those posts let go.
struct Observer {
    uint64_t id = 0;
    std::string name;
    NotificationCenter::Callback callback;
    bool removed = false;                      // guarded by Shared::mutex
    std::vector<std::thread::id> callingNow;   // threads inside callback; guarded by Shared::mutex
};

}  // namespace

struct NotificationCenter::Shared {
    mutable std::mutex mutex;
    std::condition_variable callsEnded;
    uint64_t nextId = 1;
    std::vector<std::shared_ptr<Observer>> observers;  // in registration order

    // An id that is not registered, for instance one already removed, returns at once without
    // waiting.
    void remove(uint64_t id) {
        std::unique_lock lock(mutex);
        auto it = std::find_if(observers.begin(), observers.end(),
                               [id](const auto& observer) { return observer->id == id; });
        if (it == observers.end()) return;
        std::shared_ptr<Observer> observer = *it;
        observers.erase(it);
        // Posts that copied the observer before it was erased check this flag and skip it.
        observer->removed = true;
        const auto self = std::this_thread::get_id();
        // Calls on this thread are left out, since a callback that removes its own observer would
        // otherwise wait for itself. With threads A and B inside the callback and A removing, the
        // wait ends when B's entry is gone and only A's remains.
        callsEnded.wait(lock, [&] {
            return std::all_of(observer->callingNow.begin(), observer->callingNow.end(),
                               [self](std::thread::id caller) { return caller == self; });
        });
        lock.unlock();
        // The callback (and what it captured) is released here, outside the
        // lock, unless a post still holds the observer.
    }
};

// ---- ScopedObserver -------------------------------------------------------

NotificationCenter::ScopedObserver::ScopedObserver(std::weak_ptr<void> registry, ObserverToken token)
    : registry_(std::move(registry)), token_(token) {}

// Leaves the source with an empty token, so its destructor removes nothing.
NotificationCenter::ScopedObserver::ScopedObserver(ScopedObserver&& other) noexcept
    : registry_(std::move(other.registry_)), token_(std::exchange(other.token_, ObserverToken{})) {}

NotificationCenter::ScopedObserver& NotificationCenter::ScopedObserver::operator=(ScopedObserver&& other) noexcept {
    if (this != &other) {
        // The observer held so far is removed first, which may wait for its running calls. The
        // self check above keeps a self-move from removing the observer it should keep.
        reset();
        registry_ = std::move(other.registry_);
        token_ = std::exchange(other.token_, ObserverToken{});
    }
    return *this;
}

NotificationCenter::ScopedObserver::~ScopedObserver() { reset(); }

void NotificationCenter::ScopedObserver::reset() {
    if (!token_.isValid()) return;
    // The token is cleared before the removal, so a further reset of this object has nothing to
    // do.
    const auto id = std::exchange(token_, ObserverToken{}).id();
    // When the registry is already gone, so are its registrations, and nothing is left to remove.
    if (auto registry = std::static_pointer_cast<Shared>(registry_.lock())) registry->remove(id);
    registry_.reset();
}

// Gives up ownership without removing: the observer stays registered until the returned token is
// passed to removeObserver.
ObserverToken NotificationCenter::ScopedObserver::release() {
    registry_.reset();
    return std::exchange(token_, ObserverToken{});
}

// ---- NotificationCenter ---------------------------------------------------

NotificationCenter::NotificationCenter() : shared_(std::make_shared<Shared>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so code that runs during static destruction can still use it.
    static NotificationCenter* center = new NotificationCenter();  // lives until the process ends
    return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->callback = std::move(callback);
    std::lock_guard lock(shared_->mutex);
    // The id is taken and the observer appended under one lock, so ids rise in registration order
    // and are not reused.
    observer->id = shared_->nextId++;
    shared_->observers.push_back(observer);
    return ObserverToken(observer->id);
}

NotificationCenter::ScopedObserver NotificationCenter::addScopedObserver(std::string name, Callback callback) {
    auto token = addObserver(std::move(name), std::move(callback));
    // The weak pointer lets the scoped observer outlive the center, and its void type is cast back
    // to Shared in reset.
    return ScopedObserver(std::weak_ptr<void>(std::static_pointer_cast<void>(shared_)), token);
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
    if (!token.isValid()) return;
    shared_->remove(token.id());
}

void NotificationCenter::post(const std::string& name) {
    // Held for the whole post, so an observer that destroys the center
    // does not pull the registry from under the loop.
    const std::shared_ptr<Shared> shared = shared_;
    // Observers registered while this post runs are not in the copy and hear only later posts.
    std::vector<std::shared_ptr<Observer>> recipients;
    {
        std::lock_guard lock(shared->mutex);
        for (const auto& observer : shared->observers) {
            if (observer->name == name) recipients.push_back(observer);
        }
    }
    const Notification notification{name};
    const auto self = std::this_thread::get_id();
    for (const auto& observer : recipients) {
        {
            std::lock_guard lock(shared->mutex);
            // An earlier callback or another thread may have removed the observer since the copy
            // was made.
            if (observer->removed) continue;
            // Recorded under the same lock as the check above, so a concurrent remove either sees
            // this call and waits for it, or has set the flag and the call does not happen.
            observer->callingNow.push_back(self);
        }
        // Ends the call in a destructor so that the entry goes away even when the callback throws;
        // otherwise a later remove on another thread would wait forever.
        struct CallEnd {
            Shared& shared;
            Observer& observer;
            std::thread::id self;
            ~CallEnd() {
                {
                    std::lock_guard lock(shared.mutex);
                    auto& calling = observer.callingNow;
                    // Erases one entry only. A callback that posts the same name again has its
                    // thread listed twice, and the outer call must stay listed until it returns.
                    calling.erase(std::find(calling.begin(), calling.end(), self));
                }
                shared.callsEnded.notify_all();
            }
        } callEnd{*shared, *observer, self};
        observer->callback(notification);
    }
}

// Counts registered observers only; a removed one is left out even while its callback is still
// running.
int64_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    return std::count_if(shared_->observers.begin(), shared_->observers.end(),
                         [&](const auto& observer) { return observer->name == name; });
}

}  // namespace CapturePlatform

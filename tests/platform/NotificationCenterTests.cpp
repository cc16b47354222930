/*
 * Exercises NotificationCenter through its public calls: observers register under a name, post
 * runs the matching ones before it returns, and a token or a ScopedObserver ends a registration.
 * The fixture gives its tests a private center and a shared list of labels, so delivery order is
 * checked by comparing that list. Some tests call back into the center from inside an observer,
 * where the list of observers changes while a post is going through it. Others use threads, and
 * there the joins and promises fix the order of events.
 */
#include "platform/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace CapturePlatform {
namespace {

class NotificationCenterTest : public ::testing::Test {
protected:
    NotificationCenter center_;
    std::vector<std::string> calls_;

    // The callback holds the fixture by pointer and its label by copy, so it must not be called
    // after the fixture is gone. The push is not locked, so posts that reach it must not overlap.
    NotificationCenter::Callback record(std::string label) {
        return [this, label](const Notification&) { calls_.push_back(label); };
    }
};

TEST_F(NotificationCenterTest, DeliversToObserversOfTheNameInRegistrationOrder) {
    center_.addObserver("A", record("a1"));
    center_.addObserver("B", record("b1"));
    center_.addObserver("A", record("a2"));
    center_.post("A");
    EXPECT_EQ(calls_, (std::vector<std::string>{"a1", "a2"}));
    // No observer has this name, so the post is a no-op and the two earlier labels stay alone.
    center_.post("C");
    EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(NotificationCenterTest, PassesTheNameAndRunsOnThePostingThread) {
    Notification seen;
    std::thread::id thread;
    center_.addObserver("Name", [&](const Notification& n) {
        seen = n;
        thread = std::this_thread::get_id();
    });
    std::thread poster([&] { center_.post("Name"); });
    // The id has to be read before join, because a joined std::thread reports the default id. The
    // join also makes the poster's writes to seen and thread visible here.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(seen, Notification{"Name"});
    EXPECT_EQ(thread, posterId);
}

TEST_F(NotificationCenterTest, ObserverRemovingItselfIsCalledOnceAndOthersStillRun) {
    // Declared ahead of the registration so that the callback can capture it by reference. It is
    // filled in when addObserver returns, which is before the first post reads it.
    ObserverToken self;
    int selfCalls = 0;
    center_.addObserver("N", record("before"));
    self = center_.addObserver("N", [&](const Notification&) {
        ++selfCalls;
        center_.removeObserver(self);
    });
    center_.addObserver("N", record("after"));
    center_.post("N");
    center_.post("N");
    EXPECT_EQ(selfCalls, 1);
    // The removal happens in the middle of the first post, yet "after" still follows in that same
    // post. The second post then runs only the two remaining observers.
    EXPECT_EQ(calls_, (std::vector<std::string>{"before", "after", "before", "after"}));
    EXPECT_EQ(center_.observerCount("N"), 2);
}

TEST_F(NotificationCenterTest, ObserverRemovedEarlierInTheSamePostIsNotCalled) {
    ObserverToken later;
    center_.addObserver("N", [&](const Notification&) {
        calls_.push_back("remover");
        center_.removeObserver(later);
    });
    // Registered second on purpose: the remover has to run first in the post for this one to be
    // removed before its turn.
    later = center_.addObserver("N", record("later"));
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"remover"}));
}

TEST_F(NotificationCenterTest, ObserverAddedDuringPostWaitsForTheNextPost) {
    bool added = false;
    center_.addObserver("N", [&](const Notification&) {
        calls_.push_back("first");
        // Without the flag each post would register one more "new" observer, and the second list
        // below would no longer show just one.
        if (!added) {
            added = true;
            center_.addObserver("N", record("new"));
        }
    });
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"first"}));
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"first", "first", "new"}));
}

TEST_F(NotificationCenterTest, ObserverMayPostFromInsideItsCall) {
    int depth = 0;
    center_.addObserver("Outer", [&](const Notification&) {
        calls_.push_back("outer");
        // Only the outermost call sees depth 0 and posts again. The nested "Outer" call runs to
        // its end first, including its own "Inner" post, so the labels come as outer, outer,
        // inner, inner.
        if (depth++ == 0) center_.post("Outer");
        center_.post("Inner");
    });
    center_.addObserver("Inner", record("inner"));
    center_.post("Outer");
    EXPECT_EQ(calls_, (std::vector<std::string>{"outer", "outer", "inner", "inner"}));
}

TEST_F(NotificationCenterTest, RemovalByTokenIsIdempotentAndIgnoresUnknownTokens) {
    auto token = center_.addObserver("N", record("x"));
    // A default token names no registration, so removing it has to pass quietly, as does removing
    // the same token twice.
    center_.removeObserver(ObserverToken{});
    center_.removeObserver(token);
    center_.removeObserver(token);
    center_.post("N");
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(center_.observerCount("N"), 0);
}

TEST_F(NotificationCenterTest, ScopedObserverRemovesOnDestructionResetAndMove) {
    {
        // The inner block ends this object's life between the two posts, so only the first one is
        // recorded.
        auto scoped = center_.addScopedObserver("N", record("scoped"));
        center_.post("N");
    }
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"scoped"}));

    auto first = center_.addScopedObserver("N", record("moved"));
    NotificationCenter::ScopedObserver second = std::move(first);
    // The registration now belongs to second. If this reset still removed it, "moved" would be
    // absent from the list below.
    first.reset();  // moved-from: nothing to remove
    center_.post("N");
    second.reset();
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"scoped", "moved"}));

    auto assigned = center_.addScopedObserver("N", record("old"));
    assigned = center_.addScopedObserver("N", record("new"));  // the old registration goes
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"scoped", "moved", "new"}));
}

TEST_F(NotificationCenterTest, ReleasedScopedObserverStaysUntilRemovedByToken) {
    ObserverToken token;
    {
        auto scoped = center_.addScopedObserver("N", record("kept"));
        // After release the destructor has nothing to remove, and the returned token is the only
        // handle left for ending the registration.
        token = scoped.release();
    }
    center_.post("N");
    center_.removeObserver(token);
    center_.post("N");
    EXPECT_EQ(calls_, (std::vector<std::string>{"kept"}));
}

TEST(NotificationCenterLifetimeTest, ScopedObserverMayOutliveItsCenter) {
    NotificationCenter::ScopedObserver scoped;
    {
        NotificationCenter center;
        scoped = center.addScopedObserver("N", [](const Notification&) {});
        EXPECT_EQ(center.observerCount("N"), 1);
    }
    // The destroyed center does not clear the handle: the token still reads as valid until reset
    // is called.
    EXPECT_TRUE(scoped.token().isValid());
    scoped.reset();  // the center is gone: nothing happens
    EXPECT_FALSE(scoped.token().isValid());
}

TEST_F(NotificationCenterTest, ExceptionFromObserverReachesPosterAndLeavesCenterUsable) {
    center_.addObserver("N", [](const Notification&) { throw std::runtime_error("observer failed"); });
    auto after = center_.addObserver("N", record("after"));
    EXPECT_THROW(center_.post("N"), std::runtime_error);
    // The exception ends the post at the first observer, so the second one is not reached.
    EXPECT_TRUE(calls_.empty());
    // The failed call is over: removal from another thread does not wait.
    std::thread remover([&] { center_.removeObserver(after); });
    remover.join();
    // Throwing does not unregister an observer, so the one that failed is still counted.
    EXPECT_EQ(center_.observerCount("N"), 1);
}

TEST_F(NotificationCenterTest, RemovalFromAnotherThreadWaitsForRunningCall) {
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> callFinished{false};
    auto token = center_.addObserver("N", [&](const Notification&) {
        // A promise can be set only once, so this callback must run a single time. The test posts
        // once for that reason.
        entered.set_value();
        releaseFuture.wait();
        callFinished.store(true);
    });
    std::thread poster([&] { center_.post("N"); });
    // The remover is started only when the callback is known to be inside. Otherwise the removal
    // might come first and find no running call to wait for.
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    bool finishedWhenRemoved = false;
    std::thread remover([&] {
        center_.removeObserver(token);
        // Sampled right after the removal returns, so true means that the callback had already
        // finished by then. The plain bool is read by the test only after the join.
        finishedWhenRemoved = callFinished.load();
        removed.store(true);
    });
    // Gives a removal that does not wait the time to return and set the flag. One that waits is
    // still blocked, however long this pause lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(removed.load());
    // Must come before the joins: the remover waits for the callback, and the callback waits for
    // this promise.
    release.set_value();
    remover.join();
    poster.join();
    EXPECT_TRUE(finishedWhenRemoved);
    EXPECT_EQ(center_.observerCount("N"), 0);
}

TEST(NotificationCenterDefaultTest, DefaultCenterIsOneInstance) {
    auto& center = NotificationCenter::defaultCenter();
    EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
    int calls = 0;
    // The default center is shared by the whole process, so the test uses a name of its own. The
    // scoped handle is destroyed before calls, which its callback refers to.
    auto scoped = center.addScopedObserver("NotificationCenterDefaultTest", [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("NotificationCenterDefaultTest");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace CapturePlatform

#pragma once

// Actors: objects whose state is touched only on their own strand.
//
// The pattern, followed by every actor of the system:
//
//     class CaptureSpoolJanitor final : public CaptureActor,
//                                       public std::enable_shared_from_this<CaptureSpoolJanitor> {
//     public:
//         static std::shared_ptr<CaptureSpoolJanitor> create(CaptureRuntime& runtime) {
//             return std::shared_ptr<CaptureSpoolJanitor>(new CaptureSpoolJanitor(runtime));
//         }
//
//         // A public async member: its whole body runs on the strand.
//         boost::asio::awaitable<int64_t> sweep(int64_t limit) {
//             return isolated([this, limit]() -> boost::asio::awaitable<int64_t> {
//                 count_ += limit;                 // actor state: only on the strand
//                 co_await other_->touch();        // hops onto the other actor, back here after
//                 co_return count_;                // state may have changed across the await
//             });
//         }
//
//     private:
//         explicit CaptureSpoolJanitor(CaptureRuntime& runtime) : CaptureActor(runtime) {}
//         int64_t count_ = 0;
//     };
//
// Rules:
// - Every public async member is a plain function (not itself a coroutine)
//   that returns `isolated(body)`; the body is a lambda coroutine capturing
//   `this` and the arguments by value (never by reference: the caller's
//   frame may be gone before the body runs). Writing the lambda inside a
//   `co_await` expression instead would hit the compiler fault described in
//   CaptureTask.h.
// - Between two `co_await`s the body runs alone: the strand runs one handler
//   at a time, so actor state needs no mutex. A span "without
//   suspension point" is simply a span without co_await.
// - At each `co_await` the actor is free for other callers (reentrancy, as
//   with Swift actors): re-check state after an await before relying on it.
// - Awaiting another actor's member hops onto that actor's strand and back
//   onto this one when it returns. Awaiting plain async work (a timer, a
//   task's value) also resumes on this strand.
// - The caller's task goes along: inside the body `isCurrentTaskCancelled()`
//   answers for the task that made the call.
// - An operation the body races against a deadline (`CaptureBoundedAwait`)
//   runs on this strand as well, as a task of its own, and may touch the
//   actor's state.
// - Callers keep the actor alive for the call (a shared_ptr); detached work
//   started by an actor holds it weakly (see CaptureTask.h).
// - Synchronous members that only read immutable state need no hop; members
//   that must be called on the strand can assert `isIsolated()`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {

class CaptureActor {
public:
    const CaptureStrand& strand() const { return strand_; }

    // True while the calling code runs on this actor's strand.
    bool isIsolated() const { return isRunningInStrand(strand_); }

protected:
    explicit CaptureActor(CaptureRuntime& runtime) : strand_(runtime.makeStrand()) {}
    explicit CaptureActor(CaptureStrand strand) : strand_(std::move(strand)) {}
    ~CaptureActor() = default;

    // Runs `body` (a callable returning awaitable<T>) on this actor's strand,
    // carrying the caller's task, and gives its result (or rethrows its
    // error) to the caller, who resumes on its own executor. Both hops are
    // posted, never run inline.
    template <class F>
    std::invoke_result_t<F&> isolated(F body) const {
        return boost::asio::co_spawn(executorKeepingCurrentTask(strand_), std::move(body), boost::asio::use_awaitable);
    }

private:
    CaptureStrand strand_;
};

}  // namespace CaptureFoundation

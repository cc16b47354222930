#include "foundation/async/CaptureRuntime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "foundation/async/HardwareCallExecutor.h"

namespace CaptureFoundation {

struct CaptureRuntime::Impl {
    explicit Impl(int concurrencyHint) : io(concurrencyHint), guard(boost::asio::make_work_guard(io)) {}

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::shared_ptr<CaptureRuntimeLifetime> lifetime = std::make_shared<CaptureRuntimeLifetime>();
    std::unique_ptr<CaptureTimerService> timers;
    std::unique_ptr<HardwareCallExecutor> hardwareCalls;
    std::vector<std::thread> threads;
};

CaptureRuntime::CaptureRuntime(std::size_t threadCount, int64_t hardwareCallCapacity)
    : impl_(std::make_unique<Impl>(static_cast<int>(std::max<std::size_t>(threadCount, 1)))) {
    impl_->timers = makeSystemTimerService(impl_->io.get_executor());
    impl_->hardwareCalls = std::make_unique<HardwareCallExecutor>(*this, "capture-runtime-hardware", hardwareCallCapacity);
    std::size_t count = std::max<std::size_t>(threadCount, 1);
    impl_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->threads.emplace_back([io = &impl_->io, i] {
            std::string name = "capture-rt-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            io->run();
        });
    }
}

CaptureRuntime::CaptureRuntime(ManualDriving, std::unique_ptr<CaptureTimerService> timers, int64_t hardwareCallCapacity)
    : impl_(std::make_unique<Impl>(1)) {
    impl_->timers = std::move(timers);
    impl_->hardwareCalls = std::make_unique<HardwareCallExecutor>(*this, "capture-runtime-hardware", hardwareCallCapacity);
}

CaptureRuntime::~CaptureRuntime() {
    // No more deliveries from foreign threads, then no more handlers.
    impl_->lifetime->end();
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
    impl_->hardwareCalls.reset();
    impl_->timers.reset();
    // The io_context destroys the pending handlers (and suspended coroutines)
    // when Impl goes.
}

boost::asio::any_io_executor CaptureRuntime::executor() const { return impl_->io.get_executor(); }

CaptureStrand CaptureRuntime::makeStrand() const { return boost::asio::make_strand(impl_->io.get_executor()); }

CaptureTimerService& CaptureRuntime::timers() const { return *impl_->timers; }

const ContinuousClock& CaptureRuntime::continuousClock() const { return impl_->timers->clock(); }

HardwareCallExecutor& CaptureRuntime::hardwareCalls() const { return *impl_->hardwareCalls; }

bool CaptureRuntime::isRuntimeThread() const { return impl_->io.get_executor().running_in_this_thread(); }

const std::shared_ptr<CaptureRuntimeLifetime>& CaptureRuntime::lifetime() const { return impl_->lifetime; }

void CaptureRuntimeLifetime::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

boost::asio::io_context& CaptureRuntime::ioContext() const { return impl_->io; }

void CaptureRuntime::waitUntilFinished(const CaptureTaskState& task) { task.waitBlocking(); }

}  // namespace CaptureFoundation

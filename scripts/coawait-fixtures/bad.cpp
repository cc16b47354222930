// Statements that make a lambda or a braced initializer while they await:
// every line marked BAD must be reported (the check's self-test).

awaitable<void> lambdas(Runtime& runtime, std::shared_ptr<Source> source) {
    int v = co_await runWith([t = Tracker()] { return t.x; });  // BAD
    co_return co_await runWith([&] { return 1; });  // BAD
    co_await [&]() -> awaitable<void> { co_return; }();  // BAD
    co_await fnByValue(std::function<int()>([t] { return t.x; }));  // BAD
    [[maybe_unused]] auto w = co_await runWith([] { return 1; });  // BAD
    bool inTime = co_await CaptureBoundedAwait::complete(runtime, 5000,
        [source]() -> awaitable<void> { co_await source->stop(); },  // BAD
        [](int64_t elapsedMs) { log("source_stop_late", elapsedMs); });  // BAD
    auto identity = co_await CaptureBoundedAwait::value<Identity>(runtime, 5000,
        Error::identityUnavailable(),
        [store]() mutable -> awaitable<Identity> { co_return co_await store->load(); });  // BAD
    co_await run(Options{.hook = [] {}});  // BAD
}

awaitable<void> braces() {
    co_await takeOptions(Options{Tracker(), 3});  // BAD
    co_await byValue({1});  // BAD
    co_await aggByValue({.t = Tracker(), .x = 2});  // BAD
    Agg a{Tracker(), co_await one()};  // BAD
    Agg b = {Tracker(), co_await one()};  // BAD
    co_await take(std::vector<int>{1, 2});  // BAD
    auto answer = co_await call(
        Options{  // BAD
            .x = 1,
        });
    int v = flag ? co_await one() : Agg{Tracker(), 2}.x;  // BAD
    co_await send(R"({"a":[1]})", Options{});  // BAD
    co_await sleep(10'000, Options{});  // BAD
    co_await put('{', Options{});  // BAD
    co_return Result{co_await one()};  // BAD
}

awaitable<void> controlFlow(int kind) {
    if (co_await check(Options{})) {  // BAD
        co_return;
    }
    for (auto& x : co_await list(Options{})) {  // BAD
        use(x);
    }
    do {
        step();
    } while (co_await next(Options{.x = 1}));  // BAD
    switch (kind) {
        case 1: co_await run(Options{}); break;  // BAD
        default: break;
    }
    if (kind > 2) co_await run(Options{});  // BAD
    else co_await run(Options{});  // BAD
}

void spawns(Runtime& runtime) {
    auto task = runtime.spawn([&]() -> awaitable<void> {
        co_await run(Options{});  // BAD
    });
    auto nested = runtime.spawn([&]() -> awaitable<void> {
        auto inner = [&]() -> awaitable<void> {
            co_await runWith([] { return 2; });  // BAD
        };
        co_await inner();
    });
}

struct Holder {
    awaitable<void> member() {
        co_await post(executor_, [this] { poke(); });  // BAD
    }
};

// Code that awaits without making a lambda or a braced initializer in the
// awaiting statement, and code that looks alike: nothing here may be
// reported (the check's self-test).

#include <vector>
// A lambda and a braced initializer stand beside co_await here, but in a macro definition and not
// in a statement.
#define AWAIT_WITH(x) co_await run([&] { return x; }, Options{})

namespace fixtures {

enum class Kind : int { a, b };

template <class T>
struct Holder : Base<T>, std::enable_shared_from_this<Holder<T>> {
    // Member initializers and the constructor's initializer list below use braces without awaiting
    // anything.
    int x{0};
    std::vector<int> values{1, 2, 3};
    Holder(int first) : x_{first}, y_{first + 1} {}
    awaitable<void> run() { co_await go(x_); }
    auto trailing() -> awaitable<void> { co_await go(y_); }
    int x_;
    int y_;
};

extern "C" {
awaitable<void> linked() {
    Options o{};
    co_await run(o);
}
}

awaitable<void> named(Runtime& runtime, std::map<int, int>& table, int* values, int i) {
    // The lambda gets a statement of its own; the awaiting one then uses only its name. The
    // options below follow the same pattern.
    auto f = [t = Tracker()] { return t.x; };
    int v = co_await runWith(f);
    Options o{.x = 1, .y = {2, 3}};
    co_await run(o);
    Agg a{Tracker(), 1};
    co_await aggByValue(std::move(a));
    // These brackets are subscripts, not captures; array new, operator[] and structured bindings
    // below are further look-alikes.
    co_await run(values[i], table[i], matrix[i][0]);
    co_await byValue(Tracker(1));
    co_await consume(new int[4]);
    co_await table.operator[](i);
    auto [first, second] = co_await pair();
    const auto& [c, d] = co_await pair();
    for (auto& [k, w] : co_await entries()) use(k, w);
    [[maybe_unused]] int u = co_await one();
    co_await run(x);  // not [&] { } nor Options{}
    /* co_await runWith([] { return 1; }, Options{}); */
    co_await send("{\"a\":[1]}");
    // The raw string ends only at the delimiter )x", so the lambda inside is plain text.
    co_await send(R"x({"a":[&]{ return 0; }})x");
    co_await send(u8"[&]{}", L"{}", u'{', U'[');
    // The quoted double quote must not be taken for the start of a string.
    co_await put('{', '[', '"');
    // The apostrophe separates digits; read as a character literal, it would swallow the code
    // after it.
    co_await sleep(10'000);
    co_await sleep(0x1'0000'0000ll);
    // Braces are fine in this co_return, as it awaits nothing.
    co_return Options{.x = v};
}

awaitable<void> lambdaBodies(Runtime& runtime, Sleeper& sleeper, int ms) {
    // The co_await belongs to the lambda's body, while the statement that makes the lambda does
    // not await.
    auto task = runtime.spawn([&sleeper, ms]() -> awaitable<void> { co_await sleeper.sleep(ms); });
    auto other = runtime.spawn([&]() -> awaitable<void> {
        Options local{.x = 1};
        co_await a();
        co_await b(local);
    });
    auto run = [&]() mutable noexcept -> awaitable<void> { co_await one(); };
    auto generic = [&]<class T>(T value) -> awaitable<T> { co_return co_await echo(value); };
    auto noParameters = [&] { return Options{}; };
    co_await run();
    co_await generic(1);
    // The braced initializer sits inside the called lambda, outside this statement.
    co_await consume(noParameters());
}

awaitable<void> blocks(int kind) {
    if (co_await ready()) {
        Options o{};
        use(o);
    } else {
        Options p{};
        use(p);
    }
    co_await one();
    {
        Options q{};
        use(q);
    }
    switch (co_await kindOf()) {
        case 1: {
            Options o{};
            co_await run(o);
            break;
        }
        default:
            break;
    }
    while (co_await more()) {
        auto item = Item{kind};
        co_await take(item);
    }
    try {
        co_await risky();
    } catch (const std::exception& error) {
        Report r{error.what()};
        co_await log(r);
    }
    // Double brackets of an attribute before a block resemble a capture list before a body.
    if (kind) [[likely]] {
        Options likely{};
        use(likely);
    }
}

}  // namespace fixtures

#pragma once
// A move-only `void()` callable: blocking-pool jobs own move-only state
// (one-shot senders, handlers), which std::function cannot hold.

#include <memory>
#include <type_traits>
#include <utility>

namespace quelt::async::detail {

class Job {
public:
    Job() = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        explicit Impl(const F& f) : fn(f) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace quelt::async::detail

#pragma once
// Spawned tasks: each runs on a strand of its own and can be aborted and joined.
//
// abort() may be called from any thread: it requests terminal cancellation,
// delivered on the task's strand, so it takes effect at the task's next
// suspension point: the pending wait (a primitive of this module, a timer, a
// socket operation) ends with asio::error::operation_aborted and the task's
// coroutine frames unwind, running their destructors. After a wait that cannot
// be cancelled (post, dispatch) the task stops at its following co_await.
// Every task catches all exceptions at its top: a fault is logged at error
// level and reported to join(); an abort is reported to join() as cancelled.
// Bodies must let operation_aborted propagate (rethrow it when catching).

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "async/detail/parked.h"
#include "async/fault_boundary.h"
#include "base/expected.h"

namespace quelt::async {

// How a task ended when it did not return normally.
class JoinError {
public:
    enum class Kind { Cancelled, Panicked };

    static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
    static JoinError panicked(std::string message) { return JoinError(Kind::Panicked, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
    // The fault's message (empty for a cancelled task).
    const std::string& message() const noexcept { return message_; }

    // "task was cancelled" or "task panicked: <message>".
    std::string to_string() const {
        return is_cancelled() ? std::string("task was cancelled") : "task panicked: " + message_;
    }

private:
    JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

template <class T>
using JoinResult = base::Expected<T, JoinError>;

using TaskExecutor = asio::io_context::executor_type;
using TaskStrand = asio::strand<TaskExecutor>;

namespace detail {

// Logs a task's fault at error level (out of line: keeps logging out of templates).
void log_task_fault(const std::string& message) noexcept;

// Text of the exception being handled.
std::string current_exception_text();

struct TaskControl {
    explicit TaskControl(TaskStrand strand) : strand(std::move(strand)) {}

    TaskStrand strand;
    asio::cancellation_signal signal;  // emitted only on `strand`
    bool ended = false;                // strand only
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};

    void abort(const std::shared_ptr<TaskControl>& self) {
        abort_requested.store(true, std::memory_order_relaxed);
        asio::post(strand, [self] {
            if (!self->ended) self->signal.emit(asio::cancellation_type::terminal);
        });
    }
};

template <class T>
struct TaskState {
    std::mutex mutex;
    std::optional<JoinResult<T>> result;
    bool done = false;
    bool taken = false;
    WaitList<Unit> joiners;

    void finish(JoinResult<T> outcome) {
        std::list<ParkedPtr<Unit>> woken;
        {
            std::lock_guard lock(mutex);
            result.emplace(std::move(outcome));
            done = true;
            woken = joiners.take_all();
        }
        complete_all(woken, Unit{});
    }
};

template <class T, class Body>
asio::awaitable<void> run_task(std::shared_ptr<TaskControl> control, std::shared_ptr<TaskState<T>> state, Body body) {
    std::optional<JoinResult<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await body();
            outcome.emplace();
        } else {
            outcome.emplace(co_await body());
        }
    } catch (const std::system_error& e) {
        if (control->abort_requested.load(std::memory_order_relaxed) && e.code() == asio::error::operation_aborted) {
            outcome.emplace(base::unexpected(JoinError::cancelled()));
        } else {
            outcome.emplace(base::unexpected(JoinError::panicked(e.what())));
        }
    } catch (...) {
        pass_forced_unwind();
        outcome.emplace(base::unexpected(JoinError::panicked(current_exception_text())));
    }
    control->ended = true;
    if (!outcome->has_value() && outcome->error().is_panic()) log_task_fault(outcome->error().message());
    control->finished.store(true, std::memory_order_release);
    state->finish(std::move(*outcome));
}

}  // namespace detail

// Copyable handle that can only abort a task.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

    // Requests cancellation; a no-op for an empty handle or an ended task.
    void abort() const {
        if (control_) control_->abort(control_);
    }
    bool is_finished() const noexcept {
        return !control_ || control_->finished.load(std::memory_order_acquire);
    }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

// Owning handle of a spawned task. Destroying it detaches the task, which
// runs on until it ends.
template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<detail::TaskState<T>> state)
        : control_(std::move(control)), state_(std::move(state)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    bool valid() const noexcept { return control_ != nullptr; }

    // Thread-safe; takes effect at the task's next suspension point.
    void abort() const { AbortHandle(control_).abort(); }
    AbortHandle abort_handle() const { return AbortHandle(control_); }
    bool is_finished() const noexcept { return AbortHandle(control_).is_finished(); }

    // Waits for the end of the task: its value, or why it has none. The outcome
    // is delivered once; a cancelled join() leaves it for a later join().
    asio::awaitable<JoinResult<T>> join() {
        if (!state_) throw std::logic_error("join on an empty task handle");
        std::shared_ptr<detail::TaskState<T>> state = state_;
        co_await detail::park<detail::Unit>(state, &detail::TaskState<T>::joiners,
                                            [&]() -> std::optional<detail::Unit> {
                                                if (state->done) return detail::Unit{};
                                                return std::nullopt;
                                            });
        std::lock_guard lock(state->mutex);
        if (state->taken) throw std::logic_error("task outcome already taken");
        state->taken = true;
        co_return std::move(*state->result);
    }

    // Forgets the task; it keeps running.
    void detach() noexcept {
        control_.reset();
        state_.reset();
    }

private:
    std::shared_ptr<detail::TaskControl> control_;
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class Body>
using BodyAwaitable = std::invoke_result_t<Body&>;

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
    using type = T;
};
}  // namespace detail

// Starts `make_body()` (a callable returning asio::awaitable<T>, kept alive for
// the whole task) on a new strand of `executor`.
template <class Body>
auto spawn_task(TaskExecutor executor, Body make_body)
    -> TaskHandle<typename detail::AwaitableValue<detail::BodyAwaitable<Body>>::type> {
    using T = typename detail::AwaitableValue<detail::BodyAwaitable<Body>>::type;
    auto control = std::make_shared<detail::TaskControl>(asio::make_strand(executor));
    auto state = std::make_shared<detail::TaskState<T>>();
    // Launched from the strand itself: the body never starts inline on the
    // spawning thread (which may hold locks), and the cancellation slot is
    // touched only on the strand, like every later emit.
    asio::post(control->strand, [control, state, body = std::move(make_body)]() mutable {
        asio::co_spawn(control->strand, detail::run_task<T>(control, state, std::move(body)),
                       asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
    });
    return TaskHandle<T>(std::move(control), std::move(state));
}

// Starts an already created coroutine. Whatever it references must outlive it.
template <class T>
TaskHandle<T> spawn_task(TaskExecutor executor, asio::awaitable<T> body) {
    auto holder = std::make_shared<std::optional<asio::awaitable<T>>>(std::move(body));
    return spawn_task(executor, [holder]() mutable { return std::move(**holder); });
}

}  // namespace quelt::async

/*
 * Checks run_at_fault_boundary: a normal return calls no handler, a standard exception arrives as
 * a pointer with its message, and any other thrown value arrives as null. Inside the handler the
 * exception is still current. A pthread_exit forced unwind must pass through both the boundary and
 * pass_forced_unwind and end the thread.
 */
#include "async/fault_boundary.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quelt::async {
namespace {

// What the handler saw, copied out for checking after the boundary returns.
struct Fault {
    bool reported = false;
    bool standard = false;
    std::string what;
    bool still_handled = false;  // std::current_exception() inside the handler
};

// reported stays false when the handler is not called.
Fault run_and_report(const std::function<void()>& body) {
    Fault fault;
    run_at_fault_boundary(body, [&](const std::exception* error) {
        fault.reported = true;
        fault.standard = error != nullptr;
        if (error != nullptr) fault.what = error->what();
        fault.still_handled = std::current_exception() != nullptr;
    });
    return fault;
}

TEST(FaultBoundary, EveryOtherExceptionEndsAtTheBoundary) {
    EXPECT_FALSE(run_and_report([] {}).reported);

    Fault standard = run_and_report([] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(standard.reported);
    EXPECT_TRUE(standard.standard);
    EXPECT_EQ(standard.what, "boom");
    EXPECT_TRUE(standard.still_handled);

    Fault other = run_and_report([] { throw 7; });
    EXPECT_TRUE(other.reported);
    EXPECT_FALSE(other.standard);
    EXPECT_TRUE(other.still_handled);
}

// pthread_exit() ends the thread by a forced unwind: a boundary that swallowed
// it would make the runtime abort the whole test program.
TEST(FaultBoundary, TheForcedUnwindEndsTheThread) {
    bool reported = false;
    bool went_on = false;
    std::thread thread([&] {
        run_at_fault_boundary([] { pthread_exit(nullptr); }, [&](const std::exception*) { reported = true; });
        // Not reached when the forced unwind passes through, so went_on stays false.
        went_on = true;
    });
    thread.join();
    EXPECT_FALSE(reported);
    EXPECT_FALSE(went_on);
}

TEST(FaultBoundary, PassForcedUnwindInACoroutineStyleHandler) {
    bool handled = false;
    std::thread thread([&] {
        try {
            pthread_exit(nullptr);
        } catch (...) {
            // With a forced unwind current this must rethrow it, so handled is never set.
            pass_forced_unwind();
            handled = true;
        }
    });
    thread.join();
    EXPECT_FALSE(handled);

    // Any other exception stays the one being handled.
    bool kept = false;
    try {
        throw std::logic_error("kept");
    } catch (...) {
        // With an ordinary exception it returns and leaves that exception current for the rethrow
        // below.
        pass_forced_unwind();
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::logic_error& error) {
            kept = std::string(error.what()) == "kept";
        }
    }
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace quelt::async

/*
 * Tests the logging facade through LogCapture. A record reaches the single installed sink with its
 * level, target and formatted message, and a second sink is refused. The arguments of a disabled
 * level are never formatted. A RecordHold delays only its own thread's records until it is
 * released, while records from other threads pass straight through.
 */
#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "log_capture.h"

namespace {

using quelt::log::Level;

struct NeverSink final : quelt::log::Sink {
    bool enabled(Level, std::string_view) const noexcept override { return true; }
    void write(const quelt::log::Record&) noexcept override {}
};

// Counts calls to the CountsFormatting formatter below, so a test can tell whether a disabled
// macro evaluated its arguments.
int g_formatted = 0;
struct CountsFormatting {};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(CountsFormatting, format_context& context) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("x", context);
    }
};

TEST(LogFacade, RecordsReachTheOneInstalledSink) {
    quelt::test::LogCapture capture;
    QLOG_INFO("quelt_sdk::test", "value {} and {}", 1, "two");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, "quelt_sdk::test");
    EXPECT_EQ(records[0].message, "value 1 and two");

    // This sink is static, so the pointer would stay valid if the install ever succeeded; the
    // expected refusal comes from the capture sink that LogCapture already installed.
    static NeverSink second;
    EXPECT_EQ(quelt::log::install_sink(&second), quelt::log::InstallResult::AlreadyInstalled);
}

TEST(LogFacade, DisabledLevelsAreNotFormatted) {
    quelt::test::LogCapture capture;
    // Debug lies above Info, so the first macro must not format its argument; Trace is restored
    // before the checks.
    quelt::log::set_max_level(Level::Info);
    g_formatted = 0;
    QLOG_DEBUG("quelt_sdk::test", "{}", CountsFormatting{});
    QLOG_INFO("quelt_sdk::test", "{}", CountsFormatting{});
    quelt::log::set_max_level(Level::Trace);
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(capture.messages("quelt_sdk::test"), std::vector<std::string>{"x"});
}

TEST(LogFacade, AHoldKeepsTheThreadsRecordsUntilItIsReleased) {
    quelt::test::LogCapture capture;
    {
        quelt::log::RecordHold hold;
        QLOG_WARN("quelt_sdk::test", "first {}", 1);
        {
            quelt::log::RecordHold inner;  // inactive: the outer hold keeps its records
            QLOG_INFO("quelt_sdk::test", "second");
        }
        std::thread([] { QLOG_INFO("quelt_sdk::test", "other thread"); }).join();
        // Only the other thread's record has arrived; the three on this thread are still held.
        EXPECT_EQ(capture.messages("quelt_sdk::test"), std::vector<std::string>{"other thread"});
        // Release delivers the held "first 1" and "second" in order, after the other thread's
        // record, which is why they sit at indexes 1 and 2.
        hold.release();
        QLOG_INFO("quelt_sdk::test", "after release");
    }
    auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].message, "first 1");
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_EQ(records[2].message, "second");
    EXPECT_EQ(records[3].message, "after release");
}

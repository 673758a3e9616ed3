#include <gtest/gtest.h>
#include "log/log.h"
TEST(Log, DisabledWithoutSink) { EXPECT_FALSE(quelt::log::enabled(quelt::log::Level::Error, "x")); }

#pragma once
#include <chrono>
#include <gtest/gtest.h>
#include <standin/kernel.h>
#include <thread>

namespace kernel_test {

// Waits for a condition that another thread makes true, up to a deadline.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Tests that move the manual clock give it back afterwards.
class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { standin::clock::UseManual(); }
    void TearDown() override { standin::clock::UseReal(); }
};

// Death tests fork a process that already runs the kernel's threads.
inline void UseThreadsafeDeathTests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

constexpr LONGLONG Ms = 10'000; // 100 ns units

} // namespace kernel_test

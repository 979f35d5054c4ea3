#pragma once
// Waiting for a condition in real time, with a deadline: what tests do
// instead of sleeping for a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace tsrtest {

inline bool WaitUntil(const std::function<bool()>& Pred, std::chrono::milliseconds Timeout = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + Timeout;
    while (!Pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace tsrtest

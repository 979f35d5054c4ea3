#pragma once
// Time for the receiver: the real monotonic clock, or a clock that a test
// advances by hand so that FEEDBACK, STATUS and the DAC model run
// deterministically.
#include <atomic>
#include <cstdint>

namespace receiver {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds on a monotonic time line with an arbitrary origin.
    virtual uint64_t NowNs() const = 0;
};

// CLOCK_MONOTONIC.
class MonotonicClock final : public Clock {
public:
    uint64_t NowNs() const override;
};

// Starts at the given time and moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t startNs = 1'000'000'000) : m_Now(startNs) {}
    uint64_t NowNs() const override { return m_Now.load(std::memory_order_acquire); }
    void Advance(uint64_t ns) { m_Now.fetch_add(ns, std::memory_order_acq_rel); }
    void Set(uint64_t ns) { m_Now.store(ns, std::memory_order_release); }

private:
    std::atomic<uint64_t> m_Now;
};

} // namespace receiver

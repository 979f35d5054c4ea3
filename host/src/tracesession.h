#pragma once
// A trace session that hands each event to a connection: the provider's
// thread only queues it (a bounded queue; what does not fit is counted and
// dropped), the connection's thread sends it.
#include <standin/etw.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace tshost {

struct TraceLine {
    std::string Name;
    int64_t Timestamp = 0;
    std::string Text; // "Name Field=Value ..."
    std::string Json;
};

// "EventName Field=Value Field=Value": hexadecimal and status values in hex,
// texts quoted when they hold a space.
std::string ReadableEvent(const standin::etw::Event& E);

class ForwardingSession final : public standin::etw::Session {
public:
    explicit ForwardingSession(size_t Capacity = 4096) : m_Capacity(Capacity) {}
    ~ForwardingSession() override;

    // Waits up to Timeout for events and takes them all.
    std::deque<TraceLine> Take(std::chrono::milliseconds Timeout);
    uint64_t Dropped() const;

protected:
    void Deliver(const standin::etw::Event& E) override;

private:
    const size_t m_Capacity;
    mutable std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::deque<TraceLine> m_Queue;
    uint64_t m_Dropped = 0;
};

} // namespace tshost

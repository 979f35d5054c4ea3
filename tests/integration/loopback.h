#pragma once
// The reference receiver on 127.0.0.1 for the integration tests, and the
// waits the tests share (real time, always with a deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tssupport/engine_harness.h"
#include "tssupport/wait.h"
#include "receiver.h"
#include "summary.h"

namespace tsrtest {


inline receiver::ReceiverConfig LoopbackConfig(uint16_t Port = 0)
{
    receiver::ReceiverConfig c;
    c.Address = "127.0.0.1";
    c.Port = Port;
    return c;
}

// A receiver on its own thread.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(receiver::ReceiverConfig Config = LoopbackConfig())
        : m_Receiver(std::make_unique<receiver::Receiver>(std::move(Config)))
    {
        std::string error;
        // A failed Open is only a test failure, not an exception: the receiver is then never
        // started, and Stop skips it.
        m_Open = m_Receiver->Open(&error);
        EXPECT_TRUE(m_Open) << error;
        if (m_Open)
            m_Receiver->Start();
    }
    ~LoopbackReceiver() { Stop(); }

    // Clearing m_Open makes a second Stop, such as the destructor's after an explicit one, do
    // nothing.
    void Stop()
    {
        if (m_Open)
            m_Receiver->Stop();
        m_Open = false;
    }
    uint16_t Port() const { return m_Receiver->Port(); }
    receiver::Receiver& operator*() { return *m_Receiver; }
    receiver::Receiver* operator->() { return m_Receiver.get(); }

    // The wire streams that have received all three ENDs.
    std::vector<receiver::StreamInfo> Ended() const
    {
        std::vector<receiver::StreamInfo> out;
        // A stream marked Ended with fewer than three END datagrams is left out, so waits go on
        // until the last END arrives.
        for (auto& s : m_Receiver->Streams())
            if (s.Ended && s.EndDatagrams >= 3)
                out.push_back(s);
        return out;
    }
    bool WaitEnded(size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const
    {
        // Ended() is re-read on every poll, so streams that ended before the call also count
        // toward Count.
        return WaitUntil([&] { return Ended().size() >= Count; }, Timeout);
    }

private:
    std::unique_ptr<receiver::Receiver> m_Receiver;
    bool m_Open = false;
};

inline uint64_t Checksum(const std::vector<uint8_t>& Bytes)
{
    return receiver::Fnv1a64(receiver::Fnv1a64Seed, Bytes.data(), Bytes.size());
}

// Used as the predicate for EngineHarness::WaitStatus.
inline bool Online(const NetControlStatus& s) { return s.Online != 0; }

} // namespace tsrtest

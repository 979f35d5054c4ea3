#pragma once
// The engine on a fresh machine: registry values, a recording trace session,
// a UDP peer as the receiver, and a minimal stream that the test drives by
// hand (it writes the ring itself and sets the position the stream reports).
#include <ntddk.h>
#include <ksmedia.h>
#include <standin/etw.h>
#include <standin/kernel.h>
#include <standin/store.h>
#include <standin/text.h>
#include <standin/wsk.h>

#include "config.h"
#include "netsender.h"
#include "trace.h"
#include "tssupport/machine_root.h"
#include "tssupport/producer.h"
#include "tssupport/udp_peer.h"
#include "tssupport/wait.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

using tsrtest::PortHolder;
using tsrtest::UdpPeer;

inline const std::wstring ServiceKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TessoraTest";
inline const std::wstring SoftwareKey = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
inline const std::wstring TcpipKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr ULONG TsNt = standin::pool::MakeTag("TsNt");
inline constexpr ULONGLONG Ms = 10000; // interrupt-time units per millisecond


// The WaveRT stream as the engine sees it, reduced to the position.
struct TestStream : INetStream {
    std::atomic<ULONGLONG> Position{0};
    ULONGLONG FramesSinceBegin() override { return Position.load(); }
};

inline WAVEFORMATEXTENSIBLE StereoFormat(ULONG Rate, USHORT ContainerBits, USHORT ValidBits)
{
    return tsrtest::MakeFormat(Rate, ContainerBits, ValidBits);
}

// Bytes that never look like DoP.
inline std::vector<uint8_t> PcmBytes(size_t Count, uint8_t Seed = 1)
{
    std::vector<uint8_t> v(Count);
    for (size_t i = 0; i < Count; ++i)
        v[i] = uint8_t((i * 7 + Seed) % 0x50 + 0x10);
    return v;
}

// NetRingWrite runs on the stream's timer, at dispatch level.
inline void RingWrite(const void* Data, ULONG Length)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NetRingWrite(&g_NetSender, Data, Length);
    KeLowerIrql(irql);
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Root.emplace("tessora-engine");
        standin::store::SetSoftwareHiveLoaded(true);
        standin::wsk::Reset();
        standin::wsk::SetSocketBufferBytes(4 << 20); // room for bursts at 384 kHz/32 on loopback
        standin::pool::ClearFaults();

        standin::store::CreateKeyTree(ServiceKey + L"\\Parameters");
        standin::store::CreateKeyTree(SoftwareKey);
        standin::store::CreateKeyTree(TcpipKey);
        UCHAR id[16];
        for (int i = 0; i < 16; ++i)
            id[i] = UCHAR(0xA0 + i);
        standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, id, sizeof id);
        standin::store::SetString(SoftwareKey, L"SenderName", L"Unit");

        static bool registered = [] {
            TraceProviderRegister();
            return true;
        }();
        (void)registered;
        m_Trace = std::make_unique<standin::etw::RecordingSession>();
        m_Trace->Enable("Tessora.Driver", 5);

        m_PathText = ServiceKey;
        m_Path.Buffer = m_PathText.data();
        m_Path.Length = USHORT(m_PathText.size() * sizeof(WCHAR));
        m_Path.MaximumLength = m_Path.Length;

        // A freshly loaded driver's engine.
        std::memset(static_cast<void*>(&g_NetSender), 0, sizeof(g_NetSender));
        ASSERT_EQ(NetDriverInit(&g_NetSender), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        NetDriverUnload(&g_NetSender);
        EXPECT_EQ(standin::pool::Usage(TsNt).Blocks, 0u) << standin::pool::LeakReport();
        standin::wsk::Reset();
        standin::pool::ClearFaults();
        m_Trace->Stop();
        if (standin::clock::IsManual())
            standin::clock::UseReal();
        m_Root.reset();
    }

    void SetReceiverSetting(uint16_t Port)
    {
        standin::store::SetString(ServiceKey + L"\\Parameters", L"Receiver", standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(Port)));
    }

    NTSTATUS Start() { return NetStart(&g_NetSender, &m_Path); }

    // Starts towards Receiver; returns the engine's port, taken from its first HELLO.
    uint16_t StartWith(UdpPeer& Receiver)
    {
        SetReceiverSetting(Receiver.Port());
        EXPECT_EQ(Start(), STATUS_SUCCESS);
        std::vector<uint8_t> d;
        uint16_t port = 0;
        EXPECT_TRUE(ReceiveType(Receiver, TessHello, d, &port));
        return port;
    }

    static NetControlStatus Status()
    {
        NetControlStatus s;
        NetReadStatus(&g_NetSender, &s);
        return s;
    }

    // Waits (real time) for a condition, with a deadline.
    static bool WaitFor(const std::function<bool()>& Pred, std::chrono::milliseconds Timeout = std::chrono::seconds(5))
    {
        return tsrtest::WaitUntil(Pred, Timeout);
    }

    // A whole pass of the sender thread that began after this call has ended.
    // The wake hands back the configured receiver, which changes nothing, so
    // the pass has no effect of its own (no HELLO is brought forward).
    static bool WaitPass()
    {
        const ULONGLONG start = Status().LoopCount;
        auto wake = [] {
            SOCKADDR_IN a;
            const bool present = g_NetSender.m_Config.Receiver(&a);
            NetSetReceiver(&g_NetSender, present ? &a : nullptr, TRUE);
        };
        // The first pass seen may have begun before the call; a pass after
        // it, woken again, cannot have.
        wake();
        if (!WaitFor([&] { return Status().LoopCount >= start + 1; }))
            return false;
        wake();
        return WaitFor([&] { return Status().LoopCount >= start + 2; });
    }

    // The sender thread is inside its wait, so the end of that wait is fixed.
    // The manual clock is moved only then: a move between the thread's
    // reading the clock and its starting to wait would put the end of the
    // wait off by the whole move.
    static bool WaitSenderWaiting()
    {
        return WaitFor([] { return standin::kernel::WaitsOn(&g_NetSender.m_WakeEvent) != 0; });
    }

    size_t EventCount(const std::string& Name) const { return m_Trace->Named(Name).size(); }
    std::vector<standin::etw::Event> Events(const std::string& Name) const { return m_Trace->Named(Name); }

    // Receives datagrams until one of the given type arrives.
    bool ReceiveType(UdpPeer& Peer, UCHAR Type, std::vector<uint8_t>& Out, uint16_t* FromPort = nullptr)
    {
        for (int i = 0; i < 200; ++i) {
            if (!Peer.Receive(Out, FromPort))
                return false;
            if (Out.size() >= 8 && Out[5] == Type)
                return true;
        }
        return false;
    }

    static std::vector<uint8_t> Caps(ULONG FormatMap, ULONG DsdMap, ULONG TargetLatencyNs, UCHAR State = 0)
    {
        CapsRecord c = {};
        c.State = State;
        c.FormatMap = FormatMap;
        c.DsdMap = DsdMap;
        c.TargetLatencyNs = TargetLatencyNs;
        c.NameLength = 3;
        std::memcpy(c.DacName, "DAC", 3);
        std::vector<uint8_t> b(TessCapsBytes);
        EXPECT_EQ(WireEncodeCaps(b.data(), ULONG(b.size()), c), TessCapsBytes);
        return b;
    }

    static std::vector<uint8_t> Feedback(USHORT StreamId, ULONG Sequence, LONG TrimPpb, ULONG LatencyNs = 0)
    {
        FeedbackRecord f = {};
        f.StreamId = StreamId;
        f.Sequence = Sequence;
        f.TrimPpb = TrimPpb;
        f.LatencyNs = LatencyNs;
        std::vector<uint8_t> b(TessFeedbackBytes);
        EXPECT_EQ(WireEncodeFeedback(b.data(), ULONG(b.size()), f), TessFeedbackBytes);
        return b;
    }

    static std::vector<uint8_t> StatusReply(USHORT StreamId)
    {
        StatusRecord s = {};
        s.StreamId = StreamId;
        s.StatusFlags = 1;
        std::vector<uint8_t> b(TessStatusBytes);
        EXPECT_EQ(WireEncodeStatus(b.data(), ULONG(b.size()), s), TessStatusBytes);
        return b;
    }

    std::optional<tsrtest::TempMachineRoot> m_Root;
    std::wstring m_PathText;
    UNICODE_STRING m_Path = {};
    std::unique_ptr<standin::etw::RecordingSession> m_Trace;
};

} // namespace enginetest

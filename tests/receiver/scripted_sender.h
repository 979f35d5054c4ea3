#pragma once
// A small sender for receiver tests: a UDP peer on loopback that builds
// HELLO, AUDIO and END with the wire codec and reads the replies.
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "receiver.h"
#include "tssupport/machine_root.h"
#include "tssupport/udp_peer.h"
#include "wire.h"

namespace receiver::test {

inline WireFormat Pcm(ULONG rate, UCHAR container, UCHAR valid)
{
    return WireFormat{rate, 3, container, valid, 2, WireKindPcm};
}

inline WireFormat Dsd(ULONG wireRate)
{
    return WireFormat{wireRate, 3, 32, 32, 2, WireKindDsd};
}

// Polls the receiver (step mode) until the condition holds; false after 5 s.
inline bool PumpUntil(Receiver& rx, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        rx.Poll(5);
    }
    return true;
}

class ScriptedSender {
public:
    explicit ScriptedSender(uint16_t receiverPort, int tos = 184)
        : m_Peer(tsrtest::UdpPeerOptions{.Tos = tos, .ReceiveBufferBytes = 1 << 20}), m_To(receiverPort)
    {
    }

    void SendRaw(const void* data, size_t length) { m_Peer.SendTo(m_To, data, length); }

    void Hello(const std::string& name = "Test PC", uint8_t idByte = 0x11)
    {
        HelloRecord h{};
        h.HelloCount = m_HelloCount++;
        std::memset(h.SenderID, idByte, sizeof(h.SenderID));
        h.NameLength = static_cast<UCHAR>(name.size());
        std::memcpy(h.SenderName, name.data(), name.size());
        uint8_t buf[TessHelloBytes];
        SendRaw(buf, WireEncodeHello(buf, sizeof(buf), h));
    }

    // One AUDIO datagram; returns its bytes.
    std::vector<uint8_t> Audio(USHORT streamId, ULONGLONG frameIndex, ULONG sequence, const WireFormat& format,
                               const uint8_t* payload, size_t payloadBytes, bool send = true)
    {
        AudioHeader h{streamId, frameIndex, static_cast<LONGLONG>(frameIndex), sequence, format};
        std::vector<uint8_t> d(TessAudioHeaderBytes + payloadBytes);
        WireEncodeAudioHeader(d.data(), static_cast<ULONG>(d.size()), h);
        std::memcpy(d.data() + TessAudioHeaderBytes, payload, payloadBytes);
        if (send)
            SendRaw(d.data(), d.size());
        return d;
    }

    void End(USHORT streamId, ULONGLONG totalFrames, ULONG lastSequence, int times = 3)
    {
        EndRecord e{streamId, totalFrames, lastSequence};
        uint8_t buf[TessEndBytes];
        ULONG n = WireEncodeEnd(buf, sizeof(buf), e);
        for (int i = 0; i < times; ++i)
            SendRaw(buf, n);
    }

    // Every datagram queued for this sender, in order.
    std::vector<std::vector<uint8_t>> Replies()
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> d;
        while (m_Peer.Receive(d, nullptr, 0))
            out.push_back(d);
        return out;
    }

    // Reads replies until one of the type arrives (polling the receiver
    // meanwhile); returns it, or nothing after 5 s.
    std::optional<std::vector<uint8_t>> WaitFor(Receiver& rx, int type)
    {
        std::optional<std::vector<uint8_t>> found;
        PumpUntil(rx, [&] {
            for (auto& r : Replies())
                if (!found && WirePeekType(r.data(), static_cast<ULONG>(r.size())) == type)
                    found = r;
            return found.has_value();
        });
        return found;
    }

    // For a receiver on its own thread: waits on this socket alone.
    std::optional<std::vector<uint8_t>> WaitForThreaded(int type)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> r;
            if (m_Peer.Receive(r, nullptr, 50) && WirePeekType(r.data(), static_cast<ULONG>(r.size())) == type)
                return r;
        }
        return std::nullopt;
    }

    std::optional<CapsRecord> WaitCaps(Receiver& rx)
    {
        auto r = WaitFor(rx, TessCaps);
        CapsRecord caps{};
        if (!r || WireParseCaps(r->data(), static_cast<ULONG>(r->size()), &caps) != ParseOk)
            return std::nullopt;
        return caps;
    }

private:
    tsrtest::UdpPeer m_Peer;
    uint16_t m_To;
    ULONG m_HelloCount = 0;
};

} // namespace receiver::test

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace receiver::test {

// A fresh folder per test, named after it, removed afterwards.
inline std::string TestFolderPrefix()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tsreceiver-") + info->test_suite_name() + "-" + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

class TempDir : public tsrtest::TempFolder {
public:
    TempDir() : tsrtest::TempFolder(TestFolderPrefix()) {}
};

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint64_t Le64(const std::vector<uint8_t>& b, size_t at)
{
    return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}

inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// A receiver on loopback in step mode, on a manual clock.
inline ReceiverConfig LoopbackConfig(const std::string& recordDir = "")
{
    ReceiverConfig c;
    c.Address = "127.0.0.1";
    c.Port = 0;
    c.RecordDir = recordDir;
    return c;
}

} // namespace receiver::test

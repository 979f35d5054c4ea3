#pragma once
// A small sender for receiver tests: a plain UDP socket on loopback that
// builds HELLO, AUDIO and END with the wire codec and reads the replies.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "receiver.h"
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
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (tos >= 0)
            setsockopt(m_Fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        int rcvbuf = 1 << 20;
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        m_To.sin_family = AF_INET;
        m_To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_To.sin_port = htons(receiverPort);
    }
    ~ScriptedSender() { close(m_Fd); }
    ScriptedSender(const ScriptedSender&) = delete;
    ScriptedSender& operator=(const ScriptedSender&) = delete;

    void SendRaw(const void* data, size_t length)
    {
        sendto(m_Fd, data, length, 0, reinterpret_cast<const sockaddr*>(&m_To), sizeof(m_To));
    }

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
        uint8_t buf[2048];
        for (;;) {
            ssize_t n = recv(m_Fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, buf + n);
        }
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
            for (auto& r : Replies())
                if (WirePeekType(r.data(), static_cast<ULONG>(r.size())) == type)
                    return r;
            pollfd p{m_Fd, POLLIN, 0};
            poll(&p, 1, 50);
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
    int m_Fd = -1;
    sockaddr_in m_To{};
    ULONG m_HelloCount = 0;
};

} // namespace receiver::test

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace receiver::test {

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        m_Path = std::filesystem::temp_directory_path() /
                 ("tsreceiver-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
    }
    ~TempDir() { std::filesystem::remove_all(m_Path); }
    std::string Path() const { return m_Path.string(); }

private:
    std::filesystem::path m_Path;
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

#pragma once
// A plain Linux UDP socket on this machine, playing the network peer for
// tests and benchmarks. Kept free of system headers so that Windows-side
// files can use it (the Linux and Windows socket declarations cannot share a
// translation unit).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tsrtest {

struct UdpDatagram {
    std::vector<uint8_t> Bytes;
    int Tos = -1;          // the received TOS byte, -1 when not reported
    uint16_t FromPort = 0; // host order
};

struct UdpPeerOptions {
    uint16_t Port = 0;       // 0: any free port
    bool AnyAddress = false; // bind 0.0.0.0 instead of 127.0.0.1
    int Tos = -1;            // TOS of what it sends; -1 leaves the default
    int ReceiveBufferBytes = 4 << 20;
};

class UdpPeer {
public:
    // Throws std::runtime_error when the socket cannot be opened or bound.
    explicit UdpPeer(uint16_t Port = 0, bool AnyAddress = false);
    explicit UdpPeer(const UdpPeerOptions& Options);
    // Null instead of throwing, for a test that only wants the port if free.
    static std::unique_ptr<UdpPeer> TryOpen(const UdpPeerOptions& Options);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const { return m_Port; } // host order

    // One datagram, waiting up to TimeoutMs (0: only one already queued;
    // negative: no limit); false when none came.
    bool Receive(UdpDatagram& Out, int TimeoutMs = 5000);
    bool Receive(std::vector<uint8_t>& Out, uint16_t* FromPort = nullptr, int TimeoutMs = 5000);
    // To 127.0.0.1:Port. Throws std::runtime_error when the send fails.
    void SendTo(uint16_t Port, const void* Data, size_t Length);

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
    std::vector<uint8_t> m_Buffer; // one datagram of any size, allocated once
};

// Holds a port on 0.0.0.0 so that nothing else can bind it while it lives;
// Holds() is false when the port was taken already.
class PortHolder {
public:
    explicit PortHolder(uint16_t Port);
    bool Holds() const { return m_Peer != nullptr; }

private:
    std::unique_ptr<UdpPeer> m_Peer;
};

// Takes in and counts whatever is sent to it, on its own thread, as a
// receiver that keeps up would.
class UdpDrain {
public:
    UdpDrain();
    ~UdpDrain();
    UdpDrain(const UdpDrain&) = delete;
    UdpDrain& operator=(const UdpDrain&) = delete;

    uint16_t Port() const { return m_Peer.Port(); }
    uint64_t Received() const { return m_Received.load(); }

private:
    UdpPeer m_Peer;
    std::atomic<bool> m_Stop{false};
    std::atomic<uint64_t> m_Received{0};
    std::thread m_Thread;
};

} // namespace tsrtest

#pragma once
// A plain Linux UDP socket on 127.0.0.1 for the tests to talk to, kept apart
// from the Windows headers (both declare the socket names).
#include <cstddef>
#include <cstdint>
#include <vector>

struct PeerDatagram {
    std::vector<uint8_t> Bytes;
    int Tos = -1;
    uint16_t FromPort = 0; // host order
};

class Peer {
public:
    // Port 0: any free port. AnyAddress binds 0.0.0.0 instead of 127.0.0.1.
    explicit Peer(uint16_t Port = 0, bool AnyAddress = false);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t Port() const { return m_Port; } // host order
    // Waits up to TimeoutMs for one datagram; false when none came.
    bool Receive(PeerDatagram& Out, int TimeoutMs = 5000);
    void SendTo(uint16_t Port, const void* Data, size_t Length);

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

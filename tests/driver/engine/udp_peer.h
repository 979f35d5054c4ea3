#pragma once
// A plain UDP socket on 127.0.0.1 playing the receiver's side in engine
// tests. Kept free of system headers so that Windows-side test files can use
// it (the Linux and Windows socket declarations cannot share a file).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace enginetest {

class UdpPeer {
public:
    UdpPeer();  // bound to 127.0.0.1 on an ephemeral port
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t Port() const { return m_Port; }
    // One datagram, waiting up to TimeoutMs; false when none came.
    bool Receive(std::vector<uint8_t>& Out, uint16_t* FromPort = nullptr, int TimeoutMs = 5000);
    void SendTo(uint16_t Port, const void* Data, size_t Length);

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

} // namespace enginetest

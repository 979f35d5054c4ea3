#pragma once
// The receiver's one IPv4 UDP socket. It reports the IP TOS byte of every
// datagram it receives and the time the kernel received it, and replies leave
// from the same address and port.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace receiver {

struct Datagram {
    size_t Length = 0;     // bytes stored in the caller's buffer
    bool Truncated = false; // the datagram was larger than the buffer
    sockaddr_in From{};
    int Tos = -1;          // -1 when the stack gave none
    // When the kernel received it (CLOCK_REALTIME, ns); 0 when it gave no
    // time stamp.
    uint64_t KernelRealtimeNs = 0;
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // address: dotted IPv4; port 0 picks a free one.
    bool Open(const std::string& address, uint16_t port, std::string* error);
    void Close();
    uint16_t Port() const { return m_Port; }
    int Fd() const { return m_Fd; }

    // Waits up to timeoutMs (0: do not wait) for a datagram to be readable.
    bool WaitReadable(int timeoutMs) const;
    // One datagram without waiting; false when none is queued.
    bool Receive(uint8_t* buffer, size_t capacity, Datagram* out);
    bool SendTo(const uint8_t* data, size_t length, const sockaddr_in& to);

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

std::string FormatAddress(const sockaddr_in& a);
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b);

} // namespace receiver

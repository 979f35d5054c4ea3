/*
 * Opens a UDP socket on loopback or on every address, reports the port it actually got, and
 * receives single datagrams together with the sender's port and the TOS byte, which it reads from
 * control data. Receive tries once without blocking and polls only when nothing is queued.
 * PortHolder keeps a port bound so that nothing else can take it, and UdpDrain runs a thread that
 * keeps receiving until its destructor stops it.
 */
#include "tssupport/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tsrtest {

namespace {

// 65536 is larger than any UDP payload, so a received datagram is never cut short.
constexpr size_t LargestDatagram = 65536;

// Reads errno as the error is built, so it has to be called before any other system call can
// change errno.
std::runtime_error Failure(const char* What)
{
    return std::runtime_error(std::string(What) + ": " + std::strerror(errno));
}

} // namespace

UdpPeer::UdpPeer(uint16_t Port, bool AnyAddress) : UdpPeer(UdpPeerOptions{.Port = Port, .AnyAddress = AnyAddress}) {}

UdpPeer::UdpPeer(const UdpPeerOptions& Options)
{
    m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0)
        throw Failure("socket");
    int on = 1;
    ::setsockopt(m_Fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    if (Options.ReceiveBufferBytes > 0)
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &Options.ReceiveBufferBytes, sizeof Options.ReceiveBufferBytes);
    if (Options.Tos >= 0)
        ::setsockopt(m_Fd, IPPROTO_IP, IP_TOS, &Options.Tos, sizeof Options.Tos);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Options.Port);
    a.sin_addr.s_addr = htonl(Options.AnyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The error is built before close, which could otherwise overwrite errno.
        const auto error = Failure("bind");
        ::close(m_Fd);
        throw error;
    }
    // With Port 0 the kernel picks the port, and getsockname is the only way to learn it.
    socklen_t len = sizeof a;
    ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
    m_Buffer.resize(LargestDatagram);
}

std::unique_ptr<UdpPeer> UdpPeer::TryOpen(const UdpPeerOptions& Options)
{
    try {
        return std::make_unique<UdpPeer>(Options);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

UdpPeer::~UdpPeer()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool UdpPeer::Receive(UdpDatagram& Out, int TimeoutMs)
{
    sockaddr_in from{};
    alignas(cmsghdr) char control[64];
    iovec iov{m_Buffer.data(), m_Buffer.size()};
    msghdr msg{};
    auto once = [&] {
        msg = msghdr{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        return ::recvmsg(m_Fd, &msg, MSG_DONTWAIT);
    };
    // What is queued already costs one call; poll only when nothing is.
    ssize_t n = once();
    // TimeoutMs 0 skips the poll; a negative value passed to poll waits with no limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && TimeoutMs != 0) {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, TimeoutMs) > 0)
            n = once();
    }
    if (n < 0)
        return false;
    // Copies only the n bytes received; m_Buffer keeps its full size for the next call.
    Out.Bytes.assign(m_Buffer.begin(), m_Buffer.begin() + n);
    Out.FromPort = ntohs(from.sin_port);
    Out.Tos = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
            Out.Tos = *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
    return true;
}

bool UdpPeer::Receive(std::vector<uint8_t>& Out, uint16_t* FromPort, int TimeoutMs)
{
    UdpDatagram d;
    // Out's storage is lent to d and handed back, so assign can reuse its capacity rather than
    // allocate again.
    d.Bytes = std::move(Out);
    const bool received = Receive(d, TimeoutMs);
    Out = std::move(d.Bytes);
    if (received && FromPort)
        *FromPort = d.FromPort;
    return received;
}

void UdpPeer::SendTo(uint16_t Port, const void* Data, size_t Length)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A partial send counts as a failure just as an error does.
    if (::sendto(m_Fd, Data, Length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != ssize_t(Length))
        throw Failure("sendto");
}

// TryOpen returns null when the port is taken, which makes Holds() false.
PortHolder::PortHolder(uint16_t Port) : m_Peer(UdpPeer::TryOpen({.Port = Port, .AnyAddress = true})) {}

// m_Thread is declared last, so m_Peer and both atomics exist before the thread starts to use
// them.
UdpDrain::UdpDrain()
    : m_Thread([this] {
          UdpDatagram d;
          // The 100 ms receive timeout bounds how long the destructor waits after setting m_Stop.
          while (!m_Stop.load())
              if (m_Peer.Receive(d, 100))
                  ++m_Received;
      })
{
}

UdpDrain::~UdpDrain()
{
    m_Stop = true;
    m_Thread.join();
}

} // namespace tsrtest

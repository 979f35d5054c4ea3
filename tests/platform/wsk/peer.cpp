#include "peer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Peer::Peer(uint16_t Port, bool AnyAddress)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec. A failure throws, so no
    // Peer exists without a socket.
    m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0)
        throw std::runtime_error("socket: " + std::string(strerror(errno)));
    // IP_RECVTOS makes each received datagram carry its TOS byte as ancillary data, which Receive
    // reads into Tos.
    int on = 1;
    ::setsockopt(m_Fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    // Asks for a 4 MiB receive buffer so that several datagrams can queue before a test reads
    // them. The kernel may cap the size it grants.
    int size = 4 * 1024 * 1024;
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(AnyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind: " + std::string(strerror(errno)));
    // With Port 0 the kernel picks a free port, and getsockname reads it back so that Port()
    // reports the real one in host order.
    socklen_t len = sizeof a;
    ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
}

Peer::~Peer()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

bool Peer::Receive(PeerDatagram& Out, int TimeoutMs)
{
    pollfd p{m_Fd, POLLIN, 0};
    // A timeout or a poll error returns false without reading. TimeoutMs 0 only looks at what is
    // already queued.
    if (::poll(&p, 1, TimeoutMs) <= 0)
        return false;
    // Out is reset first, so a datagram without a TOS message reports Tos -1 rather than an
    // earlier value.
    Out = PeerDatagram{};
    // 65536 bytes is more than any UDP payload, so recvmsg never truncates. The vector is cut to
    // the received length afterwards.
    Out.Bytes.resize(65536);
    iovec iov{Out.Bytes.data(), Out.Bytes.size()};
    sockaddr_in from{};
    // Aligned for cmsghdr, so the CMSG_ macros can walk it. 64 bytes is room enough for the one
    // TOS message.
    alignas(cmsghdr) char control[64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(m_Fd, &msg, 0);
    if (n < 0)
        return false;
    Out.Bytes.resize(size_t(n));
    Out.FromPort = ntohs(from.sin_port);
    // Walks the control messages looking for IP_TOS and takes its first data byte.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
            Out.Tos = *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
    return true;
}

void Peer::SendTo(uint16_t Port, const void* Data, size_t Length)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A short send counts as a failure just like an error return.
    if (::sendto(m_Fd, Data, Length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != ssize_t(Length))
        throw std::runtime_error("sendto: " + std::string(strerror(errno)));
}

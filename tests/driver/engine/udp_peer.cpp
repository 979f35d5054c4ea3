/*
 * Gives tests a UDP socket bound to the loopback address on a port the system picks, and reads
 * that port back so a test can hand it on. Receive polls for one datagram within a timeout; SendTo
 * sends to another loopback port. The destructor closes the descriptor.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

UdpPeer::UdpPeer()
{
    m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_Fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    // The bind left the port at zero, so the system chose one; getsockname reads it back.
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

bool UdpPeer::Receive(std::vector<uint8_t>& Out, uint16_t* FromPort, int TimeoutMs)
{
    pollfd p{m_Fd, POLLIN, 0};
    if (poll(&p, 1, TimeoutMs) <= 0)
        return false;
    // Room for the largest UDP datagram, then cut to the received length.
    Out.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_Fd, Out.data(), Out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    Out.resize(size_t(n));
    if (FromPort)
        *FromPort = ntohs(from.sin_port);
    return true;
}

void UdpPeer::SendTo(uint16_t Port, const void* Data, size_t Length)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    sendto(m_Fd, Data, Length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

} // namespace enginetest

/*
 * Wraps one non-blocking IPv4 UDP socket that the receiver both reads from and replies through.
 * Open binds it after asking the kernel to report each datagram's TOS byte and receive time, then
 * records the port that was actually bound. WaitReadable polls for input, and Receive takes one
 * queued datagram with recvmsg and copies that ancillary data into a Datagram. Close resets the
 * descriptor and port, and Open, each failure and the destructor all call it, so m_Fd is -1
 * whenever no socket is held.
 */
#include "udpsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace receiver {

UdpSocket::~UdpSocket()
{
    Close();
}

bool UdpSocket::Open(const std::string& address, uint16_t port, std::string* error)
{
    // Reopening first drops any socket already held.
    Close();
    // On every failure past socket creation, this closes the half-built socket, so a false return
    // leaves m_Fd at -1, and it reports the errno text of the call that failed.
    auto fail = [&](const std::string& what) {
        if (error != nullptr)
            *error = what + ": " + std::strerror(errno);
        Close();
        return false;
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // No socket exists yet and errno means nothing here, so the error text carries the address
    // instead of strerror.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        if (error != nullptr)
            *error = "not an IPv4 address: " + address;
        return false;
    }
    // Non-blocking, so a read with nothing queued fails at once instead of waiting.
    m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_Fd < 0)
        return fail("socket");
    int on = 1;
    // Without this, Receive would never see an IP_TOS message. It is the only option whose failure
    // aborts Open; the buffer and time stamp options below are best effort.
    if (setsockopt(m_Fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)) != 0)
        return fail("IP_RECVTOS");
    // Room for bursts while the receiver is busy writing files.
    int rcvbuf = 4 * 1024 * 1024;
    // The result is ignored; the kernel may grant less than asked.
    setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // The kernel's receive time: what the clock estimate wants, free of the
    // delay before this process gets to read the datagram. Without it the
    // time of reading stands in.
    setsockopt(m_Fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    if (bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return fail("bind " + address + ":" + std::to_string(port));
    // With port 0 the kernel picks a free port, and only getsockname tells which one, so Port()
    // can report it.
    socklen_t len = sizeof(local);
    if (getsockname(m_Fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return fail("getsockname");
    m_Port = ntohs(local.sin_port);
    return true;
}

void UdpSocket::Close()
{
    if (m_Fd >= 0)
        close(m_Fd);
    m_Fd = -1;
    m_Port = 0;
}

bool UdpSocket::WaitReadable(int timeoutMs) const
{
    if (m_Fd < 0)
        return false;
    pollfd p{m_Fd, POLLIN, 0};
    int r;
    do {
        // A signal interrupts poll; the wait is retried with the full timeout each time.
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    // False on timeout, on a poll error, or when only error or hang-up events are set.
    return r > 0 && (p.revents & POLLIN) != 0;
}

bool UdpSocket::Receive(uint8_t* buffer, size_t capacity, Datagram* out)
{
    if (m_Fd < 0)
        return false;
    iovec iov{buffer, capacity};
    // Space for two int-sized control messages and one timespec; the receive-time stamp needs the
    // timespec.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int)) * 2 + CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    sockaddr_in from{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // Fails with EAGAIN when nothing is queued, which this reports as false.
        n = recvmsg(m_Fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    *out = Datagram{};
    // Out was reset above, so a datagram without a TOS byte or time stamp leaves Tos at -1 and
    // KernelRealtimeNs at 0. Length counts only the bytes stored; when Truncated is set, the rest
    // of the datagram is lost.
    out->Length = static_cast<size_t>(n);
    out->Truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    out->From = from;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // The TOS arrives as a single byte; it is copied out with memcpy because CMSG_DATA need
        // not be aligned.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
            uint8_t tos;
            std::memcpy(&tos, CMSG_DATA(c), 1);
            out->Tos = tos;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof(t));
            // Seconds and nanoseconds become one count: tv_sec 2 and tv_nsec 5 give 2000000005.
            out->KernelRealtimeNs = uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
        }
    }
    return true;
}

bool UdpSocket::SendTo(const uint8_t* data, size_t length, const sockaddr_in& to)
{
    if (m_Fd < 0)
        return false;
    ssize_t n;
    do {
        // A full send buffer fails the call instead of blocking the receiver.
        n = sendto(m_Fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    // A partial send counts as a failure.
    return n == static_cast<ssize_t>(length);
}

std::string FormatAddress(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    // Compares address and port as stored, in network byte order; the address family is not
    // compared.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace receiver

// Linux UDP sockets behind the Winsock Kernel stand-in.
#include "udp.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace standin::wsk::udp {

namespace {

// How long a send waits for room in a full send buffer.
constexpr int FullBufferWaitMs = 100;
// Bounds the iovec array built in SendTo.
constexpr size_t MaxPieces = 64;

// Endpoint is already in network byte order, so its fields are copied without conversion.
sockaddr_in ToLinux(Endpoint E)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = E.Port;
    a.sin_addr.s_addr = E.Address;
    return a;
}

Endpoint FromLinux(const sockaddr_in& a)
{
    return Endpoint{a.sin_addr.s_addr, a.sin_port};
}

} // namespace

int Open(int& Socket, int& Wake, int BufferBytes)
{
    // Close-on-exec keeps the descriptor out of any child process.
    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Socket < 0)
        return errno;
    // Nonblocking, so Drain returns at once when the counter is already zero.
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Wake < 0) {
        int e = errno;
        ::close(Socket);
        // On failure neither descriptor is left open, and Socket no longer names a closed one.
        Socket = -1;
        return e;
    }
    if (BufferBytes > 0) {
        // Best effort: the machine's maximum may be lower.
        (void)::setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, &BufferBytes, sizeof BufferBytes);
        (void)::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &BufferBytes, sizeof BufferBytes);
    }
    return 0;
}

void Close(int Socket, int Wake)
{
    // Negative values, as left by a failed Open, are skipped.
    if (Socket >= 0)
        ::close(Socket);
    if (Wake >= 0)
        ::close(Wake);
}

int Bind(int Socket, Endpoint Local)
{
    // No SO_REUSEADDR: a port another socket holds must fail the bind.
    sockaddr_in a = ToLinux(Local);
    return ::bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int LocalEndpoint(int Socket, Endpoint& Local)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return errno;
    Local = FromLinux(a);
    return 0;
}

int SetTos(int Socket, int Tos)
{
    return ::setsockopt(Socket, IPPROTO_IP, IP_TOS, &Tos, sizeof Tos) == 0 ? 0 : errno;
}

int SendTo(int Socket, const Piece* Pieces, size_t Count, Endpoint To, size_t& Sent)
{
    Sent = 0;
    // More pieces than the iovec array holds is refused before it is filled.
    if (Count > MaxPieces)
        return EINVAL;
    iovec iov[MaxPieces];
    for (size_t i = 0; i < Count; ++i)
        iov[i] = iovec{const_cast<void*>(Pieces[i].Data), Pieces[i].Length};
    sockaddr_in to = ToLinux(To);
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = Count;

    using Clock = std::chrono::steady_clock;
    // The deadline is set once, on the first full-buffer error, so repeated retries share one 100
    // ms budget.
    Clock::time_point deadline{}; // set when the buffer is first found full
    for (;;) {
        // One piece (every datagram the engine sends) needs no message header.
        ssize_t n = Count == 1 ? ::sendto(Socket, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&to), sizeof to)
                               : ::sendmsg(Socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            Sent = size_t(n);
            return 0;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        // Only a full buffer (EAGAIN, EWOULDBLOCK or ENOBUFS) is retried; any other error returns
        // at once.
        if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS)
            return e;
        // The buffer is full: wait for room rather than drop the datagram.
        if (deadline == Clock::time_point{})
            deadline = Clock::now() + std::chrono::milliseconds(FullBufferWaitMs);
        // For example, if the first EAGAIN came at t and poll returns at t+40 ms with the buffer
        // still full, 60 ms remain.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return e;
        // Poll's result is ignored: the loop retries the send either way, and the deadline alone
        // ends it.
        pollfd p{Socket, POLLOUT, 0};
        (void)::poll(&p, 1, int(left));
    }
}

int Wait(int Socket, bool WatchSocket, int Wake, bool& Readable)
{
    Readable = false;
    // The wake descriptor comes first, so passing 1 entry when WatchSocket is false polls only it.
    pollfd p[2] = {{Wake, POLLIN, 0}, {Socket, POLLIN, 0}};
    for (;;) {
        int n = ::poll(p, WatchSocket ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // POLLERR and POLLHUP count as readable, so ReceiveBatch runs and reports the socket's
        // error.
        Readable = WatchSocket && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        return 0;
    }
}

void Signal(int Wake)
{
    // Adds 1 to the eventfd counter, making Wake readable until Drain.
    uint64_t one = 1;
    (void)!::write(Wake, &one, sizeof one);
}

void Drain(int Wake)
{
    // Reading an eventfd without EFD_SEMAPHORE resets its counter to zero. On an empty counter the
    // nonblocking read fails and is ignored.
    uint64_t v;
    (void)!::read(Wake, &v, sizeof v);
}

int ReceiveBatch(int Socket, Datagram* Slots, size_t Count, size_t& Got)
{
    Got = 0;
    // Caps the local arrays; a larger Count is cut down to this.
    constexpr size_t Max = 32;
    if (Count > Max)
        Count = Max;
    mmsghdr msgs[Max]{};
    iovec iov[Max];
    sockaddr_in from[Max];
    for (size_t i = 0; i < Count; ++i) {
        iov[i] = iovec{Slots[i].Buffer, Slots[i].Capacity};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        // Nonblocking, so a readiness report with no datagram left does not stall the caller.
        int n = ::recvmmsg(Socket, msgs, unsigned(Count), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            // Nothing waiting is not an error: it returns 0 with Got 0.
            return (e == EAGAIN || e == EWOULDBLOCK) ? 0 : e;
        }
        for (int i = 0; i < n; ++i) {
            // Only the first n slots are filled; later slots keep their old Length and From.
            Slots[i].Length = msgs[i].msg_len;
            Slots[i].From = FromLinux(from[i]);
        }
        Got = size_t(n);
        return 0;
    }
}

} // namespace standin::wsk::udp

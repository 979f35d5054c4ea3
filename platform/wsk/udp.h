#pragma once
// The Linux side of the Winsock Kernel stand-in: plain UDP over IPv4. Kept
// apart because the Linux socket headers and Windows' ws2def.h declare the
// same names. Every call returns 0 or an errno value.
#include <cstddef>
#include <cstdint>

namespace standin::wsk::udp {

// Address and port in network byte order.
struct Endpoint {
    uint32_t Address = 0;
    uint16_t Port = 0;
};

struct Piece {
    const void* Data;
    size_t Length;
};

struct Datagram {
    void* Buffer;
    size_t Capacity;
    size_t Length = 0;
    Endpoint From;
};

// An unconnected AF_INET datagram socket, and an eventfd that wakes the
// socket's receive thread. BufferBytes > 0 asks for send and receive buffers
// of that size (best effort: the machine's maximum may be lower); 0 leaves
// the system's default.
int Open(int& Socket, int& Wake, int BufferBytes);
void Close(int Socket, int Wake);

int Bind(int Socket, Endpoint Local);
int LocalEndpoint(int Socket, Endpoint& Local);
int SetTos(int Socket, int Tos);

// One datagram made of the pieces, without blocking; a full send buffer is
// waited out for a short while before EAGAIN is reported.
int SendTo(int Socket, const Piece* Pieces, size_t Count, Endpoint To, size_t& Sent);

// Blocks until the wake descriptor fires or, with WatchSocket, the socket is
// readable (or in error).
int Wait(int Socket, bool WatchSocket, int Wake, bool& Readable);
void Signal(int Wake);
void Drain(int Wake);

// Takes up to Count waiting datagrams without blocking; Got = 0 when none.
int ReceiveBatch(int Socket, Datagram* Slots, size_t Count, size_t& Got);

} // namespace standin::wsk::udp

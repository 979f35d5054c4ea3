/*
 * Frames messages for a socket channel and builds or parses their payloads, least significant byte
 * first. A message is a header (4-byte length, 2-byte version, 2-byte type) and then the payload.
 * Writer appends fields, and Reader consumes them with a failure flag that, once set, makes every
 * later read fail. SendMessage joins header and payload into one buffer and writes all of it.
 * ReceiveMessage waits without limit for the first header bytes, then reads the rest of the header
 * and the payload against one stall deadline, checking version and length before the payload.
 * ParseGuid turns braced GUID text into 16 bytes.
 */
#include <standin/callframe.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin::syscall {

namespace {

// Appends the low Bytes bytes of V, least significant first: V = 0x0102 with Bytes = 2 appends 02
// then 01.
void Put(std::vector<uint8_t>& D, uint64_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        D.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

// Inverse of Put: the bytes 02 01 with Bytes = 2 give 0x0102.
uint64_t Get(const uint8_t* P, int Bytes)
{
    uint64_t V = 0;
    for (int i = 0; i < Bytes; ++i)
        V |= uint64_t(P[i]) << (8 * i);
    return V;
}

// Writes N bytes; with a timeout, gives up when the peer has taken nothing
// for that long.
bool WriteAll(int Fd, const uint8_t* P, size_t N, std::chrono::milliseconds Timeout = {})
{
    while (N > 0) {
        // Without a timeout send blocks until it takes something. With one it never blocks, and an
        // empty send buffer is waited out with poll below. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of SIGPIPE.
        const ssize_t n = ::send(Fd, P, N, MSG_NOSIGNAL | (Timeout.count() > 0 ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Timeout.count() > 0) {
            pollfd Out{Fd, POLLOUT, 0};
            // Each poll may wait the whole Timeout, so the limit applies to each stall, not to the
            // whole write.
            const int r = ::poll(&Out, 1, static_cast<int>(Timeout.count()));
            if (r < 0 && errno == EINTR)
                continue;
            // A poll error or a poll that times out (0) gives up, with part of the message
            // possibly already sent.
            if (r <= 0)
                return false;
            continue;
        }
        // An error, or a send that takes nothing, fails.
        if (n <= 0)
            return false;
        P += n;
        N -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void EncodeHeader(const Header& H, uint8_t Out[HeaderBytes])
{
    std::vector<uint8_t> D;
    Put(D, H.Length, 4);
    Put(D, H.Version, 2);
    Put(D, H.Type, 2);
    std::memcpy(Out, D.data(), HeaderBytes);
}

Header DecodeHeader(const uint8_t In[HeaderBytes])
{
    Header H;
    H.Length = static_cast<uint32_t>(Get(In, 4));
    H.Version = static_cast<uint16_t>(Get(In + 4, 2));
    H.Type = static_cast<uint16_t>(Get(In + 6, 2));
    return H;
}

Writer& Writer::U8(uint8_t V) { Put(m_Data, V, 1); return *this; }
Writer& Writer::U16(uint16_t V) { Put(m_Data, V, 2); return *this; }
Writer& Writer::U32(uint32_t V) { Put(m_Data, V, 4); return *this; }
Writer& Writer::U64(uint64_t V) { Put(m_Data, V, 8); return *this; }

Writer& Writer::Raw(const void* Data, size_t Bytes)
{
    const auto* P = static_cast<const uint8_t*>(Data);
    m_Data.insert(m_Data.end(), P, P + Bytes);
    return *this;
}

Writer& Writer::Bytes(const void* Data, size_t N)
{
    U32(static_cast<uint32_t>(N));
    return Raw(Data, N);
}

// On success At points into the reader's buffer (nothing is copied) and the position moves past
// the taken bytes. A short buffer clears m_Ok, so every later Take fails even if enough bytes
// remain.
bool Reader::Take(size_t Bytes, const uint8_t*& At)
{
    if (!m_Ok || Bytes > m_Left) {
        m_Ok = false;
        return false;
    }
    At = m_Data;
    m_Data += Bytes;
    m_Left -= Bytes;
    return true;
}

bool Reader::U8(uint8_t& V)
{
    const uint8_t* P;
    if (!Take(1, P))
        return false;
    V = P[0];
    return true;
}

bool Reader::U16(uint16_t& V)
{
    const uint8_t* P;
    if (!Take(2, P))
        return false;
    V = static_cast<uint16_t>(Get(P, 2));
    return true;
}

bool Reader::U32(uint32_t& V)
{
    const uint8_t* P;
    if (!Take(4, P))
        return false;
    V = static_cast<uint32_t>(Get(P, 4));
    return true;
}

bool Reader::I32(int32_t& V)
{
    uint32_t U;
    if (!U32(U))
        return false;
    // Reinterprets the two's-complement bits: 0xFFFFFFFF reads as -1.
    V = static_cast<int32_t>(U);
    return true;
}

bool Reader::U64(uint64_t& V)
{
    const uint8_t* P;
    if (!Take(8, P))
        return false;
    V = Get(P, 8);
    return true;
}

bool Reader::I64(int64_t& V)
{
    uint64_t U;
    if (!U64(U))
        return false;
    V = static_cast<int64_t>(U);
    return true;
}

bool Reader::Raw(void* Out, size_t Bytes)
{
    const uint8_t* P;
    if (!Take(Bytes, P))
        return false;
    std::memcpy(Out, P, Bytes);
    return true;
}

bool Reader::Bytes(std::vector<uint8_t>& Out, size_t Max)
{
    uint32_t N;
    if (!U32(N))
        return false;
    // The count is checked against Max before any data is taken, so an oversized count fails the
    // reader without consuming the body.
    if (N > Max) {
        m_Ok = false;
        return false;
    }
    const uint8_t* P;
    if (!Take(N, P))
        return false;
    Out.assign(P, P + N);
    return true;
}

bool Reader::Text(std::string& Out, size_t Max)
{
    uint32_t N;
    if (!U32(N))
        return false;
    if (N > Max) {
        m_Ok = false;
        return false;
    }
    const uint8_t* P;
    if (!Take(N, P))
        return false;
    Out.assign(reinterpret_cast<const char*>(P), N);
    return true;
}

bool SendMessage(int Fd, uint16_t Type, const std::vector<uint8_t>& Payload)
{
    return SendMessage(Fd, Type, Payload, std::chrono::milliseconds(0));
}

bool SendMessage(int Fd, uint16_t Type, const std::vector<uint8_t>& Payload, std::chrono::milliseconds Timeout)
{
    // An oversized payload is refused before anything reaches the socket.
    if (Payload.size() > MaxPayload)
        return false;
    uint8_t H[HeaderBytes];
    EncodeHeader({static_cast<uint32_t>(Payload.size()), ProtocolVersion, Type}, H);
    // One buffer, so that a message is one write and two senders on one
    // socket (never done here) could not interleave headers.
    std::vector<uint8_t> All(H, H + HeaderBytes);
    All.insert(All.end(), Payload.begin(), Payload.end());
    return WriteAll(Fd, All.data(), All.size(), Timeout);
}

// Status and a length-prefixed message come first. Rest's bytes follow with no prefix of their
// own, so the receiver reads them in the order Rest wrote them.
std::vector<uint8_t> ReplyPayload(int32_t Status, std::string_view Message, const Writer& Rest)
{
    Writer W;
    W.I32(Status).Text(Message);
    W.Raw(Rest.Data().data(), Rest.Data().size());
    return W.Data();
}

namespace {

using Steady = std::chrono::steady_clock;

// Reads N bytes, appending them to Out as they arrive. 1 read in full, 0 the
// peer closed before the first byte, -1 an error or a close part way, -2
// the deadline passed (a deadline of Steady::time_point::max() never does;
// without one the first byte may take as long as it likes).
int ReadAppend(int Fd, std::vector<uint8_t>& Out, size_t N, Steady::time_point Deadline, bool First)
{
    // Each recv asks for at most min(bytes still missing, 16 KiB).
    uint8_t Chunk[16 * 1024];
    size_t Got = 0;
    const bool Timed = Deadline != Steady::time_point::max();
    while (Got < N) {
        // What has arrived is taken at once; only an empty socket waits.
        const ssize_t n = ::recv(Fd, Chunk, std::min(N - Got, sizeof(Chunk)), Timed ? MSG_DONTWAIT : 0);
        if (n > 0) {
            Out.insert(Out.end(), Chunk, Chunk + n);
            Got += static_cast<size_t>(n);
            continue;
        }
        // A close returns 0 only when nothing was read and First is set. Both calls in this file
        // pass false, so a close there always gives -1.
        if (n == 0)
            return Got == 0 && First ? 0 : -1;
        if (errno == EINTR)
            continue;
        if (!Timed || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        // Recomputed on each pass, so Deadline bounds the whole call, not each gap.
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Steady::now());
        if (Left.count() <= 0)
            return -2;
        pollfd P{Fd, POLLIN, 0};
        // One millisecond is added so that truncation to whole milliseconds cannot wake poll just
        // before the deadline. The cap keeps the value within poll's int.
        const int r = ::poll(&P, 1, static_cast<int>(std::min<long long>(Left.count() + 1, 1 << 30)));
        // A poll timeout or EINTR loops back, and the next recv or deadline check decides the
        // result.
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return 1;
}

} // namespace

ReceiveResult ReceiveMessage(int Fd, Header& H, std::vector<uint8_t>& Payload, const ReceiveLimits& Limits)
{
    // The first bytes may take as long as the peer likes; from there on
    // the message must keep coming.
    uint8_t First[HeaderBytes];
    ssize_t n;
    do
        n = ::recv(Fd, First, HeaderBytes, 0);
    while (n < 0 && errno == EINTR);
    // A close (0) or an error here means the peer went away before any message began.
    if (n <= 0)
        return ReceiveResult::Closed;
    // recv may return only part of the header; the rest is read under the deadline.
    std::vector<uint8_t> Raw(First, First + n);
    const auto Deadline =
        Limits.Stall.count() > 0 ? Steady::now() + Limits.Stall : Steady::time_point::max();
    int r = ReadAppend(Fd, Raw, HeaderBytes - static_cast<size_t>(n), Deadline, false);
    if (r == -2)
        return ReceiveResult::Stalled;
    if (r != 1)
        return ReceiveResult::Closed;
    H = DecodeHeader(Raw.data());
    if (H.Version != ProtocolVersion)
        return ReceiveResult::BadVersion;
    // A per-type limit can only lower the global one: a type limit of 64 below MaxPayload gives
    // 64.
    const uint32_t Max = Limits.MaxPayloadOf ? std::min(Limits.MaxPayloadOf(H.Type), MaxPayload) : MaxPayload;
    if (H.Length > Max)
        return ReceiveResult::TooLong;
    // ReadAppend appends, so the caller's previous contents must go first.
    Payload.clear();
    if (H.Length == 0)
        return ReceiveResult::Ok;
    r = ReadAppend(Fd, Payload, H.Length, Deadline, false);
    if (r == -2)
        return ReceiveResult::Stalled;
    return r == 1 ? ReceiveResult::Ok : ReceiveResult::Closed;
}

bool ParseGuid(std::string_view T, uint8_t Out[16])
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (T.size() != 38 || T.front() != '{' || T.back() != '}')
        return false;
    T = T.substr(1, 36);
    auto Hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    uint8_t Bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < T.size();) {
        // In the 36 inner characters, positions 8, 13, 18 and 23 must be hyphens. The other 32 are
        // read as pairs of hex digits, giving exactly 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (T[i] != '-')
                return false;
            ++i;
            continue;
        }
        const int a = Hex(T[i]), b = Hex(T[i + 1]);
        if (a < 0 || b < 0)
            return false;
        Bytes[n++] = static_cast<uint8_t>(a << 4 | b);
        i += 2;
    }
    // Text order is big-endian per field; the first three fields are stored
    // in host (little-endian) order.
    const uint8_t Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // For text beginning {00112233-4455-6677-, Out begins 33 22 11 00 55 44 77 66; the last eight
    // bytes keep text order.
    for (int i = 0; i < 16; ++i)
        Out[i] = Bytes[Order[i]];
    return true;
}

} // namespace standin::syscall

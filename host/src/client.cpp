/*
 * The client's side of its connection to the host: it opens the socket, runs request–reply calls,
 * and receives audio-stream replies that carry a memfd. AudioOpen maps that memfd as a ring (a
 * header, then the frames mapped twice in a row). AudioGetBuffer/AudioReleaseBuffer or AudioWrite
 * fill the ring and publish the write count, and AudioWait sleeps on the header's futex until the
 * engine frees room. AudioStart, AudioFinish, AudioProgress and AudioClose are plain calls that
 * share m_Fd, m_Ring and m_AudioStarted. Traces run TraceStart, then NextEvent, and TraceStop
 * drains events until its reply.
 */
#include <tshost/sharedring.h>
#include <tshost/client.h>

#include <ntstatus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshost {

namespace {
constexpr int32_t StatusGone = static_cast<int32_t>(STATUS_CONNECTION_DISCONNECTED);

// Fields come in order (name, timestamp, text, json), with text and json capped at MaxPayload;
// Done fails on trailing bytes, so a longer record is rejected rather than half read.
bool ParseEvent(const std::vector<uint8_t>& P, TraceEventRecord& E)
{
    Reader R(P);
    return R.Text(E.Name) && R.I64(E.Timestamp) && R.Text(E.Text, MaxPayload) && R.Text(E.Json, MaxPayload) &&
           R.Done();
}
} // namespace

ClientResult Client::Connect(const std::string& MachineRoot)
{
    return ConnectSocket(SocketPath(MachineRoot));
}

void UseHostSocket()
{
    standin::syscall::SetConnector(standin::syscall::SocketInMachineRoot(SocketName));
}

// The ring's mapping: the header and the frames, and the frames again
// right after them, so that a buffer that runs over the ring's end is one
// stretch of memory.
struct Client::Ring {
    uint8_t* Base = nullptr;
    // Length of the whole address reservation (header offset plus the frames twice); one munmap
    // with it drops both fixed mappings laid over it.
    size_t Reserved = 0;
    ring::Header* Header = nullptr;
    uint8_t* Data = nullptr;
    uint32_t BlockAlign = 0;
    uint32_t Capacity = 0;
    uint32_t Granted = 0; // frames of the last buffer handed out

    ~Ring()
    {
        if (Base)
            ::munmap(Base, Reserved);
    }
    // Only this side stores WrittenFrames (in AudioReleaseBuffer), so a relaxed load reads back
    // its own last store.
    uint64_t Written() const { return std::atomic_ref<uint64_t>(Header->WrittenFrames).load(std::memory_order_relaxed); }
    // Sequentially consistent so that, in AudioWait, this load is ordered after the store to
    // Waiting.
    uint64_t Read() const { return std::atomic_ref<uint64_t>(Header->ReadFrames).load(std::memory_order_seq_cst); }
    // Frames written but not yet taken, clamped to Capacity; 0 if the read count is at or past the
    // write count. Example: W 1000, R 400, Capacity 480 gives 480.
    uint32_t Padding() const
    {
        const uint64_t W = Written(), R = Read();
        return W > R ? uint32_t(std::min<uint64_t>(W - R, Capacity)) : 0;
    }
};

namespace {

// Reads one message whose first bytes may carry a descriptor (the host's
// reply that opens an audio stream); Descriptor gets it, or -1.
bool ReceiveWithDescriptor(int Fd, Header& H, std::vector<uint8_t>& Payload, int& Descriptor)
{
    // The header may arrive in several pieces; descriptors are gathered from each piece's control
    // data.
    Descriptor = -1;
    uint8_t Head[HeaderBytes];
    size_t Got = 0;
    while (Got < HeaderBytes) {
        iovec Io{Head + Got, HeaderBytes - Got};
        // Room for four descriptors; only the first is kept and any others are closed, so none
        // leak.
        alignas(cmsghdr) char Control[CMSG_SPACE(4 * sizeof(int))];
        msghdr M{};
        M.msg_iov = &Io;
        M.msg_iovlen = 1;
        M.msg_control = Control;
        M.msg_controllen = sizeof(Control);
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec.
        const ssize_t n = ::recvmsg(Fd, &M, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed; the short header then fails below.
        if (n <= 0)
            break;
        for (cmsghdr* C = CMSG_FIRSTHDR(&M); C != nullptr; C = CMSG_NXTHDR(&M, C)) {
            if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_RIGHTS)
                continue;
            // The descriptor count follows from the control message's length past its own header.
            const size_t Count = (C->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < Count; ++i) {
                int One;
                std::memcpy(&One, CMSG_DATA(C) + i * sizeof(int), sizeof(int));
                if (Descriptor < 0)
                    Descriptor = One;
                else
                    ::close(One);
            }
        }
        Got += size_t(n);
    }
    if (Got < HeaderBytes)
        return false;
    H = DecodeHeader(Head);
    // A wrong version or an oversized length is refused before the payload is allocated.
    if (H.Version != ProtocolVersion || H.Length > MaxPayload)
        return false;
    Payload.resize(H.Length);
    for (size_t At = 0; At < Payload.size();) {
        const ssize_t n = ::recv(Fd, Payload.data() + At, Payload.size() - At, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        At += size_t(n);
    }
    return true;
}

} // namespace

Client::Client() = default;
Client::~Client() = default;

ClientResult Client::AudioOpen(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                               std::vector<uint8_t>& StreamFormat, std::string* Link)
{
    // Any earlier ring is dropped first, so a failed open leaves no ring mapped.
    m_Ring.reset();
    m_AudioStarted = false;
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the host."};
    Writer W;
    W.U8(Exclusive ? 1 : 0).Bytes(WaveFormatEx.data(), WaveFormatEx.size()).U64(TotalFrames);
    const uint16_t Type = static_cast<uint16_t>(MessageType::AudioOpen);
    if (!SendMessage(m_Fd, Type, W.Data()))
        return Gone();
    Header H;
    std::vector<uint8_t> Payload;
    int Memory = -1;
    if (!ReceiveWithDescriptor(m_Fd, H, Payload, Memory))
        return Gone();
    // Closes the memfd on every return path; the mappings made from it stay valid after the close.
    struct Closer {
        int& Fd;
        ~Closer()
        {
            if (Fd >= 0)
                ::close(Fd);
        }
    } CloseMemory{Memory};
    ClientResult Res;
    std::vector<uint8_t> Rest;
    // A reply of the wrong type leaves the stream out of step, so the connection is dropped.
    if (H.Type != (Type | ReplyFlag) || !standin::syscall::SplitReply(Payload, Res, Rest)) {
        Disconnect();
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    }
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    std::string L;
    uint32_t DataOffset = 0, Capacity = 0;
    // The format must hold at least 16 bytes because bytes 12–13 are read as the little-endian
    // block align.
    if (!R.Bytes(StreamFormat, 4096) || !R.Text(L) || !R.U32(DataOffset) || !R.U32(Capacity) || !R.Done() ||
        StreamFormat.size() < 16 || Memory < 0)
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    if (Link)
        *Link = L;

    // Map the ring: header and frames, then the frames once more.
    const uint32_t BlockAlign = uint32_t(StreamFormat[12] | StreamFormat[13] << 8);
    const size_t Page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t DataBytes = size_t(Capacity) * BlockAlign;
    struct stat St{};
    const auto Unmappable = [] {
        return ClientResult{static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's audio ring cannot be mapped."};
    };
    // The second frame mapping must start on a page and map from file offset DataOffset, so both
    // values must be page multiples; the file must also cover the header plus the frames. Example:
    // 4 KiB pages, BlockAlign 4, Capacity 1024 gives DataBytes 4096, DataOffset 4096 and Reserved
    // 12288.
    if (BlockAlign == 0 || Capacity == 0 || DataOffset < sizeof(ring::Header) || DataOffset % Page != 0 ||
        DataBytes % Page != 0 || ::fstat(Memory, &St) != 0 || uint64_t(St.st_size) < DataOffset + DataBytes)
        return Unmappable();
    auto Mapped = std::make_unique<Ring>();
    Mapped->Reserved = DataOffset + 2 * DataBytes;
    // An inaccessible reservation secures one contiguous range; the MAP_FIXED mappings below then
    // replace it in place.
    void* Base = ::mmap(nullptr, Mapped->Reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Base == MAP_FAILED)
        return Unmappable();
    Mapped->Base = static_cast<uint8_t*>(Base);
    // The first mapping holds the header and frames from offset 0; the second maps the frames
    // again right after them, so writes past the end land at the ring's start. If either fails,
    // Mapped's destructor unmaps the whole reservation.
    if (::mmap(Mapped->Base, DataOffset + DataBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, Memory, 0) ==
            MAP_FAILED ||
        ::mmap(Mapped->Base + DataOffset + DataBytes, DataBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, Memory,
               off_t(DataOffset)) == MAP_FAILED)
        return Unmappable();
    Mapped->Header = reinterpret_cast<ring::Header*>(Mapped->Base);
    Mapped->Data = Mapped->Base + DataOffset;
    Mapped->BlockAlign = BlockAlign;
    Mapped->Capacity = Capacity;
    // The header must agree with the reply, or the ring is not used.
    if (Mapped->Header->Magic != ring::Magic || Mapped->Header->Version != ring::Version ||
        Mapped->Header->BlockAlign != BlockAlign || Mapped->Header->CapacityFrames != Capacity)
        return Unmappable();
    m_Ring = std::move(Mapped);
    return Res;
}

uint32_t Client::AudioBufferFrames() const
{
    return m_Ring ? m_Ring->Capacity : 0;
}

ring::Header* Client::AudioRingHeader()
{
    return m_Ring ? m_Ring->Header : nullptr;
}

uint32_t Client::AudioPadding() const
{
    return m_Ring ? m_Ring->Padding() : 0;
}

uint8_t* Client::AudioGetBuffer(uint32_t Frames)
{
    // The request must fit in the free room (Capacity minus Padding, never negative since Padding
    // is clamped).
    if (!m_Ring || Frames == 0 || Frames > m_Ring->Capacity - m_Ring->Padding())
        return nullptr;
    m_Ring->Granted = Frames;
    // The buffer starts at the write count modulo Capacity and may run past the end into the
    // second mapping. Example: Capacity 1024, Written 1000, 100 frames: the last 76 fall on ring
    // frames 0–75.
    return m_Ring->Data + size_t(m_Ring->Written() % m_Ring->Capacity) * m_Ring->BlockAlign;
}

void Client::AudioReleaseBuffer(uint32_t Frames)
{
    if (!m_Ring)
        return;
    // At most the granted count is published, and Granted is cleared, so a second release adds
    // nothing.
    Frames = std::min(Frames, m_Ring->Granted);
    m_Ring->Granted = 0;
    // The frames are in the ring before the count that shows them.
    std::atomic_ref<uint64_t>(m_Ring->Header->WrittenFrames).store(m_Ring->Written() + Frames, std::memory_order_release);
}

bool Client::AudioWait(uint32_t Frames, std::chrono::milliseconds Timeout)
{
    if (!m_Ring || m_Fd < 0)
        return false;
    // The host sends nothing unasked on an audio connection: anything to
    // read is its end.
    pollfd P{m_Fd, POLLIN | POLLRDHUP, 0};
    // Checked without waiting: readable data or a hang-up means the host ended the stream.
    if (::poll(&P, 1, 0) > 0)
        return false;
    // Never waits for more than the ring can hold, which could never be met.
    Frames = std::min(Frames, m_Ring->Capacity);
    ring::Header& H = *m_Ring->Header;
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Wake is read before Waiting is set and before the room check; the futex sleeps only
        // while Wake still equals Seen, so a bump after this read makes the sleep return at once.
        const uint32_t Seen = std::atomic_ref<uint32_t>(H.Wake).load(std::memory_order_seq_cst);
        std::atomic_ref<uint32_t>(H.Waiting).store(1, std::memory_order_seq_cst);
        // Looked at after saying it sleeps: a take the engine makes from now
        // on either shows here or wakes the sleep.
        if (m_Ring->Capacity - m_Ring->Padding() >= Frames)
            break;
        const auto Left = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0)
            break;
        // The futex timeout is relative, rebuilt each round from the time left; early wakes just
        // loop and check again.
        timespec T{time_t(Left.count() / 1'000'000'000), long(Left.count() % 1'000'000'000)};
        ::syscall(SYS_futex, &H.Wake, FUTEX_WAIT, Seen, &T, nullptr, 0);
    }
    // Returns true on timeout too; the caller checks the room itself.
    std::atomic_ref<uint32_t>(H.Waiting).store(0, std::memory_order_relaxed);
    return true;
}

bool Client::AudioWrite(const void* Data, size_t Bytes, const std::function<bool()>& Continue)
{
    if (!m_Ring)
        return false;
    const auto* From = static_cast<const uint8_t*>(Data);
    size_t Frames = Bytes / m_Ring->BlockAlign;
    while (Frames > 0) {
        const uint32_t Room = m_Ring->Capacity - m_Ring->Padding();
        // A full ring before Start is drained only once the stream plays, so the stream is started
        // first.
        if (Room == 0) {
            if (!m_AudioStarted && !AudioStart().Ok())
                return false;
            // Waits in 100 ms slices so Continue can stop the write between them; the host's end
            // also stops it.
            if (!AudioWait(1, std::chrono::milliseconds(100)) || (Continue && !Continue()))
                return false;
            continue;
        }
        // Copies what fits now; the double mapping lets one memcpy cross the ring's end.
        const uint32_t n = uint32_t(std::min<size_t>(Frames, Room));
        std::memcpy(AudioGetBuffer(n), From, size_t(n) * m_Ring->BlockAlign);
        AudioReleaseBuffer(n);
        From += size_t(n) * m_Ring->BlockAlign;
        Frames -= n;
    }
    return true;
}

ClientResult Client::AudioStart()
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioStart), {}, Rest);
    // Once set, the flag stays set; a failed call does not clear it.
    m_AudioStarted = m_AudioStarted || Res.Ok();
    return Res;
}

ClientResult Client::AudioFinish()
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioFinish), {}, Rest);
    // Finish also starts the stream, so its success counts as started.
    m_AudioStarted = m_AudioStarted || Res.Ok();
    return Res;
}

ClientResult Client::AudioProgress(AudioProgressRecord& Progress)
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioProgress), {}, Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    if (!DecodeProgress(R, Progress) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    return Res;
}

ClientResult Client::AudioClose()
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioClose), {}, Rest);
    // The ring is dropped whatever the host replied.
    m_Ring.reset();
    m_AudioStarted = false;
    return Res;
}

ClientResult Client::TraceStart(const std::string& Provider, uint8_t Level)
{
    Writer W;
    W.Text(Provider).U8(Level);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::TraceStart), W.Data(), Rest);
}

bool Client::NextEvent(TraceEventRecord& Event, std::chrono::milliseconds Timeout)
{
    if (m_Fd < 0)
        return false;
    // The timeout is passed to poll as whole milliseconds.
    pollfd P{m_Fd, POLLIN, 0};
    const int r = ::poll(&P, 1, static_cast<int>(Timeout.count()));
    if (r <= 0)
        return false;
    Header H;
    std::vector<uint8_t> Payload;
    // Anything but a well-formed TraceEvent drops the connection.
    if (ReceiveMessage(m_Fd, H, Payload) != ReceiveResult::Ok ||
        H.Type != static_cast<uint16_t>(MessageType::TraceEvent) || !ParseEvent(Payload, Event)) {
        Disconnect();
        return false;
    }
    return true;
}

ClientResult Client::TraceStop(std::vector<TraceEventRecord>* Tail)
{
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the host."};
    const uint16_t Type = static_cast<uint16_t>(MessageType::TraceStop);
    if (!SendMessage(m_Fd, Type, {}))
        return Gone();
    // Events still in flight before the reply are parsed into Tail when it is given; those that
    // fail to parse are skipped.
    for (;;) {
        Header H;
        std::vector<uint8_t> P;
        if (ReceiveMessage(m_Fd, H, P) != ReceiveResult::Ok)
            return Gone();
        if (H.Type == static_cast<uint16_t>(MessageType::TraceEvent)) {
            TraceEventRecord E;
            if (Tail && ParseEvent(P, E))
                Tail->push_back(std::move(E));
            continue;
        }
        Reader R(P);
        ClientResult Res;
        // The reply carries a status and then a message; anything else drops the connection.
        if (H.Type != (Type | ReplyFlag) || !R.I32(Res.Status) || !R.Text(Res.Message, MaxPayload)) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
        }
        return Res;
    }
}

} // namespace tshost

#include "audiosession.h"

#include <standin/portcls.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <numeric>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tshost {

using standin::audioengine::Result;

namespace {

Result RingFailure(const char* What)
{
    return Result::Failure(STATUS_INSUFFICIENT_RESOURCES,
                           std::string("The host cannot make the stream's ring (") + What + ": " + std::strerror(errno) +
                               ").");
}

void WakeProgram(tshost::ring::Header& H)
{
    std::atomic_ref<uint32_t>(H.Wake).fetch_add(1, std::memory_order_seq_cst);
    // Only a program that said it sleeps costs a system call; one that
    // claims to while it does not only costs that.
    if (std::atomic_ref<uint32_t>(H.Waiting).load(std::memory_order_seq_cst) != 0)
        ::syscall(SYS_futex, &H.Wake, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

} // namespace

Result RingSource::Create(ULONG BlockAlign, ULONG Frames, std::unique_ptr<RingSource>& Out)
{
    if (BlockAlign == 0 || Frames == 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "A ring of no frames.");
    // Whole pages of whole frames, so that the program can map the frames
    // twice in a row.
    const size_t Page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t Unit = std::lcm(Page, size_t(BlockAlign));
    const size_t DataBytes = (size_t(Frames) * BlockAlign + Unit - 1) / Unit * Unit;
    const size_t DataOffset = (sizeof(tshost::ring::Header) + Page - 1) / Page * Page;

    std::unique_ptr<RingSource> R(new RingSource);
    R->m_BlockAlign = BlockAlign;
    R->m_Capacity = DataBytes / BlockAlign;
    R->m_DataOffset = DataOffset;
    R->m_MapBytes = DataOffset + DataBytes;
    R->m_Fd = ::memfd_create("tsrhost-audio-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (R->m_Fd < 0)
        return RingFailure("memfd_create");
    if (::ftruncate(R->m_Fd, off_t(R->m_MapBytes)) != 0)
        return RingFailure("ftruncate");
    void* Map = ::mmap(nullptr, R->m_MapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, R->m_Fd, 0);
    if (Map == MAP_FAILED)
        return RingFailure("mmap");
    R->m_Map = static_cast<BYTE*>(Map);
    R->m_Header = reinterpret_cast<tshost::ring::Header*>(R->m_Map);
    R->m_Data = R->m_Map + DataOffset;
    // The header's page is the host's to write: it exists before the
    // program sees it.
    std::memset(R->m_Header, 0, sizeof(tshost::ring::Header));
    R->m_Header->Magic = tshost::ring::Magic;
    R->m_Header->Version = tshost::ring::Version;
    R->m_Header->BlockAlign = BlockAlign;
    R->m_Header->CapacityFrames = uint32_t(R->m_Capacity);
    R->m_Header->DataOffset = uint32_t(DataOffset);
    // Sealed at its size: a program can neither shrink the memory under the
    // host's mapping (a read past the end would be a SIGBUS in the engine)
    // nor grow it, nor take the seals away.
    if (::fcntl(R->m_Fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return RingFailure("sealing");
    Out = std::move(R);
    return Result::Success();
}

RingSource::~RingSource()
{
    CloseDescriptor();
    if (m_Map)
        ::munmap(m_Map, m_MapBytes);
}

void RingSource::CloseDescriptor()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

uint64_t RingSource::Available(uint64_t Read) const
{
    const uint64_t Written = std::atomic_ref<uint64_t>(m_Header->WrittenFrames).load(std::memory_order_acquire);
    if (Written < Read) {
        m_Faults.fetch_add(1, std::memory_order_relaxed);
        return Read;
    }
    if (Written - Read > m_Capacity) {
        m_Faults.fetch_add(1, std::memory_order_relaxed);
        return Read + m_Capacity;
    }
    return Written;
}

ULONG RingSource::Read(BYTE* Destination, ULONG Frames)
{
    if (m_Aborted.load(std::memory_order_acquire))
        return 0;
    // The end is looked at before the data: once the end is seen, its
    // count holds.
    const bool Ended = m_Finished.load(std::memory_order_acquire);
    const uint64_t At = m_Read.load(std::memory_order_relaxed);
    uint64_t Written;
    if (Ended) {
        const uint64_t End = m_End.load(std::memory_order_acquire);
        Written = End > At ? std::min(End, At + m_Capacity) : At;
    } else {
        Written = Available(At);
    }
    const uint64_t HaveFrames = std::min<uint64_t>(Frames, Written - At);
    const size_t Have = size_t(HaveFrames) * m_BlockAlign;
    const size_t Offset = size_t(At % m_Capacity) * m_BlockAlign;
    const size_t RingBytes = size_t(m_Capacity) * m_BlockAlign;
    const size_t First = std::min(Have, RingBytes - Offset);
    std::memcpy(Destination, m_Data + Offset, First);
    std::memcpy(Destination + First, m_Data, Have - First);

    const uint64_t Position = m_StreamFrames.load(std::memory_order_relaxed);
    if (HaveFrames > 0) {
        m_ClientEnd.store(Position + HaveFrames, std::memory_order_relaxed);
        m_Read.store(At + HaveFrames, std::memory_order_release);
        std::atomic_ref<uint64_t>(m_Header->ReadFrames).store(At + HaveFrames, std::memory_order_seq_cst);
        WakeProgram(*m_Header);
    }

    if (HaveFrames == Frames || Ended) {
        m_StreamFrames.store(Position + HaveFrames, std::memory_order_relaxed);
        return ULONG(HaveFrames);
    }
    std::memset(Destination + Have, 0, size_t(Frames) * m_BlockAlign - Have);
    m_Underruns.fetch_add(1, std::memory_order_relaxed);
    m_SilenceFrames.fetch_add(Frames - HaveFrames, std::memory_order_relaxed);
    m_StreamFrames.store(Position + Frames, std::memory_order_relaxed);
    return Frames;
}

void RingSource::Finish()
{
    if (m_Finished.load())
        return;
    m_End.store(Available(m_Read.load(std::memory_order_acquire)), std::memory_order_release);
    m_Finished.store(true, std::memory_order_release);
}

void RingSource::Abort()
{
    m_Aborted.store(true, std::memory_order_release);
}

uint64_t RingSource::WrittenFrames() const
{
    if (Finished())
        return m_End.load(std::memory_order_acquire);
    return Available(m_Read.load(std::memory_order_acquire));
}

uint64_t RingSource::QueuedFrames() const
{
    const uint64_t Read = m_Read.load(std::memory_order_acquire);
    const uint64_t Written = WrittenFrames();
    return Written > Read ? Written - Read : 0;
}

namespace ae = standin::audioengine;

// The engine's state of one endpoint, shared by every session on it: the
// mix and its stream while shared programs play, or the one exclusive
// program. A watcher looks at the endpoint's preferred format while the mix
// is open and opens the mix again in it when it changes.
struct SharedEndpoint {
    std::unique_ptr<ae::Endpoint> Endpoint;
    std::unique_ptr<ae::Mixer> Mix;
    std::unique_ptr<ae::RenderStream> Stream;
    unsigned Sessions = 0;
    bool Playing = false;
    // Why the mix is gone after a format change it could not follow.
    std::string Broken;
    std::thread Watcher;
    std::condition_variable WatchWake;
    bool WatchStop = false;
};

namespace {

struct EndpointUse {
    std::weak_ptr<SharedEndpoint> Shared;
    bool Exclusive = false;
};

// The machine's audio engine is one per machine, as Windows' audio service
// is: which endpoint plays a mix and which is held by one program.
std::mutex& EngineLock()
{
    static std::mutex Lock;
    return Lock;
}

std::map<std::wstring, EndpointUse>& Endpoints()
{
    static std::map<std::wstring, EndpointUse> Uses;
    return Uses;
}

Result InUse(const std::string& What)
{
    return Result::Failure(STATUS_DEVICE_BUSY, "The speaker is in use by another program (" + What + ").");
}

// Formats a program may ask for: no endpoint plays more, and the ring is
// sized from them.
constexpr ULONG MostRate = 768000;
constexpr USHORT MostChannels = 8;
// How often the watcher asks the endpoint for its preferred format.
constexpr auto WatchPeriod = std::chrono::milliseconds(250);

// Half a second in the program's ring, within the host's bound.
ULONG RingFrames(const ae::WaveFormat& F)
{
    return ULONG(std::max<size_t>(std::min<size_t>(F.Rate() / 2, AudioSession::RingBytesLimit / F.BlockAlign()), 1));
}

ae::StreamOptions MixOptions(const ae::WaveFormat& MixFormat)
{
    ae::StreamOptions Options;
    Options.Share = ae::ShareMode::Shared;
    Options.PeriodFrames = std::max<ULONG>(MixFormat.Rate() / 100, 1);
    return Options;
}

// Under the engine's lock: the endpoint now prefers another format than the
// mix plays, so the mix stream stops (the receiver gets its END) and opens
// again in the new format, every program in it converted anew. What was in
// the endpoint's buffer when it stopped is not played.
void Reopen(SharedEndpoint& E)
{
    const bool WasPlaying = E.Playing;
    E.Stream->StopThread();
    E.Stream->Stop();
    E.Stream->Close();
    E.Stream.reset();
    E.Playing = false;
    const ae::WaveFormat& MixFormat = E.Endpoint->MixFormat();
    const ae::StreamOptions Options = MixOptions(MixFormat);
    E.Mix->Reformat(MixFormat, Options.PeriodFrames);
    Result R = E.Endpoint->OpenStream(*E.Mix, Options, E.Stream);
    if (R.Ok() && WasPlaying) {
        R = E.Stream->Play();
        E.Playing = R.Ok();
    }
    if (!R.Ok()) {
        E.Stream.reset();
        E.Broken = "The speaker's format changed to " + MixFormat.Describe() +
                   " and the mix could not follow: " + R.Message;
    }
}

void Watch(SharedEndpoint& E)
{
    std::unique_lock Guard(EngineLock());
    for (;;) {
        E.WatchWake.wait_for(Guard, WatchPeriod, [&] { return E.WatchStop; });
        if (E.WatchStop)
            return;
        if (!E.Stream || !E.Endpoint)
            continue;
        // The format-change event comes between the driver's streams; the
        // receiver's formats may change while the mix plays, so the
        // preferred format is asked for as well.
        E.Endpoint->FormatChanged();
        if (E.Endpoint->RefreshMixFormat().Ok() && !E.Endpoint->MixFormat().SameAudio(E.Mix->Format()))
            Reopen(E);
    }
}

} // namespace

Result AudioSession::Open(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                          std::unique_ptr<AudioSession>& Out)
{
    const auto Found = ae::RenderEndpoints();
    if (Found.empty())
        return Result::Failure(STATUS_NOT_FOUND, "No render endpoint is installed on this machine.");

    std::unique_ptr<AudioSession> S(new AudioSession());
    S->m_Link = Found.front().SymbolicLink;
    S->m_TotalFrames = TotalFrames;
    Result R;
    if (!WaveFormatEx.empty() || Exclusive) {
        R = ae::WaveFormat::FromWaveFormatEx(WaveFormatEx.data(), WaveFormatEx.size(), S->m_Format);
        if (!R.Ok())
            return R;
        if (S->m_Format.Rate() > MostRate || S->m_Format.Channels() > MostChannels)
            return Result::Failure(STATUS_NOT_SUPPORTED, "The speaker plays no format like " +
                                                             S->m_Format.Describe() + " (at most " +
                                                             std::to_string(MostRate) + " Hz and " +
                                                             std::to_string(MostChannels) + " channels).");
    }

    std::lock_guard Guard(EngineLock());
    EndpointUse& Use = Endpoints()[S->m_Link];
    std::shared_ptr<SharedEndpoint> Shared = Use.Shared.lock();
    if (Exclusive) {
        if (Use.Exclusive)
            return InUse("another program plays to it in exclusive mode");
        if (Shared)
            return InUse(std::to_string(Shared->Sessions) + " program(s) play to it in shared mode");
        R = ae::Endpoint::Open(S->m_Link, S->m_Endpoint);
        if (!R.Ok())
            return R;
        ae::StreamOptions Options;
        Options.Share = ae::ShareMode::Exclusive;
        Options.Format = S->m_Format;
        R = RingSource::Create(S->m_Format.BlockAlign(), RingFrames(S->m_Format), S->m_Source);
        if (!R.Ok())
            return R;
        R = S->m_Endpoint->OpenStream(*S->m_Source, Options, S->m_Stream);
        if (!R.Ok())
            return R;
        Use.Exclusive = true;
        S->m_HoldsExclusive = true;
        Out = std::move(S);
        return Result::Success();
    }

    // Shared mode waits for nobody: while a program holds the endpoint in
    // exclusive mode, it is refused at once.
    if (Use.Exclusive)
        return InUse("another program plays to it in exclusive mode");
    if (!Shared) {
        // The first shared program opens the mix in the endpoint's preferred
        // format as it is now.
        Shared = std::make_shared<SharedEndpoint>();
        R = ae::Endpoint::Open(S->m_Link, Shared->Endpoint);
        if (!R.Ok())
            return R;
        const ae::WaveFormat& MixFormat = Shared->Endpoint->MixFormat();
        const ae::StreamOptions Options = MixOptions(MixFormat);
        Shared->Mix = std::make_unique<ae::Mixer>(MixFormat, MaxSharedClients, Options.PeriodFrames);
        R = Shared->Endpoint->OpenStream(*Shared->Mix, Options, Shared->Stream);
        if (!R.Ok())
            return R;
        Use.Shared = Shared;
    }
    if (!Shared->Broken.empty())
        return Result::Failure(STATUS_DEVICE_NOT_READY, Shared->Broken);
    if (S->m_Format.BlockAlign() == 0)
        S->m_Format = Shared->Mix->Format();
    R = RingSource::Create(S->m_Format.BlockAlign(), RingFrames(S->m_Format), S->m_Source);
    if (!R.Ok())
        return R;
    R = Shared->Mix->Add(S->m_Format, *S->m_Source, S->m_Client);
    if (!R.Ok())
        return R;
    ++Shared->Sessions;
    if (!Shared->Watcher.joinable()) {
        SharedEndpoint* E = Shared.get();
        Shared->Watcher = std::thread([E] { Watch(*E); });
    }
    S->m_Shared = std::move(Shared);
    Out = std::move(S);
    return Result::Success();
}

AudioSession::~AudioSession()
{
    Close();
}

Result AudioSession::Start()
{
    if (Result R = Health(); !R.Ok())
        return R;
    if (m_Started || m_Closed)
        return Result::Success();
    if (m_Shared) {
        m_Client->SetReady();
        m_Started = true;
        std::lock_guard Guard(EngineLock());
        if (m_Shared->Playing || !m_Shared->Stream)
            return Result::Success();
        Result R = m_Shared->Stream->Play();
        if (R.Ok())
            m_Shared->Playing = true;
        return R;
    }
    Result R = m_Stream->Play();
    if (!R.Ok())
        return R;
    m_Started = true;
    return R;
}

Result AudioSession::Health()
{
    if (m_Invalidated)
        return Result::Failure(STATUS_NO_SUCH_DEVICE, "The endpoint went away: its device was stopped or removed.");
    if (m_Closed)
        return Result::Success();
    if (m_Shared) {
        std::lock_guard Guard(EngineLock());
        if (!m_Shared->Broken.empty())
            return Result::Failure(STATUS_DEVICE_NOT_READY, m_Shared->Broken);
    }
    const auto Now = std::chrono::steady_clock::now();
    if (Now - m_LastCheck < std::chrono::milliseconds(100))
        return Result::Success();
    m_LastCheck = Now;
    for (const auto& I : standin::io::InterfacesOfClass(KSCATEGORY_RENDER))
        if (I.SymbolicLink == m_Link)
            return Result::Success();
    m_Invalidated = true;
    Close();
    return Health();
}

Result AudioSession::Finish()
{
    if (Result R = Health(); !R.Ok())
        return R;
    m_Source->Finish();
    return Start();
}

AudioProgressRecord AudioSession::Progress() const
{
    AudioProgressRecord P;
    std::unique_lock Guard(EngineLock(), std::defer_lock);
    if (m_Shared)
        Guard.lock(); // the mix stream is replaced when the format changes
    const ae::RenderStream* Stream = m_Shared ? m_Shared->Stream.get() : m_Stream.get();
    P.FramesPushed = m_Source->WrittenFrames();
    P.TotalFrames = m_TotalFrames;
    P.Finished = m_Source->Finished();
    P.Underruns = m_Source->Underruns();
    if (!Stream)
        return P;
    const auto Stats = Stream->Statistics();
    const ULONG StreamAlign = Stream->Format().BlockAlign();
    // The endpoint's position counts the periods it played as silence when
    // the engine was late; the stream's frames come that much later.
    const uint64_t Glitched = Stats.SilencedPeriods * (Stream->PeriodBytes() / StreamAlign);
    const uint64_t Presented = Stats.Presentation.u64PositionInBlocks;
    const uint64_t Played = Presented > Glitched ? Presented - Glitched : 0;
    P.Running = Stream->Running();
    P.Notifications = Stats.Notifications;
    P.LastError = Stats.LastError;
    // The silence played while the program was late is not its audio.
    const uint64_t Silence = m_Source->SilenceFrames();
    uint64_t Source = 0;
    if (m_Shared) {
        // In the mix: from where its first frame went, at its own rate, after
        // what earlier mix streams took of it.
        const uint64_t Start = m_Client->MixStart();
        const uint64_t Mixed = Played > Start ? Played - Start : 0;
        Source = m_Client->PlayedBefore() + Mixed * m_Format.Rate() / Stream->Format().Rate();
        P.Drained = P.Finished && m_Client->Ended() && Played >= m_Client->MixEnd();
    } else {
        // The ring is looked at before the end mark it releases.
        const bool Empty = m_Source->QueuedFrames() == 0;
        P.Drained = P.Finished && Empty && Played >= m_Source->ClientEnd();
        Source = Played;
    }
    P.FramesPlayed = std::min<uint64_t>(Source > Silence ? Source - Silence : 0, P.FramesPushed);
    if (P.Drained)
        P.FramesPlayed = P.FramesPushed;
    return P;
}

void AudioSession::Close()
{
    if (m_Closed)
        return;
    m_Closed = true;
    if (m_Source)
        m_Source->Abort();
    if (m_Shared) {
        std::unique_ptr<ae::RenderStream> Last;
        std::unique_ptr<ae::Mixer> Mix;
        std::unique_ptr<ae::Endpoint> Endpoint;
        std::thread Watcher;
        {
            std::lock_guard Guard(EngineLock());
            m_Shared->Mix->Remove(m_Client);
            if (--m_Shared->Sessions == 0) {
                // The last program has gone: the mix stream ends.
                m_Shared->WatchStop = true;
                m_Shared->WatchWake.notify_all();
                Watcher = std::move(m_Shared->Watcher);
                Last = std::move(m_Shared->Stream);
                Mix = std::move(m_Shared->Mix);
                Endpoint = std::move(m_Shared->Endpoint);
                Endpoints().erase(m_Link);
            }
        }
        if (Watcher.joinable())
            Watcher.join();
        if (Last) {
            Last->StopThread();
            Last->Stop();
            Last->Close();
        }
        m_Client.reset();
        m_Shared.reset();
        return;
    }
    if (m_Stream) {
        m_Stream->StopThread();
        m_Stream->Stop();
        m_Stream->Close();
    }
    m_Stream.reset();
    m_Endpoint.reset();
    if (m_HoldsExclusive) {
        std::lock_guard Guard(EngineLock());
        Endpoints().erase(m_Link);
    }
}

} // namespace tshost

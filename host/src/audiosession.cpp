#include "audiosession.h"

#include <standin/portcls.h>

#include <algorithm>
#include <map>
#include <cstring>

namespace tshost {

using standin::audioengine::Result;

QueueSource::QueueSource(ULONG BlockAlign, size_t CapacityBytes)
    : m_BlockAlign(BlockAlign), m_Capacity(CapacityBytes - CapacityBytes % BlockAlign), m_Ring(m_Capacity)
{
}

ULONG QueueSource::Read(BYTE* Destination, ULONG Frames)
{
    // The end is looked at before the data: a client finishes only after
    // its last push, so once the end is seen every frame it sent is too.
    const bool Ended = m_Finished.load(std::memory_order_acquire) || m_Aborted.load(std::memory_order_acquire);
    const uint64_t Written = m_Written.load(std::memory_order_acquire);
    const uint64_t At = m_Read.load(std::memory_order_relaxed);
    const size_t Want = size_t(Frames) * m_BlockAlign;
    // The client pushes whole frames, so what is there is whole frames.
    const size_t Have = std::min<uint64_t>(Want, Written - At);
    const size_t Offset = size_t(At % m_Capacity);
    const size_t First = std::min(Have, m_Capacity - Offset);
    std::memcpy(Destination, m_Ring.data() + Offset, First);
    std::memcpy(Destination + First, m_Ring.data(), Have - First);

    const ULONG HaveFrames = static_cast<ULONG>(Have / m_BlockAlign);
    const uint64_t Position = m_StreamFrames.load(std::memory_order_relaxed);
    if (HaveFrames > 0)
        m_ClientEnd.store(Position + HaveFrames, std::memory_order_relaxed);
    // Released after the end mark, so that a queue seen empty comes with
    // the final end.
    m_Read.store(At + Have, std::memory_order_release);
    m_Room.notify_one();

    if (Have == Want || Ended) {
        m_StreamFrames.store(Position + HaveFrames, std::memory_order_relaxed);
        return HaveFrames;
    }
    std::memset(Destination + Have, 0, Want - Have);
    m_Underruns.fetch_add(1, std::memory_order_relaxed);
    m_SilenceFrames.fetch_add(Frames - HaveFrames, std::memory_order_relaxed);
    m_StreamFrames.store(Position + Frames, std::memory_order_relaxed);
    return Frames;
}

bool QueueSource::Push(const uint8_t* Data, size_t Bytes, const std::function<bool()>& Continue)
{
    while (Bytes > 0) {
        const uint64_t Written = m_Written.load(std::memory_order_relaxed);
        size_t Room = m_Capacity - size_t(Written - m_Read.load(std::memory_order_acquire));
        while (Room == 0) {
            if (m_Aborted.load())
                return false;
            {
                std::unique_lock Guard(m_RoomLock);
                m_Room.wait_for(Guard, std::chrono::milliseconds(5));
            }
            if (!Continue())
                return false;
            Room = m_Capacity - size_t(Written - m_Read.load(std::memory_order_acquire));
        }
        if (m_Aborted.load())
            return false;
        const size_t n = std::min(Bytes, Room);
        const size_t Offset = size_t(Written % m_Capacity);
        const size_t First = std::min(n, m_Capacity - Offset);
        std::memcpy(m_Ring.data() + Offset, Data, First);
        std::memcpy(m_Ring.data(), Data + First, n - First);
        m_Written.store(Written + n, std::memory_order_release);
        Data += n;
        Bytes -= n;
    }
    return true;
}

void QueueSource::Finish()
{
    m_Finished.store(true, std::memory_order_release);
}

void QueueSource::Abort()
{
    m_Aborted.store(true, std::memory_order_release);
    m_Room.notify_all();
}

size_t QueueSource::QueuedBytes() const
{
    return size_t(m_Written.load(std::memory_order_acquire) - m_Read.load(std::memory_order_acquire));
}

uint64_t QueueSource::PushedBytes() const
{
    return m_Written.load(std::memory_order_acquire);
}

bool QueueSource::Finished() const
{
    return m_Finished.load(std::memory_order_acquire);
}

uint32_t QueueSource::Underruns() const
{
    return m_Underruns.load(std::memory_order_relaxed);
}

uint64_t QueueSource::SilenceFrames() const
{
    return m_SilenceFrames.load(std::memory_order_relaxed);
}

uint64_t QueueSource::ClientEnd() const
{
    return m_ClientEnd.load(std::memory_order_relaxed);
}

namespace ae = standin::audioengine;

// The engine's state of one endpoint, shared by every session on it: the
// mix and its stream while shared programs play, or the one exclusive
// program.
struct SharedEndpoint {
    std::unique_ptr<ae::Endpoint> Endpoint;
    std::unique_ptr<ae::Mixer> Mix;
    std::unique_ptr<ae::RenderStream> Stream;
    unsigned Sessions = 0;
    bool Playing = false;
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

// Half a second queued in the host for each program.
size_t QueueBytes(const ae::WaveFormat& F)
{
    return std::max<size_t>(size_t(F.Rate() / 2) * F.BlockAlign(), 64 * 1024);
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
        const size_t Capacity = QueueBytes(S->m_Format);
        S->m_PrefillBytes = Capacity / 2 - (Capacity / 2) % S->m_Format.BlockAlign();
        S->m_Source = std::make_unique<QueueSource>(S->m_Format.BlockAlign(), Capacity);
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
        // format as it is now (the receiver may have changed it since the
        // last mix).
        Shared = std::make_shared<SharedEndpoint>();
        R = ae::Endpoint::Open(S->m_Link, Shared->Endpoint);
        if (!R.Ok())
            return R;
        const ae::WaveFormat& MixFormat = Shared->Endpoint->MixFormat();
        const ULONG Period = std::max<ULONG>(MixFormat.Rate() / 100, 1);
        Shared->Mix = std::make_unique<ae::Mixer>(MixFormat, MaxSharedClients, Period);
        ae::StreamOptions Options;
        Options.Share = ae::ShareMode::Shared;
        Options.PeriodFrames = Period;
        R = Shared->Endpoint->OpenStream(*Shared->Mix, Options, Shared->Stream);
        if (!R.Ok())
            return R;
        Use.Shared = Shared;
    }
    if (S->m_Format.BlockAlign() == 0)
        S->m_Format = Shared->Mix->Format();
    const size_t Capacity = QueueBytes(S->m_Format);
    S->m_PrefillBytes = Capacity / 2 - (Capacity / 2) % S->m_Format.BlockAlign();
    S->m_Source = std::make_unique<QueueSource>(S->m_Format.BlockAlign(), Capacity);
    R = Shared->Mix->Add(S->m_Format, *S->m_Source, S->m_Client);
    if (!R.Ok())
        return R;
    ++Shared->Sessions;
    S->m_Shared = std::move(Shared);
    Out = std::move(S);
    return Result::Success();
}

AudioSession::~AudioSession()
{
    Close();
}

Result AudioSession::StartIfReady(bool Force)
{
    if (m_Started || m_Closed)
        return Result::Success();
    if (!Force && m_Source->QueuedBytes() < m_PrefillBytes)
        return Result::Success();
    if (m_Shared) {
        m_Client->SetReady();
        m_Started = true;
        std::lock_guard Guard(EngineLock());
        if (m_Shared->Playing)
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

Result AudioSession::Push(const uint8_t* Data, size_t Bytes, const std::function<bool()>& Continue)
{
    if (Result R = Health(); !R.Ok())
        return R;
    if (m_Closed)
        return Result::Failure(STATUS_INVALID_DEVICE_STATE, "The audio stream is closed.");
    if (m_Source->Finished())
        return Result::Failure(STATUS_INVALID_DEVICE_STATE, "Audio data arrived after its end.");
    if (Bytes % m_Format.BlockAlign() != 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "Audio data must be whole frames.");
    size_t Done = 0;
    // Queue up to the prefill first so the stream can start before a push
    // waits for room.
    while (Done < Bytes) {
        const size_t Chunk = std::min(Bytes - Done, std::max<size_t>(m_PrefillBytes, 1));
        if (!m_Source->Push(Data + Done, Chunk, Continue))
            return Result::Failure(STATUS_CANCELLED, "The audio stream was stopped.");
        Done += Chunk;
        Result R = StartIfReady(false);
        if (!R.Ok())
            return R;
    }
    return Result::Success();
}

Result AudioSession::Finish()
{
    if (Result R = Health(); !R.Ok())
        return R;
    m_Source->Finish();
    return StartIfReady(true);
}

AudioProgressRecord AudioSession::Progress() const
{
    AudioProgressRecord P;
    const ae::RenderStream& Stream = m_Shared ? *m_Shared->Stream : *m_Stream;
    const auto Stats = Stream.Statistics();
    const ULONG StreamAlign = Stream.Format().BlockAlign();
    // The endpoint's position counts the periods it played as silence when
    // the engine was late; the stream's frames come that much later.
    const uint64_t Glitched = Stats.SilencedPeriods * (Stream.PeriodBytes() / StreamAlign);
    const uint64_t Presented = Stats.Presentation.u64PositionInBlocks;
    const uint64_t Played = Presented > Glitched ? Presented - Glitched : 0;
    P.FramesPushed = m_Source->PushedBytes() / m_Format.BlockAlign();
    P.TotalFrames = m_TotalFrames;
    P.Finished = m_Source->Finished();
    P.Running = Stream.Running();
    P.Underruns = m_Source->Underruns();
    P.Notifications = Stats.Notifications;
    P.LastError = Stats.LastError;
    // The silence played while the program was late is not its audio.
    const uint64_t Silence = m_Source->SilenceFrames();
    uint64_t Source = 0;
    if (m_Shared) {
        // In the mix: from where its first frame went, at its own rate.
        const uint64_t Start = m_Client->MixStart();
        const uint64_t Mixed = Played > Start ? Played - Start : 0;
        Source = Mixed * m_Format.Rate() / Stream.Format().Rate();
        P.Drained = P.Finished && m_Client->Ended() && Played >= m_Client->MixEnd();
    } else {
        // The queue is looked at before the end mark it releases.
        const bool Empty = m_Source->QueuedBytes() == 0;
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
        {
            std::lock_guard Guard(EngineLock());
            m_Shared->Mix->Remove(m_Client);
            if (--m_Shared->Sessions == 0) {
                // The last program has gone: the mix stream ends.
                Last = std::move(m_Shared->Stream);
                Mix = std::move(m_Shared->Mix);
                Endpoint = std::move(m_Shared->Endpoint);
                Endpoints().erase(m_Link);
            }
        }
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

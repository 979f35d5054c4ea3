#include "audiosession.h"

#include <standin/portcls.h>

#include <algorithm>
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

Result AudioSession::Open(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                          std::unique_ptr<AudioSession>& Out)
{
    namespace ae = standin::audioengine;
    const auto Endpoints = ae::RenderEndpoints();
    if (Endpoints.empty())
        return Result::Failure(STATUS_NOT_FOUND, "No render endpoint is installed on this machine.");

    std::unique_ptr<AudioSession> S(new AudioSession());
    S->m_Link = Endpoints.front().SymbolicLink;
    S->m_TotalFrames = TotalFrames;
    Result R = ae::Endpoint::Open(S->m_Link, S->m_Endpoint);
    if (!R.Ok())
        return R;

    ae::StreamOptions Options;
    Options.Share = Exclusive ? ae::ShareMode::Exclusive : ae::ShareMode::Shared;
    if (Exclusive) {
        R = ae::WaveFormat::FromWaveFormatEx(WaveFormatEx.data(), WaveFormatEx.size(), Options.Format);
        if (!R.Ok())
            return R;
    }
    // The stream reads the source as soon as it starts, so the source is
    // made for the format the stream will play.
    const ULONG BlockAlign = Exclusive ? Options.Format.BlockAlign() : S->m_Endpoint->MixFormat().BlockAlign();
    if (BlockAlign == 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "The stream's format has no frame size.");
    const ULONG Rate = Exclusive ? Options.Format.Rate() : S->m_Endpoint->MixFormat().Rate();
    // Half a second queued in the host; a quarter of it before RUN.
    const size_t Capacity = std::max<size_t>(size_t(Rate / 2) * BlockAlign, 64 * 1024);
    S->m_PrefillBytes = Capacity / 2 - (Capacity / 2) % BlockAlign;
    S->m_Source = std::make_unique<QueueSource>(BlockAlign, Capacity);
    R = S->m_Endpoint->OpenStream(*S->m_Source, Options, S->m_Stream);
    if (!R.Ok())
        return R;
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
    if (Bytes % m_Stream->Format().BlockAlign() != 0)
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
    const auto Stats = m_Stream->Statistics();
    const ULONG BlockAlign = m_Stream->Format().BlockAlign();
    // The queue is looked at before the end mark it releases.
    const bool Empty = m_Source->QueuedBytes() == 0;
    const uint64_t ClientEnd = m_Source->ClientEnd();
    // The endpoint's position counts the periods it played as silence when
    // the engine was late; the source's frames come that much later.
    const uint64_t Glitched = Stats.SilencedPeriods * (m_Stream->PeriodBytes() / BlockAlign);
    const uint64_t Presented = Stats.Presentation.u64PositionInBlocks;
    const uint64_t Position = Presented > Glitched ? Presented - Glitched : 0;
    P.FramesPushed = m_Source->PushedBytes() / BlockAlign;
    // The source's position counts the silence played while the client was
    // late; the client's own frames are what is left.
    const uint64_t Silence = m_Source->SilenceFrames();
    P.FramesPlayed = std::min<uint64_t>(Position > Silence ? Position - Silence : 0, P.FramesPushed);
    P.TotalFrames = m_TotalFrames;
    P.Finished = m_Source->Finished();
    P.Running = m_Stream->Running();
    P.Drained = P.Finished && Empty && Position >= ClientEnd;
    P.Underruns = m_Source->Underruns();
    P.Notifications = Stats.Notifications;
    P.LastError = Stats.LastError;
    return P;
}

void AudioSession::Close()
{
    if (m_Closed)
        return;
    m_Closed = true;
    if (m_Source)
        m_Source->Abort();
    if (m_Stream) {
        m_Stream->StopThread();
        m_Stream->Stop();
        m_Stream->Close();
    }
    m_Stream.reset();
    m_Endpoint.reset();
}

} // namespace tshost

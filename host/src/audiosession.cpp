#include "audiosession.h"

#include <standin/portcls.h>

#include <algorithm>
#include <cstring>

namespace tshost {

using standin::audioengine::Result;

QueueSource::QueueSource(ULONG BlockAlign, size_t CapacityBytes)
    : m_BlockAlign(BlockAlign), m_Capacity(CapacityBytes)
{
}

ULONG QueueSource::Read(BYTE* Destination, ULONG Frames)
{
    std::lock_guard Guard(m_Lock);
    const size_t Want = size_t(Frames) * m_BlockAlign;
    const size_t Have = std::min(Want, m_Queue.size() - m_Queue.size() % m_BlockAlign);
    std::copy_n(m_Queue.begin(), Have, Destination);
    m_Queue.erase(m_Queue.begin(), m_Queue.begin() + static_cast<std::ptrdiff_t>(Have));
    m_Room.notify_all();
    if (Have == Want)
        return Frames;
    if (m_Finished || m_Aborted)
        return static_cast<ULONG>(Have / m_BlockAlign);
    std::memset(Destination + Have, 0, Want - Have);
    ++m_Underruns;
    return Frames;
}

bool QueueSource::Push(const uint8_t* Data, size_t Bytes, const std::function<bool()>& Continue)
{
    while (Bytes > 0) {
        std::unique_lock Guard(m_Lock);
        while (!m_Aborted && m_Queue.size() >= m_Capacity) {
            m_Room.wait_for(Guard, std::chrono::milliseconds(50));
            if (!Continue())
                return false;
        }
        if (m_Aborted)
            return false;
        const size_t n = std::min(Bytes, m_Capacity - m_Queue.size());
        m_Queue.insert(m_Queue.end(), Data, Data + n);
        m_Pushed += n;
        Data += n;
        Bytes -= n;
    }
    return true;
}

void QueueSource::Finish()
{
    std::lock_guard Guard(m_Lock);
    m_Finished = true;
}

void QueueSource::Abort()
{
    std::lock_guard Guard(m_Lock);
    m_Aborted = true;
    m_Room.notify_all();
}

size_t QueueSource::QueuedBytes() const
{
    std::lock_guard Guard(m_Lock);
    return m_Queue.size();
}

uint64_t QueueSource::PushedBytes() const
{
    std::lock_guard Guard(m_Lock);
    return m_Pushed;
}

bool QueueSource::Finished() const
{
    std::lock_guard Guard(m_Lock);
    return m_Finished;
}

uint32_t QueueSource::Underruns() const
{
    std::lock_guard Guard(m_Lock);
    return m_Underruns;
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
    Result R = m_Stream->Start();
    if (!R.Ok())
        return R;
    m_Started = true;
    return m_Stream->StartThread();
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
    P.FramesPushed = m_Source->PushedBytes() / BlockAlign;
    P.FramesPlayed = std::min<uint64_t>(Stats.Presentation.u64PositionInBlocks, P.FramesPushed);
    P.TotalFrames = m_TotalFrames;
    P.Finished = m_Source->Finished();
    P.Running = m_Stream->Running();
    P.Drained = P.Finished && Stats.Presentation.u64PositionInBlocks >= P.FramesPushed;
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

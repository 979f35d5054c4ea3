// Playing into a render pin: the pin, its cyclic buffer, its states, and the
// loop that keeps the buffer filled from the source.
#include "ksrequest.h"

#include <standin/portcls.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace standin::audioengine {

using detail::Named;

namespace {

// Two notifications per pass of the buffer: one period plays while the
// engine writes the other.
constexpr ULONG EventNotifications = 2;
// A polled buffer holds this many periods.
constexpr ULONG PolledPeriods = 4;
// The engine's default period.
constexpr ULONG DefaultPeriodMs = 10;
// A notification later than this many periods counts as missed.
constexpr ULONG WaitPeriods = 2;

} // namespace

RenderStream::RenderStream(Source& Source, const WaveFormat& Format, const StreamOptions& Options)
    : m_Source(Source)
    , m_Format(Format)
    , m_Options(Options)
{
}

RenderStream::~RenderStream()
{
    Close();
}

Result RenderStream::Open(HANDLE Filter, ULONG PinId)
{
    const ULONG blockAlign = m_Format.BlockAlign();
    if (blockAlign == 0 || m_Format.Rate() == 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "no format to open the pin with");

    // KSPIN_CONNECT, the data format, and the mode's attribute list at the
    // next multiple of 8 when the format says one follows.
    const ULONG formatBytes = m_Format.FormatSize();
    const ULONG listAt = (ULONG(sizeof(KSPIN_CONNECT)) + formatBytes + 7) & ~ULONG(7);
    const ULONG connectBytes =
        m_Format.HasAttributes() ? listAt + ULONG(sizeof(detail::ModeAttributeList)) : ULONG(sizeof(KSPIN_CONNECT)) + formatBytes;
    std::vector<uint64_t> connect((connectBytes + 7) / 8);
    auto* bytes = reinterpret_cast<BYTE*>(connect.data());
    KSPIN_CONNECT c = {};
    c.Interface.Set = KSINTERFACESETID_Standard;
    c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c.Medium.Set = KSMEDIUMSETID_Standard;
    c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c.PinId = PinId;
    c.PinToHandle = nullptr;
    c.Priority.PriorityClass = KSPRIORITY_NORMAL;
    c.Priority.PrioritySubClass = 1;
    std::memcpy(bytes, &c, sizeof(c));
    std::memcpy(bytes + sizeof(c), &m_Format.Data(), formatBytes);
    if (m_Format.HasAttributes()) {
        const detail::ModeAttributeList list = detail::DefaultModeList();
        std::memcpy(bytes + listAt, &list, sizeof(list));
    }
    NTSTATUS status = standin::ks::CreatePin(Filter, bytes, connectBytes, &m_Pin);
    if (!NT_SUCCESS(status)) {
        m_Pin = nullptr;
        return Result::Failure(status, "the endpoint refused a pin for " + m_Format.Describe() + " (" +
                                           StatusText(status) + ")");
    }

    const ULONG periodFrames =
        m_Options.PeriodFrames ? m_Options.PeriodFrames : m_Format.Rate() * DefaultPeriodMs / 1000;
    if (periodFrames == 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "a period of 0 frames");
    const ULONG64 periodBytes = ULONG64(periodFrames) * blockAlign;
    const bool events = m_Options.Buffering == BufferMode::EventDriven;
    const ULONG64 requested = periodBytes * (events ? EventNotifications : PolledPeriods);
    if (requested > 0x7FFFFFFF)
        return Result::Failure(STATUS_INVALID_PARAMETER, "a buffer of " + std::to_string(requested) + " bytes");

    KSRTAUDIO_BUFFER buffer = {};
    Result r;
    if (events) {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request = {};
        request.Property = detail::MakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                                KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = ULONG(requested);
        request.NotificationCount = EventNotifications;
        r = detail::GetExact(m_Pin, Named{"KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION"}, &request, sizeof(request),
                             &buffer, sizeof(buffer));
    } else {
        KSRTAUDIO_BUFFER_PROPERTY request = {};
        request.Property = detail::MakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET);
        request.RequestedBufferSize = ULONG(requested);
        r = detail::GetExact(m_Pin, Named{"KSPROPERTY_RTAUDIO_BUFFER"}, &request, sizeof(request), &buffer,
                             sizeof(buffer));
    }
    if (!r.Ok())
        return r;
    // The buffer must hold whole frames, and with notifications whole
    // periods of whole frames.
    const ULONG parts = events ? EventNotifications : 1;
    if (buffer.BufferAddress == nullptr || buffer.ActualBufferSize == 0 || buffer.ActualBufferSize % parts != 0 ||
        (buffer.ActualBufferSize / parts) % blockAlign != 0)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE,
                               "the endpoint gave a buffer of " + std::to_string(buffer.ActualBufferSize) +
                                   " bytes that does not hold " + std::to_string(parts) + " whole periods of " +
                                   std::to_string(blockAlign) + "-byte frames");
    m_Buffer = static_cast<BYTE*>(buffer.BufferAddress);
    m_BufferBytes = buffer.ActualBufferSize;
    if (events) {
        m_NotificationCount = EventNotifications;
        m_PeriodBytes = m_BufferBytes / EventNotifications;
    } else {
        m_NotificationCount = 0;
        m_PeriodBytes = ULONG(periodBytes < m_BufferBytes ? periodBytes : m_BufferBytes);
    }

    m_StopEvent = standin::ks::CreateEventHandle(true);
    if (events) {
        m_Notify = standin::ks::CreateEventHandle(false);
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request = {};
        request.Property = detail::MakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                                                KSPROPERTY_TYPE_GET);
        request.NotificationEvent = m_Notify;
        status = detail::SendProperty(m_Pin, &request, sizeof(request), nullptr, 0, nullptr);
        if (!NT_SUCCESS(status))
            return detail::Failed(Named{"KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT"}, status);
        m_EventRegistered = true;
    }
    return Result::Success();
}

Result RenderStream::SetState(KSSTATE State)
{
    return detail::SetValue(m_Pin, Named{"KSPROPERTY_CONNECTION_STATE"}, KSPROPSETID_Connection,
                            KSPROPERTY_CONNECTION_STATE, &State, sizeof(State));
}

Result RenderStream::Start()
{
    std::lock_guard guard(m_Lock);
    const Result r = StartLocked();
    Publish(true);
    return r;
}

Result RenderStream::StartLocked()
{
    if (m_Running)
        return Result::Success();
    if (m_Pin == nullptr)
        return Result::Failure(STATUS_INVALID_DEVICE_STATE, "the stream is closed");
    Result r = SetState(KSSTATE_ACQUIRE);
    if (r.Ok())
        r = SetState(KSSTATE_PAUSE);
    if (r.Ok()) {
        // Positions and packet numbers start again from 0 after STOP.
        m_NextPacket = 0;
        m_PacketPending = false;
        m_Written = 0;
        m_Played = 0;
        m_LastPlayOffset = 0;
        if (m_NotificationCount) {
            // Announced before the stream runs, the first packets play first.
            r = WritePacketsUpTo(PacketsAhead);
            m_PeriodsUsed = m_NextPacket;
        } else {
            TopUp();
            if (!NT_SUCCESS(m_Stats.LastError))
                r = Result::Failure(m_Stats.LastError, "the first write into the buffer failed (" +
                                                           StatusText(m_Stats.LastError) + ")");
        }
    }
    if (r.Ok())
        r = SetState(KSSTATE_RUN);
    if (!r.Ok()) {
        SetState(KSSTATE_PAUSE);
        SetState(KSSTATE_STOP);
        return r;
    }
    m_Running = true;
    return r;
}

Result RenderStream::Stop()
{
    StopThread();
    std::lock_guard guard(m_Lock);
    if (!m_Running)
        return Result::Success();
    m_Running = false;
    Result r = SetState(KSSTATE_PAUSE);
    const Result stop = SetState(KSSTATE_STOP);
    Publish(true);
    return r.Ok() ? stop : r;
}

void RenderStream::Close()
{
    if (m_Pin == nullptr)
        return;
    Stop();
    if (m_EventRegistered) {
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request = {};
        request.Property = detail::MakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                                                KSPROPERTY_TYPE_GET);
        request.NotificationEvent = m_Notify;
        detail::SendProperty(m_Pin, &request, sizeof(request), nullptr, 0, nullptr);
        m_EventRegistered = false;
    }
    standin::ks::Close(m_Pin);
    m_Pin = nullptr;
    m_Buffer = nullptr;
    if (m_Notify)
        standin::ks::CloseEventHandle(m_Notify);
    if (m_StopEvent)
        standin::ks::CloseEventHandle(m_StopEvent);
    m_Notify = nullptr;
    m_StopEvent = nullptr;
}

void RenderStream::FillFromSource(BYTE* Destination, ULONG Bytes)
{
    const ULONG blockAlign = m_Format.BlockAlign();
    const ULONG frames = Bytes / blockAlign;
    ULONG got = 0;
    if (!m_Stats.SourceEnded) {
        got = m_Source.Read(Destination, frames);
        if (got > frames)
            got = frames; // a source that claims more than it was asked for
        if (got < frames)
            m_Stats.SourceEnded = true;
    }
    const ULONG data = got * blockAlign;
    std::memset(Destination + data, 0, Bytes - data);
    m_Stats.SourceBytes += data;
    m_Stats.SilenceBytes += Bytes - data;
}

Result RenderStream::WritePacketsUpTo(ULONG64 Target)
{
    const Named what{"KSPROPERTY_RTAUDIO_SETWRITEPACKET"};
    // The driver queues at most a few packets; never announce more per call.
    ULONG budget = 4;
    while (m_NextPacket < Target && budget-- > 0) {
        if (!m_PacketPending) {
            const ULONG offset = ULONG(m_NextPacket % m_NotificationCount) * m_PeriodBytes;
            FillFromSource(m_Buffer + offset, m_PeriodBytes);
            m_PacketPending = true;
        }
        const KSPROPERTY request =
            detail::MakeProperty(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET);
        KSRTAUDIO_SETWRITEPACKET_INFO info = {};
        info.PacketNumber = ULONG(m_NextPacket);
        const NTSTATUS status = detail::SendProperty(m_Pin, &request, sizeof(request), &info, sizeof(info), nullptr);
        if (status == STATUS_DATA_OVERRUN) {
            // The queue is full: the same packet is announced again next time.
            ++m_Stats.PacketRetries;
            return Result::Success();
        }
        if (!NT_SUCCESS(status)) {
            m_Stats.LastError = status;
            return detail::Failed(what, status);
        }
        m_PacketPending = false;
        ++m_NextPacket;
        ++m_Stats.PacketsWritten;
    }
    return Result::Success();
}

void RenderStream::ReadPositions()
{
    KSAUDIO_POSITION position = {};
    Result r = detail::GetValue(m_Pin, Named{"KSPROPERTY_AUDIO_POSITION"}, KSPROPSETID_Audio,
                                KSPROPERTY_AUDIO_POSITION, position);
    if (r.Ok())
        m_Stats.Position = position;
    else
        m_Stats.LastError = r.Status;
    if (m_NotificationCount == 0)
        return;
    KSAUDIO_PRESENTATION_POSITION presentation = {};
    r = detail::GetValue(m_Pin, Named{"KSPROPERTY_RTAUDIO_PRESENTATION_POSITION"}, KSPROPSETID_RtAudio,
                         KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, presentation);
    if (r.Ok())
        m_Stats.Presentation = presentation;
    else
        m_Stats.LastError = r.Status;
}

void RenderStream::HandleNotification()
{
    ULONG count = 0;
    const Result r = detail::GetValue(m_Pin, Named{"KSPROPERTY_RTAUDIO_PACKETCOUNT"}, KSPROPSETID_RtAudio,
                                      KSPROPERTY_RTAUDIO_PACKETCOUNT, count);
    if (r.Ok()) {
        m_Stats.PacketCount = count;
        // The endpoint plays what was announced in order and decides at the
        // start of each period: a period it reached with nothing announced
        // left was silence, and an announcement now does not fill it.
        if (ULONG64(count) + 1 > m_NextPacket + m_Stats.SilencedPeriods)
            m_Stats.SilencedPeriods = ULONG64(count) + 1 - m_NextPacket;
        // Keep announced the packet now playing and the ones after it, up to
        // PacketsAhead in all. The count is the low 32 bits of the endpoint's
        // period counter, the number of the packet now playing; the packets
        // announced beyond it are told by a 32-bit difference, which also
        // keeps a count that jumped wildly to a few packets per wake.
        const LONG ahead = LONG(ULONG(m_NextPacket) - count);
        const ULONG64 before = m_NextPacket;
        if (ahead < LONG(PacketsAhead))
            WritePacketsUpTo(m_NextPacket + ULONG64(LONG64(PacketsAhead) - ahead));
        if (m_NextPacket > before)
            CountLatePackets(m_NextPacket - before);
    } else {
        m_Stats.LastError = r.Status;
    }
    ReadPositions();
}

void RenderStream::CountLatePackets(ULONG64 Announced)
{
    // The count read before announcing misses a period that began while the
    // packets were being written: the endpoint played it as silence, and the
    // packets play a period later. Read after announcing, the count bounds
    // from above where they play: the first after the period now playing and
    // after the one announced before it, the rest one after another. Counting
    // a silenced period too many only reports the end a period late;
    // missing one reports it before it has played.
    ULONG count = 0;
    const Result r = detail::GetValue(m_Pin, Named{"KSPROPERTY_RTAUDIO_PACKETCOUNT"}, KSPROPSETID_RtAudio,
                                      KSPROPERTY_RTAUDIO_PACKETCOUNT, count);
    if (!r.Ok()) {
        m_Stats.LastError = r.Status;
        return;
    }
    m_PeriodsUsed = std::max(m_PeriodsUsed + 1, ULONG64(count) + 2) + Announced - 1;
    if (m_PeriodsUsed > m_NextPacket + m_Stats.SilencedPeriods)
        m_Stats.SilencedPeriods = m_PeriodsUsed - m_NextPacket;
}

void RenderStream::TopUp()
{
    KSAUDIO_POSITION position = {};
    const Result r = detail::GetValue(m_Pin, Named{"KSPROPERTY_AUDIO_POSITION"}, KSPROPSETID_Audio,
                                      KSPROPERTY_AUDIO_POSITION, position);
    const ULONG blockAlign = m_Format.BlockAlign();
    if (!r.Ok()) {
        m_Stats.LastError = r.Status;
        return;
    }
    if (position.PlayOffset >= m_BufferBytes || position.PlayOffset % blockAlign != 0) {
        m_Stats.LastError = STATUS_INVALID_BUFFER_SIZE;
        return;
    }
    m_Stats.Position = position;
    const ULONG offset = ULONG(position.PlayOffset);
    m_Played += (offset + m_BufferBytes - m_LastPlayOffset) % m_BufferBytes;
    m_LastPlayOffset = offset;
    if (m_Written < m_Played) {
        // The endpoint played bytes that were never written.
        ++m_Stats.Underruns;
        m_Written = m_Played;
    }
    ULONG64 lead = ULONG64(m_Options.LeadFrames) * blockAlign;
    if (lead == 0)
        lead = 2ull * m_PeriodBytes;
    if (lead > m_BufferBytes)
        lead = m_BufferBytes;
    const ULONG64 target = m_Played + lead;
    while (m_Written < target) {
        const ULONG at = ULONG(m_Written % m_BufferBytes);
        const ULONG64 room = m_BufferBytes - at;
        const ULONG n = ULONG(target - m_Written < room ? target - m_Written : room);
        FillFromSource(m_Buffer + at, n);
        m_Written += n;
    }
    m_Stats.WrittenBytes = m_Written;
}

bool RenderStream::Step()
{
    std::lock_guard guard(m_Lock);
    if (!m_Running)
        return false;
    if (m_NotificationCount == 0) {
        TopUp();
        Publish();
        return true;
    }
    if (!standin::ks::WaitEvent(m_Notify, 0))
        return false;
    ++m_Stats.Notifications;
    HandleNotification();
    Publish();
    return true;
}

Result RenderStream::StartThread()
{
    std::lock_guard guard(m_Lock);
    if (!m_Running)
        return Result::Failure(STATUS_INVALID_DEVICE_STATE, "the stream is not running");
    if (m_Thread.joinable())
        return Result::Success();
    m_ThreadStop = false;
    KeResetEvent(standin::ks::EventOf(m_StopEvent));
    m_Thread = std::thread([this] { ThreadMain(); });
    return Result::Success();
}

Result RenderStream::Play()
{
    std::unique_lock guard(m_Lock);
    if (m_Thread.joinable())
        return Result::Success();
    if (m_Pin == nullptr)
        return Result::Failure(STATUS_INVALID_DEVICE_STATE, "the stream is closed");
    m_ThreadStop = false;
    KeResetEvent(standin::ks::EventOf(m_StopEvent));
    // Shared with the thread, which may still be inside set_value when the
    // caller has its result and returns.
    auto started = std::make_shared<std::promise<Result>>();
    std::future<Result> result = started->get_future();
    guard.unlock();
    m_Thread = std::thread([this, started] {
        KeSetPriorityThread(KeGetCurrentThread(), ThreadPriority);
        Result r;
        {
            std::lock_guard lock(m_Lock);
            r = StartLocked();
            Publish();
        }
        const bool ok = r.Ok();
        started->set_value(std::move(r));
        if (ok)
            ThreadMain();
    });
    Result r = result.get();
    if (!r.Ok())
        StopThread();
    return r;
}

void RenderStream::StopThread()
{
    if (!m_Thread.joinable())
        return;
    m_ThreadStop = true;
    KeSetEvent(standin::ks::EventOf(m_StopEvent), 0, FALSE);
    m_Thread.join();
}

void RenderStream::ThreadMain()
{
    KeSetPriorityThread(KeGetCurrentThread(), ThreadPriority);
    const bool events = m_NotificationCount != 0;
    const ULONG64 periodUnits = ULONG64(m_PeriodBytes / m_Format.BlockAlign()) * 10'000'000 / m_Format.Rate();
    PVOID objects[2] = {standin::ks::EventOf(m_StopEvent), events ? standin::ks::EventOf(m_Notify) : nullptr};
    while (!m_ThreadStop) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -LONGLONG(events ? periodUnits * WaitPeriods : periodUnits);
        const NTSTATUS status =
            KeWaitForMultipleObjects(events ? 2 : 1, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (status == STATUS_WAIT_0 || m_ThreadStop)
            break;
        std::lock_guard guard(m_Lock);
        if (!events) {
            TopUp();
            Publish();
            continue;
        }
        if (status == STATUS_WAIT_1) {
            ++m_Stats.Notifications;
            HandleNotification();
        } else {
            // No notification in time: catch up with where the endpoint is.
            ++m_Stats.Timeouts;
            HandleNotification();
        }
        Publish();
    }
}

void RenderStream::Publish(bool Wait)
{
    std::unique_lock published(m_PublishedLock, std::defer_lock);
    if (Wait)
        published.lock();
    else if (!published.try_lock())
        return;
    m_Published = m_Stats;
}

StreamStatistics RenderStream::Statistics() const
{
    std::lock_guard guard(m_PublishedLock);
    return m_Published;
}

} // namespace standin::audioengine

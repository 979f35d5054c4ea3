// The engine tests' WaveRT miniport.
#include "test_miniport.h"

#include <standin/portcls.h>

#include <cstring>
#include <utility>
#include <new>

namespace aetest {
namespace {

// Interrupt time counts 100 ns units, so Advance turns elapsed time into frames with this: 10 ms
// is 100000 units, and 100000 * 48000 / 10000000 gives 480 frames.
constexpr ULONGLONG UnitsPerSecond = 10'000'000;
// The endpoint's packet queue holds at most this many packets; SetWritePacket refuses the next one
// with STATUS_DATA_OVERRUN.
constexpr ULONG QueueSlots = 4;

bool SameGuid(const GUID& a, const GUID& b)
{
    return IsEqualGUID(a, b);
}

// Builds the extensible stereo PCM row that ProposedFormat replies with; for 48000 Hz with 16-bit
// containers, nBlockAlign is 4 and nAvgBytesPerSec is 192000.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeRow(const PcmFormat& f)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE row = {};
    row.DataFormat.FormatSize = sizeof(row);
    row.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    row.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    row.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& w = row.WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = 2;
    w.Format.nSamplesPerSec = f.Rate;
    w.Format.wBitsPerSample = f.ContainerBits;
    w.Format.nBlockAlign = USHORT(2 * f.ContainerBits / 8);
    w.Format.nAvgBytesPerSec = f.Rate * w.Format.nBlockAlign;
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = f.ValidBits;
    w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return row;
}

// Whether the filter takes a data format of Bytes bytes: stereo PCM at one
// of the accepted rates and widths, tagged PCM or extensible.
bool Takes(EndpointState& State, const void* Format, ULONG Bytes)
{
    // Anything shorter than a plain WAVEFORMATEX format is refused before any bytes are read.
    if (Bytes < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    // The copy goes into a zeroed extensible struct and never takes more than Bytes, so a plain
    // PCM format leaves the extension fields zero rather than reading past the caller's data.
    std::memcpy(&f, Format, Bytes < sizeof(f) ? Bytes : sizeof(f));
    const WAVEFORMATEX& w = f.WaveFormatExt.Format;
    if (!SameGuid(f.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !SameGuid(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) || w.nChannels != 2)
        return false;
    // Tagged PCM has no valid-bits field, so its valid bits equal its container bits; extensible
    // formats must be full size before their wValidBitsPerSample is trusted.
    USHORT valid = w.wBitsPerSample;
    if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (Bytes < sizeof(f))
            return false;
        valid = f.WaveFormatExt.Samples.wValidBitsPerSample;
    } else if (w.wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    // A format matches only if rate, container bits, valid bits and a block align of two channels'
    // worth of containers all equal one accepted row: 48000/16/16 needs block align 4.
    std::lock_guard guard(State.Lock);
    for (const PcmFormat& a : State.Accepted) {
        if (a.Rate == w.nSamplesPerSec && a.ContainerBits == w.wBitsPerSample && a.ValidBits == valid &&
            w.nBlockAlign == 2 * a.ContainerBits / 8)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The stream
// ---------------------------------------------------------------------------

class TestStream : public IMiniportWaveRTStreamNotification, public IMiniportWaveRTOutputStream, public CUnknown {
public:
    // Block align and rate come from the format NewStream accepted; the high-resolution timer
    // drives OnTick, and StreamOpen lets tests see whether a pin exists.
    TestStream(EndpointState& State, PPORTWAVERTSTREAM PortStream, ULONG BlockAlign, ULONG Rate)
        : CUnknown(nullptr)
        , m_State(State)
        , m_PortStream(PortStream)
        , m_BlockAlign(BlockAlign)
        , m_Rate(Rate)
    {
        m_Timer = ExAllocateTimer(&TestStream::OnTick, this, EX_TIMER_HIGH_RESOLUTION);
        std::lock_guard guard(m_State.Lock);
        m_State.StreamOpen = true;
    }
    ~TestStream() override
    {
        // The timer is cancelled and waited for before the stream goes away, so OnTick never runs
        // on a destroyed object.
        ExDeleteTimer(m_Timer, TRUE, TRUE, nullptr);
        std::lock_guard guard(m_State.Lock);
        m_State.StreamOpen = false;
    }

    DECLARE_STD_UNKNOWN();

    // The format is fixed when the stream is created; changing it is not offered.
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }

    // Every requested state is appended to States before anything else, so tests see the exact
    // order of transitions.
    NTSTATUS SetState(KSSTATE State) override
    {
        {
            std::lock_guard guard(m_State.Lock);
            m_State.States.push_back(State);
        }
        if (State == KSSTATE_RUN) {
            std::lock_guard guard(m_Lock);
            // RUN snapshots interrupt time and the current frame count, so Advance measures from
            // here and the position carries on after a pause; the timer fires after 1 ms and then
            // every 1 ms.
            m_RunAt = KeQueryInterruptTime();
            m_FramesAtRun = m_Linear / m_BlockAlign;
            m_Running = true;
            ExSetTimer(m_Timer, -10'000, 10'000, nullptr);
        } else if (m_Running) {
            ExCancelTimer(m_Timer, nullptr);
            KeFlushQueuedDpcs();
            std::lock_guard guard(m_Lock);
            Advance();
            m_Running = false;
        }
        // STOP rewinds the position, period count and queue and leaves packet mode, so a restarted
        // stream's packets count from 0 again; the buffer itself stays allocated.
        if (State == KSSTATE_STOP) {
            std::lock_guard guard(m_Lock);
            m_Linear = 0;
            m_Periods = 0;
            m_Queue.clear();
            m_PacketMode = false;
            m_HasData = false;
        }
        return STATUS_SUCCESS;
    }

    // Play and write offsets are both the linear position wrapped to the buffer: with a 7680-byte
    // buffer, 8000 bytes played gives 320. Without a buffer they are 0.
    NTSTATUS GetPosition(PKSAUDIO_POSITION Position) override
    {
        std::lock_guard guard(m_Lock);
        Advance();
        Position->PlayOffset = Position->WriteOffset = m_BufferBytes ? m_Linear % m_BufferBytes : 0;
        return STATUS_SUCCESS;
    }

    // A plain buffer has no notification count, so Advance plays it cyclically with no periods and
    // no events.
    NTSTATUS AllocateAudioBuffer(ULONG RequestedSize, PMDL* Mdl, ULONG* ActualSize, ULONG* Offset,
                                 MEMORY_CACHING_TYPE* CacheType) override
    {
        return Allocate(0, RequestedSize, Mdl, ActualSize, Offset, CacheType);
    }
    void FreeAudioBuffer(PMDL Mdl, ULONG) override { Free(Mdl); }
    // Latency is reported as zero, and no position or clock register is offered.
    void GetHWLatency(PKSRTAUDIO_HWLATENCY Latency) override { *Latency = {}; }
    NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }

    // The buffer must split evenly into periods: 3840 bytes with 2 notifications gives 1920-byte
    // periods, while 3841 is refused.
    NTSTATUS AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* Mdl,
                                            ULONG* ActualSize, ULONG* Offset, MEMORY_CACHING_TYPE* CacheType) override
    {
        if (NotificationCount == 0 || RequestedSize % NotificationCount != 0)
            return STATUS_INVALID_PARAMETER;
        return Allocate(NotificationCount, RequestedSize, Mdl, ActualSize, Offset, CacheType);
    }
    void FreeBufferWithNotification(PMDL Mdl, ULONG) override { Free(Mdl); }

    // Registering the same event twice fails; the count is mirrored into RegisteredEvents. As
    // elsewhere, m_Lock is taken before the state's lock.
    NTSTATUS RegisterNotificationEvent(PKEVENT Event) override
    {
        std::lock_guard guard(m_Lock);
        for (PKEVENT e : m_Events) {
            if (e == Event)
                return STATUS_UNSUCCESSFUL;
        }
        m_Events.push_back(Event);
        std::lock_guard state(m_State.Lock);
        m_State.RegisteredEvents = m_Events.size();
        return STATUS_SUCCESS;
    }
    // Unregistering an event that was never registered gives STATUS_NOT_FOUND and changes nothing.
    NTSTATUS UnregisterNotificationEvent(PKEVENT Event) override
    {
        std::lock_guard guard(m_Lock);
        for (auto it = m_Events.begin(); it != m_Events.end(); ++it) {
            if (*it == Event) {
                m_Events.erase(it);
                std::lock_guard state(m_State.Lock);
                m_State.RegisteredEvents = m_Events.size();
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }

    // Packets exist only with a notification buffer, and an end-of-stream flag is refused; the
    // end-of-stream length argument is ignored.
    NTSTATUS SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG) override
    {
        if (m_NotificationCount == 0)
            return STATUS_NOT_SUPPORTED;
        if (Flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM)
            return STATUS_INVALID_PARAMETER;
        // A period can begin between the engine's look at the count and its
        // announcement.
        ULONGLONG late = 0;
        {
            std::lock_guard state(m_State.Lock);
            // The injected delay is consumed once through exchange, so only the next announcement
            // is late; the clock moves before Advance runs, letting a period begin, and play as
            // silence, before this packet is queued.
            late = std::exchange(m_State.NextAnnouncementLateBy, 0);
        }
        if (late != 0)
            standin::clock::Advance(late);
        std::lock_guard guard(m_Lock);
        Advance();
        std::lock_guard state(m_State.Lock);
        // The full-queue check comes after Advance has popped any packets the position already
        // passed; a refused packet is counted and nothing is queued.
        if (m_Queue.size() >= QueueSlots) {
            ++m_State.RefusedPackets;
            return STATUS_DATA_OVERRUN;
        }
        // The packet's bytes are copied from slot PacketNumber modulo the notification count at
        // announcement time; with 2 notifications, packet 3 is bytes 1920 to 3839, and later
        // writes to that slot do not change it.
        const BYTE* from = m_Buffer + (PacketNumber % m_NotificationCount) * m_Period;
        m_Queue.emplace_back(from, from + m_Period);
        m_PacketMode = true;
        m_State.AnnouncedPackets.push_back(PacketNumber);
        return STATUS_SUCCESS;
    }

    // The position in frames is the linear byte position over block align, stamped with the
    // precise interrupt time taken after advancing.
    NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* Position) override
    {
        if (m_NotificationCount == 0)
            return STATUS_NOT_SUPPORTED;
        std::lock_guard guard(m_Lock);
        Advance();
        Position->u64PositionInBlocks = m_Linear / m_BlockAlign;
        ULONG64 qpc = 0;
        KeQueryInterruptTimePrecise(&qpc);
        Position->u64QPCPosition = qpc;
        return STATUS_SUCCESS;
    }

    // The count is the number of whole periods played since STOP, brought up to date first.
    NTSTATUS GetPacketCount(ULONG* PacketCount) override
    {
        if (m_NotificationCount == 0)
            return STATUS_NOT_SUPPORTED;
        std::lock_guard guard(m_Lock);
        Advance();
        *PacketCount = ULONG(m_Periods);
        return STATUS_SUCCESS;
    }

private:
    // The size is rounded down to whole frames, and a zero result fails; pages are requested below
    // 4 GB. When OddBuffer is set the reported size is one byte short, while m_BufferBytes keeps
    // the real size.
    NTSTATUS Allocate(ULONG Count, ULONG RequestedSize, PMDL* Mdl, ULONG* ActualSize, ULONG* Offset,
                      MEMORY_CACHING_TYPE* CacheType)
    {
        const ULONG size = RequestedSize - RequestedSize % m_BlockAlign;
        if (size == 0)
            return STATUS_UNSUCCESSFUL;
        PHYSICAL_ADDRESS high;
        high.QuadPart = 0xFFFFFFFF;
        PMDL mdl = m_PortStream->AllocatePagesForMdl(high, size);
        if (mdl == nullptr)
            return STATUS_UNSUCCESSFUL;
        BYTE* address = static_cast<BYTE*>(m_PortStream->MapAllocatedPages(mdl, MmCached));
        {
            std::lock_guard guard(m_Lock);
            m_Buffer = address;
            m_BufferBytes = size;
            m_NotificationCount = Count;
            m_Period = Count ? size / Count : 0;
        }
        std::lock_guard state(m_State.Lock);
        ++m_State.BufferRequests;
        m_State.NotificationsRequested = Count;
        *Mdl = mdl;
        *ActualSize = m_State.OddBuffer ? size - 1 : size;
        *Offset = 0;
        *CacheType = MmCached;
        return STATUS_SUCCESS;
    }

    // The buffer fields are cleared under the lock, but unmapping and freeing happen after it is
    // released.
    void Free(PMDL Mdl)
    {
        BYTE* address = nullptr;
        {
            std::lock_guard guard(m_Lock);
            address = m_Buffer;
            m_Buffer = nullptr;
            m_BufferBytes = 0;
            m_NotificationCount = 0;
        }
        if (Mdl) {
            if (address)
                m_PortStream->UnmapAllocatedPages(address, Mdl);
            m_PortStream->FreePagesFromMdl(Mdl);
        }
    }

    // Moves the position to where interrupt time says; plays what it passes
    // over: queued packets period by period once packets are used, the
    // cyclic buffer itself otherwise. m_Lock held.
    void Advance()
    {
        // Nothing plays while stopped or paused, or before a buffer exists.
        if (!m_Running || m_BufferBytes == 0)
            return;
        // The target is counted from the RUN snapshot: 10 ms after RUN at 48000 Hz, with 4-byte
        // frames, is 480 frames and 1920 bytes.
        const ULONGLONG frames = m_FramesAtRun + (KeQueryInterruptTime() - m_RunAt) * m_Rate / UnitsPerSecond;
        const ULONGLONG target = frames * m_BlockAlign;
        std::lock_guard state(m_State.Lock);
        // Bytes are played in chunks that never cross a period boundary or the buffer's end; each
        // time the position sits exactly on a period start, including 0, StartPeriod chooses what
        // that period plays.
        while (m_Linear < target) {
            ULONGLONG n = target - m_Linear;
            if (m_Period) {
                const ULONGLONG inPeriod = m_Linear % m_Period;
                if (inPeriod == 0)
                    StartPeriod();
                n = std::min<ULONGLONG>(n, m_Period - inPeriod);
            }
            const ULONGLONG at = m_Linear % m_BufferBytes;
            n = std::min<ULONGLONG>(n, m_BufferBytes - at);
            // Before any packet is announced the cyclic buffer plays directly; after that each
            // period plays the front packet at the same offset within the period, or zeros if no
            // packet was queued.
            if (!m_PacketMode) {
                m_State.Played.insert(m_State.Played.end(), m_Buffer + at, m_Buffer + at + n);
            } else if (m_HasData) {
                const auto& packet = m_Queue.front();
                const ULONGLONG from = m_Linear % m_Period;
                m_State.Played.insert(m_State.Played.end(), packet.begin() + from, packet.begin() + from + n);
            } else {
                m_State.Played.insert(m_State.Played.end(), n, 0);
            }
            m_Linear += n;
        }
        // Events are set once per call when the period count rose, however many periods passed: a
        // 30 ms gap raises the count to 3 but sets each event only once.
        const ULONGLONG periods = m_Period ? m_Linear / m_Period : 0;
        if (periods > m_Periods) {
            m_Periods = periods;
            for (PKEVENT e : m_Events)
                KeSetEvent(e, 0, FALSE);
        }
    }

    // m_Lock and the state's lock held.
    void StartPeriod()
    {
        // The packet that filled the finished period is dropped, and the next one in the queue, if
        // any, plays now; a period is counted as silent only in packet mode.
        if (m_HasData)
            m_Queue.pop_front();
        m_HasData = !m_Queue.empty();
        if (!m_HasData && m_PacketMode)
            ++m_State.SilentPeriods;
    }

    static void OnTick(PEX_TIMER, PVOID Context)
    {
        // Timer callback, every 1 ms while running, so playback and notifications progress even
        // when no one asks for the position.
        auto* self = static_cast<TestStream*>(Context);
        std::lock_guard guard(self->m_Lock);
        self->Advance();
    }

    EndpointState& m_State;
    PPORTWAVERTSTREAM m_PortStream;
    ULONG m_BlockAlign;
    ULONG m_Rate;
    PEX_TIMER m_Timer = nullptr;
    // Guards every stream field below; it is always taken before the state's lock, never after it.
    std::mutex m_Lock;
    BYTE* m_Buffer = nullptr;
    ULONG m_BufferBytes = 0;
    ULONG m_NotificationCount = 0;
    ULONG m_Period = 0;
    std::vector<PKEVENT> m_Events;
    bool m_Running = false;
    ULONGLONG m_RunAt = 0;
    ULONGLONG m_FramesAtRun = 0;
    // Bytes played since STOP; it never wraps, and offsets are taken modulo the buffer or period
    // size.
    ULONGLONG m_Linear = 0;
    // Whole periods already reported; events are set only when this rises.
    ULONGLONG m_Periods = 0;
    // Copies of announced packets, front first; the front is the one playing while m_HasData is
    // set.
    std::deque<std::vector<BYTE>> m_Queue;
    // Set by the first accepted packet; from then on the queue, not the buffer, is what plays.
    bool m_PacketMode = false;
    bool m_HasData = false;
};

// The base stream interface and IUnknown resolve to the notification interface; the output stream
// resolves separately. Anything else clears Object, and each success adds a reference.
NTSTATUS TestStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (SameGuid(Iid, IID_IUnknown) || SameGuid(Iid, IID_IMiniportWaveRTStream) ||
        SameGuid(Iid, IID_IMiniportWaveRTStreamNotification)) {
        *Object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    } else if (SameGuid(Iid, IID_IMiniportWaveRTOutputStream)) {
        *Object = static_cast<IMiniportWaveRTOutputStream*>(this);
    } else {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The filter
// ---------------------------------------------------------------------------

NTSTATUS ProposedFormat(PPCPROPERTY_REQUEST Request);
NTSTATUS FormatChangeEvent(PPCEVENT_REQUEST Request);

// The first proposal property answers set and basic support and the second answers get and basic
// support; ProposedFormat tells them apart by property Id.
const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     ProposedFormat},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     ProposedFormat},
};
// Only enabling the format-change event is routed, to FormatChangeEvent.
const PCEVENT_ITEM FilterEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     FormatChangeEvent},
};
// The counts here, 2 properties, 0 methods and 1 event, must match the arrays above.
const PCAUTOMATION_TABLE FilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, FilterProperties, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 1,
    FilterEvents, 0};

// Up to two channels, 16 to 32 bits, 44.1 to 384 kHz; the attributes flag says an attribute list
// follows this range in the ranges array.
KSDATARANGE_AUDIO MakeRenderRange()
{
    KSDATARANGE_AUDIO r = {};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = 2;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = 32;
    r.MinimumSampleFrequency = 44100;
    r.MaximumSampleFrequency = 384000;
    return r;
}
KSDATARANGE_AUDIO RenderRange = MakeRenderRange();
// The range's attribute list, as a pin descriptor gives it: a signal
// processing mode may accompany a format.
KSATTRIBUTE RenderModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE RenderAttributes[] = {&RenderModeAttribute};
KSATTRIBUTE_LIST RenderRangeAttributes = {1, RenderAttributes};
// The second entry is the range's attribute list, not a second range; pin 0 counts it in
// DataRangesCount.
const PKSDATARANGE RenderRanges[] = {&RenderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&RenderRangeAttributes)};
// The bridge pin carries analog audio with no format specifier.
KSDATARANGE MakeBridgeRange()
{
    KSDATARANGE r = {};
    r.FormatSize = sizeof(KSDATARANGE);
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return r;
}
KSDATARANGE BridgeRange = MakeBridgeRange();
const PKSDATARANGE BridgeRanges[] = {&BridgeRange};

// Pin 0 is the single-instance render sink taking data in; any other index gives the bridge pin
// that carries the output.
PCPIN_DESCRIPTOR MakePins(int Which)
{
    PCPIN_DESCRIPTOR p = {};
    if (Which == 0) {
        p.MaxGlobalInstanceCount = 1;
        p.MaxFilterInstanceCount = 1;
        p.KsPinDescriptor.DataRangesCount = 2;
        p.KsPinDescriptor.DataRanges = RenderRanges;
        p.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    } else {
        p.KsPinDescriptor.DataRangesCount = 1;
        p.KsPinDescriptor.DataRanges = BridgeRanges;
        p.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    }
    p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return p;
}
const PCPIN_DESCRIPTOR FilterPins[] = {MakePins(0), MakePins(1)};
// One connection, from filter pin 0 to filter pin 1, with no nodes between.
const PCCONNECTION_DESCRIPTOR FilterConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
PCFILTER_DESCRIPTOR FilterDescriptor = {0, &FilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, FilterPins,
                                        sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1, FilterConnections, 0, nullptr};

class TestFilter : public IMiniportWaveRT, public CUnknown {
public:
    explicit TestFilter(EndpointState& State)
        : CUnknown(nullptr)
        , m_State(State)
    {
    }
    // Releases the port events interface taken in Init.
    ~TestFilter() override
    {
        if (m_Events)
            m_Events->Release();
    }

    DECLARE_STD_UNKNOWN();

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        *Description = &FilterDescriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Port events are kept only if the port offers them; without them, adding a format-change
    // event fails, yet Init still succeeds.
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT Port) override
    {
        PVOID events = nullptr;
        if (NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, &events)))
            m_Events = static_cast<PPORTEVENTS>(events);
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                       PKSDATAFORMAT DataFormat) override
    {
        *Stream = nullptr;
        // Only rendering on pin 0 is served.
        if (Capture || Pin != 0)
            return STATUS_NOT_SUPPORTED;
        // The format is checked with its own FormatSize; its size and flags are recorded so tests
        // can see what the engine proposed.
        if (!Takes(m_State, DataFormat, DataFormat->FormatSize))
            return STATUS_NO_MATCH;
        {
            std::lock_guard guard(m_State.Lock);
            m_State.StreamFormatSize = DataFormat->FormatSize;
            m_State.StreamFormatFlags = DataFormat->Flags;
        }
        // Block align and rate are read from the WAVEFORMATEX part, which plain and extensible
        // formats share.
        const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(DataFormat);
        auto* stream = new (std::nothrow)
            TestStream(m_State, PortStream, wave->WaveFormatEx.nBlockAlign, wave->WaveFormatEx.nSamplesPerSec);
        if (stream == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The caller receives the stream with the one reference taken here.
        stream->NonDelegatingAddRef();
        *Stream = static_cast<IMiniportWaveRTStreamNotification*>(stream);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION Description) override
    {
        *Description = {};
        return STATUS_SUCCESS;
    }

    EndpointState& State() { return m_State; }
    PPORTEVENTS Events() const { return m_Events; }

private:
    EndpointState& m_State;
    PPORTEVENTS m_Events = nullptr;
};

NTSTATUS TestFilter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    // Only the miniport interfaces resolve; any other request clears Object.
    if (SameGuid(Iid, IID_IUnknown) || SameGuid(Iid, IID_IMiniport) || SameGuid(Iid, IID_IMiniportWaveRT)) {
        *Object = static_cast<IMiniportWaveRT*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

TestFilter* FilterOf(PUNKNOWN Major)
{
    // Property and event handlers find their filter through MajorTarget; anything that is not a
    // TestFilter gives null.
    return dynamic_cast<TestFilter*>(Major);
}

NTSTATUS ProposedFormat(PPCPROPERTY_REQUEST Request)
{
    TestFilter* filter = FilterOf(Request->MajorTarget);
    // The instance begins with 8 bytes whose first ULONG is the pin number; anything after them is
    // the caller's attribute list.
    if (filter == nullptr || Request->InstanceSize < 8)
        return STATUS_INVALID_PARAMETER;
    const ULONG pin = *static_cast<const ULONG*>(Request->Instance);
    if (pin != 0)
        return STATUS_NOT_SUPPORTED;
    EndpointState& state = filter->State();
    // A set only checks the proposed format, which must be at least a full extensible format.
    if (Request->PropertyItem->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
            return STATUS_SUCCESS;
        if (Request->ValueSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
            return STATUS_BUFFER_TOO_SMALL;
        return Takes(state, Request->Value, Request->ValueSize) ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }

    // The preferred row, with the caller's attribute list behind it.
    const ULONG listBytes = Request->InstanceSize - 8;
    // The reply is the row followed by the caller's attribute list; with no list it is exactly the
    // row's size.
    const ULONG total = ULONG(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) + listBytes;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE row;
    ProposalFault fault;
    {
        std::lock_guard guard(state.Lock);
        // at() throws if Preferred is not a valid index into Accepted.
        row = MakeRow(state.Accepted.at(state.Preferred));
        fault = state.Fault;
    }
    // The NotWave fault clears the specifier, so the reply no longer describes a WAVEFORMATEX
    // format.
    if (fault == ProposalFault::NotWave)
        row.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // A zero-size value is a size query: the needed size comes back with STATUS_BUFFER_OVERFLOW.
    if (Request->ValueSize == 0) {
        Request->ValueSize = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < total)
        return STATUS_BUFFER_TOO_SMALL;
    // The reply always claims an attribute list follows, even when the caller's list was empty.
    row.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    std::memcpy(Request->Value, &row, sizeof(row));
    std::memcpy(static_cast<BYTE*>(Request->Value) + sizeof(row), static_cast<const BYTE*>(Request->Instance) + 8,
                listBytes);
    // The ShortReply fault reports 40 bytes although the full reply was written.
    Request->ValueSize = fault == ProposalFault::ShortReply ? 40 : total;
    return STATUS_SUCCESS;
}

NTSTATUS FormatChangeEvent(PPCEVENT_REQUEST Request)
{
    TestFilter* filter = FilterOf(Request->MajorTarget);
    if (filter == nullptr || !SameGuid(*Request->EventItem->Set, KSEVENTSETID_PinCapsChange))
        return STATUS_INVALID_PARAMETER;
    // Only adding an event does anything; other verbs succeed without action.
    if (Request->Verb == PCEVENT_VERB_ADD) {
        if (Request->EventEntry == nullptr || filter->Events() == nullptr)
            return STATUS_UNSUCCESSFUL;
        filter->Events()->AddEventToEventList(Request->EventEntry);
    }
    return STATUS_SUCCESS;
}

} // namespace

// The device, the port, the filter and the subdevice registration are set up in order, each step
// only if the one before succeeded; m_Status keeps the first failure.
TestEndpoint::TestEndpoint()
{
    m_Device = standin::io::CreatePhysicalDevice(L"ROOT\\MEDIA\\0000");
    m_Status = PcNewPort(&m_Port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(m_Status))
        return;
    auto* filter = new TestFilter(m_State);
    // The one reference taken here is held by m_Miniport and released in the destructor.
    filter->NonDelegatingAddRef();
    m_Miniport = static_cast<IMiniportWaveRT*>(filter);
    m_Status = m_Port->Init(m_Device, nullptr, m_Miniport, nullptr, nullptr);
    if (NT_SUCCESS(m_Status))
        m_Status = PcRegisterSubdevice(m_Device, L"Wave", m_Port);
}

TestEndpoint::~TestEndpoint()
{
    // The subdevice is unregistered only if setup fully succeeded; the port, the miniport and then
    // the device are released.
    if (m_Port) {
        PVOID unregister = nullptr;
        if (NT_SUCCESS(m_Status) && NT_SUCCESS(m_Port->QueryInterface(IID_IUnregisterSubdevice, &unregister))) {
            static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(m_Device, m_Port);
            static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
        }
        m_Port->Release();
    }
    if (m_Miniport)
        m_Miniport->Release();
    if (m_Device)
        IoDeleteDevice(m_Device);
}

// Signals the format-change event to every entry added for pin 0, as a pin event rather than a
// node event.
void TestEndpoint::RaiseFormatChange()
{
    auto* filter = dynamic_cast<TestFilter*>(m_Miniport);
    GUID set = KSEVENTSETID_PinCapsChange;
    if (filter && filter->Events())
        filter->Events()->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
}

} // namespace aetest

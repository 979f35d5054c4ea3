/*
 * Implements miniports that the tests hand to the port class driver, built on static KS
 * descriptors: a wave filter with a ranged render pin and a bridge pin, and a topology filter made
 * of two bridge pins. The port reads the static descriptor through GetDescription and gives the
 * miniport its IPortEvents in Init. It calls TestPropertyHandler and TestEventHandler with the
 * miniport as MajorTarget, and these handlers and the streams write what they see into public
 * fields that the tests read. NewStream creates a TestWaveStream, which holds a reference to its
 * miniport and passes buffer work to the port stream. TestPowerAdapter only records power calls
 * and returns a status that the test sets.
 */
#include "test_miniports.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>

namespace pctest {
namespace {

// Builds a PCM range that carries KSDATARANGE_ATTRIBUTES, so whoever reads RenderRanges must
// expect an attribute list in the entry after this range.
KSDATARANGE_AUDIO MakeRenderRange()
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = 2;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = 32;
    r.MinimumSampleFrequency = 44100;
    r.MaximumSampleFrequency = 192000;
    return r;
}

// The range's attributes as a pin descriptor attaches them.
KSATTRIBUTE RenderModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
// RenderAttributes lists this one attribute. Its count of 1 must match the array.
PKSATTRIBUTE RenderAttributeArray[] = {&RenderModeAttribute};
const KSATTRIBUTE_LIST RenderAttributes = {1, RenderAttributeArray};

// Bridge ranges describe an analog connection with no format specifier, so no format fields are
// set.
KSDATARANGE MakeBridgeRange()
{
    KSDATARANGE r{};
    r.FormatSize = sizeof(KSDATARANGE);
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return r;
}
const KSDATARANGE BridgeRange = MakeBridgeRange();

// The attribute list sits right after the range it belongs to and is cast to PKSDATARANGE only so
// it fits in the same array. That is why pin 0 counts two entries.
const PKSDATARANGE RenderRanges[] = {reinterpret_cast<PKSDATARANGE>(const_cast<KSDATARANGE_AUDIO*>(&RenderRange)),
                                     reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&RenderAttributes))};
const PKSDATARANGE BridgeRanges[] = {const_cast<PKSDATARANGE>(&BridgeRange)};

// Valid only when Major is the IMiniportWaveRT pointer of a TestWaveMiniport, which is the pointer
// NonDelegatingQueryInterface hands out. Any other IUnknown would give a bad object.
TestWaveMiniport* WaveOf(PUNKNOWN Major)
{
    return static_cast<TestWaveMiniport*>(static_cast<IMiniportWaveRT*>(Major));
}

NTSTATUS TestPropertyHandler(PPCPROPERTY_REQUEST r)
{
    // The requestor mode is recorded before the property id is checked, so even unknown ids update
    // it. A request with no IRP records -1.
    auto* miniport = WaveOf(r->MajorTarget);
    miniport->LastRequestorMode = r->Irp ? r->Irp->RequestorMode : -1;
    switch (r->PropertyItem->Id) {
    case PropValue:
        // A basic-support query answers with the item's own flags, for example GET|BASICSUPPORT
        // for PropValue. A buffer too small to hold them reports size 0.
        if (r->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
            if (r->ValueSize < sizeof(ULONG)) {
                r->ValueSize = 0;
                return STATUS_BUFFER_TOO_SMALL;
            }
            *static_cast<ULONG*>(r->Value) = r->PropertyItem->Flags;
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        // An empty buffer is a size query: it answers 4 bytes needed with STATUS_BUFFER_OVERFLOW.
        // A nonzero buffer of 1 to 3 bytes is plainly too small.
        if (r->ValueSize == 0) {
            r->ValueSize = sizeof(ULONG);
            return STATUS_BUFFER_OVERFLOW;
        }
        if (r->ValueSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(r->Value, &TestValue, sizeof(ULONG));
        r->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    case PropSetOnly:
        if (r->ValueSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        // Only the first 4 bytes of a larger buffer are taken. ValueSize is left as the caller
        // sent it.
        std::memcpy(&miniport->SetOnlyValue, r->Value, sizeof(ULONG));
        return STATUS_SUCCESS;
    case PropShort:
        if (r->ValueSize < 2)
            return STATUS_BUFFER_TOO_SMALL;
        // Any buffer of 2 or more bytes gets exactly 2 bytes written, and ValueSize is cut to 2.
        // An 8-byte buffer therefore comes back reporting 2.
        static_cast<UCHAR*>(r->Value)[0] = 0xAB;
        static_cast<UCHAR*>(r->Value)[1] = 0xCD;
        r->ValueSize = 2;
        return STATUS_SUCCESS;
    }
    // Ids not in the switch fall through to here.
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS TestEventHandler(PPCEVENT_REQUEST r)
{
    auto* miniport = WaveOf(r->MajorTarget);
    // Every verb is recorded before it is handled, including ones that fail.
    miniport->EventVerbs.push_back(r->Verb);
    if (r->Verb == PCEVENT_VERB_ADD) {
        // PortEvents is set only by a successful Init. Without it an ADD fails and the entry is
        // not listed. Other verbs always succeed.
        if (miniport->PortEvents == nullptr)
            return STATUS_UNSUCCESSFUL;
        miniport->PortEvents->AddEventToEventList(r->EventEntry);
    }
    return STATUS_SUCCESS;
}

// The counts in WaveAutomation (3 properties, 0 methods, 1 event) must match these arrays.
const PCPROPERTY_ITEM WaveProperties[] = {
    {&PropSetTest, PropValue, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, TestPropertyHandler},
    {&PropSetTest, PropSetOnly, PCPROPERTY_ITEM_FLAG_SET, TestPropertyHandler},
    {&PropSetTest, PropShort, PCPROPERTY_ITEM_FLAG_GET, TestPropertyHandler},
};
const PCEVENT_ITEM WaveEvents[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT | PCEVENT_ITEM_FLAG_BASICSUPPORT, TestEventHandler},
};
const PCAUTOMATION_TABLE WaveAutomation = {sizeof(PCPROPERTY_ITEM), 3, WaveProperties, sizeof(PCMETHOD_ITEM), 0,
                                           nullptr, sizeof(PCEVENT_ITEM), 1, WaveEvents, 0};

// The same limit is used for global and per-filter instances.
PCPIN_DESCRIPTOR MakePin(ULONG Instances, ULONG RangeCount, const PKSDATARANGE* Ranges, KSPIN_DATAFLOW Flow,
                         KSPIN_COMMUNICATION Communication, const GUID* Category)
{
    PCPIN_DESCRIPTOR p{};
    p.MaxGlobalInstanceCount = Instances;
    p.MaxFilterInstanceCount = Instances;
    p.KsPinDescriptor.DataRangesCount = RangeCount;
    p.KsPinDescriptor.DataRanges = Ranges;
    p.KsPinDescriptor.DataFlow = Flow;
    p.KsPinDescriptor.Communication = Communication;
    p.KsPinDescriptor.Category = Category;
    return p;
}

// Pin 0 is the render sink with its attribute-carrying range. Pin 1 is a bridge output with
// instance count 0 and no communication.
const PCPIN_DESCRIPTOR WavePins[] = {
    MakePin(1, 2, RenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO),
    MakePin(0, 1, BridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
};
const PCPIN_DESCRIPTOR TopologyPins[] = {
    MakePin(0, 1, BridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO),
    MakePin(0, 1, BridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER),
};
// PCFILTER_NODE on both ends links filter pin 0 to filter pin 1 with no nodes between them. Both
// filters share this one connection.
const PCCONNECTION_DESCRIPTOR Through[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// There are two pins and one connection, and no nodes or categories. Only the wave filter has an
// automation table.
PCFILTER_DESCRIPTOR WaveDescriptor = {0, &WaveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, WavePins,
                                      sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1, Through, 0, nullptr};
PCFILTER_DESCRIPTOR TopologyDescriptor = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, TopologyPins,
                                          sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1, Through, 0, nullptr};

} // namespace

// Defined outside the unnamed namespace because other files reach it through the extern
// declaration. RenderRanges above takes only its address.
const KSDATARANGE_AUDIO RenderRange = MakeRenderRange();

// --- wave miniport ----------------------------------------------------------------

TestWaveMiniport::~TestWaveMiniport()
{
    // Releases the reference that Init's QueryInterface took. It is null if Init failed or never
    // ran.
    if (PortEvents)
        PortEvents->Release();
}

NTSTATUS TestWaveMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    // All three interfaces answer with the same IMiniportWaveRT pointer, which WaveOf depends on.
    // Each success adds one reference for the caller.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWaveRT)) {
        *Object = static_cast<IMiniportWaveRT*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Every instance returns the same static descriptor.
NTSTATUS TestWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = &WaveDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TestWaveMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT Port)
{
    // A test sets InitStatus to fail Init before PortEvents is taken, which makes later event ADDs
    // fail.
    if (!NT_SUCCESS(InitStatus))
        return InitStatus;
    return Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&PortEvents));
}

NTSTATUS TestWaveMiniport::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG, BOOLEAN,
                                     PKSDATAFORMAT)
{
    // The one reference added here is the one handed to the caller through Stream. LastStream
    // keeps a plain pointer, which the stream's destructor clears.
    ++NewStreamCalls;
    auto* stream = new TestWaveStream(this, PortStream);
    stream->NonDelegatingAddRef();
    LastStream = stream;
    *Stream = static_cast<IMiniportWaveRTStreamNotification*>(stream);
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    *DeviceDescription = DEVICE_DESCRIPTION{};
    return STATUS_SUCCESS;
}

// --- wave stream --------------------------------------------------------------------

TestWaveStream::TestWaveStream(TestWaveMiniport* Miniport, PPORTWAVERTSTREAM PortStream)
    : CUnknown(nullptr), Miniport(Miniport), PortStream(PortStream)
{
    // The stream keeps its miniport alive, since SetState and the destructor write to it.
    Miniport->AddRef();
}

TestWaveStream::~TestWaveStream()
{
    // Clears the miniport's non-owning pointer so it never points at a destroyed stream.
    if (Miniport->LastStream == this)
        Miniport->LastStream = nullptr;
    Miniport->Release();
}

NTSTATUS TestWaveStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    // The output-stream interface lives in a separate base, so it gets its own cast. The other
    // three share the notification pointer.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(Iid, IID_IMiniportWaveRTStreamNotification))
        *Object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    else if (IsEqualGUID(Iid, IID_IMiniportWaveRTOutputStream))
        *Object = static_cast<IMiniportWaveRTOutputStream*>(this);
    else {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::SetState(KSSTATE State)
{
    Miniport->States.push_back(State);
    // The state is recorded even when it fails. The default FailState of -1 matches no KSSTATE, so
    // nothing fails.
    return int(State) == Miniport->FailState ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::GetPosition(PKSAUDIO_POSITION Position)
{
    Position->PlayOffset = 100;
    Position->WriteOffset = 200;
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                             ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType)
{
    PHYSICAL_ADDRESS high;
    // Pages are requested below Miniport->HighAddress. The test changes it to check the limit the
    // port passes on.
    high.QuadPart = Miniport->HighAddress;
    Mdl = PortStream->AllocatePagesForMdl(high, RequestedSize);
    // On failure the output parameters are left untouched.
    if (Mdl == nullptr)
        return STATUS_UNSUCCESSFUL;
    Buffer = static_cast<PUCHAR>(PortStream->MapAllocatedPages(Mdl, MmCached));
    // Records the physical address of each page so tests can check them against the limit. A
    // second allocation replaces the old list.
    PageAddresses.clear();
    for (ULONG i = 0; i < PortStream->GetPhysicalPagesCount(Mdl); ++i)
        PageAddresses.push_back(PortStream->GetPhysicalPageAddress(Mdl, i));
    *AudioBufferMdl = Mdl;
    *ActualSize = RequestedSize;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    return STATUS_SUCCESS;
}

void TestWaveStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG)
{
    // The mapping is undone before its pages are freed. This uses the Buffer saved by
    // AllocateAudioBuffer.
    PortStream->UnmapAllocatedPages(Buffer, AudioBufferMdl);
    PortStream->FreePagesFromMdl(AudioBufferMdl);
    Mdl = nullptr;
    Buffer = nullptr;
    ++FreeCalls;
}

void TestWaveStream::GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency)
{
    *HwLatency = KSRTAUDIO_HWLATENCY{1, 2, 3};
}

NTSTATUS TestWaveStream::AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                        PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                        ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType)
{
    // The count is kept even if the allocation below fails.
    Notifications = NotificationCount;
    return AllocateAudioBuffer(RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

void TestWaveStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize)
{
    Notifications = 0;
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

NTSTATUS TestWaveStream::RegisterNotificationEvent(PKEVENT NotificationEvent)
{
    // A second registration of the same event is refused, so Events never holds duplicates.
    if (std::find(Events.begin(), Events.end(), NotificationEvent) != Events.end())
        return STATUS_UNSUCCESSFUL;
    Events.push_back(NotificationEvent);
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::UnregisterNotificationEvent(PKEVENT NotificationEvent)
{
    // Because duplicates are refused, erasing the first match removes the only one.
    auto it = std::find(Events.begin(), Events.end(), NotificationEvent);
    if (it == Events.end())
        return STATUS_NOT_FOUND;
    Events.erase(it);
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::SetWritePacket(ULONG PacketNumber, DWORD, ULONG)
{
    // Only the packet number is kept. Flags and the end-of-stream length are ignored.
    Packets.push_back(PacketNumber);
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* Position)
{
    Position->u64PositionInBlocks = 7;
    Position->u64QPCPosition = 8;
    return STATUS_SUCCESS;
}

NTSTATUS TestWaveStream::GetPacketCount(ULONG* PacketCount)
{
    *PacketCount = ULONG(Packets.size());
    return STATUS_SUCCESS;
}

void TestWaveStream::Notify()
{
    // Uses a priority increment of 0 and no following wait, for every event in registration order.
    for (PKEVENT e : Events)
        KeSetEvent(e, 0, FALSE);
}

// --- topology miniport ----------------------------------------------------------------

TestTopologyMiniport::~TestTopologyMiniport()
{
    if (PortEvents)
        PortEvents->Release();
}

NTSTATUS TestTopologyMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    // Answers the same three identities as the wave miniport, through IMiniportTopology.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) ||
        IsEqualGUID(Iid, IID_IMiniportTopology)) {
        *Object = static_cast<IMiniportTopology*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS TestTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = &TopologyDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS TestTopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY Port)
{
    // No InitStatus here: Init's result is just the QueryInterface status.
    return Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&PortEvents));
}

// --- power ------------------------------------------------------------------------------

NTSTATUS TestPowerAdapter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    // Any other interface, such as IUnknown, is left to CUnknown.
    if (IsEqualGUID(Iid, IID_IAdapterPowerManagement)) {
        *Object = static_cast<IAdapterPowerManagement*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(Iid, Object);
}

void TestPowerAdapter::PowerChangeState(POWER_STATE NewState)
{
    // 'C' marks a change. The adapter records it but does not act on it.
    Calls.emplace_back('C', NewState.DeviceState);
}

NTSTATUS TestPowerAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    Calls.emplace_back('Q', NewStateQuery.DeviceState);
    // Returns whatever the test put in QueryStatus, after recording the query as 'Q'.
    return QueryStatus;
}

} // namespace pctest

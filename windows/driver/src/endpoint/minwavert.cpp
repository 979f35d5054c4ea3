// The speaker's WaveRT miniport: creation, the filter's description, the
// signal-processing modes and the render stream it admits.
#include "minwavert.h"

#include "codeseg.h"
#include "kshelper.h"
#include "minwavertstream.h"
#include "netengine.h"
#include "trace.h"

// The same path that minwavert_formats.cpp defines, so traces from both files carry one source
// name.
#define TS_SOURCE_PATH "windows\\driver\\src\\minwavert"

namespace {

// The engine's formats-changed callback (DISPATCH_LEVEL, engine locks held).
VOID FormatsChangedCallback(PVOID Context)
{
    // Context is the this pointer that Init registers, so the cast recovers the filter that
    // registered the callback.
    static_cast<PCMiniportWaveRT>(Context)->RaiseFormatChange();
}

} // namespace

// With noexcept, a NULL from ExAllocatePool2 makes the new-expression yield NULL without running
// the constructor. CreateWaveRTMiniport tests for that NULL.
void* CMiniportWaveRT::operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept
{
    return ExAllocatePool2(PoolFlags, Size, Tag);
}

void CMiniportWaveRT::operator delete(void* Memory)
{
    if (Memory != NULL)
        ExFreePool(Memory);
}

// CUnknown(NULL) makes the object its own outer unknown; the factory's UnknownOuter is never
// passed here.
CMiniportWaveRT::CMiniportWaveRT(PUNKNOWN UnknownAdapter, PENDPOINT_MINIPAIR MiniportPair, PVOID DeviceContext)
    : CUnknown(NULL)
{
    TS_ASSERT(MiniportPair != NULL);
    TS_ASSERT(MiniportPair->WaveDescriptor != NULL);

    // The adapter object outlives its filters; the filter keeps no reference.
    if (UnknownAdapter != NULL &&
        NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon))))
        m_pAdapterCommon->Release();
    else
        m_pAdapterCommon = NULL;

    // Stays 0 when the descriptor has fewer than SpeakerWavePinCount pins; Init then refuses a
    // render device with STATUS_INVALID_DEVICE_STATE.
    m_ulMaxSystemStreams = 0;
    // A copy of the descriptor, so GetDescription hands out a pointer into this object; the Pins
    // array it points to is still the shared table's.
    m_FilterDesc = *MiniportPair->WaveDescriptor;
    if (m_FilterDesc.PinCount >= SpeakerWavePinCount)
        m_ulMaxSystemStreams = m_FilterDesc.Pins[KSPIN_WAVE_RENDER_SINK_SYSTEM].MaxFilterInstanceCount;
    // The per-pin table is borrowed, not copied. Every lookup below indexes it by pin id and
    // asserts that Pin is below m_DeviceFormatsAndModesCount.
    m_DeviceFormatsAndModes = MiniportPair->PinFormatsAndModesTable;
    m_DeviceFormatsAndModesCount = MiniportPair->PinFormatsAndModesCount;
    m_DeviceType = MiniportPair->DeviceType;
    m_pMiniportPair = MiniportPair;
    m_DeviceContext = DeviceContext;
    // Both locks are set up before any use; the per-pin lookups take the first and
    // WriteAdapterEvent and DetachAdapter take the second.
    KeInitializeSpinLock(&m_DeviceFormatsAndModesLock);
    KeInitializeSpinLock(&m_AdapterLock);
}

PAGED_CODE_SEG
CMiniportWaveRT::~CMiniportWaveRT()
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::~CMiniportWaveRT]");

    // Another filter may have registered since; its callback stays.
    if (IsRenderDevice())
        NetClearFormatsChangedCallback(NetEngine(), this);
    // Drops the reference that QueryInterface took in Init.
    if (m_pPortEvents != NULL) {
        m_pPortEvents->Release();
        m_pPortEvents = NULL;
    }
    // Only the slot array from Init is freed here; the streams it points to are not owned by the
    // filter.
    if (m_SystemStreams != NULL) {
        ExFreePoolWithTag(m_SystemStreams, MINWAVERT_POOLTAG);
        m_SystemStreams = NULL;
    }
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    PAGED_CODE();
    TS_ASSERT(Object != NULL);

    // All three IDs give the IMiniportWaveRT view of the object; any other ID fails with
    // STATUS_INVALID_PARAMETER and leaves NULL in *Object.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportWaveRT)) {
        *Object = static_cast<PMINIPORTWAVERT>(this);
    } else if (IsEqualGUID(Iid, IID_IMiniportAudioSignalProcessing)) {
        *Object = static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(this);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference taken here belongs to the caller.
    AddRef();
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port)
{
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    PAGED_CODE();
    TS_ASSERT(Port != NULL);
    TsPrint("[CMiniportWaveRT::Init]");

    // Reset here so that a failing Init leaves m_SystemStreams NULL for the destructor's test.
    m_ulSystemAllocated = 0;
    m_SystemStreams = NULL;

    // Only a speaker device gets stream slots; for any other device type m_SystemStreams stays
    // NULL.
    if (IsRenderDevice()) {
        if (m_ulMaxSystemStreams == 0)
            return STATUS_INVALID_DEVICE_STATE;
        // One pointer per allowed system stream. The pool comes back zeroed, so StreamCreated can
        // treat NULL as a free slot; for example, a MaxFilterInstanceCount of 1 gives a single
        // slot.
        m_SystemStreams = static_cast<CMiniportWaveRTStream**>(ExAllocatePool2(
            POOL_FLAG_NON_PAGED, sizeof(CMiniportWaveRTStream*) * m_ulMaxSystemStreams, MINWAVERT_POOLTAG));
        if (m_SystemStreams == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Without port events the filter simply raises no format-change event.
    if (!NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents))))
        m_pPortEvents = NULL;

    // Registered last, after every step that can fail, so a failing Init leaves no callback
    // registered.
    if (IsRenderDevice() && m_pPortEvents != NULL)
        NetSetFormatsChangedCallback(NetEngine(), FormatsChangedCallback, this);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    TS_ASSERT(Description != NULL);
    *Description = &m_FilterDesc;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                ULONG OutputBufferLength, PVOID ResultantFormat,
                                                PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(ResultantFormat);
    PAGED_CODE();

    // Any other specifier returns STATUS_NOT_IMPLEMENTED, which sends the request to PortCls's
    // default intersection.
    if (!IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return STATUS_NOT_IMPLEMENTED;

    const ULONG requiredSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    // A zero-length buffer is a size query: the needed size is written and STATUS_BUFFER_OVERFLOW
    // returned.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = requiredSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < requiredSize)
        return STATUS_BUFFER_TOO_SMALL;

    // A client range too short to say how many channels it wants cannot be
    // compared; reading its channel count would read past it.
    if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    // PortCls builds the format itself when the channel counts agree.
    if (reinterpret_cast<PKSDATARANGE_AUDIO>(DataRange)->MaximumChannels ==
        reinterpret_cast<PKSDATARANGE_AUDIO>(MatchingDataRange)->MaximumChannels)
        return STATUS_NOT_IMPLEMENTED;
    // When the maximum channel counts differ the pair is refused. ResultantFormat is never written
    // by this method.
    return STATUS_NO_MATCH;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    PAGED_CODE();
    TS_ASSERT(DeviceDescription != NULL);
    TsPrint("[CMiniportWaveRT::GetDeviceDescription]");

    // Zeroing first leaves every field not set below at 0. The result describes a 32-bit,
    // scatter/gather PCI bus master with no length limit.
    RtlZeroMemory(DeviceDescription, sizeof(DEVICE_DESCRIPTION));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes)
{
    PAGED_CODE();
    TS_ASSERT(NumSignalProcessingModes != NULL);
    TsPrint("[CMiniportWaveRT::GetModes]");

    // Checked against the descriptor before GetPinSupportedDeviceModes indexes the per-pin table.
    if (Pin >= m_FilterDesc.PinCount)
        return STATUS_INVALID_PARAMETER;

    const ModeAndDefaultFormat* modes = NULL;
    const ULONG modeCount = GetPinSupportedDeviceModes(Pin, &modes);
    // A pin without modes answers STATUS_NOT_SUPPORTED, not a count of zero.
    if (modeCount == 0)
        return STATUS_NOT_SUPPORTED;

    // A NULL array is a count query, so only *NumSignalProcessingModes is written. If the caller's
    // count is too small, the needed count comes back with STATUS_BUFFER_TOO_SMALL; for example,
    // one mode and a count of 0 returns 1.
    if (SignalProcessingMode != NULL) {
        if (*NumSignalProcessingModes < modeCount) {
            *NumSignalProcessingModes = modeCount;
            return STATUS_BUFFER_TOO_SMALL;
        }
        for (ULONG i = 0; i < modeCount; ++i)
            SignalProcessingMode[i] = modes[i].Mode;
    }
    *NumSignalProcessingModes = modeCount;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                    BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    TS_ASSERT(Stream != NULL);
    TS_ASSERT(DataFormat != NULL);
    TsPrint("[CMiniportWaveRT::NewStream]");

    *Stream = NULL;
    // Capture is refused before any format or pin check.
    if (Capture)
        return STATUS_NOT_SUPPORTED;

    NTSTATUS status = STATUS_SUCCESS;
    // The attribute list is parsed so that a malformed list, or one holding any attribute other
    // than the signal-processing mode, fails the creation. For example, a FormatSize of 82 puts
    // the list at offset 88, while 104 stays at 104.
    if (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The list follows the format at the next multiple of 8 bytes; PortCls
        // has checked that its own Size fits the request.
        const KSMULTIPLE_ITEM* attributes = reinterpret_cast<const KSMULTIPLE_ITEM*>(
            reinterpret_cast<PUCHAR>(DataFormat) + ((DataFormat->FormatSize + 7) & ~ULONG(7)));
        GUID mode;
        status = GetAttributesFromAttributeList(attributes, attributes->Size, &mode);
        if (!NT_SUCCESS(status))
            return status;
    }

    // IsFormatSupported reads a whole KSDATAFORMAT_WAVEFORMATEX, and the
    // extensible layout when the tag says so; PortCls has only checked the
    // format against the pin's range, so its size is checked here.
    if (DataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
        (reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat)->WaveFormatEx.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
         DataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)))
        return STATUS_INVALID_PARAMETER;

    status = ValidateStreamCreate(Pin);
    if (NT_SUCCESS(status))
        status = IsFormatSupported(Pin, DataFormat);
    if (!NT_SUCCESS(status))
        return status;

    // The stream is allocated in nonpaged pool.
    CMiniportWaveRTStream* stream = new (POOL_FLAG_NON_PAGED, MINWAVERT_POOLTAG) CMiniportWaveRTStream(NULL);
    if (stream == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The creation reference is held across Init. On success the caller gets a second reference,
    // so the Release below leaves exactly the caller's.
    stream->AddRef();

    status = stream->Init(this, PortStream, Pin, DataFormat);
    if (NT_SUCCESS(status)) {
        *Stream = static_cast<PMINIPORTWAVERTSTREAM>(static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(stream));
        (*Stream)->AddRef();
    }
    // A stream whose Init failed goes with the creation reference.
    stream->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::ValidateStreamCreate(ULONG Pin)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::ValidateStreamCreate]");

    // The pin's role is checked before the count, so a bridge pin gets STATUS_NOT_SUPPORTED
    // whatever the count.
    if (!IsRenderStreamPin(Pin))
        return STATUS_NOT_SUPPORTED;
    // m_ulSystemAllocated is kept by StreamCreated and StreamClosed. With a maximum of 1, a second
    // open stream gets STATUS_INSUFFICIENT_RESOURCES.
    if (m_ulSystemAllocated >= m_ulMaxSystemStreams)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::StreamCreated(ULONG Pin, CMiniportWaveRTStream* Stream)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::StreamCreated]");

    if (IsRenderStreamPin(Pin)) {
        ULONG slot = 0;
        // Searches for the first free slot, which is marked by NULL.
        while (slot < m_ulMaxSystemStreams && m_SystemStreams[slot] != NULL)
            ++slot;
        TS_ASSERT(slot < m_ulMaxSystemStreams);
        // When no slot is free the stream is not recorded and the count not raised; the method
        // still returns STATUS_SUCCESS.
        if (slot < m_ulMaxSystemStreams) {
            m_SystemStreams[slot] = Stream;
            m_ulSystemAllocated++;
        }
    }
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::StreamClosed(ULONG Pin, CMiniportWaveRTStream* Stream)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::StreamClosed]");

    if (IsRenderStreamPin(Pin)) {
        ULONG slot = 0;
        // The slot is found by pointer. A stream that was never recorded leaves both the array and
        // the count unchanged.
        while (slot < m_ulMaxSystemStreams && m_SystemStreams[slot] != Stream)
            ++slot;
        TS_ASSERT(slot < m_ulMaxSystemStreams);
        if (slot < m_ulMaxSystemStreams) {
            m_SystemStreams[slot] = NULL;
            m_ulSystemAllocated--;
        }
    }
    return STATUS_SUCCESS;
}

// Resident: the stream's timer reports glitches through it.
void CMiniportWaveRT::WriteAdapterEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2,
                                        ULONGLONG Data3, ULONGLONG Data4)
{
    // Held across the call, so that DetachAdapter returns only once no
    // event is on its way into the adapter object.
    KIRQL irql;
    // Acquiring the spin lock raises to DISPATCH_LEVEL, so WriteMiniportEvent runs at that level.
    KeAcquireSpinLock(&m_AdapterLock, &irql);
    if (m_pAdapterCommon != NULL)
        m_pAdapterCommon->WriteMiniportEvent(EventType, Data1, Data2, Data3, Data4);
    KeReleaseSpinLock(&m_AdapterLock, irql);
}

PAGED_CODE_SEG
void CMiniportWaveRT::DetachAdapter()
{
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_AdapterLock, &irql);
    // Only the pointer is forgotten; there is no reference to drop, since the constructor released
    // it.
    m_pAdapterCommon = NULL;
    KeReleaseSpinLock(&m_AdapterLock, irql);
}

// A pin whose WaveFormats is NULL reports zero formats, whatever its WaveFormatsCount says.
ULONG CMiniportWaveRT::GetPinSupportedDeviceFormats(ULONG Pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** Formats)
{
    TS_ASSERT(Pin < m_DeviceFormatsAndModesCount);
    KeAcquireSpinLock(&m_DeviceFormatsAndModesLock, &m_DeviceFormatsAndModesIrql);
    const PinFormatsAndModes& entry = m_DeviceFormatsAndModes[Pin];
    const ULONG count = entry.WaveFormats != NULL ? entry.WaveFormatsCount : 0;
    *Formats = entry.WaveFormats;
    KeReleaseSpinLock(&m_DeviceFormatsAndModesLock, m_DeviceFormatsAndModesIrql);
    return count;
}

// *Modes is NULL whenever the count is zero, so callers can rely on the count alone.
ULONG CMiniportWaveRT::GetPinSupportedDeviceModes(ULONG Pin, const ModeAndDefaultFormat** Modes)
{
    TS_ASSERT(Pin < m_DeviceFormatsAndModesCount);
    KeAcquireSpinLock(&m_DeviceFormatsAndModesLock, &m_DeviceFormatsAndModesIrql);
    const PinFormatsAndModes& entry = m_DeviceFormatsAndModes[Pin];
    const ULONG count = entry.ModeAndDefaultFormatCount;
    *Modes = count != 0 ? entry.ModesAndDefaultFormats : NULL;
    KeReleaseSpinLock(&m_DeviceFormatsAndModesLock, m_DeviceFormatsAndModesIrql);
    return count;
}

// Compares the table's role for the pin while holding the table lock.
bool CMiniportWaveRT::IsRenderStreamPin(ULONG Pin)
{
    TS_ASSERT(Pin < m_DeviceFormatsAndModesCount);
    KeAcquireSpinLock(&m_DeviceFormatsAndModesLock, &m_DeviceFormatsAndModesIrql);
    const bool render = m_DeviceFormatsAndModes[Pin].Role == RenderStreamPin;
    KeReleaseSpinLock(&m_DeviceFormatsAndModesLock, m_DeviceFormatsAndModesIrql);
    return render;
}

bool CMiniportWaveRT::IsBridgePin(ULONG Pin)
{
    TS_ASSERT(Pin < m_DeviceFormatsAndModesCount);
    KeAcquireSpinLock(&m_DeviceFormatsAndModesLock, &m_DeviceFormatsAndModesIrql);
    const bool bridge = m_DeviceFormatsAndModes[Pin].Role == BridgePin;
    KeReleaseSpinLock(&m_DeviceFormatsAndModesLock, m_DeviceFormatsAndModesIrql);
    return bridge;
}

PAGED_CODE_SEG
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair)
{
    UNREFERENCED_PARAMETER(ClassId);
    UNREFERENCED_PARAMETER(UnknownOuter);
    PAGED_CODE();
    TS_ASSERT(Unknown != NULL);
    TS_ASSERT(MiniportPair != NULL);

    // The caller's PoolFlags choose the filter's pool; ClassId and UnknownOuter are ignored.
    CMiniportWaveRT* filter =
        new (PoolFlags, MINWAVERT_POOLTAG) CMiniportWaveRT(UnknownAdapter, MiniportPair, DeviceContext);
    if (filter == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    *Unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVERT>(filter));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

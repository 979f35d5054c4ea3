// Format negotiation of the wave filter: which of its formats the receiver
// lets Windows use, the pin's proposed format, and the event that makes
// Windows ask again when the receiver's formats change.
#include "minwavert.h"

#include "codeseg.h"
#include "formats.h"
#include "kshelper.h"
#include "netengine.h"
#include "trace.h"

// The same path that minwavert.cpp defines, so traces from both files carry one source name.
#define TS_SOURCE_PATH "windows\\driver\\src\\minwavert"

namespace {

// The WAVE_FORMAT tag that a KS sub-format GUID stands for.
USHORT WaveFormatTagOf(const GUID& SubFormat)
{
    // KS sub-format GUIDs built from a WAVE_FORMAT tag carry that tag in the low 16 bits of Data1.
    // For example, KSDATAFORMAT_SUBTYPE_PCM yields 1, which is WAVE_FORMAT_PCM.
    return static_cast<USHORT>(SubFormat.Data1);
}

// Compares a request with one supported row and returns true only when every compared field
// agrees.
bool RowMatches(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& Row, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Request)
{
    const WAVEFORMATEX& want = Request->WaveFormatExt.Format;
    const WAVEFORMATEX& have = Row.WaveFormatExt.Format;

    if (!IsEqualGUID(Request->DataFormat.MajorFormat, Row.DataFormat.MajorFormat) ||
        !IsEqualGUID(Request->DataFormat.SubFormat, Row.DataFormat.SubFormat) ||
        !IsEqualGUID(Request->DataFormat.Specifier, Row.DataFormat.Specifier))
        return false;
    // A row too short to hold a WAVEFORMATEX never matches.
    if (Row.DataFormat.FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    // A plain request must carry the tag its sub-format implies, for example tag 1 with the PCM
    // sub-format. An extensible request is checked through its SubFormat below instead.
    const bool extensible = want.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (!extensible && want.wFormatTag != WaveFormatTagOf(Row.DataFormat.SubFormat))
        return false;
    // The average byte rate follows from the rest and is not compared.
    if (want.nChannels != have.nChannels || want.nSamplesPerSec != have.nSamplesPerSec ||
        want.nBlockAlign != have.nBlockAlign || want.wBitsPerSample != have.wBitsPerSample)
        return false;
    if (extensible) {
        const WAVEFORMATEXTENSIBLE& wantExt = Request->WaveFormatExt;
        const WAVEFORMATEXTENSIBLE& haveExt = Row.WaveFormatExt;
        // cbSize must cover the 22 extension bytes (40 minus 18). A request that claims fewer
        // fails before its valid bits, channel mask and SubFormat are compared.
        if (want.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
            wantExt.Samples.wValidBitsPerSample != haveExt.Samples.wValidBitsPerSample ||
            wantExt.dwChannelMask != haveExt.dwChannelMask || !IsEqualGUID(wantExt.SubFormat, haveExt.SubFormat))
            return false;
    }
    return true;
}

} // namespace

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::IsFormatSupported(ULONG Pin, PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    TS_ASSERT(DataFormat != NULL);
    TsPrint("[CMiniportWaveRT::IsFormatSupported]");

    // Checked before the per-pin table is indexed.
    if (Pin >= m_FilterDesc.PinCount)
        return STATUS_INVALID_PARAMETER;

    // Read as a KSDATAFORMAT_WAVEFORMATEX, and as the extensible layout only
    // when its tag says so.
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* request =
        reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(DataFormat);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* rows = NULL;
    // The rows come from the per-pin table, read under its lock.
    const ULONG rowCount = GetPinSupportedDeviceFormats(Pin, &rows);

    NTSTATUS status = STATUS_NO_MATCH;
    // The first matching row decides. With no match, or no rows at all, the result stays
    // STATUS_NO_MATCH.
    for (ULONG i = 0; i < rowCount; ++i) {
        if (RowMatches(rows[i], request)) {
            status = STATUS_SUCCESS;
            break;
        }
    }

    // On the render pin a table match is not enough: the engine's current view of the receiver's
    // formats must also allow the rate and bit depths.
    if (NT_SUCCESS(status) && IsRenderStreamPin(Pin)) {
        const WAVEFORMATEX& wave = request->WaveFormatExt.Format;
        const ULONG rate = wave.nSamplesPerSec;
        const UCHAR containerBits = static_cast<UCHAR>(wave.wBitsPerSample);
        // For a plain tag the valid bits equal the container bits. A 24-bit sample in a 32-bit
        // container needs the extensible layout, and gives 32 and 24.
        const UCHAR validBits = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                                    ? static_cast<UCHAR>(request->WaveFormatExt.Samples.wValidBitsPerSample)
                                    : containerBits;
        // A single snapshot serves both the check and the trace of a refusal, so both see the same
        // maps.
        const FormatMaps snapshot = NetOpenFormats(NetEngine());
        if (!FormatAllowed(snapshot, rate, containerBits, validBits)) {
            status = STATUS_NO_MATCH;
            TraceFormatRefused(rate, containerBits, validBits, snapshot.FormatMap, snapshot.DsdMap);
        }
    }
    return status;
}

PAGED_CODE_SEG
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* CMiniportWaveRT::PreferredDeviceFormat(ULONG Pin)
{
    PAGED_CODE();

    // Looks for the row with the engine's preferred rate, container bits and valid bits. Otherwise
    // the first row is used, or NULL for a pin without formats.
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* rows = NULL;
    const ULONG rowCount = GetPinSupportedDeviceFormats(Pin, &rows);
    const PcmChoice choice = PreferredFormat(NetOpenFormats(NetEngine()));
    for (ULONG i = 0; i < rowCount; ++i) {
        const WAVEFORMATEXTENSIBLE& wave = rows[i].WaveFormatExt;
        if (wave.Format.nSamplesPerSec == choice.SampleRate && wave.Format.wBitsPerSample == choice.ContainerBits &&
            wave.Samples.wValidBitsPerSample == choice.ValidBits)
            return &rows[i];
    }
    return rowCount > 0 ? &rows[0] : NULL;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::PropertyHandlerProposedFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::PropertyHandlerProposedFormat]");

    // The instance must hold the KSP_PIN fields after KSPROPERTY; its first ULONG is the pin id.
    if (PropertyRequest->InstanceSize < sizeof(KSP_PIN) - sizeof(KSPROPERTY))
        return STATUS_INVALID_PARAMETER;
    const ULONG pin = *static_cast<const ULONG*>(PropertyRequest->Instance);
    if (pin >= m_FilterDesc.PinCount)
        return STATUS_INVALID_PARAMETER;
    // Bridge pins answer STATUS_NOT_SUPPORTED and any other non-render pin
    // STATUS_INVALID_PARAMETER.
    if (!IsRenderStreamPin(pin))
        return IsBridgePin(pin) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;

    // Basic support is answered before any size check.
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return BasicSupportReply(PropertyRequest, PropertyRequest->PropertyItem->Flags, KsNoPropertyType);

    const ULONG minimumSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    // A zero ValueSize is a size query that returns the extensible format's size.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = minimumSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < minimumSize)
        return STATUS_BUFFER_TOO_SMALL;

    // The property is set-only here. A set goes through IsFormatSupported, so the answer also
    // reflects what the receiver allows; the size check above covers the extensible layout that it
    // may read.
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_SET)
        return IsFormatSupported(pin, static_cast<PKSDATAFORMAT>(PropertyRequest->Value));
    // A request that is neither a get nor a set succeeds without action.
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::PropertyHandlerProposedFormat2(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::PropertyHandlerProposedFormat2]");

    // The byte count of the KSP_PIN part that follows KSPROPERTY.
    const ULONG pinWords = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
    if (PropertyRequest->InstanceSize < pinWords)
        return STATUS_INVALID_PARAMETER;
    const ULONG pin = *static_cast<const ULONG*>(PropertyRequest->Instance);
    if (pin >= m_FilterDesc.PinCount)
        return STATUS_INVALID_PARAMETER;

    const ModeAndDefaultFormat* modes = NULL;
    const ULONG modeCount = GetPinSupportedDeviceModes(pin, &modes);
    if (modeCount == 0)
        return STATUS_NOT_SUPPORTED;
    // The property is offered only when at least one mode has a default format.
    bool anyDefault = false;
    for (ULONG i = 0; i < modeCount; ++i)
        anyDefault = anyDefault || modes[i].DefaultFormat != NULL;
    if (!anyDefault)
        return STATUS_NOT_SUPPORTED;

    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return BasicSupportReply(PropertyRequest, PropertyRequest->PropertyItem->Flags, KsNoPropertyType);

    // The attribute list follows PinId and Reserved.
    const KSMULTIPLE_ITEM* attributes =
        reinterpret_cast<const KSMULTIPLE_ITEM*>(static_cast<const UCHAR*>(PropertyRequest->Instance) + pinWords);
    // The list may run to the end of the instance, and its own Size is checked against this
    // length. An instance with no list therefore fails in GetAttributesFromAttributeList.
    const ULONG attributesLength = PropertyRequest->InstanceSize - pinWords;
    GUID mode;
    NTSTATUS status = GetAttributesFromAttributeList(attributes, attributesLength, &mode);
    if (!NT_SUCCESS(status))
        return status;

    // The first mode whose GUID equals the requested one is used.
    const ModeAndDefaultFormat* found = NULL;
    for (ULONG i = 0; i < modeCount && found == NULL; ++i) {
        if (IsEqualGUID(modes[i].Mode, mode))
            found = &modes[i];
    }
    if (found == NULL || found->DefaultFormat == NULL)
        return STATUS_NOT_SUPPORTED;

    // The reply is what suits the receiver, not necessarily the mode's default.
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format = PreferredDeviceFormat(pin);
    if (format == NULL)
        return STATUS_NOT_SUPPORTED;

    // FormatSize is rounded up to 8 bytes; 104 stays 104 and 82 becomes 88. The reply is the
    // padded format followed by the attribute list as it was given.
    const ULONG formatSize = (format->DataFormat.FormatSize + 7) & ~ULONG(7);
    const ULONGLONG total = ULONGLONG(formatSize) + attributesLength;
    // Rounding wraps for sizes within 7 of 4 GiB, which the first test catches; the total must
    // also fit in a ULONG.
    if (formatSize < format->DataFormat.FormatSize || total > 0xFFFFFFFFULL)
        return STATUS_INVALID_PARAMETER;
    if (total == 0)
        return STATUS_NOT_SUPPORTED;

    // A zero ValueSize is a size query that returns the total.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = static_cast<ULONG>(total);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < total)
        return STATUS_BUFFER_TOO_SMALL;
    // Unlike PropertyHandlerProposedFormat, this property answers only a get.
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_GET))
        return STATUS_INVALID_DEVICE_REQUEST;

    PUCHAR value = static_cast<PUCHAR>(PropertyRequest->Value);
    RtlCopyMemory(value, format, format->DataFormat.FormatSize);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* copy = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(value);
    TraceProposedFormat2(copy->WaveFormatExt.Format.nSamplesPerSec, copy->WaveFormatExt.Format.wBitsPerSample,
                         copy->WaveFormatExt.Samples.wValidBitsPerSample);
    // The row's flags are replaced by KSDATAFORMAT_ATTRIBUTES, which marks the list that follows.
    // The gap up to the 8-byte boundary is zeroed.
    reinterpret_cast<PKSDATAFORMAT>(value)->Flags = KSDATAFORMAT_ATTRIBUTES;
    RtlZeroMemory(value + format->DataFormat.FormatSize, formatSize - format->DataFormat.FormatSize);
    RtlCopyMemory(value + formatSize, attributes, attributesLength);
    PropertyRequest->ValueSize = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS GetAttributesFromAttributeList(const KSMULTIPLE_ITEM* Attributes, ULONG Length, GUID* SignalProcessingMode)
{
    PAGED_CODE();
    TsPrint("[CMiniportWaveRT::GetAttributesFromAttributeList]");

    *SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if (Length < sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_PARAMETER;
    // The list is read by its own Size, which must lie within what was given.
    if (Attributes->Size < sizeof(KSMULTIPLE_ITEM) || Attributes->Size > Length)
        return STATUS_INVALID_PARAMETER;

    const UCHAR* attribute = reinterpret_cast<const UCHAR*>(Attributes + 1);
    ULONG remaining = Attributes->Size - sizeof(KSMULTIPLE_ITEM);
    // Each attribute must be a signal-processing mode attribute; any other attribute ID fails with
    // STATUS_NOT_SUPPORTED. When there are several, the last one wins.
    for (ULONG i = 0; i < Attributes->Count; ++i) {
        if (remaining < sizeof(KSATTRIBUTE))
            return STATUS_INVALID_PARAMETER;
        const KSATTRIBUTE* header = reinterpret_cast<const KSATTRIBUTE*>(attribute);
        if (!IsEqualGUID(header->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE))
            return STATUS_NOT_SUPPORTED;
        // Its Size must equal the structure's size exactly.
        if (remaining < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
            header->Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE))
            return STATUS_INVALID_PARAMETER;
        *SignalProcessingMode =
            reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(attribute)->SignalProcessingMode;
        // Attributes start at multiples of 8 bytes; this one is exactly 40.
        const ULONG step = (header->Size + 7) & ~ULONG(7);
        attribute += step;
        // This cannot wrap, since remaining is at least 40, which equals step. For example, a list
        // of Size 48 and Count 1 leaves 40 bytes, then 0.
        remaining -= step;
    }
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportWaveRT::FormatChangeEventHandler(PPCEVENT_REQUEST EventRequest)
{
    PAGED_CODE();

    // Only the pin-capabilities-change set is handled.
    if (!IsEqualGUID(*EventRequest->EventItem->Set, KSEVENTSETID_PinCapsChange))
        return STATUS_INVALID_PARAMETER;

    switch (EventRequest->Verb) {
    // Adding queues the entry with the port, and RaiseFormatChange later fires every queued entry.
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry == NULL)
            return STATUS_UNSUCCESSFUL;
        if (EventRequest->EventItem->Id != KSEVENT_PINCAPS_FORMATCHANGE)
            return STATUS_INVALID_PARAMETER;
        // Without the port's events the client could never be told.
        if (m_pPortEvents == NULL)
            return STATUS_INVALID_DEVICE_STATE;
        m_pPortEvents->AddEventToEventList(EventRequest->EventEntry);
        return STATUS_SUCCESS;
    // Removing and support queries succeed without action here.
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void CMiniportWaveRT::RaiseFormatChange()
{
    // The engine calls at DISPATCH_LEVEL; GenerateEventList may be called there.
    if (m_pPortEvents == NULL)
        return;
    GUID set = KSEVENTSETID_PinCapsChange;
    // Raises the event for the render sink pin, with no node event (node id ULONG(-1)).
    m_pPortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, KSPIN_WAVE_RENDER_SINK_SYSTEM, FALSE,
                                     ULONG(-1));
}

PAGED_CODE_SEG
NTSTATUS PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (PropertyRequest->MajorTarget == NULL)
        return STATUS_INVALID_PARAMETER;
    // PortCls names the miniport as the request's major target.
    PCMiniportWaveRT filter =
        static_cast<PCMiniportWaveRT>(static_cast<PMINIPORTWAVERT>(PropertyRequest->MajorTarget));
    // Holds a reference to the filter across the handler call.
    filter->AddRef();

    // Any other set or property id ends as STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (IsEqualGUID(*PropertyRequest->PropertyItem->Set, KSPROPSETID_Pin)) {
        switch (PropertyRequest->PropertyItem->Id) {
        case KSPROPERTY_PIN_PROPOSEDATAFORMAT:
            status = filter->PropertyHandlerProposedFormat(PropertyRequest);
            break;
        case KSPROPERTY_PIN_PROPOSEDATAFORMAT2:
            status = filter->PropertyHandlerProposedFormat2(PropertyRequest);
            break;
        default:
            TsPrint("[PropertyHandler_WaveFilter: Invalid Device Request]");
            break;
        }
    }

    filter->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS EventHandler_PinCapsChange(PPCEVENT_REQUEST EventRequest)
{
    PAGED_CODE();

    if (EventRequest->MajorTarget == NULL)
        return STATUS_INVALID_PARAMETER;
    // Unlike PropertyHandler_WaveFilter, this handler takes no reference around the call.
    PCMiniportWaveRT filter = static_cast<PCMiniportWaveRT>(static_cast<PMINIPORTWAVERT>(EventRequest->MajorTarget));
    return filter->FormatChangeEventHandler(EventRequest);
}

// The speaker's wave filter: its render pin's formats and modes, its pins,
// and the descriptor PortCls builds the filter from.
#include "minwavert.h"

#include "controlset.h"

namespace {

// StereoPcm builds one format row: two channels of PCM, the container size in wBitsPerSample and
// the valid bits in the extensible part. For example, a 48000 Hz row with a 32-bit container and
// 24 valid bits gets blockAlign = 2 * 32 / 8 = 8 bytes and nAvgBytesPerSec = 48000 * 8 = 384000.
constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE StereoPcm(ULONG Rate, USHORT ContainerBits, USHORT ValidBits)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE row = {};
    row.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    row.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    row.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    row.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The block align is one frame, both channels together. Every row's container is 16, 24 or 32
    // bits, so the division by 8 is exact.
    const USHORT blockAlign = USHORT(2 * ContainerBits / 8);
    row.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    row.WaveFormatExt.Format.nChannels = 2;
    row.WaveFormatExt.Format.nSamplesPerSec = Rate;
    // At the largest row, 768000 Hz with 8-byte frames, this gives 6144000, far inside a ULONG.
    row.WaveFormatExt.Format.nAvgBytesPerSec = Rate * blockAlign;
    row.WaveFormatExt.Format.nBlockAlign = blockAlign;
    row.WaveFormatExt.Format.wBitsPerSample = ContainerBits;
    // cbSize counts only the extensible tail after the WAVEFORMATEX header: 40 - 18 = 22 bytes.
    row.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    row.WaveFormatExt.Samples.wValidBitsPerSample = ValidBits;
    row.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    row.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return row;
}

} // namespace

// Row 0 is the default mode's format and the fallback of the preferred
// format. The rows at 705 600 and 768 000 Hz exist only to carry DSD as DoP.
constinit const KSDATAFORMAT_WAVEFORMATEXTENSIBLE SpeakerHostPinSupportedDeviceFormats[SpeakerWaveFormatCount] = {
    StereoPcm(48000, 32, 24),  StereoPcm(48000, 16, 16),  StereoPcm(48000, 24, 24),  StereoPcm(48000, 32, 32),
    StereoPcm(44100, 16, 16),  StereoPcm(44100, 24, 24),  StereoPcm(44100, 32, 24),  StereoPcm(44100, 32, 32),
    StereoPcm(88200, 16, 16),  StereoPcm(88200, 24, 24),  StereoPcm(88200, 32, 24),  StereoPcm(88200, 32, 32),
    StereoPcm(96000, 16, 16),  StereoPcm(96000, 24, 24),  StereoPcm(96000, 32, 24),  StereoPcm(96000, 32, 32),
    StereoPcm(176400, 16, 16), StereoPcm(176400, 24, 24), StereoPcm(176400, 32, 24), StereoPcm(176400, 32, 32),
    StereoPcm(192000, 16, 16), StereoPcm(192000, 24, 24), StereoPcm(192000, 32, 24), StereoPcm(192000, 32, 32),
    StereoPcm(352800, 16, 16), StereoPcm(352800, 24, 24), StereoPcm(352800, 32, 24), StereoPcm(352800, 32, 32),
    StereoPcm(384000, 16, 16), StereoPcm(384000, 24, 24), StereoPcm(384000, 32, 24), StereoPcm(384000, 32, 32),
    StereoPcm(705600, 24, 24), StereoPcm(705600, 32, 24),
    StereoPcm(768000, 24, 24), StereoPcm(768000, 32, 24),
};

// The render pin has this single mode, the default one. Its default format is row 0: 48 kHz, a
// 32-bit container and 24 valid bits.
constinit const ModeAndDefaultFormat SpeakerHostPinSupportedDeviceModes[1] = {
    {AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &SpeakerHostPinSupportedDeviceFormats[0].DataFormat},
};

// Entries follow pin order: the render pin gets every row and the one mode. The bridge pin carries
// no wave formats, so it has NULL tables and zero counts.
constinit const PinFormatsAndModes SpeakerPinDeviceFormatsAndModes[SpeakerWavePinCount] = {
    {RenderStreamPin, SpeakerHostPinSupportedDeviceFormats, SpeakerWaveFormatCount,
     SpeakerHostPinSupportedDeviceModes, 1},
    {BridgePin, NULL, 0, NULL, 0},
};

namespace {

// The render pin takes stereo PCM of 16 to 32 bits from 44.1 to 768 kHz; the
// exact rows are decided by IsFormatSupported.
struct RenderRangeWithAttributes {
    KSDATARANGE_AUDIO Range;
    KSATTRIBUTE ModeAttribute;
};

// RenderRange is the broad range the pin advertises: at most 2 channels, 16 to 32 bits and 44100
// to 768000 Hz. KSDATARANGE_ATTRIBUTES tells KS that an attribute list follows this range in the
// pin's range list.
constexpr KSDATARANGE_AUDIO RenderRange()
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 768000;
    return range;
}

// A single range covers every row of the table above.
constinit const KSDATARANGE_AUDIO SpeakerPinDataRangesStream[1] = {RenderRange()};

// The range's attribute list: a signal-processing mode may accompany a format.
constinit const KSATTRIBUTE SpeakerModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
// The list points at the one mode attribute. Its Flags are 0, so the attribute is not marked
// KSATTRIBUTE_REQUIRED.
constinit const PKSATTRIBUTE SpeakerDataRangeAttributes[1] = {const_cast<PKSATTRIBUTE>(&SpeakerModeAttribute)};
constinit const KSATTRIBUTE_LIST SpeakerDataRangeAttributeList = {
    1, const_cast<PKSATTRIBUTE*>(SpeakerDataRangeAttributes)};

// A data range with attributes is followed, in the pin's range list, by its
// attribute list. Not constinit: the list's address is cast to a range
// pointer, which is no constant expression.
const PKSDATARANGE SpeakerPinDataRangePointersStream[2] = {
    const_cast<PKSDATARANGE>(&SpeakerPinDataRangesStream[0].DataRange),
    reinterpret_cast<PKSDATARANGE>(const_cast<PKSATTRIBUTE_LIST>(&SpeakerDataRangeAttributeList)),
};

// The bridge range stands for the analog output. It has the analog subtype and no specifier, so it
// holds no wave format.
constexpr KSDATARANGE BridgeRange()
{
    KSDATARANGE range = {};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}
constinit const KSDATARANGE SpeakerPinDataRangesBridge[1] = {BridgeRange()};
constinit const PKSDATARANGE SpeakerPinDataRangePointersBridge[1] = {
    const_cast<PKSDATARANGE>(&SpeakerPinDataRangesBridge[0]),
};

// WavePin gives the global and per-filter instance limits the same value. A minimum of 0 means the
// filter needs no instance of the pin, and no pin has an automation table of its own.
constexpr PCPIN_DESCRIPTOR WavePin(ULONG MaxInstances, ULONG RangeCount, const PKSDATARANGE* Ranges,
                                   KSPIN_DATAFLOW DataFlow, KSPIN_COMMUNICATION Communication)
{
    PCPIN_DESCRIPTOR pin = {};
    pin.MaxGlobalInstanceCount = MaxInstances;
    pin.MaxFilterInstanceCount = MaxInstances;
    pin.MinFilterInstanceCount = 0;
    pin.AutomationTable = NULL;
    pin.KsPinDescriptor.DataRangesCount = RangeCount;
    pin.KsPinDescriptor.DataRanges = Ranges;
    pin.KsPinDescriptor.DataFlow = DataFlow;
    pin.KsPinDescriptor.Communication = Communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// The order here fixes the pin ids. Index 0 must be KSPIN_WAVE_RENDER_SINK_SYSTEM and index 1
// KSPIN_WAVE_RENDER_SOURCE, as the connection table and SpeakerPinDeviceFormatsAndModes assume.
// The render pin's count of 2 covers its range plus the attribute list that follows it.
constinit const PCPIN_DESCRIPTOR SpeakerWaveMiniportPins[SpeakerWavePinCount] = {
    // KSPIN_WAVE_RENDER_SINK_SYSTEM: one stream at a time.
    WavePin(1, 2, SpeakerPinDataRangePointersStream, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
    // KSPIN_WAVE_RENDER_SOURCE
    WavePin(0, 1, SpeakerPinDataRangePointersBridge, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
};

// The one connection runs straight from the host render pin to the bridge pin, with no nodes in
// between.
constinit const PCCONNECTION_DESCRIPTOR SpeakerWaveMiniportConnections[1] = {
    {PCFILTER_NODE, KSPIN_WAVE_RENDER_SINK_SYSTEM, PCFILTER_NODE, KSPIN_WAVE_RENDER_SOURCE},
};

// Every property is handled at the filter level. The two proposed-format items go to
// PropertyHandler_WaveFilter, and the private set goes to PropertyHandler_NetControl.
constinit const PCPROPERTY_ITEM PropertiesSpeakerWaveFilter[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_WaveFilter},
    // The control tool's private set.
    {&KSPROPSETID_NetControl, KSPROPERTY_NETCONTROL_STATUS, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_NetControl},
    {&KSPROPSETID_NetControl, KSPROPERTY_NETCONTROL_RECEIVER,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, PropertyHandler_NetControl},
    {&KSPROPSETID_NetControl, KSPROPERTY_NETCONTROL_RELOAD_IDENTITY, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_NetControl},
};

// This lets a client enable the pin-capabilities format-change event and query support for it.
constinit const PCEVENT_ITEM EventsSpeakerWaveFilter[] = {
    {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE,
     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, EventHandler_PinCapsChange},
};

// The item counts come from the array sizes, so adding an entry above needs no change here. The
// table has no methods.
constinit const PCAUTOMATION_TABLE AutomationSpeakerWaveFilter = {
    sizeof(PCPROPERTY_ITEM),
    sizeof(PropertiesSpeakerWaveFilter) / sizeof(PropertiesSpeakerWaveFilter[0]),
    PropertiesSpeakerWaveFilter,
    sizeof(PCMETHOD_ITEM),
    0,
    NULL,
    sizeof(PCEVENT_ITEM),
    sizeof(EventsSpeakerWaveFilter) / sizeof(EventsSpeakerWaveFilter[0]),
    EventsSpeakerWaveFilter,
    0,
};

} // namespace

// The filter has two pins, no nodes and one connection. It lists no categories of its own, so only
// the pins carry KSCATEGORY_AUDIO.
constinit const PCFILTER_DESCRIPTOR SpeakerWaveMiniportFilterDescriptor = {
    0,                            // Version
    &AutomationSpeakerWaveFilter, // AutomationTable
    sizeof(PCPIN_DESCRIPTOR),     // PinSize
    SpeakerWavePinCount,          // PinCount
    SpeakerWaveMiniportPins,      // Pins
    sizeof(PCNODE_DESCRIPTOR),    // NodeSize
    0,                            // NodeCount
    NULL,                         // Nodes
    sizeof(SpeakerWaveMiniportConnections) / sizeof(SpeakerWaveMiniportConnections[0]),
    SpeakerWaveMiniportConnections,
    0,    // CategoryCount
    NULL, // Categories
};

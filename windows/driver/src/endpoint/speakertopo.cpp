// The speaker's topology filter: one bridge input fed by the wave filter,
// one bridge output to an integrated stereo speaker that is always connected.
// There are no nodes: the driver offers no volume, mute or other control.
#include "speakertopo.h"

#include "codeseg.h"
#include "mintopo.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\speakertopo"

namespace {

// The analog range of both bridge pins.
constexpr KSDATARANGE AnalogRange()
{
    KSDATARANGE range = {};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}
const KSDATARANGE PinDataRangesBridge[] = {AnalogRange()};
const PKSDATARANGE PinDataRangePointersBridge[] = {
    const_cast<PKSDATARANGE>(&PinDataRangesBridge[0]),
};

constexpr KSPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW DataFlow, const GUID* Category)
{
    KSPIN_DESCRIPTOR pin = {};
    pin.DataRangesCount = sizeof(PinDataRangePointersBridge) / sizeof(PinDataRangePointersBridge[0]);
    pin.DataRanges = PinDataRangePointersBridge;
    pin.DataFlow = DataFlow;
    pin.Communication = KSPIN_COMMUNICATION_NONE;
    pin.Category = Category;
    return pin;
}

const PCPIN_DESCRIPTOR SpeakerTopoMiniportPins[SpeakerTopoPinCount] = {
    // KSPIN_TOPO_WAVEOUT_SOURCE
    {0, 0, 0, NULL, BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO)},
    // KSPIN_TOPO_LINEOUT_DEST
    {0, 0, 0, NULL, BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER)},
};

const PCCONNECTION_DESCRIPTOR SpeakerTopoMiniportConnections[] = {
    {PCFILTER_NODE, KSPIN_TOPO_WAVEOUT_SOURCE, PCFILTER_NODE, KSPIN_TOPO_LINEOUT_DEST},
};

const PCPROPERTY_ITEM PropertiesSpeakerTopoFilter[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_SpeakerTopoFilter},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
     PropertyHandler_SpeakerTopoFilter},
};

const PCAUTOMATION_TABLE AutomationSpeakerTopoFilter = {
    sizeof(PCPROPERTY_ITEM),
    sizeof(PropertiesSpeakerTopoFilter) / sizeof(PropertiesSpeakerTopoFilter[0]),
    PropertiesSpeakerTopoFilter,
    0,
    0,
    NULL,
    0,
    0,
    NULL,
    0,
};

// An integrated stereo speaker at the front of the box, always connected.
const KSJACK_DESCRIPTION SpeakerJack = {
    KSAUDIO_SPEAKER_STEREO,    // ChannelMapping
    0x00B3C98C,                // Color
    eConnTypeUnknown,          // ConnectionType
    eGeoLocFront,              // GeoLocation
    eGenLocPrimaryBox,         // GenLocation
    ePortConnIntegratedDevice, // PortConnection
    TRUE,                      // IsConnected
};

// No presence detection: the speaker cannot be unplugged.
constexpr DWORD SpeakerJackCapabilities = 0;

} // namespace

const KSJACK_DESCRIPTION* const SpeakerJackDescriptions[SpeakerTopoPinCount] = {
    NULL,
    &SpeakerJack,
};

const PCFILTER_DESCRIPTOR SpeakerTopoMiniportFilterDescriptor = {
    0,                            // Version
    &AutomationSpeakerTopoFilter, // AutomationTable
    sizeof(PCPIN_DESCRIPTOR),     // PinSize
    SpeakerTopoPinCount,          // PinCount
    SpeakerTopoMiniportPins,      // Pins
    sizeof(PCNODE_DESCRIPTOR),    // NodeSize
    0,                            // NodeCount
    NULL,                         // Nodes
    sizeof(SpeakerTopoMiniportConnections) / sizeof(SpeakerTopoMiniportConnections[0]),
    SpeakerTopoMiniportConnections,
    0,    // CategoryCount: PortCls's defaults for a topology filter
    NULL, // Categories
};

PAGED_CODE_SEG
NTSTATUS PropertyHandler_SpeakerTopoFilter(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    TS_ASSERT(PropertyRequest != NULL);
    TsPrint("[PropertyHandler_SpeakerTopoFilter]");

    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // PortCls names the miniport as the request's major target.
    PCMiniportTopology miniport =
        static_cast<PCMiniportTopology>(static_cast<PMINIPORTTOPOLOGY>(PropertyRequest->MajorTarget));
    if (IsEqualGUID(*PropertyRequest->PropertyItem->Set, KSPROPSETID_Jack)) {
        if (PropertyRequest->PropertyItem->Id == KSPROPERTY_JACK_DESCRIPTION)
            status = miniport->PropertyHandlerJackDescription(PropertyRequest, SpeakerTopoPinCount,
                                                              SpeakerJackDescriptions);
        else if (PropertyRequest->PropertyItem->Id == KSPROPERTY_JACK_DESCRIPTION2)
            status = miniport->PropertyHandlerJackDescription2(PropertyRequest, SpeakerTopoPinCount,
                                                               SpeakerJackDescriptions, SpeakerJackCapabilities);
    }
    return status;
}

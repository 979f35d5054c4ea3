#pragma once
// The speaker's topology filter: its descriptor, its jack and the filter's
// property handler.
#include <portcls.h>

// Pins of the speaker topology filter.
enum SpeakerTopoPin : ULONG {
    KSPIN_TOPO_WAVEOUT_SOURCE = 0, // bridge input from the wave filter
    KSPIN_TOPO_LINEOUT_DEST = 1,   // bridge output to the speaker
};

constexpr ULONG SpeakerTopoPinCount = 2;

extern const PCFILTER_DESCRIPTOR SpeakerTopoMiniportFilterDescriptor;
// Indexed by pin id; NULL for a pin without a jack.
extern const KSJACK_DESCRIPTION* const SpeakerJackDescriptions[SpeakerTopoPinCount];

// The filter's property handler for the jack properties.
NTSTATUS PropertyHandler_SpeakerTopoFilter(PPCPROPERTY_REQUEST PropertyRequest);

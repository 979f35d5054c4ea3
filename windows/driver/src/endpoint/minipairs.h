#pragma once
// The driver's endpoints: the speaker's two filters, their factories and
// descriptors, and the connection between them.
#include "common.h"
#include "mintopo.h"
#include "minwavert.h"
#include "speakertopo.h"

inline constexpr PhysicalConnection SpeakerTopologyPhysicalConnections[] = {
    // The wave filter's bridge output feeds the topology filter's bridge input.
    {KSPIN_TOPO_WAVEOUT_SOURCE, KSPIN_WAVE_RENDER_SOURCE, WaveOutput},
};

inline constexpr MiniportPair SpeakerMiniports = {
    eSpeakerDevice,
    L"TopologySpeaker",                  // TopologyName
    NULL,                                // TopologyTemplateName
    CreateTopologyMiniport,              // TopologyFactory
    &SpeakerTopoMiniportFilterDescriptor,
    0,                                   // TopologyPropertyCount
    NULL,                                // TopologyProperties
    L"WaveSpeaker",                      // WaveName
    NULL,                                // WaveTemplateName
    CreateWaveRTMiniport,                // WaveFactory
    &SpeakerWaveMiniportFilterDescriptor,
    0,                                   // WavePropertyCount
    NULL,                                // WaveProperties
    2,                                   // DeviceMaxChannels
    SpeakerPinDeviceFormatsAndModes,
    SpeakerWavePinCount,                 // PinFormatsAndModesCount
    SpeakerTopologyPhysicalConnections,
    sizeof(SpeakerTopologyPhysicalConnections) / sizeof(SpeakerTopologyPhysicalConnections[0]),
    0,                                   // Flags
};

// Every render endpoint the driver installs; there is no capture endpoint.
inline constexpr PENDPOINT_MINIPAIR RenderEndpoints[] = {
    &SpeakerMiniports,
};
inline constexpr ULONG RenderEndpointCount = sizeof(RenderEndpoints) / sizeof(RenderEndpoints[0]);

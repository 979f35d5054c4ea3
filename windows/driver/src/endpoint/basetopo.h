#pragma once
// The common half of the topology miniport: what it keeps of the adapter
// and the port, and the operations that only hand out its descriptor.
#include <portcls.h>

#include "common.h"

class CMiniportTopologySimpleAudioSample {
public:
    CMiniportTopologySimpleAudioSample(const PCFILTER_DESCRIPTOR* FilterDesc, USHORT DeviceMaxChannels);
    ~CMiniportTopologySimpleAudioSample();

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description);
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength);
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port);

protected:
    PADAPTERCOMMON m_pAdapterCommon;
    const PCFILTER_DESCRIPTOR* m_pFilterDesc;
    PPORTEVENTS m_pPortEvents;
    USHORT m_MaxChannels; // kept for the endpoint's channel count; not used further
};

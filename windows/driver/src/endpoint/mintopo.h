#pragma once
// The topology miniport of an endpoint: a filter without nodes whose jack
// properties tell Windows what the audio leaves through.
#include <portcls.h>

#include "basetopo.h"
#include "common.h"

class CMiniportTopology : public IMiniportTopology, public CUnknown, public CMiniportTopologySimpleAudioSample {
public:
    // Class allocation: zero-filled pool of the given flags and tag; the
    // matching delete returns any of them with ExFreePool.
    static void* operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept;
    static void operator delete(void* Memory);

    CMiniportTopology(PUNKNOWN UnknownOuter, const PCFILTER_DESCRIPTOR* FilterDesc, USHORT DeviceMaxChannels,
                      ULONG DeviceType, PVOID DeviceContext);
    ~CMiniportTopology() override;

    DECLARE_STD_UNKNOWN();

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    // IMiniportTopology
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    // Jack properties of the filter's pins; Descriptions is indexed by pin id
    // (NULL for a pin without a jack). They use nothing of the miniport.
    NTSTATUS PropertyHandlerJackDescription(PPCPROPERTY_REQUEST PropertyRequest, ULONG DescriptionCount,
                                            const KSJACK_DESCRIPTION* const* Descriptions);
    NTSTATUS PropertyHandlerJackDescription2(PPCPROPERTY_REQUEST PropertyRequest, ULONG DescriptionCount,
                                             const KSJACK_DESCRIPTION* const* Descriptions,
                                             DWORD JackCapabilities);

private:
    [[maybe_unused]] ULONG m_EndpointType;   // the endpoint's device type; kept, not used further
    [[maybe_unused]] PVOID m_pDeviceContext; // kept, not used further
};
typedef CMiniportTopology* PCMiniportTopology;

// The topology factory of an endpoint's MiniportPair.
NTSTATUS CreateTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags,
                                PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);

// The common half of the topology miniport.
#include "basetopo.h"

#include "codeseg.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\basetopo"

// Only stores its arguments. The adapter and port references stay NULL until Init obtains them,
// and the destructor relies on that.
CMiniportTopologySimpleAudioSample::CMiniportTopologySimpleAudioSample(const PCFILTER_DESCRIPTOR* FilterDesc,
                                                                       USHORT DeviceMaxChannels)
{
    TsPrint("[%s]", "CMiniportTopologySimpleAudioSample::CMiniportTopologySimpleAudioSample");
    TS_ASSERT(FilterDesc != NULL);
    TS_ASSERT(DeviceMaxChannels > 0);

    m_pAdapterCommon = NULL;
    m_pFilterDesc = FilterDesc;
    m_pPortEvents = NULL;
    m_MaxChannels = DeviceMaxChannels;
}

PAGED_CODE_SEG
CMiniportTopologySimpleAudioSample::~CMiniportTopologySimpleAudioSample()
{
    PAGED_CODE();
    TsPrint("[%s]", "CMiniportTopologySimpleAudioSample::~CMiniportTopologySimpleAudioSample");

    // Each reference is released only if Init obtained it. An object whose Init failed or never
    // ran therefore releases nothing.
    if (m_pAdapterCommon != NULL) {
        m_pAdapterCommon->Release();
        m_pAdapterCommon = NULL;
    }
    if (m_pPortEvents != NULL) {
        m_pPortEvents->Release();
        m_pPortEvents = NULL;
    }
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopologySimpleAudioSample::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    TS_ASSERT(Description != NULL);
    TsPrint("[%s]", "CMiniportTopologySimpleAudioSample::GetDescription");

    // PortCls only reads the descriptor.
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(m_pFilterDesc);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopologySimpleAudioSample::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange,
                                                                   PKSDATARANGE MyDataRange,
                                                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                                                   PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(ClientDataRange);
    UNREFERENCED_PARAMETER(MyDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    PAGED_CODE();
    TsPrint("[%s]", "CMiniportTopologySimpleAudioSample::DataRangeIntersection");

    // The bridge pins carry no format; PortCls's own intersection serves.
    return STATUS_NOT_IMPLEMENTED;
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopologySimpleAudioSample::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                                  PPORTTOPOLOGY Port)
{
    UNREFERENCED_PARAMETER(ResourceList);
    PAGED_CODE();
    TS_ASSERT(UnknownAdapter != NULL);
    TS_ASSERT(Port != NULL);
    TsPrint("[CMiniportTopologySimpleAudioSample::Init]");

    // QueryInterface adds a reference that the destructor releases. On failure the field is reset
    // in case the call wrote to it.
    NTSTATUS status =
        UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    if (!NT_SUCCESS(status)) {
        m_pAdapterCommon = NULL;
        return status;
    }
    // The port's IPortEvents reference is held, like the adapter's, until destruction.
    status = Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents));
    if (!NT_SUCCESS(status)) {
        // Nothing is held after a failed Init.
        m_pPortEvents = NULL;
        // With both fields NULL the destructor's checks skip them, so no reference is released
        // twice.
        m_pAdapterCommon->Release();
        m_pAdapterCommon = NULL;
    }
    // Success here means both references are held.
    return status;
}

// The topology miniport of an endpoint.
#include "mintopo.h"

#include "codeseg.h"
#include "kshelper.h"
#include "minwavert.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\mintopo"

namespace {

// What a jack description get returns: the item header, then one item.
#pragma pack(push, 1)
struct JackDescriptionValue {
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION Description;
};
struct JackDescription2Value {
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION2 Description;
};
#pragma pack(pop)
// These fix the reply sizes the handlers report: an 8-byte item header plus a 28-byte description,
// and the header plus the two DWORDs of KSJACK_DESCRIPTION2. Packing keeps padding out of both.
static_assert(sizeof(JackDescriptionValue) == 36);
static_assert(sizeof(JackDescription2Value) == 16);

// Everything of a jack property but its value: the pin's jack, basic
// support, the size query, the buffer check and the verb. True when that
// answers the request (with *Status); false when the caller writes Needed
// bytes for *Jack.
bool AnswerJackRequest(PPCPROPERTY_REQUEST PropertyRequest, ULONG DescriptionCount,
                       const KSJACK_DESCRIPTION* const* Descriptions, ULONG Needed, const KSJACK_DESCRIPTION** Jack,
                       NTSTATUS* Status)
{
    *Jack = NULL;
    *Status = STATUS_INVALID_DEVICE_REQUEST;
    // The instance must carry a ULONG pin id. Without one the request fails with the
    // STATUS_INVALID_DEVICE_REQUEST set above.
    if (PropertyRequest->InstanceSize < sizeof(ULONG) || PropertyRequest->Instance == NULL)
        return true;
    const ULONG pinId = *static_cast<const ULONG*>(PropertyRequest->Instance);
    // Descriptions is indexed by pin id, and a NULL entry marks a pin without a jack. Both that
    // case and an out-of-range id fail the same way.
    if (pinId >= DescriptionCount || Descriptions[pinId] == NULL)
        return true;

    // Basic support advertises GET only; neither jack property accepts a SET.
    if (PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        *Status = BasicSupportReply(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET,
                                    KsNoPropertyType);
        return true;
    }
    // A zero-size buffer is a size query. ValueSize receives Needed, 36 for a jack description,
    // and STATUS_BUFFER_OVERFLOW tells the caller to retry with that much room.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = Needed;
        *Status = STATUS_BUFFER_OVERFLOW;
        return true;
    }
    if (PropertyRequest->ValueSize < Needed) {
        *Status = STATUS_BUFFER_TOO_SMALL;
        return true;
    }
    // A verb without GET, once the size checks pass, still gets STATUS_INVALID_DEVICE_REQUEST.
    if (!(PropertyRequest->Verb & KSPROPERTY_TYPE_GET))
        return true;
    *Jack = Descriptions[pinId];
    // Only this path returns false, with *Jack set. The caller then supplies its own status.
    return false;
}

} // namespace

void* CMiniportTopology::operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept
{
    // ExAllocatePool2 zero-fills unless POOL_FLAG_UNINITIALIZED is passed, and returns NULL on
    // failure. Because this operator is noexcept, a NULL result makes the new-expression yield
    // NULL without running the constructor.
    return ExAllocatePool2(PoolFlags, Size, Tag);
}

void CMiniportTopology::operator delete(void* Memory)
{
    // Frees memory from the operator new above; a NULL pointer is ignored.
    if (Memory != NULL)
        ExFreePool(Memory);
}

CMiniportTopology::CMiniportTopology(PUNKNOWN UnknownOuter, const PCFILTER_DESCRIPTOR* FilterDesc,
                                     USHORT DeviceMaxChannels, ULONG DeviceType, PVOID DeviceContext)
    : CUnknown(UnknownOuter), CMiniportTopologySimpleAudioSample(FilterDesc, DeviceMaxChannels),
      m_EndpointType(DeviceType), m_pDeviceContext(DeviceContext)
{
}

PAGED_CODE_SEG
CMiniportTopology::~CMiniportTopology()
{
    PAGED_CODE();
    TsPrint("[CMiniportTopology::~CMiniportTopology]");
    // The base releases what Init obtained.
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    PAGED_CODE();
    TS_ASSERT(Object != NULL);

    // All three interfaces resolve to the same IMiniportTopology pointer, and the reference added
    // through it belongs to the caller.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IMiniport) || IsEqualGUID(Iid, IID_IMiniportTopology)) {
        *Object = static_cast<PMINIPORTTOPOLOGY>(this);
        static_cast<PUNKNOWN>(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PAGED_CODE();
    // Forwards to the shared base, which hands out the descriptor set at construction.
    return CMiniportTopologySimpleAudioSample::GetDescription(Description);
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange,
                                                  PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                                                  PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    PAGED_CODE();
    return CMiniportTopologySimpleAudioSample::DataRangeIntersection(
        PinId, ClientDataRange, MyDataRange, OutputBufferLength, ResultantFormat, ResultantFormatLength);
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    TS_ASSERT(UnknownAdapter != NULL);
    TS_ASSERT(Port != NULL);
    TsPrint("[CMiniportTopology::Init]");

    // A failed base Init leaves no references held, so this layer only adds a trace message.
    NTSTATUS status = CMiniportTopologySimpleAudioSample::Init(UnknownAdapter, ResourceList, Port);
    if (!NT_SUCCESS(status))
        TsPrint("Init: CMiniportTopologySimpleAudioSample::Init failed, 0x%x", status);
    return status;
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::PropertyHandlerJackDescription(PPCPROPERTY_REQUEST PropertyRequest,
                                                           ULONG DescriptionCount,
                                                           const KSJACK_DESCRIPTION* const* Descriptions)
{
    PAGED_CODE();
    TS_ASSERT(PropertyRequest != NULL);
    TsPrint("[PropertyHandlerJackDescription]");

    const KSJACK_DESCRIPTION* jack;
    NTSTATUS status;
    // Needed is the full 36-byte reply. On a false return, AnswerJackRequest has already checked
    // the pin, the verb and that the buffer holds this much.
    if (AnswerJackRequest(PropertyRequest, DescriptionCount, Descriptions, sizeof(JackDescriptionValue), &jack,
                          &status))
        return status;

    JackDescriptionValue value;
    value.Header.Size = sizeof(JackDescriptionValue);
    value.Header.Count = 1;
    // The pin's description is copied whole, so every field is reported exactly as the table holds
    // it.
    value.Description = *jack;
    RtlCopyMemory(PropertyRequest->Value, &value, sizeof(value));
    // Only the bytes written go back to the caller.
    PropertyRequest->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CMiniportTopology::PropertyHandlerJackDescription2(PPCPROPERTY_REQUEST PropertyRequest,
                                                            ULONG DescriptionCount,
                                                            const KSJACK_DESCRIPTION* const* Descriptions,
                                                            DWORD JackCapabilities)
{
    PAGED_CODE();
    TS_ASSERT(PropertyRequest != NULL);
    TsPrint("[PropertyHandlerJackDescription2]");

    const KSJACK_DESCRIPTION* jack;
    NTSTATUS status;
    // The pin's description serves only to confirm that the pin has a jack; the reply is built
    // from JackCapabilities alone.
    if (AnswerJackRequest(PropertyRequest, DescriptionCount, Descriptions, sizeof(JackDescription2Value), &jack,
                          &status))
        return status;

    JackDescription2Value value;
    value.Header.Size = sizeof(JackDescription2Value);
    value.Header.Count = 1;
    // DeviceStateInfo is always 0 in this reply.
    value.Description.DeviceStateInfo = 0;
    value.Description.JackCapabilities = JackCapabilities;
    RtlCopyMemory(PropertyRequest->Value, &value, sizeof(value));
    PropertyRequest->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CreateTopologyMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags,
                                PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair)
{
    UNREFERENCED_PARAMETER(ClassId);
    UNREFERENCED_PARAMETER(UnknownAdapter);
    PAGED_CODE();
    TS_ASSERT(Unknown != NULL);
    TS_ASSERT(MiniportPair != NULL);

    // With the noexcept operator new, a failed allocation yields NULL here and no constructor
    // runs, which the check below relies on.
    CMiniportTopology* topology = new (PoolFlags, MINWAVERT_POOLTAG)
        CMiniportTopology(UnknownOuter, MiniportPair->TopologyDescriptor, MiniportPair->DeviceMaxChannels,
                          MiniportPair->DeviceType, DeviceContext);
    if (topology == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    *Unknown = static_cast<PUNKNOWN>(static_cast<PMINIPORTTOPOLOGY>(topology));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// The device's adapter object: installs the endpoint's topology and wave
// subdevices, keeps them in a named cache, and follows device power.
#include "common.h"

#include <wdf.h>

#include "codeseg.h"
#include "minwavert.h"
#include "netengine.h"
#include "pooltags.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\common"

namespace {

// One installed subdevice, found again by its name (the filter's reference
// string).
constexpr ULONG SubdeviceNameChars = 260;
// One cache node linked into m_SubdeviceCache. It holds one reference each on the port and the
// miniport, plus the miniport's power interface when it has one; FreeCacheEntry releases all of
// them.
struct SubdeviceCacheEntry {
    LIST_ENTRY Links;
    // Fixed at 260 code units including the terminator. CacheSubdevice rejects longer names
    // instead of cutting them, so a lookup can never match a truncated name.
    WCHAR Name[SubdeviceNameChars];
    PUNKNOWN PortUnknown;
    PUNKNOWN MiniportUnknown;
    PADAPTERPOWERMANAGEMENT MiniportPower;
};

// First enumeration buffer of a template interface's registry subtree.
constexpr ULONG MigrateBufferBytes = 280;

} // namespace

// One adapter per driver, counted in m_AdapterInstances. It gives miniports the device objects,
// the framework device, the service group and the ETW helper. It installs and connects each
// endpoint's topology and wave filters, keeps them by name, and passes power callbacks on to the
// cached miniports.
class CAdapterCommon : public IAdapterCommon, public IAdapterPowerManagement, public CUnknown {
public:
    // Class allocation: zero-filled pool of the given flags and tag; the
    // matching delete returns any of them with ExFreePool.
    static void* operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept
    {
        // ExAllocatePool2 returns zeroed memory or NULL. Because the operator is noexcept, a NULL
        // result skips the constructor and NewAdapterCommon checks for it.
        return ExAllocatePool2(PoolFlags, Size, Tag);
    }
    // Frees with ExFreePool whatever flags and tag the block was allocated with.
    static void operator delete(void* Memory)
    {
        if (Memory != NULL)
            ExFreePool(Memory);
    }

    // The list head is set here and again in Init. The destructor never walks the cache, but
    // Cleanup and the power callbacks do, so the head must be valid even if Init never ran.
    explicit CAdapterCommon(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) { InitializeListHead(&m_SubdeviceCache); }
    ~CAdapterCommon() override;

    DECLARE_STD_UNKNOWN();

    // IAdapterCommon
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject) override;
    // These three accessors return what Init stored. No reference is taken, and each is NULL until
    // Init sets it.
    PDEVICE_OBJECT FunctionalDevice() override;
    PDEVICE_OBJECT PhysicalDevice() override;
    WDFDEVICE FrameworkDevice() override;
    void SetWaveServiceGroup(PSERVICEGROUP ServiceGroup) override;
    NTSTATUS WriteMiniportEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2,
                                ULONGLONG Data3, ULONGLONG Data4) override;
    void AttachEtwHelper(PPORTCLSETWHELPER EtwHelper) override;
    // Registers the interface, creates the port and the miniport, binds them and registers the
    // subdevice under Name. References are handed out only through the non-NULL Out pointers.
    NTSTATUS InstallSubDevice(PIRP Irp, PCWSTR Name, PCWSTR TemplateName, REFGUID PortClassId,
                              REFGUID MiniportClassId, PFNCREATEMINIPORT MiniportCreate, ULONG PropertyCount,
                              const InterfaceProperty* Properties, PVOID DeviceContext, PENDPOINT_MINIPAIR Pair,
                              PRESOURCELIST ResourceList, REFGUID PortInterfaceId, PVOID* OutPortInterface,
                              PUNKNOWN* OutPortUnknown, PUNKNOWN* OutMiniportUnknown) override;
    NTSTATUS UnregisterSubdevice(PUNKNOWN UnknownPort) override;
    NTSTATUS ConnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave, const PhysicalConnection* Connections,
                               ULONG ConnectionCount) override;
    NTSTATUS DisconnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                  const PhysicalConnection* Connections, ULONG ConnectionCount) override;
    NTSTATUS InstallEndpointFilters(PIRP Irp, PENDPOINT_MINIPAIR Pair, PVOID DeviceContext,
                                    PUNKNOWN* UnknownTopology, PUNKNOWN* UnknownWave,
                                    PUNKNOWN* UnknownMiniportTopology, PUNKNOWN* UnknownMiniportWave) override;
    NTSTATUS RemoveEndpointFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave) override;
    NTSTATUS GetFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN* UnknownTopologyPort, PUNKNOWN* UnknownTopologyMiniport,
                        PUNKNOWN* UnknownWavePort, PUNKNOWN* UnknownWaveMiniport) override;
    NTSTATUS SetIdlePowerManagement(PENDPOINT_MINIPAIR Pair, BOOL Enable) override;
    // Must run before the last Release: the destructor does not empty the subdevice cache, and the
    // cache's references keep ports and miniports alive.
    void Cleanup() override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // Adapter objects alive now; the driver allows one.
    static LONG m_AdapterInstances;

private:
    // Looks a filter up in the cache by name, or installs and caches it. *Created becomes TRUE
    // only on the install path.
    NTSTATUS FindOrInstallFilter(PIRP Irp, PENDPOINT_MINIPAIR Pair, PVOID DeviceContext, BOOLEAN Wave,
                                 PUNKNOWN* Port, PUNKNOWN* Miniport, BOOLEAN* Created);
    NTSTATUS CacheSubdevice(PCWSTR Name, PUNKNOWN UnknownPort, PUNKNOWN UnknownMiniport);
    NTSTATUS GetCachedSubdevice(PCWSTR Name, PUNKNOWN* OutUnknownPort, PUNKNOWN* OutUnknownMiniport);
    NTSTATUS RemoveCachedSubdevice(PCWSTR Name);
    void EmptySubdeviceCache();
    static void FreeCacheEntry(SubdeviceCacheEntry* Entry);
    NTSTATUS CreateAudioInterfaceWithProperties(PCWSTR ReferenceString, PCWSTR TemplateReferenceString,
                                                ULONG PropertyCount, const InterfaceProperty* Properties,
                                                PUNICODE_STRING SymbolicLinkName);
    NTSTATUS MigrateDeviceInterfaceTemplateParameters(PUNICODE_STRING SymbolicLinkName,
                                                      PCWSTR TemplateReferenceString);

    // Held with one reference. SetWaveServiceGroup replaces it and the destructor releases it.
    PSERVICEGROUP m_pWaveServiceGroup = NULL;
    // The FDO that PortCls passes to Init. No reference is taken.
    PDEVICE_OBJECT m_pDeviceObject = NULL;
    PDEVICE_OBJECT m_pPhysicalDevice = NULL;
    // Created over the FDO by Init and deleted in the destructor.
    WDFDEVICE m_hFrameworkDevice = NULL;
    // The last D0–D3 state recorded by PowerChangeState. Init starts it at D0.
    DEVICE_POWER_STATE m_DevicePowerState = PowerDeviceUnspecified;
    // Held with one reference. It may stay NULL, and then WriteMiniportEvent does nothing.
    PPORTCLSETWHELPER m_pEtwHelper = NULL;
    // Count of outstanding requests to keep the device out of idle; see SetIdlePowerManagement.
    ULONG m_IdleRequests = 0;
    // Entries in insertion order (tail insertion). The power callbacks walk them in that order.
    LIST_ENTRY m_SubdeviceCache;
};

// Set from 0 to 1 by NewAdapterCommon's compare-exchange and lowered again by the destructor.
LONG CAdapterCommon::m_AdapterInstances = 0;

namespace {

// Exact, code unit by code unit.
bool SameName(PCWSTR A, PCWSTR B)
{
    // Stops at the first difference or at A's terminator. The final compare checks both ends, so
    // names of different length never match: "Wave" against "WaveX" ends on NUL against 'X' and
    // returns false.
    while (*A != 0 && *A == *B) {
        ++A;
        ++B;
    }
    return *A == *B;
}

// A bounded copy: false (and nothing usable in Destination) when Source
// with its terminator does not fit in Capacity code units.
bool CopyName(PWSTR Destination, ULONG Capacity, PCWSTR Source)
{
    // Copies up to Capacity units, terminator included. With 260, a 259-character name fits; a
    // 260-character name fills the buffer without a NUL and returns false.
    for (ULONG i = 0; i < Capacity; ++i) {
        Destination[i] = Source[i];
        if (Source[i] == 0)
            return true;
    }
    return false;
}

// A counted view of a NUL-terminated string; false when it is too long for
// a counted string.
bool CountedName(PCWSTR Text, UNICODE_STRING* Counted)
{
    size_t chars = 0;
    while (Text[chars] != 0)
        ++chars;
    // 0xFFFC keeps MaximumLength (Length + 2) within a USHORT. 32766 characters make 65532 bytes
    // and are accepted; 32767 characters make 65534 bytes and are rejected.
    if (chars * sizeof(WCHAR) > 0xFFFC)
        return false;
    // No copy is made: the counted view borrows Text and is valid only while Text is.
    Counted->Buffer = const_cast<PWSTR>(Text);
    Counted->Length = USHORT(chars * sizeof(WCHAR));
    Counted->MaximumLength = USHORT(Counted->Length + sizeof(WCHAR));
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS NewAdapterCommon(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags)
{
    UNREFERENCED_PARAMETER(ClassId);
    PAGED_CODE();
    TS_ASSERT(Unknown != NULL);

    // The compare-exchange claims the single slot atomically. Only the caller that sees 0 stores 1
    // and goes on; a start while an adapter still exists gets STATUS_DEVICE_BUSY.
    if (InterlockedCompareExchange(&CAdapterCommon::m_AdapterInstances, 1, 0) != 0) {
        TsPrint("NewAdapterCommon failed, only one instance is allowed");
        return STATUS_DEVICE_BUSY;
    }

    // Uses the class's nothrow pool operator. On NULL the claimed slot is handed back below, so a
    // later start can try again.
    CAdapterCommon* adapter = new (PoolFlags, ADAPTER_POOL_TAG) CAdapterCommon(UnknownOuter);
    if (adapter == NULL) {
        InterlockedExchange(&CAdapterCommon::m_AdapterInstances, 0);
        TsPrint("NewAdapterCommon failed, 0x%x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<PUNKNOWN>(static_cast<PADAPTERCOMMON>(adapter));
    (*Unknown)->AddRef();
    // The caller owns the one reference taken through the IAdapterCommon base.
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
CAdapterCommon::~CAdapterCommon()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::~CAdapterCommon]");

    // Drops the references that Init and the setters took. The subdevice cache is not touched
    // here.
    if (m_pEtwHelper != NULL) {
        m_pEtwHelper->Release();
        m_pEtwHelper = NULL;
    }
    if (m_pWaveServiceGroup != NULL) {
        m_pWaveServiceGroup->Release();
        m_pWaveServiceGroup = NULL;
    }
    if (m_hFrameworkDevice != NULL) {
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(m_hFrameworkDevice));
        m_hFrameworkDevice = NULL;
    }
    // The subdevice cache is Cleanup's: it must be empty by now.
    InterlockedDecrement(&m_AdapterInstances);
    // This was the only instance, so the count must be 0 again, ready for the next start.
    TS_ASSERT(CAdapterCommon::m_AdapterInstances == 0);
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    PAGED_CODE();
    TS_ASSERT(Object != NULL);

    // IUnknown and IAdapterCommon return the same IAdapterCommon pointer. Any other interface
    // fails with a NULL output, and each success adds one reference through the returned pointer.
    if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IAdapterCommon)) {
        *Object = static_cast<PADAPTERCOMMON>(this);
    } else if (IsEqualGUID(Iid, IID_IAdapterPowerManagement)) {
        *Object = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IAdapterCommon
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::Init(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();
    TS_ASSERT(DeviceObject != NULL);
    TsPrint("[CAdapterCommon::Init]");

    // Resets every member whatever the constructor left. A later failure returns with only the
    // members set so far, and the destructor releases those.
    m_pWaveServiceGroup = NULL;
    m_pDeviceObject = DeviceObject;
    m_pPhysicalDevice = NULL;
    m_hFrameworkDevice = NULL;
    m_DevicePowerState = PowerDeviceD0;
    m_pEtwHelper = NULL;
    InitializeListHead(&m_SubdeviceCache);

    // The PDO is needed later, when CreateAudioInterfaceWithProperties registers device interfaces
    // on it.
    NTSTATUS status = PcGetPhysicalDeviceObject(DeviceObject, &m_pPhysicalDevice);
    if (!NT_SUCCESS(status)) {
        TsPrint("PcGetPhysicalDeviceObject failed, 0x%x", status);
        return status;
    }

    // Miniport mode: the framework gets a device object of its own over
    // PortCls's, with no stack of its own below it.
    status = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, NULL, NULL,
                                     &m_hFrameworkDevice);
    if (!NT_SUCCESS(status)) {
        TsPrint("WdfDeviceMiniportCreate failed, 0x%x", status);
        return status;
    }
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
PDEVICE_OBJECT CAdapterCommon::FunctionalDevice()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::FunctionalDevice]");
    return m_pDeviceObject;
}

PAGED_CODE_SEG
PDEVICE_OBJECT CAdapterCommon::PhysicalDevice()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::PhysicalDevice]");
    return m_pPhysicalDevice;
}

PAGED_CODE_SEG
WDFDEVICE CAdapterCommon::FrameworkDevice()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::FrameworkDevice]");
    return m_hFrameworkDevice;
}

PAGED_CODE_SEG
void CAdapterCommon::SetWaveServiceGroup(PSERVICEGROUP ServiceGroup)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::SetWaveServiceGroup]");

    // Releases the old group, stores the new one and adds a reference to it. Passing NULL just
    // drops the current group.
    if (m_pWaveServiceGroup != NULL)
        m_pWaveServiceGroup->Release();
    m_pWaveServiceGroup = ServiceGroup;
    if (m_pWaveServiceGroup != NULL)
        m_pWaveServiceGroup->AddRef();
}

// Resident: the wave stream's timer and position paths call it at up to
// DISPATCH_LEVEL. The helper is set once, during the device start.
NTSTATUS CAdapterCommon::WriteMiniportEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2,
                                            ULONGLONG Data3, ULONGLONG Data4)
{
    // Without a helper, writes report success, so callers on the timer and position paths need no
    // check.
    if (m_pEtwHelper == NULL)
        return STATUS_SUCCESS;
    return m_pEtwHelper->MiniportWriteEtwEvent(EventType, Data1, Data2, Data3, Data4);
}

PAGED_CODE_SEG
void CAdapterCommon::AttachEtwHelper(PPORTCLSETWHELPER EtwHelper)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::AttachEtwHelper]");

    // Same pattern as SetWaveServiceGroup. InstallRenderEndpoint releases its own reference after
    // this call, which leaves this object's reference as the one that keeps the helper.
    if (m_pEtwHelper != NULL)
        m_pEtwHelper->Release();
    m_pEtwHelper = EtwHelper;
    if (m_pEtwHelper != NULL)
        m_pEtwHelper->AddRef();
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::InstallSubDevice(PIRP Irp, PCWSTR Name, PCWSTR TemplateName, REFGUID PortClassId,
                                          REFGUID MiniportClassId, PFNCREATEMINIPORT MiniportCreate,
                                          ULONG PropertyCount, const InterfaceProperty* Properties,
                                          PVOID DeviceContext, PENDPOINT_MINIPAIR Pair, PRESOURCELIST ResourceList,
                                          REFGUID PortInterfaceId, PVOID* OutPortInterface,
                                          PUNKNOWN* OutPortUnknown, PUNKNOWN* OutMiniportUnknown)
{
    PAGED_CODE();
    TS_ASSERT(Name != NULL);
    TS_ASSERT(m_pDeviceObject != NULL);
    TsPrint("[InstallSubDevice %S]", Name);

    // Local references, released at the end on every path. Callers get their own references only
    // through the Out pointers.
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    UNICODE_STRING symbolicLink = {};

    // The interface is only registered here, and the link is not kept:
    // PortCls enables the filter's interfaces when it registers the subdevice.
    NTSTATUS status = CreateAudioInterfaceWithProperties(Name, TemplateName, PropertyCount, Properties, &symbolicLink);
    if (NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&symbolicLink);
        // Each step runs only if all earlier ones succeeded: interface registration, port,
        // miniport, port Init, subdevice registration, then interface queries.
        status = PcNewPort(&port, PortClassId);
    }

    if (NT_SUCCESS(status)) {
        // A pair's factory, when one is given, receives this adapter plus DeviceContext and Pair.
        // Otherwise PortCls's own miniport for the class id is created.
        if (MiniportCreate != NULL)
            status = MiniportCreate(&miniport, MiniportClassId, NULL, POOL_FLAG_NON_PAGED,
                                    static_cast<PUNKNOWN>(static_cast<PADAPTERCOMMON>(this)), DeviceContext,
                                    Pair);
        else
            status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), MiniportClassId);
    }

    if (NT_SUCCESS(status)) {
        // Binds the miniport to the port and gives the port this adapter object and the resource
        // list.
        status = port->Init(m_pDeviceObject, Irp, miniport,
                            static_cast<PUNKNOWN>(static_cast<PADAPTERCOMMON>(this)), ResourceList);
        // Name is both the reference string registered above and the subdevice name, and it is
        // also the cache key used by FindOrInstallFilter.
        if (NT_SUCCESS(status))
            status = PcRegisterSubdevice(m_pDeviceObject, Name, port);
    }

    if (NT_SUCCESS(status)) {
        if (OutPortUnknown != NULL)
            status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPortUnknown));
        if (OutPortInterface != NULL)
            status = port->QueryInterface(PortInterfaceId, OutPortInterface);
        if (OutMiniportUnknown != NULL)
            status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutMiniportUnknown));
    }

    if (port != NULL)
        port->Release();
    if (miniport != NULL)
        miniport->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::UnregisterSubdevice(PUNKNOWN UnknownPort)
{
    PAGED_CODE();
    TS_ASSERT(m_pDeviceObject != NULL);
    TsPrint("[CAdapterCommon::UnregisterSubdevice]");

    // A NULL port succeeds and does nothing, so RemoveEndpointFilters can pass a missing port.
    if (UnknownPort == NULL)
        return STATUS_SUCCESS;

    PUNREGISTERSUBDEVICE unregister = NULL;
    NTSTATUS status = UnknownPort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status))
        return status;
    status = unregister->UnregisterSubdevice(m_pDeviceObject, UnknownPort);
    unregister->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::ConnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                           const PhysicalConnection* Connections, ULONG ConnectionCount)
{
    PAGED_CODE();
    TS_ASSERT(m_pDeviceObject != NULL);
    TsPrint("[CAdapterCommon::ConnectTopologies]");

    NTSTATUS status = STATUS_SUCCESS;
    // Stops at the first failed registration. TopologyOutput connects a topology pin to a wave
    // pin, WaveOutput runs the other way, and any other type is skipped.
    for (ULONG i = 0; i < ConnectionCount && NT_SUCCESS(status); ++i) {
        const PhysicalConnection& c = Connections[i];
        if (c.ConnectionType == TopologyOutput) {
            status = PcRegisterPhysicalConnection(m_pDeviceObject, UnknownTopology, c.TopologyPin, UnknownWave,
                                                  c.WavePin);
            if (!NT_SUCCESS(status))
                TsPrint("ConnectTopologies: PcRegisterPhysicalConnection(render) failed, 0x%x", status);
        } else if (c.ConnectionType == WaveOutput) {
            status = PcRegisterPhysicalConnection(m_pDeviceObject, UnknownWave, c.WavePin, UnknownTopology,
                                                  c.TopologyPin);
            if (!NT_SUCCESS(status))
                TsPrint("ConnectTopologies: PcRegisterPhysicalConnection(capture) failed, 0x%x", status);
        }
    }

    // A half-connected endpoint is no use to anyone: undo the whole table.
    if (!NT_SUCCESS(status))
        DisconnectTopologies(UnknownTopology, UnknownWave, Connections, ConnectionCount);
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::DisconnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                              const PhysicalConnection* Connections, ULONG ConnectionCount)
{
    PAGED_CODE();
    TS_ASSERT(m_pDeviceObject != NULL);
    TsPrint("[CAdapterCommon::DisconnectTopologies]");

    PUNREGISTERPHYSICALCONNECTION unregister = NULL;
    // Everything here needs the topology port's unregister interface; when that query fails,
    // nothing is undone. The loop then tries every entry and returns the status of the last
    // matching entry's call.
    NTSTATUS status = UnknownTopology->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                      reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status))
        return status;

    for (ULONG i = 0; i < ConnectionCount; ++i) {
        const PhysicalConnection& c = Connections[i];
        if (c.ConnectionType == TopologyOutput) {
            status = unregister->UnregisterPhysicalConnection(m_pDeviceObject, UnknownTopology, c.TopologyPin,
                                                              UnknownWave, c.WavePin);
            if (!NT_SUCCESS(status))
                TsPrint("DisconnectTopologies: UnregisterPhysicalConnection(render) failed, 0x%x", status);
        } else if (c.ConnectionType == WaveOutput) {
            status = unregister->UnregisterPhysicalConnection(m_pDeviceObject, UnknownWave, c.WavePin,
                                                              UnknownTopology, c.TopologyPin);
            if (!NT_SUCCESS(status))
                TsPrint("DisconnectTopologies: UnregisterPhysicalConnection(capture) failed, 0x%x", status);
        }
    }
    unregister->Release();
    return status;
}

// The endpoint's topology or wave filter: the one cached under its name, or
// a new one installed and cached (*Created set).
PAGED_CODE_SEG
NTSTATUS CAdapterCommon::FindOrInstallFilter(PIRP Irp, PENDPOINT_MINIPAIR Pair, PVOID DeviceContext, BOOLEAN Wave,
                                             PUNKNOWN* Port, PUNKNOWN* Miniport, BOOLEAN* Created)
{
    PAGED_CODE();
    // Wave selects every wave field of the pair; otherwise the topology fields are used.
    PCWSTR name = Wave ? Pair->WaveName : Pair->TopologyName;
    // A cache entry always holds both its port and its miniport.
    NTSTATUS status = GetCachedSubdevice(name, Port, Miniport);
    // A cache hit returns with *Created as the caller set it, FALSE in InstallEndpointFilters.
    if (NT_SUCCESS(status))
        return status;

    *Created = TRUE;
    // The same class id serves as both the port class and the miniport class.
    const GUID& portClass = Wave ? CLSID_PortWaveRT : CLSID_PortTopology;
    // No resource list is passed and no port interface is asked for; Port and Miniport receive
    // IUnknown references.
    status = InstallSubDevice(Irp, name, Wave ? Pair->WaveTemplateName : Pair->TopologyTemplateName, portClass,
                              portClass, Wave ? Pair->WaveFactory : Pair->TopologyFactory,
                              Wave ? Pair->WavePropertyCount : Pair->TopologyPropertyCount,
                              Wave ? Pair->WaveProperties : Pair->TopologyProperties, DeviceContext, Pair, NULL,
                              Wave ? IID_IPortWaveRT : IID_IPortTopology, NULL, Port, Miniport);
    // If caching fails, the caller still holds Port and Miniport with *Created TRUE, so
    // InstallEndpointFilters unregisters the new filter.
    if (NT_SUCCESS(status))
        status = CacheSubdevice(name, *Port, *Miniport);
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::InstallEndpointFilters(PIRP Irp, PENDPOINT_MINIPAIR Pair, PVOID DeviceContext,
                                                PUNKNOWN* UnknownTopology, PUNKNOWN* UnknownWave,
                                                PUNKNOWN* UnknownMiniportTopology, PUNKNOWN* UnknownMiniportWave)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::InstallEndpointFilters]");

    PUNKNOWN topologyPort = NULL;
    PUNKNOWN topologyMiniport = NULL;
    PUNKNOWN wavePort = NULL;
    PUNKNOWN waveMiniport = NULL;
    BOOLEAN topologyCreated = FALSE;
    BOOLEAN waveCreated = FALSE;

    // Every output is cleared first, so callers see NULL on any failure.
    if (UnknownTopology != NULL)
        *UnknownTopology = NULL;
    if (UnknownWave != NULL)
        *UnknownWave = NULL;
    if (UnknownMiniportTopology != NULL)
        *UnknownMiniportTopology = NULL;
    if (UnknownMiniportWave != NULL)
        *UnknownMiniportWave = NULL;

    // Topology comes first; the wave filter is looked up or installed only when that succeeds.
    NTSTATUS status =
        FindOrInstallFilter(Irp, Pair, DeviceContext, FALSE, &topologyPort, &topologyMiniport, &topologyCreated);
    if (NT_SUCCESS(status))
        status = FindOrInstallFilter(Irp, Pair, DeviceContext, TRUE, &wavePort, &waveMiniport, &waveCreated);

    if (NT_SUCCESS(status) && topologyPort != NULL && wavePort != NULL)
        status = ConnectTopologies(topologyPort, wavePort, Pair->PhysicalConnections, Pair->PhysicalConnectionCount);

    // Each requested output gets its own reference, because the locals are released below either
    // way.
    if (NT_SUCCESS(status)) {
        if (UnknownTopology != NULL && topologyPort != NULL) {
            topologyPort->AddRef();
            *UnknownTopology = topologyPort;
        }
        if (UnknownWave != NULL && wavePort != NULL) {
            wavePort->AddRef();
            *UnknownWave = wavePort;
        }
        if (UnknownMiniportTopology != NULL && topologyMiniport != NULL) {
            topologyMiniport->AddRef();
            *UnknownMiniportTopology = topologyMiniport;
        }
        if (UnknownMiniportWave != NULL && waveMiniport != NULL) {
            waveMiniport->AddRef();
            *UnknownMiniportWave = waveMiniport;
        }
    } else {
        // Take down only what this call put up; cached filters of an earlier
        // install stay.
        if (topologyCreated && topologyPort != NULL) {
            // Rollback unregisters only filters that this call created and drops their cache
            // entries. Filters that were found in the cache are left in place.
            UnregisterSubdevice(topologyPort);
            RemoveCachedSubdevice(Pair->TopologyName);
        }
        if (waveCreated && wavePort != NULL) {
            UnregisterSubdevice(wavePort);
            RemoveCachedSubdevice(Pair->WaveName);
        }
    }

    // Drops the references from the cache lookups or from InstallSubDevice, on both success and
    // failure.
    if (topologyPort != NULL)
        topologyPort->Release();
    if (topologyMiniport != NULL)
        topologyMiniport->Release();
    if (wavePort != NULL)
        wavePort->Release();
    if (waveMiniport != NULL)
        waveMiniport->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::RemoveEndpointFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN UnknownTopology,
                                               PUNKNOWN UnknownWave)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::RemoveEndpointFilters]");

    NTSTATUS status;
    // Connections are removed only when both ports are given.
    if (UnknownTopology != NULL && UnknownWave != NULL) {
        status = DisconnectTopologies(UnknownTopology, UnknownWave, Pair->PhysicalConnections,
                                      Pair->PhysicalConnectionCount);
        if (!NT_SUCCESS(status))
            TsPrintVerbose("RemoveEndpointFilters: DisconnectTopologies failed: 0x%x", status);
    }

    // Wave goes first, then topology. For each, the cache entry and its references are dropped
    // before unregistering through the caller's port reference.
    RemoveCachedSubdevice(Pair->WaveName);
    status = UnregisterSubdevice(UnknownWave);
    if (!NT_SUCCESS(status))
        TsPrintVerbose("RemoveEndpointFilters: UnregisterSubdevice(wave) failed: 0x%x", status);

    RemoveCachedSubdevice(Pair->TopologyName);
    status = UnregisterSubdevice(UnknownTopology);
    if (!NT_SUCCESS(status))
        TsPrintVerbose("RemoveEndpointFilters: UnregisterSubdevice(topology) failed: 0x%x", status);

    // Removal goes on whatever fails on the way: there is nothing to go back to.
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::GetFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN* UnknownTopologyPort,
                                    PUNKNOWN* UnknownTopologyMiniport, PUNKNOWN* UnknownWavePort,
                                    PUNKNOWN* UnknownWaveMiniport)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::GetFilters]");

    NTSTATUS status = STATUS_SUCCESS;
    // Looks up only the halves the caller asks for. A missing name gives
    // STATUS_OBJECT_NAME_NOT_FOUND, and a topology failure skips the wave lookup.
    if (UnknownTopologyPort != NULL || UnknownTopologyMiniport != NULL)
        status = GetCachedSubdevice(Pair->TopologyName, UnknownTopologyPort, UnknownTopologyMiniport);
    if (NT_SUCCESS(status) && (UnknownWavePort != NULL || UnknownWaveMiniport != NULL))
        status = GetCachedSubdevice(Pair->WaveName, UnknownWavePort, UnknownWaveMiniport);
    return status;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::SetIdlePowerManagement(PENDPOINT_MINIPAIR Pair, BOOL Enable)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::SetIdlePowerManagement]");

    PUNKNOWN wavePort = NULL;
    PPORTCLSPOWER power = NULL;

    // Only the wave port is needed; it supplies IPortClsPower.
    NTSTATUS status = GetFilters(Pair, NULL, NULL, &wavePort, NULL);
    if (NT_SUCCESS(status))
        status = wavePort->QueryInterface(IID_IPortClsPower, reinterpret_cast<PVOID*>(&power));

    if (NT_SUCCESS(status)) {
        // Each request to stay out of idle is counted; the device may idle
        // again only once the last one is withdrawn.
        if (Enable) {
            // Two disables: the first (count 0) turns idle off and the count becomes 1, the second
            // makes it 2. Two enables bring the count to 1, then to 0, which turns idle back on.
            // An enable at 0 does nothing.
            if (m_IdleRequests > 0 && --m_IdleRequests == 0)
                power->SetIdlePowerManagement(m_pDeviceObject, TRUE);
        } else {
            if (m_IdleRequests == 0)
                power->SetIdlePowerManagement(m_pDeviceObject, FALSE);
            ++m_IdleRequests;
        }
    }

    if (power != NULL)
        power->Release();
    if (wavePort != NULL)
        wavePort->Release();
    return status;
}

PAGED_CODE_SEG
void CAdapterCommon::Cleanup()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::Cleanup]");
    // A stream that PortCls still holds keeps its timer running after this
    // object is gone: its filter must stop reaching it first.
    for (PLIST_ENTRY link = m_SubdeviceCache.Flink; link != &m_SubdeviceCache; link = link->Flink) {
        SubdeviceCacheEntry* entry = CONTAINING_RECORD(link, SubdeviceCacheEntry, Links);
        PMINIPORTWAVERT wave = NULL;
        // Only wave miniports answer IID_IMiniportWaveRT, so topology entries are skipped.
        if (NT_SUCCESS(entry->MiniportUnknown->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave)))) {
            // DetachAdapter is reached for each wave entry before the cache is emptied below.
            static_cast<PCMiniportWaveRT>(wave)->DetachAdapter();
            wave->Release();
        }
    }
    // Drops the cache's port and miniport references; after this, GetFilters finds nothing.
    EmptySubdeviceCache();
}

// ---------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::CreateAudioInterfaceWithProperties(PCWSTR ReferenceString, PCWSTR TemplateReferenceString,
                                                            ULONG PropertyCount,
                                                            const InterfaceProperty* Properties,
                                                            PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::CreateAudioInterfaceWithProperties]");

    // Zeroed so that the cleanup at Done can test Buffer on any path.
    RtlZeroMemory(SymbolicLinkName, sizeof(*SymbolicLinkName));

    UNICODE_STRING referenceString;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // A reference string too long to count fails with STATUS_INVALID_PARAMETER before anything is
    // registered.
    if (CountedName(ReferenceString, &referenceString))
        status = IoRegisterDeviceInterface(m_pPhysicalDevice, &KSCATEGORY_AUDIO, &referenceString, SymbolicLinkName);
    if (!NT_SUCCESS(status)) {
        TsPrint("CreateAudioInterfaceWithProperties: IoRegisterDeviceInterface(KSCATEGORY_AUDIO): failed, 0x%x",
                status);
        goto Done;
    }

    // Copying settings from the template is optional and happens only when a template name is
    // given.
    if (TemplateReferenceString != NULL) {
        status = MigrateDeviceInterfaceTemplateParameters(SymbolicLinkName, TemplateReferenceString);
        if (!NT_SUCCESS(status)) {
            TsPrint("MigrateDeviceInterfaceTempalteParameters: MigrateDeviceInterfaceTemplateParameters(...): "
                    "failed, 0x%x",
                    status);
            goto Done;
        }
    }

    // Each property is written as persistent; the first failure stops the loop.
    if (Properties != NULL) {
        for (ULONG i = 0; i < PropertyCount; ++i) {
            status = IoSetDeviceInterfacePropertyData(SymbolicLinkName, Properties[i].Key, 0,
                                                      PLUGPLAY_PROPERTY_PERSISTENT, Properties[i].Type,
                                                      Properties[i].Size, Properties[i].Data);
            if (!NT_SUCCESS(status)) {
                TsPrint("CreateAudioInterfaceWithProperties: SimpleAudioSampleIoSetDeviceInterfacePropertyDataMultiple"
                        "(...): failed, 0x%x",
                        status);
                goto Done;
            }
        }
    }

Done:
    // On failure the link is freed and zeroed, so the caller owns a link only on success.
    // InstallSubDevice frees it at once.
    if (!NT_SUCCESS(status) && SymbolicLinkName->Buffer != NULL) {
        RtlFreeUnicodeString(SymbolicLinkName);
        RtlZeroMemory(SymbolicLinkName, sizeof(*SymbolicLinkName));
    }
    return status;
}

namespace {

// Enumeration into a pool buffer that grows to the size the system asks
// for. The buffer starts at MigrateBufferBytes.
struct EnumBuffer {
    PVOID Data = NULL;
    ULONG Bytes = 0;

    // Keeps the buffer when it already has Wanted bytes. Otherwise frees it and allocates exactly
    // Wanted without keeping the old contents; on failure Data is NULL and Bytes is 0.
    NTSTATUS Reserve(ULONG Wanted)
    {
        if (Data != NULL && Bytes >= Wanted)
            return STATUS_SUCCESS;
        if (Data != NULL)
            ExFreePoolWithTag(Data, ADAPTER_POOL_TAG);
        Data = ExAllocatePool2(POOL_FLAG_NON_PAGED, Wanted, ADAPTER_POOL_TAG);
        Bytes = Data != NULL ? Wanted : 0;
        return Data != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    void Free()
    {
        if (Data != NULL)
            ExFreePoolWithTag(Data, ADAPTER_POOL_TAG);
        Data = NULL;
        Bytes = 0;
    }
};

// Both statuses mean the entry did not fit and that `needed` holds the size to retry with.
bool GrowAndRetry(NTSTATUS Status) { return Status == STATUS_BUFFER_TOO_SMALL || Status == STATUS_BUFFER_OVERFLOW; }

PAGED_CODE_SEG
NTSTATUS CopyValues(HANDLE Source, HANDLE Destination, EnumBuffer& Buffer)
{
    PAGED_CODE();
    // Enumerates by index until STATUS_NO_MORE_ENTRIES. Each index is retried once after growing
    // to `needed`, and any other failure ends the copy.
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateValueKey(Source, index, KeyValueFullInformation, Buffer.Data, Buffer.Bytes,
                                              &needed);
        if (GrowAndRetry(status)) {
            status = Buffer.Reserve(needed);
            if (NT_SUCCESS(status))
                status = ZwEnumerateValueKey(Source, index, KeyValueFullInformation, Buffer.Data, Buffer.Bytes,
                                             &needed);
        }
        if (status == STATUS_NO_MORE_ENTRIES)
            return STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            return status;

        // The full-information layout gives name, type and data; DataOffset counts from the start
        // of the buffer.
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(Buffer.Data);
        UNICODE_STRING name;
        name.Buffer = info->Name;
        // NameLength is in bytes, and the counted name is not NUL-terminated.
        name.Length = USHORT(info->NameLength);
        name.MaximumLength = USHORT(info->NameLength);
        // Writes with the same name and type, overwriting any value of that name already in
        // Destination.
        status = ZwSetValueKey(Destination, &name, 0, info->Type,
                               static_cast<PUCHAR>(Buffer.Data) + info->DataOffset, info->DataLength);
        if (!NT_SUCCESS(status))
            return status;
    }
}

// Copies every subkey of Source below Destination, with its values and its
// own subkeys. Source's own values are not copied.
PAGED_CODE_SEG
NTSTATUS CopySubkeys(HANDLE Source, HANDLE Destination)
{
    PAGED_CODE();
    EnumBuffer keyInfo;
    EnumBuffer valueInfo;
    // Both buffers start at 280 bytes and grow on demand. Each recursion level has its own pair,
    // and valueInfo is reused for every subkey at that level.
    NTSTATUS status = keyInfo.Reserve(MigrateBufferBytes);
    if (NT_SUCCESS(status))
        status = valueInfo.Reserve(MigrateBufferBytes);

    // Ends at the first failure. A failure inside the loop body still closes both handles before
    // the loop test stops it.
    for (ULONG index = 0; NT_SUCCESS(status); ++index) {
        ULONG needed = 0;
        status = ZwEnumerateKey(Source, index, KeyBasicInformation, keyInfo.Data, keyInfo.Bytes, &needed);
        if (GrowAndRetry(status)) {
            status = keyInfo.Reserve(needed);
            if (NT_SUCCESS(status))
                status = ZwEnumerateKey(Source, index, KeyBasicInformation, keyInfo.Data, keyInfo.Bytes, &needed);
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status))
            break;

        auto* info = static_cast<PKEY_BASIC_INFORMATION>(keyInfo.Data);
        UNICODE_STRING name;
        name.Buffer = info->Name;
        name.Length = USHORT(info->NameLength);
        name.MaximumLength = USHORT(info->NameLength);

        OBJECT_ATTRIBUTES attributes;
        HANDLE from = NULL;
        HANDLE to = NULL;
        // The child is opened by name relative to the Source handle.
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, Source, NULL);
        status = ZwOpenKey(&from, KEY_READ, &attributes);
        if (NT_SUCCESS(status)) {
            InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, Destination,
                                       NULL);
            // ZwCreateKey opens the key if it already exists, so an existing destination subtree
            // is merged into rather than replaced.
            status = ZwCreateKey(&to, KEY_WRITE | KEY_READ, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
        }
        if (NT_SUCCESS(status))
            status = CopyValues(from, to, valueInfo);
        // Recursion depth follows the depth of the template subtree.
        if (NT_SUCCESS(status))
            status = CopySubkeys(from, to);
        if (to != NULL)
            ZwClose(to);
        if (from != NULL)
            ZwClose(from);
    }

    valueInfo.Free();
    keyInfo.Free();
    return status;
}

} // namespace

// Gives a new interface the settings that an interface registered with the
// template reference string carries below its own key.
PAGED_CODE_SEG
NTSTATUS CAdapterCommon::MigrateDeviceInterfaceTemplateParameters(PUNICODE_STRING SymbolicLinkName,
                                                                  PCWSTR TemplateReferenceString)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::MigrateDeviceInterfaceTemplateParameters]");

    UNICODE_STRING templateReference;
    UNICODE_STRING templateLink = {};
    HANDLE templateKey = NULL;
    HANDLE interfaceKey = NULL;

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Registering the template reference string gives its interface link, whose registry key holds
    // the settings to copy.
    if (CountedName(TemplateReferenceString, &templateReference))
        status = IoRegisterDeviceInterface(m_pPhysicalDevice, &KSCATEGORY_AUDIO, &templateReference, &templateLink);
    if (NT_SUCCESS(status))
        status = IoOpenDeviceInterfaceRegistryKey(&templateLink, KEY_READ, &templateKey);
    if (NT_SUCCESS(status))
        status = IoOpenDeviceInterfaceRegistryKey(SymbolicLinkName, KEY_WRITE | KEY_READ, &interfaceKey);
    // Only the subkeys of the template's interface key are copied, not the values directly under
    // it.
    if (NT_SUCCESS(status))
        status = CopySubkeys(templateKey, interfaceKey);

    // Handles and the link string are released on every path.
    if (interfaceKey != NULL)
        ZwClose(interfaceKey);
    if (templateKey != NULL)
        ZwClose(templateKey);
    if (templateLink.Buffer != NULL)
        RtlFreeUnicodeString(&templateLink);
    return status;
}

// ---------------------------------------------------------------------------
// The subdevice cache
// ---------------------------------------------------------------------------

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::CacheSubdevice(PCWSTR Name, PUNKNOWN UnknownPort, PUNKNOWN UnknownMiniport)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::CacheSubdevice]");

    // Entries come from non-paged pool; the resident power callbacks walk this list.
    auto* entry = static_cast<SubdeviceCacheEntry*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SubdeviceCacheEntry), ADAPTER_POOL_TAG));
    if (entry == NULL) {
        TsPrint("Insufficient memory to cache subdevice");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A name that does not fit is rejected before any reference is taken.
    if (!CopyName(entry->Name, SubdeviceNameChars, Name)) {
        ExFreePool(entry);
        return STATUS_INVALID_PARAMETER;
    }

    entry->PortUnknown = UnknownPort;
    // Both pointers must be non-NULL, because AddRef is called on them without a check.
    entry->PortUnknown->AddRef();
    entry->MiniportUnknown = UnknownMiniport;
    entry->MiniportUnknown->AddRef();
    // A miniport without power management is fine: it simply hears of no
    // power change.
    if (!NT_SUCCESS(UnknownMiniport->QueryInterface(IID_IAdapterPowerManagement,
                                                    reinterpret_cast<PVOID*>(&entry->MiniportPower))))
        entry->MiniportPower = NULL;

    // Tail insertion keeps install order, so for a pair installed by InstallEndpointFilters the
    // topology entry comes before the wave entry.
    InsertTailList(&m_SubdeviceCache, &entry->Links);
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::GetCachedSubdevice(PCWSTR Name, PUNKNOWN* OutUnknownPort, PUNKNOWN* OutUnknownMiniport)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::GetCachedSubdevice]");

    // Returns the first exact match and adds one reference for each requested output.
    for (PLIST_ENTRY link = m_SubdeviceCache.Flink; link != &m_SubdeviceCache; link = link->Flink) {
        SubdeviceCacheEntry* entry = CONTAINING_RECORD(link, SubdeviceCacheEntry, Links);
        if (!SameName(entry->Name, Name))
            continue;
        if (OutUnknownPort != NULL) {
            entry->PortUnknown->AddRef();
            *OutUnknownPort = entry->PortUnknown;
        }
        if (OutUnknownMiniport != NULL) {
            entry->MiniportUnknown->AddRef();
            *OutUnknownMiniport = entry->MiniportUnknown;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Releases each non-NULL reference and frees the entry. The caller must have unlinked it first.
void CAdapterCommon::FreeCacheEntry(SubdeviceCacheEntry* Entry)
{
    if (Entry->PortUnknown != NULL)
        Entry->PortUnknown->Release();
    if (Entry->MiniportUnknown != NULL)
        Entry->MiniportUnknown->Release();
    if (Entry->MiniportPower != NULL)
        Entry->MiniportPower->Release();
    Entry->Name[0] = 0;
    ExFreePool(Entry);
}

PAGED_CODE_SEG
NTSTATUS CAdapterCommon::RemoveCachedSubdevice(PCWSTR Name)
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::RemoveCachedSubdevice]");

    // Unlinks before freeing and returns at once, so the loop never follows a freed link.
    for (PLIST_ENTRY link = m_SubdeviceCache.Flink; link != &m_SubdeviceCache; link = link->Flink) {
        SubdeviceCacheEntry* entry = CONTAINING_RECORD(link, SubdeviceCacheEntry, Links);
        if (SameName(entry->Name, Name)) {
            RemoveEntryList(&entry->Links);
            FreeCacheEntry(entry);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

PAGED_CODE_SEG
void CAdapterCommon::EmptySubdeviceCache()
{
    PAGED_CODE();
    TsPrint("[CAdapterCommon::EmptySubdeviceCache]");

    // Takes entries from the head until the list is empty.
    while (!IsListEmpty(&m_SubdeviceCache))
        FreeCacheEntry(CONTAINING_RECORD(RemoveHeadList(&m_SubdeviceCache), SubdeviceCacheEntry, Links));
}

// ---------------------------------------------------------------------------
// IAdapterPowerManagement (resident: PortCls's power path)
// ---------------------------------------------------------------------------

void CAdapterCommon::PowerChangeState(POWER_STATE NewState)
{
    TsPrint("[CAdapterCommon::PowerChangeState]");

    // Passed to every cached miniport that has power management, even when the state equals the
    // current one.
    for (PLIST_ENTRY link = m_SubdeviceCache.Flink; link != &m_SubdeviceCache; link = link->Flink) {
        SubdeviceCacheEntry* entry = CONTAINING_RECORD(link, SubdeviceCacheEntry, Links);
        if (entry->MiniportPower != NULL)
            entry->MiniportPower->PowerChangeState(NewState);
    }

    // An unchanged device state stops here, after forwarding, with no hello sent and nothing
    // recorded.
    if (NewState.DeviceState == m_DevicePowerState)
        return;

    // Back at full power: the receiver hears from the sender at once
    // instead of at the next keep-alive.
    if (NewState.DeviceState == PowerDeviceD0)
        NetHelloNow(NetEngine());

    // Only D0 to D3 are recorded; other values log and leave the last valid state. The log prints
    // the state minus D0, so D3 prints "Entering D3".
    switch (NewState.DeviceState) {
    case PowerDeviceD0:
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
        m_DevicePowerState = NewState.DeviceState;
        TsPrintVerbose("Entering D%d", LONG(NewState.DeviceState) - LONG(PowerDeviceD0));
        break;
    default:
        TsPrintVerbose("Unknown Device Power State");
        break;
    }
}

NTSTATUS CAdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    TsPrint("[CAdapterCommon::QueryPowerChangeState]");

    NTSTATUS status = STATUS_SUCCESS;
    // Asks the cached miniports in order; the first refusal stops the walk and is returned. With
    // no miniports the answer is success.
    for (PLIST_ENTRY link = m_SubdeviceCache.Flink; link != &m_SubdeviceCache && NT_SUCCESS(status);
         link = link->Flink) {
        SubdeviceCacheEntry* entry = CONTAINING_RECORD(link, SubdeviceCacheEntry, Links);
        if (entry->MiniportPower != NULL)
            status = entry->MiniportPower->QueryPowerChangeState(NewStateQuery);
    }
    return status;
}

NTSTATUS CAdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    TsPrint("[CAdapterCommon::QueryDeviceCapabilities]");
    // PortCls has filled them in; nothing to change.
    return STATUS_SUCCESS;
}

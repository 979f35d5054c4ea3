// Ports: the topology and WaveRT port objects, their binding to a miniport,
// their event lists and their ETW helper.
#include "portcls_private.h"

#include <TraceLoggingProvider.h>

// The port driver's own provider for miniport engine events.
TRACELOGGING_DEFINE_PROVIDER(g_PortClsProvider, "Standin.PortCls.MiniportEvents",
                             (0x2f4b9d6e, 0x8a13, 0x4c57, 0x9e, 0x21, 0x6b, 0x0d, 0x3a, 0x7c, 0x55, 0xe8));

namespace standin::portcls::detail {
namespace {

struct MiniportEventLog {
    std::mutex Lock;
    std::vector<MiniportEvent> Events;
};

MiniportEventLog& EventLog()
{
    static auto* log = new MiniportEventLog; // lives until the process ends
    return *log;
}

// Asks the miniport for its interface of the port's kind and initialises
// it with the port; on failure nothing is held.
template <typename Miniport, typename Port>
NTSTATUS BindMiniport(PUNKNOWN Unknown, REFIID Iid, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, Port* Self,
                      Miniport*& Out)
{
    Miniport* miniport = nullptr;
    NTSTATUS status = Unknown->QueryInterface(Iid, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status))
        return status;
    status = miniport->Init(UnknownAdapter, ResourceList, Self);
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    Out = miniport;
    return STATUS_SUCCESS;
}

void RegisterProviderOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { TraceLoggingRegister(g_PortClsProvider); });
}

} // namespace

void RecordMiniportEvent(int Type, ULONGLONG D1, ULONGLONG D2, ULONGLONG D3, ULONGLONG D4)
{
    auto& log = EventLog();
    std::lock_guard guard(log.Lock);
    MiniportEvent e;
    e.Type = Type;
    e.Data[0] = D1;
    e.Data[1] = D2;
    e.Data[2] = D3;
    e.Data[3] = D4;
    log.Events.push_back(e);
}

CPort::CPort(PortKind Kind) : CUnknown(nullptr), m_Kind(Kind)
{
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_EventList);
    if (Kind == PortKind::WaveRT)
        RegisterProviderOnce();
}

CPort::~CPort()
{
    // Connections are forgotten before the miniport goes. ReleaseChildren releases the miniport
    // here only because every filter handle holds the port, so none can still be open.
    ForgetPortConnections(this);
    ReleaseChildren();
    // Every event entry belongs to a filter handle, and a handle holds the
    // port: none can be left.
    NT_ASSERT(IsListEmpty(&m_EventList));
}

// CPort inherits IPort through both IPortTopology and IPortWaveRT, so IID_IPort goes through the
// base that matches the kind; a direct cast would be ambiguous. IID_PortSelf answers with the
// IPortEvents pointer, which PortFromUnknown casts back to CPort. Kind-specific IIDs on the wrong
// kind fall through to CUnknown.
NTSTATUS CPort::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    const bool wave = m_Kind == PortKind::WaveRT;
    if (IsEqualGUID(Iid, IID_IPort))
        *Object = wave ? static_cast<IPort*>(static_cast<IPortWaveRT*>(this))
                       : static_cast<IPort*>(static_cast<IPortTopology*>(this));
    else if (IsEqualGUID(Iid, IID_IPortTopology) && !wave)
        *Object = static_cast<IPortTopology*>(this);
    else if (IsEqualGUID(Iid, IID_IPortWaveRT) && wave)
        *Object = static_cast<IPortWaveRT*>(this);
    else if (IsEqualGUID(Iid, IID_IPortEvents) || IsEqualGUID(Iid, IID_PortSelf))
        *Object = static_cast<IPortEvents*>(this);
    else if (IsEqualGUID(Iid, IID_IUnregisterSubdevice))
        *Object = static_cast<IUnregisterSubdevice*>(this);
    else if (IsEqualGUID(Iid, IID_IUnregisterPhysicalConnection))
        *Object = static_cast<IUnregisterPhysicalConnection*>(this);
    else if (IsEqualGUID(Iid, IID_IPortClsPower))
        *Object = static_cast<IPortClsPower*>(this);
    else if (IsEqualGUID(Iid, IID_IPortClsEtwHelper) && wave)
        *Object = static_cast<IPortClsEtwHelper*>(this);
    else
        return CUnknown::NonDelegatingQueryInterface(Iid, Object);
    // Each branch that set *Object reaches this line, so the caller always gets a counted
    // reference.
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CPort::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                     PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);
    // A port binds one miniport for its life.
    if (m_Miniport != nullptr || m_Removed)
        return STATUS_INVALID_DEVICE_STATE;
    // A null device object or miniport unknown is refused before anything is bound.
    if (DeviceObject == nullptr || UnknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status;
    IMiniport* miniport = nullptr;
    // The miniport is asked for the interface of this port's kind, and its Init receives the
    // matching port interface.
    if (m_Kind == PortKind::WaveRT) {
        status = BindMiniport(UnknownMiniport, IID_IMiniportWaveRT, UnknownAdapter, ResourceList,
                              static_cast<IPortWaveRT*>(this), m_WaveMiniport);
        miniport = m_WaveMiniport;
    } else {
        status = BindMiniport(UnknownMiniport, IID_IMiniportTopology, UnknownAdapter, ResourceList,
                              static_cast<IPortTopology*>(this), m_TopologyMiniport);
        miniport = m_TopologyMiniport;
    }
    if (!NT_SUCCESS(status))
        return status;
    m_Miniport = miniport;

    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    status = miniport->GetDescription(&descriptor);
    // A successful GetDescription that still returns no descriptor counts as a failure.
    if (NT_SUCCESS(status) && descriptor == nullptr)
        status = STATUS_INVALID_DEVICE_STATE;
    // Pins are checked only when PinCount is nonzero, so a descriptor with zero pins and a null
    // Pins passes. A PinSize below the structure size would make Pin() overlap entries.
    if (NT_SUCCESS(status) && descriptor->PinCount != 0 &&
        (descriptor->Pins == nullptr || descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        status = STATUS_INVALID_DEVICE_STATE; // a descriptor the port cannot walk
    // Any failure after binding clears all three miniport pointers and drops BindMiniport's
    // reference. m_Removed stays false, so Init may be called again.
    if (!NT_SUCCESS(status)) {
        m_Miniport = nullptr;
        m_WaveMiniport = nullptr;
        m_TopologyMiniport = nullptr;
        miniport->Release();
        return status;
    }
    m_DeviceObject = DeviceObject;
    m_Descriptor = descriptor;
    // Starts one zeroed global instance count per pin. Callers guard it with InstanceLock.
    GlobalInstances.assign(descriptor->PinCount, 0);
    return STATUS_SUCCESS;
}

const PCPIN_DESCRIPTOR* CPort::Pin(ULONG PinId) const
{
    // Returns null before Init, after release, or for an out-of-range pin.
    if (m_Descriptor == nullptr || PinId >= m_Descriptor->PinCount)
        return nullptr;
    auto* base = reinterpret_cast<const UCHAR*>(m_Descriptor->Pins);
    // The stride is the miniport's PinSize rather than sizeof, so larger entries are walked
    // correctly. For example, PinSize 96 and PinId 2 give an address 192 bytes past Pins.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(base + size_t(PinId) * m_Descriptor->PinSize);
}

void CPort::ReleaseChildren()
{
    IMiniport* miniport = nullptr;
    {
        std::lock_guard guard(m_LinkLock);
        // m_Removed is set first and under the lock, so FilterOpened refuses every new handle from
        // here on.
        m_Removed = true;
        if (m_OpenFilters != 0)
            return; // the last filter handle to close releases it
        miniport = m_Miniport;
        m_Miniport = nullptr;
        m_WaveMiniport = nullptr;
        m_TopologyMiniport = nullptr;
        // The descriptor is cleared too, so Initialized() and PinCount() report the port as
        // unbound.
        m_Descriptor = nullptr;
    }
    // Release runs after the lock is dropped, so whatever it triggers does not run under
    // m_LinkLock. A second call finds m_Miniport null and releases nothing.
    if (miniport != nullptr)
        miniport->Release();
}

bool CPort::FilterOpened()
{
    std::lock_guard guard(m_LinkLock);
    // Refuses a handle before Init has bound a miniport, as well as after removal.
    if (m_Removed || m_Miniport == nullptr)
        return false;
    ++m_OpenFilters;
    return true;
}

void CPort::FilterClosed()
{
    {
        std::lock_guard guard(m_LinkLock);
        NT_ASSERT(m_OpenFilters > 0);
        // Only the close that brings the count to zero after removal releases the miniport. Closes
        // before removal only decrement the count.
        if (--m_OpenFilters != 0 || !m_Removed)
            return;
    }
    ReleaseChildren();
}

std::vector<std::wstring> CPort::Links() const
{
    std::lock_guard guard(m_LinkLock);
    // Returns a copy, so the caller can use the links without holding m_LinkLock.
    return m_Links;
}

void CPort::SetLinks(std::vector<std::wstring> Links)
{
    std::lock_guard guard(m_LinkLock);
    m_Links = std::move(Links);
}

void CPort::AddEventToEventList(PKSEVENT_ENTRY EventEntry)
{
    if (EventEntry == nullptr) {
        StandinAssertionTrap("AddEventToEventList without an entry", __FILE__, __LINE__);
        return;
    }
    // The entry must sit inside an EventRecord. Entry is its first member, so the record starts at
    // the entry's address, and Magic tells this driver's records apart.
    auto* record = CONTAINING_RECORD(EventEntry, EventRecord, Entry);
    if (record->Magic != EventRecordMagic) {
        StandinAssertionTrap("AddEventToEventList with an entry the port did not create", __FILE__, __LINE__);
        return;
    }
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    // The OnList check happens under the spin lock, so two racing adds of one entry cannot both
    // insert it.
    if (record->OnList) {
        KeReleaseSpinLock(&m_EventLock, irql);
        StandinAssertionTrap("event entry added to the event list twice", __FILE__, __LINE__);
        return;
    }
    InsertTailList(&m_EventList, &record->Entry.ListEntry);
    record->OnList = true;
    KeReleaseSpinLock(&m_EventLock, irql);
}

void CPort::GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId)
{
    // The whole walk runs with the spin lock held, at DISPATCH_LEVEL.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList; link = link->Flink) {
        auto* record = CONTAINING_RECORD(link, EventRecord, Entry.ListEntry);
        // A null Set matches every set, while the event id must always match. Pin and node ids
        // filter only when PinEvent or NodeEvent is set.
        if (Set != nullptr && !IsEqualGUID(record->Set, *Set))
            continue;
        if (record->Id != EventId)
            continue;
        if (PinEvent && record->PinId != PinId)
            continue;
        if (NodeEvent && record->NodeId != NodeId)
            continue;
        if (record->Entry.Object != nullptr)
            KeSetEvent(static_cast<PKEVENT>(record->Entry.Object), 0, FALSE);
        // For a one-shot entry, link first steps back to the previous entry. The loop's
        // link->Flink then lands on the entry that followed the removed one.
        if (record->Entry.Flags & KSEVENT_TYPE_ONESHOT) {
            // Signalled once, then off the list; the handle's disable or
            // close frees it.
            link = link->Blink;
            RemoveEntryList(&record->Entry.ListEntry);
            record->OnList = false;
        }
    }
    KeReleaseSpinLock(&m_EventLock, irql);
}

// Taking the event off twice is harmless: the second call finds OnList false and returns false.
// This lets a caller tell whether a one-shot signal already removed it.
bool CPort::RemoveEvent(EventRecord* Record)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EventLock);
    const bool was = Record->OnList;
    if (was) {
        RemoveEntryList(&Record->Entry.ListEntry);
        Record->OnList = false;
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    return was;
}

NTSTATUS CPort::MiniportWriteEtwEvent(EPcMiniportEngineEvent MiniportEventType, ULONGLONG Data1, ULONGLONG Data2,
                                      ULONGLONG Data3, ULONGLONG Data4)
{
    // The event is kept in the process-wide log and also written to the provider at level 5. The
    // method returns success whatever the write does.
    RecordMiniportEvent(int(MiniportEventType), Data1, Data2, Data3, Data4);
    TraceLoggingWrite(g_PortClsProvider, "MiniportEvent", TraceLoggingLevel(5),
                      TraceLoggingUInt32(ULONG(MiniportEventType), "EventType"),
                      TraceLoggingUInt64(Data1, "Data1"), TraceLoggingUInt64(Data2, "Data2"),
                      TraceLoggingUInt64(Data3, "Data3"), TraceLoggingUInt64(Data4, "Data4"));
    return STATUS_SUCCESS;
}

CPort* PortFromUnknown(PUNKNOWN Unknown)
{
    if (Unknown == nullptr)
        return nullptr;
    PVOID self = nullptr;
    // Only this driver's ports answer IID_PortSelf, so any other object yields null. The reference
    // from QueryInterface passes to the caller, to be dropped with ReleasePort.
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_PortSelf, &self)) || self == nullptr)
        return nullptr;
    return static_cast<CPort*>(static_cast<IPortEvents*>(self));
}

} // namespace standin::portcls::detail

using standin::portcls::detail::CPortTopology;
using standin::portcls::detail::CPortWaveRT;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    if (OutPort == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (IsEqualGUID(ClassId, CLSID_PortWaveRT)) {
        // On allocation failure *OutPort stays null. On success, NonDelegatingAddRef supplies the
        // reference handed back to the caller.
        auto* port = new (std::nothrow) CPortWaveRT();
        if (port == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        port->NonDelegatingAddRef();
        *OutPort = static_cast<IPortWaveRT*>(port);
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        auto* port = new (std::nothrow) CPortTopology();
        if (port == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        port->NonDelegatingAddRef();
        *OutPort = static_cast<IPortTopology*>(port);
        return STATUS_SUCCESS;
    }
    // A class id that is neither WaveRT nor topology is refused, with *OutPort left null.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    // This always fails; a non-null OutMiniport is cleared first.
    if (OutMiniport != nullptr)
        *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER; // this port driver has no miniports of its own
}

namespace standin::portcls {

std::vector<MiniportEvent> MiniportEvents()
{
    auto& log = detail::EventLog();
    std::lock_guard guard(log.Lock);
    // Returns a copy taken under the lock, in the order the events were recorded.
    return log.Events;
}

void ClearMiniportEvents()
{
    auto& log = detail::EventLog();
    std::lock_guard guard(log.Lock);
    // Empties the shared log for every port, not only one port's entries.
    log.Events.clear();
}

} // namespace standin::portcls

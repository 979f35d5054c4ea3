#pragma once
// What the port class driver's sources share: the port object, the WaveRT
// port stream, the kernel-streaming file objects (filter and pin handles),
// event entries and the simulated physical pages.
#include <portcls.h>
#include <standin/object.h>
#include <standin/portcls.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin::portcls::detail {

// Asks an object whether it is one of this driver's ports; the answer is the
// port's IPortEvents interface with a reference (see PortFromUnknown).
// {5E3C0A61-2B7D-4F18-9A44-C1D07E6B3F92}
inline constexpr GUID IID_PortSelf = {0x5E3C0A61, 0x2B7D, 0x4F18, {0x9A, 0x44, 0xC1, 0xD0, 0x7E, 0x6B, 0x3F, 0x92}};

// Pool tags of the port driver's own allocations.
constexpr ULONG EventEntryTag = ULONG('P') | ULONG('c') << 8 | ULONG('E') << 16 | ULONG('v') << 24;
constexpr ULONG FormatTag = ULONG('P') | ULONG('c') << 8 | ULONG('F') << 16 | ULONG('m') << 24;
constexpr ULONG StringTag = ULONG('P') | ULONG('c') << 8 | ULONG('S') << 16 | ULONG('t') << 24;

enum class PortKind { Topology, WaveRT };

struct FilterObject;

// A client's enabled event: the kernel-streaming entry the miniport sees,
// then what the layer needs to find, signal and free it.
struct EventRecord {
    KSEVENT_ENTRY Entry; // first: the miniport gets &Entry
    ULONG Magic = 0;
    GUID Set{};
    ULONG Id = 0;
    ULONG PinId = ULONG(-1);  // ULONG(-1): not a pin's event
    ULONG NodeId = ULONG(-1); // ULONG(-1): not a node's event
    KSEVENTDATA Data{};       // the client's event data, as given
    const PCEVENT_ITEM* Item = nullptr;
    FilterObject* Owner = nullptr;
    std::shared_ptr<KernelObject> EventObject; // keeps the client's event alive
    bool OnList = false;                       // guarded by the port's event lock
};
constexpr ULONG EventRecordMagic = 0x45764B53; // "SKvE"

class CPort;

// The port of a subdevice: binds one miniport, describes its filter, keeps
// the event list, the pin instance counts and the subdevice registration.
class CPort : public IPortTopology,
              public IPortWaveRT,
              public IPortEvents,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public IPortClsPower,
              public IPortClsEtwHelper,
              public CUnknown {
public:
    explicit CPort(PortKind Kind);
    ~CPort() override;

    DECLARE_STD_UNKNOWN();

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override;
    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                           ULONG NodeId) override;
    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IUnregisterPhysicalConnection
    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                          PUNKNOWN ToUnknown, ULONG ToPin) override;
    // IPortClsPower
    NTSTATUS RegisterAdapterPowerManagement(PUNKNOWN Unknown, PDEVICE_OBJECT DeviceObject) override;
    NTSTATUS UnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject) override;
    NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT DeviceObject, BOOLEAN Enabled) override;
    // IPortClsEtwHelper
    NTSTATUS MiniportWriteEtwEvent(EPcMiniportEngineEvent MiniportEventType, ULONGLONG Data1, ULONGLONG Data2,
                                   ULONGLONG Data3, ULONGLONG Data4) override;

    PortKind Kind() const { return m_Kind; }
    bool Initialized() const { return m_Descriptor != nullptr; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return m_Descriptor; }
    PDEVICE_OBJECT DeviceObject() const { return m_DeviceObject; }
    // The miniport's main interface (IMiniportTopology or IMiniportWaveRT),
    // the major target of every request.
    IMiniport* Miniport() const { return m_Miniport; }
    PMINIPORTWAVERT WaveMiniport() const { return m_WaveMiniport; }
    const PCPIN_DESCRIPTOR* Pin(ULONG PinId) const;
    ULONG PinCount() const { return m_Descriptor ? m_Descriptor->PinCount : 0; }
    // The subdevice's registered links (empty while not registered).
    std::vector<std::wstring> Links() const;
    void SetLinks(std::vector<std::wstring> Links);

    // Pin instances, per filter handle and per port (global).
    std::mutex InstanceLock;
    std::vector<ULONG> GlobalInstances;

    // Takes the event off the list; true when it was on it.
    bool RemoveEvent(EventRecord* Record);

    // Releases the miniport (breaking the miniport's hold on the port's
    // interfaces) once no filter handle is open; the port serves no new
    // filter handle afterwards.
    void ReleaseChildren();
    // A filter handle opens (false once the port is removed) or closes.
    bool FilterOpened();
    void FilterClosed();

private:
    PortKind m_Kind;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
    IMiniport* m_Miniport = nullptr; // holds a reference
    PMINIPORTWAVERT m_WaveMiniport = nullptr;
    PMINIPORTTOPOLOGY m_TopologyMiniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_Descriptor = nullptr;
    KSPIN_LOCK m_EventLock = 0;
    LIST_ENTRY m_EventList{};
    mutable std::mutex m_LinkLock; // guards what follows, and the release of the miniport
    std::vector<std::wstring> m_Links;
    bool m_Removed = false;
    ULONG m_OpenFilters = 0;
};

class CPortTopology final : public CPort {
public:
    CPortTopology() : CPort(PortKind::Topology) {}
};

class CPortWaveRT final : public CPort {
public:
    CPortWaveRT() : CPort(PortKind::WaveRT) {}
};

// One of this driver's ports behind an unknown, with a reference; NULL for
// anything else.
CPort* PortFromUnknown(PUNKNOWN Unknown);
inline void ReleasePort(CPort* Port)
{
    static_cast<IPortEvents*>(Port)->Release();
}
inline void AddRefPort(CPort* Port)
{
    static_cast<IPortEvents*>(Port)->AddRef();
}

// --- subdevices and physical connections (subdevice.cpp) -------------------
// The port registered for a link in this process, with a reference.
CPort* FindSubdevice(std::wstring_view Link);
void ForgetPortConnections(CPort* Port);
void RemoveDeviceSubdevices(PDEVICE_OBJECT DeviceObject);

// --- adapter power management (power.cpp) ----------------------------------
// The power interface the device registered, with a reference; NULL if none.
PADAPTERPOWERMANAGEMENT AdapterPowerOf(PDEVICE_OBJECT DeviceObject);
// The first link of the other end of a pin's physical connection.
bool PhysicalConnectionOf(CPort* Port, ULONG PinId, std::wstring& Link, ULONG& OtherPin);

// --- the ETW helper's provider (port.cpp) ---------------------------------
void RecordMiniportEvent(int Type, ULONGLONG D1, ULONGLONG D2, ULONGLONG D3, ULONGLONG D4);

// --- client event objects (eventhandles.cpp) -------------------------------
struct EventObject : KernelObject {
    KEVENT Event{};
};
// The event behind a client's handle (what ObReferenceObjectByHandle would
// give), or NULL.
std::shared_ptr<EventObject> ReferenceEvent(HANDLE Handle);

// --- simulated physical pages (pages.cpp) ----------------------------------
// Page frames at or below HighFrame; false (nothing taken) when too few.
bool AllocateFrames(ULONG64 HighFrame, size_t Count, std::vector<ULONG64>& Frames);
// A run of Count frames in [LowFrame, HighFrame].
bool AllocateContiguousFrames(ULONG64 LowFrame, ULONG64 HighFrame, size_t Count, std::vector<ULONG64>& Frames);
void FreeFrames(const std::vector<ULONG64>& Frames);

// --- kernel-streaming file objects (filter.cpp, pin.cpp) -------------------
struct KsObject : KernelObject {
    KsObject();
    ~KsObject() override;
};

class CPortWaveRTStream;

struct FilterObject : KsObject {
    explicit FilterObject(CPort* Port);
    ~FilterObject() override;

    CPort* Port; // holds a reference
    std::vector<ULONG> PinInstances; // guarded by the port's InstanceLock
    std::mutex EventsLock;
    std::vector<EventRecord*> Events;

    NTSTATUS Property(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned);
    NTSTATUS EnableEvent(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned);
    NTSTATUS DisableEvent(const std::vector<uint8_t>& In);
    NTSTATUS DisableEventRecord(EventRecord* Record);
};

struct PinObject : KsObject {
    PinObject(std::shared_ptr<FilterObject> Filter, ULONG PinId);
    ~PinObject() override;

    std::shared_ptr<FilterObject> Filter;
    ULONG PinId;
    std::mutex Lock; // one request at a time, as the port serialises them
    CPortWaveRTStream* PortStream = nullptr;                     // holds a reference
    PMINIPORTWAVERTSTREAM Stream = nullptr;                      // holds a reference
    PMINIPORTWAVERTSTREAMNOTIFICATION Notification = nullptr;    // holds a reference, or NULL
    PMINIPORTWAVERTOUTPUTSTREAM Output = nullptr;                // holds a reference, or NULL
    PKSDATAFORMAT Format = nullptr;                              // the pool copy given to NewStream
    KSSTATE State = KSSTATE_STOP;
    PMDL BufferMdl = nullptr;
    ULONG BufferSize = 0;
    bool BufferWithNotification = false;
    std::vector<std::shared_ptr<EventObject>> NotificationEvents;

    NTSTATUS Property(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned);

private:
    NTSTATUS StepTo(KSSTATE Target);
    void FreeBuffer();
    NTSTATUS AllocateBuffer(bool WithNotification, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out,
                            ULONG& Returned);
    NTSTATUS NotificationEvent(bool Register, const std::vector<uint8_t>& In);
};

// Runs a property item's handler with the staging buffers; the verb is
// checked against the item's flags.
NTSTATUS CallPropertyHandler(PIRP Irp, const PCPROPERTY_ITEM* Item, ULONG Verb, PUNKNOWN Major, PVOID Minor,
                             ULONG Node, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned);
// The item of a set and id in an automation table, or NULL.
const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id);
const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id);

// Creates a pin on the filter (pin.cpp).
NTSTATUS CreatePinObject(const std::shared_ptr<FilterObject>& Filter, const uint8_t* Connect, ULONG Bytes,
                         std::shared_ptr<PinObject>& Pin);

// Does a data format fall in a data range (major, sub-format, specifier with
// wildcards; channels, bits and rate for an audio range; attributes).
bool FormatMatchesRange(const KSDATAFORMAT* Format, ULONG FormatBytes, const KSMULTIPLE_ITEM* FormatAttributes,
                        const KSDATARANGE* Range, const KSMULTIPLE_ITEM* RangeAttributes);

template <typename T>
T Read(const std::vector<uint8_t>& Bytes, size_t Offset)
{
    T value;
    std::memcpy(&value, Bytes.data() + Offset, sizeof(T));
    return value;
}

// Answers a get with Bytes: a size query (no buffer) learns the size, a
// short buffer is refused.
inline NTSTATUS Reply(const void* Data, size_t Bytes, std::vector<uint8_t>& Out, ULONG& Returned)
{
    if (Out.empty()) {
        Returned = ULONG(Bytes);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Out.size() < Bytes)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(Out.data(), Data, Bytes);
    Returned = ULONG(Bytes);
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS ReplyValue(const T& Value, std::vector<uint8_t>& Out, ULONG& Returned)
{
    return Reply(&Value, sizeof(T), Out, Returned);
}

// The KSMULTIPLE_ITEM form (header, then each attribute at a multiple of 8
// bytes) of the attribute list a pin descriptor attaches to a data range.
std::vector<uint8_t> AttributeItems(const KSATTRIBUTE_LIST* List);

// Aligns up to a multiple of 8.
constexpr ULONG64 Align8(ULONG64 Value)
{
    return (Value + 7) & ~ULONG64(7);
}

} // namespace standin::portcls::detail

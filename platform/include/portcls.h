#pragma once
// The port class driver: ports and miniports (topology, WaveRT), filter
// descriptors with their automation tables, property and event requests,
// subdevice and physical-connection registration, port events, the WaveRT
// stream's page services, the ETW helper and power management.
#include <ks.h>
#include <ksmedia.h>
#include <stdunk.h>
#include <wdm.h>

// ---------------------------------------------------------------------------
// Interface and class identifiers
// ---------------------------------------------------------------------------

// {B4C90A25-5791-11D0-86F9-00A0C911B544}
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
inline constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A30-5791-11D0-86F9-00A0C911B544}
inline constexpr GUID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A31-5791-11D0-86F9-00A0C911B544}
inline constexpr GUID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A32-5791-11D0-86F9-00A0C911B544}
inline constexpr GUID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {339FF909-68A9-4310-B09B-274E96EE4CBD}
inline constexpr GUID IID_IPortWaveRT = {0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
// {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA}
inline constexpr GUID CLSID_PortWaveRT = {0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
// {1809CE5A-64BC-4E62-BD7D-95BCE43DE393}
inline constexpr GUID IID_IPortWaveRTStream = {0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
// {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A}
inline constexpr GUID IID_IMiniportWaveRT = {0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
// {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0}
inline constexpr GUID IID_IMiniportWaveRTStream = {0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
// {23759128-96F1-423B-AB4D-81635BCF8CA1}
inline constexpr GUID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
// {1C291B71-F58A-49AA-BBC7-FD5D56E4949F}
inline constexpr GUID IID_IMiniportWaveRTOutputStream = {
    0x1C291B71, 0xF58A, 0x49AA, {0xBB, 0xC7, 0xFD, 0x5D, 0x56, 0xE4, 0x94, 0x9F}};
// {D3A1FE19-E7DB-40CA-86E8-91B66D48F2B1}
inline constexpr GUID IID_IMiniportAudioSignalProcessing = {
    0xD3A1FE19, 0xE7DB, 0x40CA, {0x86, 0xE8, 0x91, 0xB6, 0x6D, 0x48, 0xF2, 0xB1}};
// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {16738177-E199-41F9-9A87-ABB2A5432F21}
inline constexpr GUID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
// {6C38E231-2A0D-428D-81F8-07CC428BB9A4}
inline constexpr GUID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};
// {5D3F6AC0-4396-466E-8CB2-3F82C4E067C0}
inline constexpr GUID IID_IPortClsEtwHelper = {0x5D3F6AC0, 0x4396, 0x466E, {0x8C, 0xB2, 0x3F, 0x82, 0xC4, 0xE0, 0x67, 0xC0}};
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
inline constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
// {E0F92E5D-67F5-48EE-B57A-7D1E90C5F43D}
inline constexpr GUID IID_IPortClsPower = {0xE0F92E5D, 0x67F5, 0x48EE, {0xB5, 0x7A, 0x7D, 0x1E, 0x90, 0xC5, 0xF4, 0x3D}};

// ---------------------------------------------------------------------------
// Filter descriptors
// ---------------------------------------------------------------------------

struct _PCPROPERTY_REQUEST;
struct _PCEVENT_REQUEST;
struct _PCMETHOD_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // PCPROPERTY_ITEM_FLAG_*
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // PCEVENT_ITEM_FLAG_*
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
static_assert(sizeof(PCEVENT_ITEM) == 24);
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// A connection inside a filter; PCFILTER_NODE as a node means the filter's
// own pin.
#define PCFILTER_NODE KSFILTER_NODE
#define KSFILTER_NODE ((ULONG)-1)
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);

// ---------------------------------------------------------------------------
// Requests that reach a miniport's handlers
// ---------------------------------------------------------------------------

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget; // the miniport: its IMiniportTopology or IMiniportWaveRT interface
    PVOID MinorTarget;    // the stream for a pin property, else NULL
    ULONG Node;           // ULONG(-1) for a filter or pin property
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;         // KSPROPERTY_TYPE_* of the request
    ULONG InstanceSize; // bytes of the request after its KSPROPERTY
    PVOID Instance;
    ULONG ValueSize; // in: the caller's value buffer; out: the bytes that count
    PVOID Value;
    PIRP Irp;
};

#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PVOID MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PVOID MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

// ---------------------------------------------------------------------------
// Ports and miniports
// ---------------------------------------------------------------------------

struct IResourceList;
typedef IResourceList* PRESOURCELIST;
// A sink that is told when a service is due, and a group that forwards such
// requests to its members.
struct IServiceSink : IUnknown {
    virtual void RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;
struct IServiceGroup : IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK ServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK ServiceSink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG TimeoutIn100ns) = 0;
    virtual void CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

struct IPort : IUnknown {
    // Binds the miniport (calling its Init and GetDescription) and makes
    // the pair a filter; UnknownAdapter is handed to the miniport's Init.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList) = 0;
};
typedef IPort* PPORT;

struct IPortTopology : IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IPortWaveRT : IPort {};
typedef IPortWaveRT* PPORTWAVERT;

struct IMiniport : IUnknown {
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

struct IMiniportTopology : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// The port's side of a WaveRT stream: pages for the cyclic buffer.
struct IPortWaveRTStream : IUnknown {
    // Pages whose physical addresses lie at or below HighAddress; NULL when
    // none are left.
    virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) = 0;
    virtual PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                               SIZE_T TotalBytes) = 0;
    // The pages' system address; NULL when they cannot be mapped.
    virtual PVOID MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) = 0;
    virtual void UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) = 0;
    virtual void FreePagesFromMdl(PMDL MemoryDescriptorList) = 0;
    virtual ULONG GetPhysicalPagesCount(PMDL MemoryDescriptorList) = 0;
    virtual PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) = 0;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

struct IMiniportWaveRTStream : IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    virtual NTSTATUS GetPosition(PKSAUDIO_POSITION Position) = 0;
    virtual NTSTATUS AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                         ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) = 0;
    virtual void FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    virtual void GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency) = 0;
    virtual NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER Register) = 0;
    virtual NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER Register) = 0;
};
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
    virtual NTSTATUS AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize,
                                                    PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                    ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) = 0;
    virtual void FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) = 0;
    virtual NTSTATUS RegisterNotificationEvent(PKEVENT NotificationEvent) = 0;
    virtual NTSTATUS UnregisterNotificationEvent(PKEVENT NotificationEvent) = 0;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

struct IMiniportWaveRTOutputStream : IUnknown {
    virtual NTSTATUS SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) = 0;
    virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* PresentationPosition) = 0;
    virtual NTSTATUS GetPacketCount(ULONG* PacketCount) = 0;
};
typedef IMiniportWaveRTOutputStream* PMINIPORTWAVERTOUTPUTSTREAM;

struct IMiniportWaveRT : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                               BOOLEAN Capture, PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) = 0;
};
typedef IMiniportWaveRT* PMINIPORTWAVERT;

struct IMiniportAudioSignalProcessing : IUnknown {
    virtual NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) = 0;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

// Events a miniport raises through its port.
struct IPortEvents : IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    virtual void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                   ULONG NodeId) = 0;
};
typedef IPortEvents* PPORTEVENTS;

struct IUnregisterSubdevice : IUnknown {
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

struct IUnregisterPhysicalConnection : IUnknown {
    virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                                  PUNKNOWN ToUnknown, ULONG ToPin) = 0;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// Miniport engine events a miniport reports through the port's ETW helper.
typedef enum {
    eMINIPORT_IHV_DEFINED = 0,
    eMINIPORT_BUFFER_COMPLETE,
    eMINIPORT_PIN_STATE,
    eMINIPORT_GET_STREAM_POS,
    eMINIPORT_SET_WAVERT_BUFFER_WRITE_POS,
    eMINIPORT_GET_PRESENTATION_POS,
    eMINIPORT_PROGRAM_DMA,
    eMINIPORT_GLITCH_REPORT,
    eMINIPORT_LAST_BUFFER_RENDERED,
    eMINIPORT_PROCESSING_MODE,
    eMINIPORT_FX_CLSID,
} EPcMiniportEngineEvent;
static_assert(eMINIPORT_GLITCH_REPORT == 7);

struct IPortClsEtwHelper : IUnknown {
    virtual NTSTATUS MiniportWriteEtwEvent(EPcMiniportEngineEvent MiniportEventType, ULONGLONG Data1,
                                           ULONGLONG Data2, ULONGLONG Data3, ULONGLONG Data4) = 0;
};
typedef IPortClsEtwHelper* PPORTCLSETWHELPER;

struct IAdapterPowerManagement : IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

struct IPortClsPower : IUnknown {
    virtual NTSTATUS RegisterAdapterPowerManagement(PUNKNOWN Unknown, PDEVICE_OBJECT DeviceObject) = 0;
    virtual NTSTATUS UnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject) = 0;
    virtual NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT DeviceObject, BOOLEAN Enabled) = 0;
};
typedef IPortClsPower* PPORTCLSPOWER;

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// A new port of the class (CLSID_PortTopology, CLSID_PortWaveRT) with one
// reference; STATUS_INVALID_PARAMETER for a class the port driver lacks.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// A miniport the port driver itself implements; this one implements none,
// so every class gives STATUS_INVALID_PARAMETER.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Makes the port's filter a subdevice of the device: registers and enables
// a device interface (reference string Name) for each category the filter
// stands in, so that clients can open it.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);
// The physical device object at the bottom of the device's stack.
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);

// ---------------------------------------------------------------------------
// The adapter driver: its device, Plug and Play and power
// ---------------------------------------------------------------------------

// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
inline constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// The hardware resources Plug and Play assigned to a device for one start.
// A device without hardware (a virtual one) gets an empty list.
struct IResourceList : IUnknown {
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(UCHAR Type) = 0;
    virtual struct _CM_RESOURCE_LIST* TranslatedList() = 0;
    virtual struct _CM_RESOURCE_LIST* UntranslatedList() = 0;
};

// The size of the device extension PortCls keeps for an adapter's device:
// 64 pointer-sized words. Words 1 to 5 are PortCls's own; word 6 (index 5)
// and any bytes past the default size are the adapter driver's.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
#define PORT_CLASS_DEVICE_EXTENSION_FIRST_DRIVER_WORD 5

// Called at IRP_MN_START_DEVICE with the resources of the start.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Puts PortCls's dispatch routines (Plug and Play, power, create, close,
// device control, system control), the given AddDevice and PortCls's own
// unload routine into the driver object.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the adapter's functional device object with a device extension of
// DeviceExtensionSize bytes (0: PORT_CLASS_DEVICE_EXTENSION_SIZE), attaches
// it to the stack of PhysicalDeviceObject and remembers StartDevice and
// MaxObjects (the subdevices the device may register).
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// PortCls's handling of an IRP sent to an adapter's device; for a driver
// that puts its own routine in the dispatch table and passes the rest on.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

#pragma once
// The adapter object's interface and the description of an endpoint: what
// the miniports need of the adapter, and the constant record (MiniportPair)
// that names an endpoint's two filters, their factories, descriptors and
// physical connection.
#include <portcls.h>

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
inline constexpr GUID IID_IAdapterCommon = {0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

struct MiniportPair;
typedef const MiniportPair* PENDPOINT_MINIPAIR;

// A miniport factory: a new miniport with one reference.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                      POOL_FLAGS PoolFlags, PUNKNOWN UnknownAdapter, PVOID DeviceContext,
                                      PENDPOINT_MINIPAIR MiniportPair);

struct PhysicalConnection;
struct InterfaceProperty;

// The framework's device handle; the framework's header defines it later.
typedef struct WDFDEVICE__* WDFDEVICE;

struct IAdapterCommon : IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject) = 0;
    virtual PDEVICE_OBJECT FunctionalDevice() = 0;
    virtual PDEVICE_OBJECT PhysicalDevice() = 0;
    virtual WDFDEVICE FrameworkDevice() = 0;
    virtual void SetWaveServiceGroup(PSERVICEGROUP ServiceGroup) = 0;
    // PortCls's miniport engine event channel (glitch reports); success when
    // no ETW helper is attached. Callable at DISPATCH_LEVEL.
    virtual NTSTATUS WriteMiniportEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2,
                                        ULONGLONG Data3, ULONGLONG Data4) = 0;
    virtual void AttachEtwHelper(PPORTCLSETWHELPER EtwHelper) = 0;
    virtual NTSTATUS InstallSubDevice(PIRP Irp, PCWSTR Name, PCWSTR TemplateName, REFGUID PortClassId,
                                      REFGUID MiniportClassId,
                                      PFNCREATEMINIPORT MiniportCreate, ULONG PropertyCount,
                                      const InterfaceProperty* Properties,
                                      PVOID DeviceContext, PENDPOINT_MINIPAIR Pair, PRESOURCELIST ResourceList,
                                      REFGUID PortInterfaceId, PVOID* OutPortInterface,
                                      PUNKNOWN* OutPortUnknown, PUNKNOWN* OutMiniportUnknown) = 0;
    virtual NTSTATUS UnregisterSubdevice(PUNKNOWN UnknownPort) = 0;
    virtual NTSTATUS ConnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                       const PhysicalConnection* Connections, ULONG ConnectionCount) = 0;
    virtual NTSTATUS DisconnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                          const PhysicalConnection* Connections, ULONG ConnectionCount) = 0;
    virtual NTSTATUS InstallEndpointFilters(PIRP Irp, PENDPOINT_MINIPAIR Pair, PVOID DeviceContext,
                                            PUNKNOWN* UnknownTopology, PUNKNOWN* UnknownWave,
                                            PUNKNOWN* UnknownMiniportTopology,
                                            PUNKNOWN* UnknownMiniportWave) = 0;
    virtual NTSTATUS RemoveEndpointFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN UnknownTopology,
                                           PUNKNOWN UnknownWave) = 0;
    virtual NTSTATUS GetFilters(PENDPOINT_MINIPAIR Pair, PUNKNOWN* UnknownTopologyPort,
                                PUNKNOWN* UnknownTopologyMiniport, PUNKNOWN* UnknownWavePort,
                                PUNKNOWN* UnknownWaveMiniport) = 0;
    virtual NTSTATUS SetIdlePowerManagement(PENDPOINT_MINIPAIR Pair, BOOL Enable) = 0;
    virtual void Cleanup() = 0;
};
typedef IAdapterCommon* PADAPTERCOMMON;

// The device's adapter object, with one reference, as IUnknown. One may
// exist at a time: a second gives STATUS_DEVICE_BUSY until the first is
// destroyed. ClassId is not used.
NTSTATUS NewAdapterCommon(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags);

// Which way audio crosses a physical connection between the two filters.
enum PhysicalConnectionType : ULONG {
    TopologyOutput = 0, // from the topology pin to the wave pin
    WaveOutput = 1,     // from the wave pin to the topology pin
};

struct PhysicalConnection {
    ULONG TopologyPin;
    ULONG WavePin;
    ULONG ConnectionType; // PhysicalConnectionType; other values are skipped
};

struct InterfaceProperty {
    const DEVPROPKEY* Key;
    DEVPROPTYPE Type;
    ULONG Size;
    PVOID Data;
};

// Pin roles in the wave filter's table of formats and modes.
enum PinRole : ULONG {
    NoPin = 0,
    BridgePin = 1,
    RenderStreamPin = 2,
};

struct ModeAndDefaultFormat {
    GUID Mode;
    const KSDATAFORMAT* DefaultFormat;
};

struct PinFormatsAndModes {
    ULONG Role; // PinRole
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* WaveFormats;
    ULONG WaveFormatsCount;
    const ModeAndDefaultFormat* ModesAndDefaultFormats;
    ULONG ModeAndDefaultFormatCount;
};

// Endpoint device types; the speaker is the only one.
enum EndpointDeviceType : ULONG {
    eSpeakerDevice = 0,
};

struct MiniportPair {
    ULONG DeviceType;
    PCWSTR TopologyName;
    PCWSTR TopologyTemplateName;
    PFNCREATEMINIPORT TopologyFactory;
    const PCFILTER_DESCRIPTOR* TopologyDescriptor;
    ULONG TopologyPropertyCount;
    const InterfaceProperty* TopologyProperties;
    PCWSTR WaveName;
    PCWSTR WaveTemplateName;
    PFNCREATEMINIPORT WaveFactory;
    const PCFILTER_DESCRIPTOR* WaveDescriptor;
    ULONG WavePropertyCount;
    const InterfaceProperty* WaveProperties;
    USHORT DeviceMaxChannels;
    const PinFormatsAndModes* PinFormatsAndModesTable;
    ULONG PinFormatsAndModesCount;
    const PhysicalConnection* PhysicalConnections;
    ULONG PhysicalConnectionCount;
    ULONG Flags;
};

#pragma once
// The kernel-mode driver framework, as far as a miniport driver uses it: the
// framework driver object in miniport mode, framework devices created over
// device objects that another port driver owns, and object deletion.
//
// An image that uses the framework links the framework's loader stub, whose
// FxDriverEntry binds the framework version the image was built for and
// then calls the image's DriverEntry.
#include <wdm.h>

typedef struct WDFOBJECT__* WDFOBJECT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

// The image's entry point, which the loader stub calls once the framework is
// bound. Declared here so that the image's definition has C linkage.
extern "C" DRIVER_INITIALIZE DriverEntry;

// The framework version an image is built against.
#define KMDF_VERSION_MAJOR 1
#define KMDF_VERSION_MINOR 15

typedef enum _WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const void* ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

#define WDF_NO_OBJECT_ATTRIBUTES ((PWDF_OBJECT_ATTRIBUTES)NULL)
#define WDF_NO_HANDLE NULL
#define WDF_NO_EVENT_CALLBACK NULL

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    // The framework leaves the driver object's dispatch table and unload
    // routine alone: another port driver owns them (a miniport driver).
    WdfDriverInitNoDispatchOverride = 0x00000002,
    WdfVerifyOn = 0x00000004,
    WdfVerifierOn = 0x00000008,
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    RtlZeroMemory(Attributes, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// What the loader stub received from the framework when it bound the
// image: the image's own framework state. Each image has its own copy
// (linked in with the stub, hidden); the calls below pass it on, so that
// WdfGetDriver answers for the calling image.
typedef struct _WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[32];
    BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;
extern "C" PWDF_DRIVER_GLOBALS WdfDriverGlobals;

// The framework's entry points; an image calls them through the wrappers.
NTSTATUS WdfImpDriverCreate(PWDF_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject,
                            PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                            PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
NTSTATUS WdfImpDeviceMiniportCreate(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver,
                                    PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                    PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
WDFDRIVER WdfImpGetDriver(PWDF_DRIVER_GLOBALS Globals);
VOID WdfImpDriverMiniportUnload(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver);
VOID WdfImpObjectDelete(PWDF_DRIVER_GLOBALS Globals, WDFOBJECT Object);
PDEVICE_OBJECT WdfImpDeviceWdmGetDeviceObject(PWDF_DRIVER_GLOBALS Globals, WDFDEVICE Device);
PDRIVER_OBJECT WdfImpDriverWdmGetDriverObject(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver);

// Creates the image's one framework driver object. PASSIVE_LEVEL, from
// DriverEntry, once per image (a second one is an assertion and
// STATUS_INVALID_DEVICE_STATE). With WdfDriverInitNoDispatchOverride the
// driver object's dispatch table and unload routine stay as the driver set
// them. DriverPoolTag (0: the framework's default) tags the framework's
// allocations for the driver.
FORCEINLINE NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                     PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                     WDFDRIVER* Driver)
{
    return WdfImpDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver);
}
// A framework device over a device object that a port driver created and
// attached (a miniport's functional device object). Delete it with
// WdfObjectDelete before the device object goes.
FORCEINLINE NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                             PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                             PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    return WdfImpDeviceMiniportCreate(WdfDriverGlobals, Driver, Attributes, DeviceObject, AttachedDeviceObject, Pdo,
                                      Device);
}
// The framework driver object of the calling image (NULL before
// WdfDriverCreate).
FORCEINLINE WDFDRIVER WdfGetDriver(VOID) { return WdfImpGetDriver(WdfDriverGlobals); }
// For a miniport driver's unload routine: deletes the framework driver
// object and every framework device it still owns.
FORCEINLINE VOID WdfDriverMiniportUnload(WDFDRIVER Driver) { WdfImpDriverMiniportUnload(WdfDriverGlobals, Driver); }
FORCEINLINE VOID WdfObjectDelete(WDFOBJECT Object) { WdfImpObjectDelete(WdfDriverGlobals, Object); }
FORCEINLINE PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    return WdfImpDeviceWdmGetDeviceObject(WdfDriverGlobals, Device);
}
FORCEINLINE PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return WdfImpDriverWdmGetDriverObject(WdfDriverGlobals, Driver);
}

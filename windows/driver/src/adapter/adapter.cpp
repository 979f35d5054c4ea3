// The driver's entry, device start, Plug and Play handling and unload: the
// order in which the trace provider, the sender engine, the framework,
// PortCls and the adapter object come up and go down.
#include "adapter.h"

#include <wdf.h>

#include "codeseg.h"
#include "minipairs.h"
#include "netengine.h"
#include "pooltags.h"
#include "trace.h"

#define TS_SOURCE_PATH "windows\\driver\\src\\adapter"

UNICODE_STRING RegistryPathCopy = {};

namespace {

// PortCls's unload routine, which DriverUnload calls in its turn.
PDRIVER_UNLOAD PortClsUnload = NULL;

// Fills RegistryPathCopy with a NUL-terminated copy of the path.
INIT_CODE_SEG
NTSTATUS CopyRegistryPath(PCUNICODE_STRING RegistryPath)
{
    RegistryPathCopy.Buffer = NULL;
    RegistryPathCopy.Length = 0;
    RegistryPathCopy.MaximumLength = 0;

    // Room for the terminator must still fit a counted string's length.
    const ULONG bytes = ULONG(RegistryPath->Length) + sizeof(WCHAR);
    if (bytes > 0xFFFF)
        return STATUS_INSUFFICIENT_RESOURCES;

    RegistryPathCopy.MaximumLength = USHORT(bytes);
    RegistryPathCopy.Buffer = static_cast<PWCH>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, ADAPTER_POOL_TAG));
    if (RegistryPathCopy.Buffer == NULL) {
        RegistryPathCopy.MaximumLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // A counted string need not end in a NUL: copy exactly its length. The
    // zero-filled buffer supplies the terminator.
    RtlCopyMemory(RegistryPathCopy.Buffer, RegistryPath->Buffer, RegistryPath->Length);
    RegistryPathCopy.Length = RegistryPath->Length;
    return STATUS_SUCCESS;
}

PAGED_CODE_SEG
void ReleaseRegistryPath()
{
    PAGED_CODE();
    if (RegistryPathCopy.Buffer != NULL) {
        ExFreePool(RegistryPathCopy.Buffer);
        RegistryPathCopy.Buffer = NULL;
        RegistryPathCopy.Length = 0;
        RegistryPathCopy.MaximumLength = 0;
    }
}

} // namespace

PAGED_CODE_SEG
NTSTATUS InstallRenderEndpoint(PIRP Irp, PADAPTERCOMMON Adapter, PENDPOINT_MINIPAIR Pair)
{
    PAGED_CODE();

    PUNKNOWN topologyPort = NULL;
    PUNKNOWN wavePort = NULL;
    NTSTATUS status = Adapter->InstallEndpointFilters(Irp, Pair, NULL, &topologyPort, &wavePort, NULL, NULL);

    // The miniports report glitches through the wave port's ETW helper; a
    // port without one still plays.
    if (wavePort != NULL) {
        PPORTCLSETWHELPER etwHelper = NULL;
        if (NT_SUCCESS(wavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&etwHelper)))) {
            Adapter->AttachEtwHelper(etwHelper);
            etwHelper->Release();
        }
    }

    if (topologyPort != NULL)
        topologyPort->Release();
    if (wavePort != NULL)
        wavePort->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS InstallRenderEndpoints(PIRP Irp, PADAPTERCOMMON Adapter)
{
    PAGED_CODE();
    for (ULONG i = 0; i < RenderEndpointCount; ++i) {
        NTSTATUS status = InstallRenderEndpoint(Irp, Adapter, RenderEndpoints[i]);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

INIT_CODE_SEG
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName)
{
    TsPrint("[DriverEntry]");

    // First of all, so that everything after it can be traced. A failed
    // registration only means no event is ever written.
    TraceProviderRegister();

    NTSTATUS status = CopyRegistryPath(RegistryPathName);
    if (!NT_SUCCESS(status)) {
        TsPrint("Registry path copy error 0x%x", status);
        goto Failed;
    }

    // The engine prints "WskRegister failed" itself; once is enough.
    status = NetDriverInit(NetEngine());
    if (!NT_SUCCESS(status))
        goto Failed;

    {
        // Miniport mode: PortCls owns the dispatch table, the framework only
        // lends its objects.
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, NULL);
        config.EvtDriverUnload = NULL;
        config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
        config.DriverPoolTag = ADAPTER_POOL_TAG;
        status = WdfDriverCreate(DriverObject, RegistryPathName, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
        if (!NT_SUCCESS(status)) {
            TsPrint("WdfDriverCreate failed, 0x%x", status);
            goto Failed;
        }
    }

    status = PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
    if (!NT_SUCCESS(status)) {
        TsPrint("PcInitializeAdapterDriver failed, 0x%x", status);
        goto Failed;
    }

    // Plug and Play requests pass through DispatchPnp on their way to
    // PortCls, so that the engine stops before the endpoint goes away.
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    PortClsUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;

Failed:
    if (WdfGetDriver() != NULL)
        WdfDriverMiniportUnload(WdfGetDriver());
    NetDriverUnload(NetEngine());
    ReleaseRegistryPath();
    TraceProviderUnregister();
    return status;
}

PAGED_CODE_SEG
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    TsPrint("[AddDevice]");
    // Room for the topology and the wave subdevice; PortCls's own extension.
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 2, 0);
}

PAGED_CODE_SEG
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    TS_ASSERT(DeviceObject != NULL);
    TS_ASSERT(Irp != NULL);
    TS_ASSERT(ResourceList != NULL);
    UNREFERENCED_PARAMETER(ResourceList);

    auto* extension = static_cast<AdapterDeviceExtension*>(DeviceObject->DeviceExtension);
    TsPrint("[StartDevice]");

    PUNKNOWN unknownAdapter = NULL;
    PADAPTERCOMMON adapter = NULL;

    NTSTATUS status = NewAdapterCommon(&unknownAdapter, IID_IAdapterCommon, NULL, POOL_FLAG_NON_PAGED);
    if (NT_SUCCESS(status))
        status = unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status))
        status = adapter->Init(DeviceObject);
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(static_cast<PUNKNOWN>(adapter), DeviceObject);
    if (NT_SUCCESS(status))
        status = InstallRenderEndpoints(Irp, adapter);
    if (NT_SUCCESS(status))
        status = NetStart(NetEngine(), &RegistryPathCopy);

    // Whatever the outcome, the extension owns the adapter from here on:
    // the stop or removal that follows a failed start cleans it up.
    if (adapter != NULL) {
        TS_ASSERT(extension != NULL);
        extension->AdapterCommon = adapter;
    }
    if (unknownAdapter != NULL)
        unknownAdapter->Release();
    return status;
}

PAGED_CODE_SEG
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    TS_ASSERT(DeviceObject != NULL);
    TS_ASSERT(Irp != NULL);

    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
        // The engine stops before the endpoint it is fed by goes away.
        NetStop(NetEngine());
        auto* extension = static_cast<AdapterDeviceExtension*>(DeviceObject->DeviceExtension);
        if (extension->AdapterCommon != NULL) {
            extension->AdapterCommon->Cleanup();
            extension->AdapterCommon->Release();
            extension->AdapterCommon = NULL;
        }
        break;
    }
    default:
        break;
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

PAGED_CODE_SEG
void DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    TsPrint("[DriverUnload]");

    ReleaseRegistryPath();
    if (DriverObject != NULL) {
        if (PortClsUnload != NULL)
            PortClsUnload(DriverObject);
        NetDriverUnload(NetEngine());
        if (WdfGetDriver() != NULL)
            WdfDriverMiniportUnload(WdfGetDriver());
    }
    // Last: nothing is traced after this.
    TraceProviderUnregister();
}

#pragma once
// The driver's outer frame: its entry point, the device-add and start
// callbacks PortCls calls, its Plug and Play dispatch routine and its
// unload routine.
#include <portcls.h>

#include "common.h"

// The framework's loader stub calls it once at load.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName);
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void DriverUnload(PDRIVER_OBJECT DriverObject);

// Installs every render endpoint of the driver, or the one described by
// Pair, on the adapter object; the wave port's ETW helper, where it has one,
// goes to the adapter object.
NTSTATUS InstallRenderEndpoints(PIRP Irp, PADAPTERCOMMON Adapter);
NTSTATUS InstallRenderEndpoint(PIRP Irp, PADAPTERCOMMON Adapter, PENDPOINT_MINIPAIR Pair);

// The device extension as this driver reads it: PortCls's words first, then
// the device's adapter object (or NULL).
struct AdapterDeviceExtension {
    ULONG_PTR PortClsWords[PORT_CLASS_DEVICE_EXTENSION_FIRST_DRIVER_WORD];
    PADAPTERCOMMON AdapterCommon;
};
static_assert(sizeof(AdapterDeviceExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The copy of the service key path DriverEntry was given, NUL-terminated;
// empty before DriverEntry and after DriverUnload.
extern UNICODE_STRING RegistryPathCopy;

// The I/O manager's delivery of an IRP to a device's driver, and the power
// manager's side of power IRPs.
#include "kernel_private.h"

namespace {

// A physical device object the machine made has no driver: the bus that
// enumerated it answers the Plug and Play and power requests a function
// driver passes down, as a root bus does for a device without hardware.
NTSTATUS CompleteAsBus(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_PNP) {
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_CAPABILITIES:
            status = STATUS_SUCCESS;
            break;
        default:
            break; // not handled: the status the IRP came with stays
        }
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (Irp == nullptr || Irp->Type != IO_TYPE_IRP)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "IoCallDriver without an IRP", reinterpret_cast<ULONG_PTR>(Irp));
    if (DeviceObject == nullptr) {
        standin::detail::Assertion("IoCallDriver to no device", __FILE__, __LINE__);
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    if (driver == nullptr)
        return CompleteAsBus(Irp);
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "IRP with an unknown major function", stack->MajorFunction);
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) {
        // The I/O manager fills empty entries with a routine that refuses.
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(DeviceObject, Irp);
}

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp); // power IRPs are not queued per device here
}

// The power manager here keeps no per-device state: the machine records a
// device's power state in its device tree. The previous state is reported
// as working (D0).
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Type);
    UNREFERENCED_PARAMETER(State);
    POWER_STATE previous{};
    previous.DeviceState = PowerDeviceD0;
    return previous;
}

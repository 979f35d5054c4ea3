// The port class driver's side of an adapter driver: the driver object's
// dispatch table, the adapter's functional device object with PortCls's
// device extension, and the Plug and Play and power requests PortCls
// handles for it before the bus below sees them.
#include "portcls_private.h"

#include <new>

namespace {

// PortCls's words of the device extension (indices 0 to 4; index 5 onwards
// is the adapter driver's).
enum ExtensionWord : size_t {
    WordSignature = 0,
    WordStartDevice = 1,
    WordMaxObjects = 2,
    WordLowerDevice = 3,
    WordDeviceState = 4,
};
static_assert(WordDeviceState < PORT_CLASS_DEVICE_EXTENSION_FIRST_DRIVER_WORD);

constexpr ULONG_PTR ExtensionSignature = 0x50634164; // "dAcP"

// Device state bits PortCls keeps in its word.
constexpr ULONG_PTR StateStarted = 0x1;
constexpr ULONG_PTR StateRemoved = 0x2;
constexpr ULONG_PTR StatePowerShift = 8; // DEVICE_POWER_STATE above the bits

ULONG_PTR* Words(PDEVICE_OBJECT Device)
{
    return static_cast<ULONG_PTR*>(Device->DeviceExtension);
}

// The adapter device's extension words, or NULL for a device PortCls did not
// create (a misrouted IRP is the caller's bug).
ULONG_PTR* AdapterWords(PDEVICE_OBJECT Device)
{
    if (Device == nullptr || Device->DeviceExtension == nullptr || Words(Device)[WordSignature] != ExtensionSignature) {
        NT_ASSERT(!"an adapter device created by PcAddAdapterDevice");
        return nullptr;
    }
    return Words(Device);
}

PDEVICE_OBJECT LowerOf(ULONG_PTR* Words)
{
    return reinterpret_cast<PDEVICE_OBJECT>(Words[WordLowerDevice]);
}

// A device without hardware: the resource list of every start is empty.
class CResourceList final : public IResourceList, public CUnknown {
public:
    CResourceList() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN();
    ULONG NumberOfEntries() override { return 0; }
    ULONG NumberOfEntriesOfType(UCHAR Type) override
    {
        UNREFERENCED_PARAMETER(Type);
        return 0;
    }
    struct _CM_RESOURCE_LIST* TranslatedList() override { return nullptr; }
    struct _CM_RESOURCE_LIST* UntranslatedList() override { return nullptr; }
};

NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Iid, IID_IResourceList)) {
        *Object = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(Iid, Object);
}

// Completion of an IRP passed down synchronously: the event tells the
// sender, which keeps the IRP.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and waits until it comes back; the IRP
// is still this driver's afterwards.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = current->MajorFunction;
    next->MinorFunction = current->MinorFunction;
    next->Flags = current->Flags;
    next->Parameters = current->Parameters;
    next->FileObject = current->FileObject;
    IoSetCompletionRoutine(Irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT Lower, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Lower, Irp);
}

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS StartAdapterDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG_PTR* W)
{
    // The bus starts first; then the adapter gets its resources.
    NTSTATUS status = ForwardAndWait(LowerOf(W), Irp);
    if (NT_SUCCESS(status)) {
        auto* resources = new (std::nothrow) CResourceList();
        if (resources == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            resources->NonDelegatingAddRef();
            auto start = reinterpret_cast<PCPFNSTARTDEVICE>(W[WordStartDevice]);
            status = start(DeviceObject, Irp, resources);
            resources->Release();
        }
    }
    if (NT_SUCCESS(status))
        W[WordDeviceState] |= StateStarted;
    return CompleteWith(Irp, status);
}

NTSTATUS DispatchAdapterPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG_PTR* W)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lower = LowerOf(W);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartAdapterDevice(DeviceObject, Irp, W);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, Irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The device's subdevices, connections and power registration go;
        // a later start registers them again.
        standin::portcls::RemoveDevice(DeviceObject);
        W[WordDeviceState] &= ~StateStarted;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        standin::portcls::RemoveDevice(DeviceObject);
        W[WordDeviceState] = (W[WordDeviceState] & ~StateStarted) | StateRemoved;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(lower, Irp);
        IoDetachDevice(lower);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    default:
        return PassDown(lower, Irp); // not PortCls's: the status stays as it came
    }
}

NTSTATUS DispatchAdapterPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG_PTR* W)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lower = LowerOf(W);
    const bool device = stack->Parameters.Power.Type == DevicePowerState;
    if (!device || (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)) {
        PoStartNextPowerIrp(Irp);
        if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
            Irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(lower, Irp);
    }
    const POWER_STATE state = stack->Parameters.Power.State;
    PADAPTERPOWERMANAGEMENT power = standin::portcls::detail::AdapterPowerOf(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        if (power != nullptr)
            status = power->QueryPowerChangeState(state);
    } else {
        const auto current = DEVICE_POWER_STATE(W[WordDeviceState] >> StatePowerShift);
        const bool up = state.DeviceState < current || current == PowerDeviceUnspecified;
        // Going up, the bus powers first and the adapter follows; going down,
        // the adapter saves its state while the bus still has power.
        if (up) {
            status = ForwardAndWait(lower, Irp);
            if (NT_SUCCESS(status) && power != nullptr)
                power->PowerChangeState(state);
        } else if (power != nullptr) {
            power->PowerChangeState(state);
        }
        if (NT_SUCCESS(status)) {
            PoSetPowerState(DeviceObject, DevicePowerState, state);
            W[WordDeviceState] = (W[WordDeviceState] & ((ULONG_PTR(1) << StatePowerShift) - 1)) |
                                 (ULONG_PTR(state.DeviceState) << StatePowerShift);
        }
        if (up) {
            if (power != nullptr)
                power->Release();
            PoStartNextPowerIrp(Irp);
            return CompleteWith(Irp, status);
        }
    }
    if (power != nullptr)
        power->Release();
    PoStartNextPowerIrp(Irp);
    if (!NT_SUCCESS(status))
        return CompleteWith(Irp, status);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(lower, Irp);
}

// PortCls's unload routine: it keeps nothing per driver; by the time a
// driver unloads, Plug and Play has removed its devices.
VOID PortClsUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    NT_ASSERT(DriverObject != nullptr && DriverObject->DeviceObject == nullptr);
}

} // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(RegistryPathName);
    if (DriverObject == nullptr || AddDevice == nullptr || DriverObject->DriverExtension == nullptr)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLOSE), UCHAR(IRP_MJ_DEVICE_CONTROL), UCHAR(IRP_MJ_PNP),
                        UCHAR(IRP_MJ_POWER), UCHAR(IRP_MJ_SYSTEM_CONTROL)})
        DriverObject->MajorFunction[major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    PAGED_CODE();
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize == 0)
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER; // PortCls's words and the driver's must fit
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    ULONG_PTR* w = Words(device);
    w[WordSignature] = ExtensionSignature;
    w[WordStartDevice] = reinterpret_cast<ULONG_PTR>(StartDevice);
    w[WordMaxObjects] = MaxObjects;
    w[WordDeviceState] = ULONG_PTR(PowerDeviceD0) << StatePowerShift;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    w[WordLowerDevice] = reinterpret_cast<ULONG_PTR>(lower);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ULONG_PTR* w = AdapterWords(DeviceObject);
    if (w == nullptr || Irp == nullptr)
        return Irp ? CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST) : STATUS_INVALID_PARAMETER;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        PAGED_CODE();
        return DispatchAdapterPnp(DeviceObject, Irp, w);
    case IRP_MJ_POWER:
        return DispatchAdapterPower(DeviceObject, Irp, w);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(LowerOf(w), Irp);
    default:
        // Clients reach the filters through kernel streaming's own handles,
        // never with create or control IRPs on the adapter's device.
        return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

namespace standin::portcls {

ULONG MaxSubdevicesOf(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr ||
        Words(DeviceObject)[WordSignature] != ExtensionSignature)
        return 0;
    return ULONG(Words(DeviceObject)[WordMaxObjects]);
}

} // namespace standin::portcls

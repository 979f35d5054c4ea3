// A small adapter driver image for the machine's tests: it says what is
// called, in order, through DbgPrint ("[Name ...]" lines), and does what its
// service key's "Behaviour" value asks (fail the entry, fail the start,
// refuse to power down, leave pool or an object behind at unload, refuse
// to be removed).
#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>
#include <wdf.h>

#include <new>

namespace {

// Pool tag built low byte first from 'T', 'm', 'D', 'r', so in memory it reads TmDr, the text the
// leak test looks for.
constexpr ULONG Tag = ULONG('T') | ULONG('m') << 8 | ULONG('D') << 16 | ULONG('r') << 24;
// Bits of the service key's Behaviour value. Each bit turns on one misbehaviour, and they can be
// combined.
constexpr ULONG FailEntry = 0x1;
constexpr ULONG FailStart = 0x2;
constexpr ULONG RefuseD3 = 0x4;
constexpr ULONG LeakPool = 0x8;
constexpr ULONG LeakObject = 0x10;
constexpr ULONG RefuseRemove = 0x20;

// Set once in DriverEntry and read by the later callbacks.
ULONG Behaviour = 0;
// PortCls's own unload and PnP handlers. DriverEntry saves them before installing the wrappers
// below, and the wrappers chain to them.
PDRIVER_UNLOAD PortClsUnload = nullptr;
PDRIVER_DISPATCH PortClsPnp = nullptr;

// Word 6 of the device extension (index 5) is the driver's.
WDFDEVICE* DriverWord(PDEVICE_OBJECT Device)
{
    // The slot holds the framework device that StartDevice creates and DispatchPnp deletes. It is
    // null before a start and after a stop or removal.
    return reinterpret_cast<WDFDEVICE*>(static_cast<ULONG_PTR*>(Device->DeviceExtension) + 5);
}

ULONG ReadBehaviour(PUNICODE_STRING RegistryPath)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    // A missing key means no misbehaviour.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Behaviour");
    // Room for exactly one DWORD of data. A value that fails the query, or the type and size check
    // below, leaves the result at 0.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
    ULONG length = 0;
    ULONG value = 0;
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        if (info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
            RtlCopyMemory(&value, info->Data, sizeof(ULONG));
    }
    ZwClose(key);
    return value;
}

class CPower final : public IAdapterPowerManagement, public CUnknown {
public:
    CPower() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN();
    // DeviceState - 1 maps PowerDeviceD0 to D3 onto 0 to 3 for the printed D number.
    void PowerChangeState(POWER_STATE NewState) override { DbgPrint("[PowerChangeState D%d]\n", NewState.DeviceState - 1); }
    NTSTATUS QueryPowerChangeState(POWER_STATE NewState) override
    {
        DbgPrint("[QueryPowerChangeState D%d]\n", NewState.DeviceState - 1);
        // Only a D3 request is refused, and only when RefuseD3 is set.
        return (Behaviour & RefuseD3) && NewState.DeviceState == PowerDeviceD3 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

NTSTATUS CPower::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (IsEqualGUID(Iid, IID_IAdapterPowerManagement)) {
        *Object = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(Iid, Object);
}

VOID Worker(PVOID Context)
{
    // Blocks until StopWorker sets the event, then ends this system thread, which the machine test
    // counts.
    KeWaitForSingleObject(static_cast<PKEVENT>(Context), Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

KEVENT WorkerStop;
HANDLE WorkerThread = nullptr;

void StopWorker()
{
    if (WorkerThread == nullptr)
        return;
    // Signals first so the worker can end, then waits on its handle before closing it, so the
    // thread is gone by the time the device stops.
    KeSetEvent(&WorkerStop, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(WorkerThread, FALSE, nullptr);
    ZwClose(WorkerThread);
    WorkerThread = nullptr;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    DbgPrint("[StartDevice entries=%lu]\n", ResourceList->NumberOfEntries());
    UNREFERENCED_PARAMETER(Irp);
    // Fails before anything is created, so nothing needs undoing.
    if (Behaviour & FailStart)
        return STATUS_DEVICE_NOT_READY;
    PDEVICE_OBJECT pdo = nullptr;
    PcGetPhysicalDeviceObject(DeviceObject, &pdo);
    // Stores the framework device in the driver's word of the extension, where DispatchPnp later
    // finds and deletes it.
    NTSTATUS status = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, pdo, pdo,
                                              DriverWord(DeviceObject));
    if (!NT_SUCCESS(status))
        return status;
    auto* power = new (std::nothrow) CPower();
    if (power == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The extra reference keeps the object alive during registration and is dropped right after.
    power->AddRef();
    status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(power), DeviceObject);
    power->Release(); // PortCls keeps its own reference
    if (!NT_SUCCESS(status))
        return status;
    KeInitializeEvent(&WorkerStop, NotificationEvent, FALSE);
    // The thread's creation status becomes the start result, but the leak options below apply
    // either way.
    status = PsCreateSystemThread(&WorkerThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &WorkerStop);
    if (Behaviour & LeakPool)
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, Tag);
    if (Behaviour & LeakObject)
        (new (std::nothrow) CPower())->AddRef();
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    DbgPrint("[DispatchPnp 0x%02x]\n", minor);
    // A refusal completes the IRP here and never passes it to PortCls.
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE && (Behaviour & RefuseRemove)) {
        Irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_BUSY;
    }
    // Stop, surprise removal and removal each end the worker and delete the framework device
    // before PortCls sees the IRP. The null checks make a second teardown, such as a removal after
    // surprise removal, do nothing.
    if (minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        StopWorker();
        if (WDFDEVICE device = *DriverWord(DeviceObject)) {
            WdfObjectDelete(reinterpret_cast<WDFOBJECT>(device));
            *DriverWord(DeviceObject) = nullptr;
        }
    }
    // Every other IRP, and these three after their cleanup, goes on to PortCls.
    return PortClsPnp(DeviceObject, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    DbgPrint("[AddDevice]\n");
    // PortCls creates the device with StartDevice as its start routine and room for 2 subdevices,
    // which the machine test checks.
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 2, 0);
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    DbgPrint("[DriverUnload]\n");
    // PortCls's unload runs before the framework's miniport unload.
    if (PortClsUnload)
        PortClsUnload(DriverObject);
    if (WDFDRIVER driver = WdfGetDriver())
        WdfDriverMiniportUnload(driver);
}

} // namespace

// Behaviour is read before anything else, so FailEntry can fail right after the entry is printed.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Behaviour = ReadBehaviour(RegistryPath);
    DbgPrint("[DriverEntry]\n");
    if (Behaviour & FailEntry)
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    // Stops the framework from taking over the dispatch table, so PortCls installs its handlers
    // and they can be wrapped below.
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = Tag;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (NT_SUCCESS(status))
        status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    // If either step failed, the framework driver is undone if one was made.
    if (!NT_SUCCESS(status)) {
        if (WDFDRIVER driver = WdfGetDriver())
            WdfDriverMiniportUnload(driver);
        return status;
    }
    // Wraps PortCls's handlers; DispatchPnp and DriverUnload call the saved ones.
    PortClsPnp = DriverObject->MajorFunction[IRP_MJ_PNP];
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    PortClsUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

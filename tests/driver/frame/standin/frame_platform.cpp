// The test's own adapter-driver side of the port class driver and of the
// framework (see frame_platform.h).
#include "frame_platform.h"

#include <portcls.h>
#include <standin/portcls.h>
#include <wdf.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace framedouble {
namespace {

struct State {
    std::mutex Lock;
    std::function<void(const std::string&)> Log;
    // At most one armed failure per call kind. FailNext overwrites it, and Fault consumes it, so
    // each armed failure fires once.
    std::map<Call, NTSTATUS> Faults;
    std::set<void*> Objects;
    ULONG InitFlags = 0;
    ULONG PoolTag = 0;
    ULONG MaxObjects = 0;
    ULONG ExtensionSize = 0;
    // The start routine PcAddAdapterDevice was given for each device object. PcDispatchIrp looks
    // it up on IRP_MN_START_DEVICE and drops it on removal.
    std::map<PDEVICE_OBJECT, PCPFNSTARTDEVICE> Starts;
};

// A function-local static, so the state is built on first use, whatever order other statics are
// initialized in.
State& The()
{
    static State s;
    return s;
}

void Write(const std::string& Line)
{
    // The callback is copied under the lock and called outside it, so a logger that itself calls
    // SetLog or another locked function cannot deadlock on the non-recursive mutex.
    std::function<void(const std::string&)> log;
    {
        std::lock_guard g(The().Lock);
        log = The().Log;
    }
    // With no log set, lines are dropped.
    if (log)
        log(Line);
}

// Returns true and fills *Status only when a failure is armed for What. Erasing it means the next
// call of that kind succeeds.
bool Fault(Call What, NTSTATUS* Status)
{
    std::lock_guard g(The().Lock);
    auto it = The().Faults.find(What);
    if (it == The().Faults.end())
        return false;
    *Status = it->second;
    The().Faults.erase(it);
    return true;
}

void* NewObject()
{
    // A one-byte heap allocation gives each framework handle a distinct address. It is made before
    // the lock is taken.
    void* o = new char(0);
    std::lock_guard g(The().Lock);
    The().Objects.insert(o);
    return o;
}

void DeleteObject(void* Object)
{
    {
        std::lock_guard g(The().Lock);
        // Addresses not in the set are ignored, so deleting null or the same object twice does
        // nothing. The delete itself runs outside the lock.
        if (The().Objects.erase(Object) == 0)
            return;
    }
    delete static_cast<char*>(Object);
}

// A virtual device has no hardware: its resource list is empty.
struct EmptyResourceList final : IResourceList {
    NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override
    {
        // Hands out itself for IUnknown and IResourceList, and null with STATUS_INVALID_PARAMETER
        // for any other interface.
        if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IResourceList)) {
            *Object = this;
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Reference counts are not kept: TheResources is a static object that no Release ever frees.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG NumberOfEntries() override { return 0; }
    ULONG NumberOfEntriesOfType(UCHAR) override { return 0; }
    struct _CM_RESOURCE_LIST* TranslatedList() override { return nullptr; }
    struct _CM_RESOURCE_LIST* UntranslatedList() override { return nullptr; }
} TheResources;

// The Plug and Play entry PcInitializeAdapterDriver installs; it forwards to PcDispatchIrp.
NTSTATUS PortClsPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

VOID PortClsUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    Write("PortClsUnload");
}

// Zero-initialized, so Driver starts null and the first WdfDriverCreate succeeds.
WDF_DRIVER_GLOBALS Globals = {};

} // namespace

void SetLog(std::function<void(const std::string&)> Log)
{
    std::lock_guard g(The().Lock);
    The().Log = std::move(Log);
}

void FailNext(Call What, NTSTATUS Status)
{
    std::lock_guard g(The().Lock);
    The().Faults[What] = Status;
}

void ClearFaults()
{
    std::lock_guard g(The().Lock);
    The().Faults.clear();
}

size_t LiveFrameworkObjects()
{
    std::lock_guard g(The().Lock);
    return The().Objects.size();
}

// Hold what the latest successful WdfDriverCreate or PcAddAdapterDevice stored, and zero before
// either ran.
ULONG DriverInitFlags() { return The().InitFlags; }
ULONG DriverPoolTag() { return The().PoolTag; }
ULONG MaxObjects() { return The().MaxObjects; }
ULONG ExtensionSize() { return The().ExtensionSize; }

} // namespace framedouble

using namespace framedouble;

PWDF_DRIVER_GLOBALS WdfDriverGlobals = &Globals;

NTSTATUS WdfImpDriverCreate(PWDF_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                            PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                            WDFDRIVER* Driver)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    UNREFERENCED_PARAMETER(DriverAttributes);
    // Logged before the fault check, so a failed call still shows in the order log.
    Write("WdfDriverCreate");
    NTSTATUS status;
    if (Fault(Call::WdfDriverCreate, &status))
        return status;
    // A second create while a driver object exists fails without changing the recorded
    // configuration.
    if (Globals->Driver != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    The().InitFlags = DriverConfig->DriverInitFlags;
    The().PoolTag = DriverConfig->DriverPoolTag;
    Globals->Driver = static_cast<WDFDRIVER>(NewObject());
    // The out handle is optional; the object is kept in Globals either way.
    if (Driver != nullptr)
        *Driver = Globals->Driver;
    return STATUS_SUCCESS;
}

NTSTATUS WdfImpDeviceMiniportCreate(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                    PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                    PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    UNREFERENCED_PARAMETER(Globals);
    UNREFERENCED_PARAMETER(Attributes);
    UNREFERENCED_PARAMETER(AttachedDeviceObject);
    UNREFERENCED_PARAMETER(Pdo);
    Write("WdfDeviceMiniportCreate");
    *Device = nullptr;
    NTSTATUS status;
    if (Fault(Call::WdfDeviceMiniportCreate, &status))
        return status;
    if (Driver == nullptr || DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Device = static_cast<WDFDEVICE>(NewObject());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfImpGetDriver(PWDF_DRIVER_GLOBALS Globals) { return Globals->Driver; }

VOID WdfImpDriverMiniportUnload(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver)
{
    Write("WdfDriverMiniportUnload");
    // The given object is deleted even if it is not the current one; Globals->Driver is cleared
    // only when it matches.
    DeleteObject(Driver);
    if (Globals->Driver == Driver)
        Globals->Driver = nullptr;
}

VOID WdfImpObjectDelete(PWDF_DRIVER_GLOBALS Globals, WDFOBJECT Object)
{
    UNREFERENCED_PARAMETER(Globals);
    Write("WdfObjectDelete");
    DeleteObject(Object);
}

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    UNREFERENCED_PARAMETER(RegistryPathName);
    Write("PcInitializeAdapterDriver");
    NTSTATUS status;
    // An armed fault returns before the driver object is touched, leaving its dispatch table and
    // unload routine as they were.
    if (Fault(Call::PcInitializeAdapterDriver, &status))
        return status;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->MajorFunction[IRP_MJ_PNP] = PortClsPnp;
    DriverObject->DriverUnload = PortClsUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    Write("PcAddAdapterDevice");
    NTSTATUS status;
    if (Fault(Call::PcAddAdapterDevice, &status))
        return status;
    // Recorded before IoCreateDevice, so they hold these values even when device creation fails.
    The().MaxObjects = MaxObjects;
    The().ExtensionSize = DeviceExtensionSize;
    // A size of zero falls back to PORT_CLASS_DEVICE_EXTENSION_SIZE bytes; any other size is used
    // as given.
    const ULONG bytes = DeviceExtensionSize != 0 ? DeviceExtensionSize : ULONG(PORT_CLASS_DEVICE_EXTENSION_SIZE);
    PDEVICE_OBJECT fdo = nullptr;
    status = IoCreateDevice(DriverObject, bytes, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard g(The().Lock);
    The().Starts[fdo] = StartDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    char line[40];
    // Minor code as two hex digits, for example minor 0 gives "PcDispatchIrp 0x00".
    std::snprintf(line, sizeof line, "PcDispatchIrp 0x%02x", minor);
    Write(line);

    NTSTATUS status = STATUS_SUCCESS;
    switch (minor) {
    case IRP_MN_START_DEVICE: {
        PCPFNSTARTDEVICE start = nullptr;
        {
            std::lock_guard g(The().Lock);
            start = The().Starts[DeviceObject];
        }
        // Called outside the lock so the start routine can call back into these functions. Its
        // status becomes the IRP's status.
        status = start(DeviceObject, Irp, &TheResources);
        break;
    }
    case IRP_MN_STOP_DEVICE:
    // The device object and its start routine stay, so a later IRP_MN_START_DEVICE can run the
    // start routine again.
    case IRP_MN_SURPRISE_REMOVAL:
        // The port driver lets go of the device's subdevices, connections
        // and power registration.
        standin::portcls::RemoveDevice(DeviceObject);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // PortCls state goes first, then the start routine, then the device is detached from the
        // one below before it is deleted.
        standin::portcls::RemoveDevice(DeviceObject);
        {
            std::lock_guard g(The().Lock);
            The().Starts.erase(DeviceObject);
        }
        IoDetachDevice(standin::io::LowerDeviceOf(DeviceObject));
        IoDeleteDevice(DeviceObject);
        break;
    }
    default:
        break;
    }
    // Every other minor code is completed with STATUS_SUCCESS; no IoCompleteRequest is called
    // here.
    Irp->IoStatus.Status = status;
    return status;
}

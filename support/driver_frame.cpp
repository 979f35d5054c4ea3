// The driver driven as the machine drives a loaded image.
#include "tssupport/driver_frame.h"

#include <standin/machine.h>
#include <standin/portcls.h>

// The framework's loader stub: the image's one entry.
extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tsrtest {

// Drives one driver image the way the machine drives a loaded one. The constructor links the
// driver object and its extension and creates the physical device. Load runs the entry, Add passes
// the device to the AddDevice routine the entry set, and Pnp and Power send IRPs to that device.
// Bring runs the whole start and TakeDown the whole teardown.
DriverFrame::DriverFrame(std::wstring_view InstanceId)
{
    Driver.DriverExtension = &Extension;
    Extension.DriverObject = &Driver;
    Path.Buffer = PathText.data();
    // Length is in bytes and counts no terminator, so 40 characters give 80.
    Path.Length = USHORT(PathText.size() * sizeof(WCHAR));
    Path.MaximumLength = Path.Length;
    Pdo = standin::io::CreatePhysicalDevice(InstanceId);
}

DriverFrame::~DriverFrame()
{
    TakeDown();
    if (Pdo != nullptr)
        IoDeleteDevice(Pdo);
}

NTSTATUS DriverFrame::Load()
{
    const NTSTATUS status = FxDriverEntry(&Driver, &Path);
    Loaded = NT_SUCCESS(status);
    return status;
}

NTSTATUS DriverFrame::Add()
{
    // Without a device, or an entry that set AddDevice, the add fails without calling into the
    // driver.
    if (Pdo == nullptr || Extension.AddDevice == nullptr)
        return STATUS_UNSUCCESSFUL;
    return Extension.AddDevice(&Driver, Pdo);
}

NTSTATUS DriverFrame::Pnp(UCHAR Minor) { return SendIrp(IRP_MJ_PNP, Minor); }

NTSTATUS DriverFrame::Power(DEVICE_POWER_STATE State)
{
    POWER_STATE s;
    s.DeviceState = State;
    return SendIrp(IRP_MJ_POWER, IRP_MN_SET_POWER, s);
}

NTSTATUS DriverFrame::SendIrp(UCHAR Major, UCHAR Minor, POWER_STATE PowerState)
{
    return standin::machine::SendIrp(Pdo, Major, Minor, PowerState);
}

void DriverFrame::Unload()
{
    // Unlike TakeDown, this calls DriverUnload unchecked, so it must already be set.
    Driver.DriverUnload(&Driver);
    Loaded = false;
}

NTSTATUS DriverFrame::Bring()
{
    NTSTATUS status = Load();
    if (NT_SUCCESS(status))
        status = Add();
    if (NT_SUCCESS(status))
        status = Pnp(IRP_MN_START_DEVICE);
    return status;
}

void DriverFrame::TakeDown()
{
    if (Fdo() != nullptr)
        Pnp(IRP_MN_REMOVE_DEVICE);
    // Unload runs only for an image whose entry succeeded and set an unload routine; Loaded is
    // cleared either way.
    if (Loaded && Driver.DriverUnload != nullptr)
        Unload();
    Loaded = false;
}

} // namespace tsrtest

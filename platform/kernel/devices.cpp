// Device objects and their stacks, the physical device objects that the
// Plug and Play manager makes for device instances, and the counted-string
// release of pool strings handed out by the I/O manager.
#include "kernel_private.h"

#include <ntrtl.h>
#include <standin/portcls.h>

#include <new>
#include <string>
#include <unordered_set>

namespace {

// What the I/O manager keeps about a device object besides the public part.
struct DeviceRecord {
    // The reverse of AttachedDevice. IoAttachDeviceToDeviceStack sets both links together, and
    // IoDetachDevice and IoDeleteDevice clear both, so BottomOfStack can walk down while
    // TopOfStack walks up.
    PDEVICE_OBJECT Lower = nullptr; // the device this one is attached to
    // Only CreatePhysicalDevice fills this; for any other device it stays empty.
    std::wstring InstanceId;      // set for physical device objects
};

// One pool block: the object, the record, then the driver's extension.
struct alignas(16) DeviceBlock {
    // Must stay first: BlockOf turns a DEVICE_OBJECT pointer back into its block by a plain cast,
    // which only works while Object sits at offset zero.
    DEVICE_OBJECT Object;
    DeviceRecord Record;
};
// Rounds up to a multiple of 16, so the driver's extension starts on a 16-byte boundary after the
// block; for example, 392 would give (392 + 15) & ~15 = 400.
constexpr size_t ExtensionOffset = (sizeof(DeviceBlock) + 15) & ~size_t(15);

// Live holds every device object made by IoCreateDevice and not yet deleted. Lock guards that set,
// the stack links and the drivers' device lists.
struct DeviceTable {
    std::mutex Lock;
    std::unordered_set<PDEVICE_OBJECT> Live;
};

// Atomic so that it can be set without the table lock; IoDeleteDevice calls it outside that lock.
std::atomic<standin::io::DeviceDeletionHook> DeletionHook{nullptr};

DeviceTable& Devices()
{
    static auto* table = new DeviceTable; // lives until the process ends
    return *table;
}

DeviceBlock* BlockOf(PDEVICE_OBJECT Device)
{
    // Valid only for pointers that IoCreateDevice handed out, which is why callers first check
    // membership in Live.
    return reinterpret_cast<DeviceBlock*>(Device);
}

// The record of a live device object (the table's lock held); NULL for
// anything else.
DeviceRecord* RecordOf(DeviceTable& Table, PDEVICE_OBJECT Device)
{
    return Device != nullptr && Table.Live.count(Device) ? &BlockOf(Device)->Record : nullptr;
}

// A device object the I/O manager does not know is a driver's bug.
bool CheckLive(PDEVICE_OBJECT Device, const char* Text)
{
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    if (Device != nullptr && t.Live.count(Device))
        return true;
    standin::detail::Assertion(Text, __FILE__, __LINE__);
    return false;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT Device)
{
    // Called with the table lock held, so the chain cannot change during the walk.
    while (Device->AttachedDevice != nullptr)
        Device = Device->AttachedDevice;
    return Device;
}

} // namespace

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
    UNREFERENCED_PARAMETER(DeviceName);
    UNREFERENCED_PARAMETER(Exclusive);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "IoCreateDevice above PASSIVE_LEVEL", KeGetCurrentIrql());
    if (DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    // One allocation holds the block and the extension; with a 400-byte offset, a 64-byte
    // extension asks for 464 bytes.
    void* memory = standin::detail::KernelAllocate(ExtensionOffset + DeviceExtensionSize, standin::io::DeviceTag);
    if (memory == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Value-initialization zeroes every DEVICE_OBJECT field, including AttachedDevice and
    // NextDevice, before the fields below are set.
    auto* block = new (memory) DeviceBlock{};
    PDEVICE_OBJECT device = &block->Object;
    device->Type = 3; // IO_TYPE_DEVICE
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->ReferenceCount = 0;
    device->DriverObject = DriverObject;
    // Drivers clear this flag themselves; CreatePhysicalDevice clears it for the devices it makes.
    device->Flags = DO_DEVICE_INITIALIZING;
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize ? static_cast<PUCHAR>(memory) + ExtensionOffset : nullptr;
    device->DeviceType = DeviceType;
    // A lone device needs one stack location; attaching raises it.
    device->StackSize = 1;
    {
        auto& t = Devices();
        std::lock_guard guard(t.Lock);
        t.Live.insert(device);
        // New devices go to the head of the driver's list, so the list runs newest first.
        if (DriverObject != nullptr) {
            device->NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = device;
        }
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    if (!CheckLive(DeviceObject, "IoDeleteDevice of an unknown device object"))
        return;
    // The hook runs while the device is still in Live, so lookups such as InstanceIdOf still
    // answer for it.
    if (auto hook = DeletionHook.load())
        hook(DeviceObject);
    DeviceBlock* block = BlockOf(DeviceObject);
    {
        auto& t = Devices();
        std::lock_guard guard(t.Lock);
        t.Live.erase(DeviceObject);
        if (PDRIVER_OBJECT driver = DeviceObject->DriverObject) {
            // Walking the address of each link lets the head and a middle entry be unlinked by the
            // same assignment.
            for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
                if (*link == DeviceObject) {
                    *link = DeviceObject->NextDevice;
                    break;
                }
            }
        }
        // A device still in a stack leaves it, so that no neighbour points at
        // freed memory.
        if (block->Record.Lower != nullptr && block->Record.Lower->AttachedDevice == DeviceObject)
            block->Record.Lower->AttachedDevice = nullptr;
        // The device above loses its lower link, so a stack whose middle device is deleted splits
        // in two.
        if (DeviceObject->AttachedDevice != nullptr)
            BlockOf(DeviceObject->AttachedDevice)->Record.Lower = nullptr;
    }
    // The block was built with placement new, so its destructor runs by hand to free the instance
    // string before the memory is returned.
    block->~DeviceBlock();
    standin::detail::KernelFree(block, standin::io::DeviceTag);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    if (!CheckLive(SourceDevice, "IoAttachDeviceToDeviceStack of an unknown source device") ||
        !CheckLive(TargetDevice, "IoAttachDeviceToDeviceStack to an unknown target device"))
        return nullptr;
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    // A device always attaches to the top of the target's stack, not to the target itself; the
    // return value is the device it actually went on.
    PDEVICE_OBJECT top = TopOfStack(TargetDevice);
    // Attaching a device that is already on top would make it point at itself, so NULL is
    // returned.
    if (top == SourceDevice)
        return nullptr;
    top->AttachedDevice = SourceDevice;
    BlockOf(SourceDevice)->Record.Lower = top;
    // One more location than the device below; for example, a top of 2 gives the source 3.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    if (!CheckLive(TargetDevice, "IoDetachDevice of an unknown device object"))
        return;
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) {
        standin::detail::Assertion("IoDetachDevice of a device with nothing attached", __FILE__, __LINE__);
        return;
    }
    // Only the link between the target and the device directly above it is cut; the rest of the
    // stack is left as it is.
    BlockOf(above)->Record.Lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString == nullptr)
        return;
    // The buffer must come from pool. Zeroing afterwards makes a second call on the same string do
    // nothing.
    if (UnicodeString->Buffer != nullptr)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

namespace standin::io {

PDEVICE_OBJECT CreatePhysicalDevice(std::wstring_view InstanceId)
{
    PDEVICE_OBJECT device = nullptr;
    // With no driver object, IofCallDriver finds no driver and answers the IRP through
    // CompleteAsBus; no driver's list holds the device.
    if (!NT_SUCCESS(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME,
                                   FALSE, &device)))
        return nullptr;
    BlockOf(device)->Record.InstanceId = std::wstring(InstanceId);
    // No driver will finish initializing this device, so it is marked ready here.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return device;
}

std::wstring InstanceIdOf(PDEVICE_OBJECT PhysicalDevice)
{
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    DeviceRecord* record = RecordOf(t, PhysicalDevice);
    return record ? record->InstanceId : std::wstring();
}

PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT Device)
{
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    DeviceRecord* record = RecordOf(t, Device);
    return record ? record->Lower : nullptr;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT Device)
{
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    if (RecordOf(t, Device) == nullptr)
        return nullptr;
    // Follows the lower links to the bottom of the stack, the physical device when the stack was
    // built on one.
    while (BlockOf(Device)->Record.Lower != nullptr)
        Device = BlockOf(Device)->Record.Lower;
    return Device;
}

void SetDeviceDeletionHook(DeviceDeletionHook Hook)
{
    DeletionHook.store(Hook);
}

size_t LiveDevices()
{
    auto& t = Devices();
    std::lock_guard guard(t.Lock);
    return t.Live.size();
}

} // namespace standin::io

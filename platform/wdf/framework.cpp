// The driver framework library: version binding of an image, the framework
// driver object in miniport mode, framework devices over device objects
// another port driver owns, and object deletion. Every object comes from
// the pool under the driver's tag, so that unload accounting sees it.
#include <standin/wdf.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Tags that mark a pool block as a framework driver or as a framework device. Lookup compares
// them, so a handle of one kind is never accepted as the other.
constexpr ULONG DriverMagic = 0x44784657; // "WFxD"
constexpr ULONG DeviceMagic = 0x56784657; // "WFxV"

// Common head of every framework object. It holds the pool tag the block was allocated under,
// which is needed again to free it, and the cleanup and destroy callbacks copied from the caller's
// attributes.
struct FxObject {
    ULONG Magic = 0;
    ULONG Tag = 0;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP Cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY Destroy = nullptr;
};

struct FxDevice;

// One per image, created by WdfImpDriverCreate. Devices lists the framework devices not yet
// deleted, so that miniport unload can delete whatever the driver left behind.
struct FxDriver : FxObject {
    PDRIVER_OBJECT DriverObject = nullptr;
    PWDF_DRIVER_GLOBALS Globals = nullptr;
    ULONG InitFlags = 0;
    PFN_WDF_DRIVER_UNLOAD EvtUnload = nullptr;
    std::vector<FxDevice*> Devices;
};

// A framework device over a device object the port driver created. The three device object
// pointers are stored as given; only DeviceObject is read back here.
struct FxDevice : FxObject {
    FxDriver* Driver = nullptr;
    PDEVICE_OBJECT DeviceObject = nullptr;
    PDEVICE_OBJECT AttachedDevice = nullptr;
    PDEVICE_OBJECT Pdo = nullptr;
};

// Process-wide registry guarded by Lock. Membership in Live is what makes an object handle valid.
// Bound has one entry per bound image, keyed by the globals block handed out at bind time.
struct Framework {
    std::mutex Lock;
    std::unordered_set<FxObject*> Live;
    std::unordered_map<PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT> Bound; // image state -> its driver object
};

Framework& TheFramework()
{
    static auto* fx = new Framework; // lives until the process ends
    return *fx;
}

// A broken rule of the framework: a checked build's verifier stops here.
void Misuse(const char* Text)
{
    StandinAssertionTrap(Text, __FILE__, __LINE__);
}

// True only for a globals block that StandinWdfVersionBind handed out and that has not yet been
// unbound. A null pointer is refused without searching the map.
bool Bound(PWDF_DRIVER_GLOBALS Globals)
{
    auto& fx = TheFramework();
    std::lock_guard guard(fx.Lock);
    return Globals != nullptr && fx.Bound.count(Globals) != 0;
}

// The live object behind a handle with the given magic, or NULL.
template <typename T>
T* Lookup(void* Handle, ULONG Magic)
{
    // The handle is the object's address. It is dereferenced for the magic test only after the
    // Live set shows it is a live allocation, so a stale or unknown handle yields NULL without its
    // memory being read.
    auto* object = static_cast<FxObject*>(Handle);
    auto& fx = TheFramework();
    std::lock_guard guard(fx.Lock);
    if (object == nullptr || fx.Live.count(object) == 0 || object->Magic != Magic)
        return nullptr;
    return static_cast<T*>(object);
}

template <typename T>
T* NewObject(ULONG Tag, PWDF_OBJECT_ATTRIBUTES Attributes)
{
    // Non-paged pool under the caller's tag. On failure nothing is registered, and the caller
    // reports insufficient resources.
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), Tag);
    if (memory == nullptr)
        return nullptr;
    // Placement new value-initializes the object, so Magic stays 0 until the caller sets it. Until
    // then Lookup rejects the handle even though the object is already in Live.
    T* object = new (memory) T{};
    object->Tag = Tag;
    // Null attributes leave both callbacks empty.
    if (Attributes != nullptr) {
        object->Cleanup = Attributes->EvtCleanupCallback;
        object->Destroy = Attributes->EvtDestroyCallback;
    }
    auto& fx = TheFramework();
    std::lock_guard guard(fx.Lock);
    fx.Live.insert(object);
    return object;
}

template <typename T>
void DeleteObject(T* Object, WDFOBJECT Handle)
{
    // Cleanup runs before destroy, and both run while the object is still in Live with its magic
    // set. A callback can therefore still pass the handle to the lookup functions.
    if (Object->Cleanup)
        Object->Cleanup(Handle);
    if (Object->Destroy)
        Object->Destroy(Handle);
    {
        auto& fx = TheFramework();
        std::lock_guard guard(fx.Lock);
        fx.Live.erase(Object);
    }
    // The tag is read before the destructor runs, because the object's fields are not to be read
    // after ~T.
    const ULONG tag = Object->Tag;
    Object->Magic = 0;
    Object->~T();
    ExFreePoolWithTag(Object, tag);
}

void DeleteDevice(FxDevice* Device)
{
    // Unlinking comes before the delete so that WdfImpDriverMiniportUnload's loop, which deletes
    // Devices.back() until the list is empty, shrinks the list on every pass.
    std::erase(Device->Driver->Devices, Device);
    DeleteObject(Device, reinterpret_cast<WDFOBJECT>(Device));
}

// Context areas and parents are not offered: a miniport driver keeps its
// state in the port driver's extension.
bool AttributesSupported(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    // Null attributes are accepted. Otherwise the structure must have exactly this size and ask
    // for neither a context type nor a context size.
    return Attributes == nullptr || (Attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) &&
                                     Attributes->ContextTypeInfo == nullptr && Attributes->ContextSizeOverride == 0);
}

} // namespace

extern "C" NTSTATUS StandinWdfVersionBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                          ULONG Major, ULONG Minor, PWDF_DRIVER_GLOBALS* Globals)
{
    // The caller's variable is cleared right after the pointer checks, so every later failure
    // leaves it NULL.
    if (Globals == nullptr || DriverObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Globals = nullptr;
    // Both version numbers must match exactly; an image built for any other minor version is
    // refused.
    if (Major != standin::wdf::VersionMajor || Minor != standin::wdf::VersionMinor)
        return STATUS_REVISION_MISMATCH;
    auto& fx = TheFramework();
    {
        std::lock_guard guard(fx.Lock);
        // One binding per driver object: a second bind for a driver object still present in Bound
        // fails.
        for (auto& [globals, driver] : fx.Bound)
            if (driver == DriverObject)
                return STATUS_INVALID_DEVICE_STATE;
    }
    auto* globals = static_cast<PWDF_DRIVER_GLOBALS>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(WDF_DRIVER_GLOBALS), standin::wdf::DefaultTag));
    if (globals == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The default tag holds until WdfImpDriverCreate replaces it with the driver's configured pool
    // tag.
    globals->DriverTag = standin::wdf::DefaultTag;
    // The driver's name: the last component of its service key, ASCII.
    if (RegistryPath != nullptr && RegistryPath->Buffer != nullptr) {
        // Length is in bytes. For a path ending in "\Services\mydrv", first stops just after the
        // last backslash and the name becomes "mydrv". With no backslash, first reaches 0 and the
        // whole string is taken. A trailing backslash gives an empty name.
        const size_t chars = RegistryPath->Length / sizeof(WCHAR);
        size_t first = chars;
        while (first > 0 && RegistryPath->Buffer[first - 1] != L'\\')
            --first;
        size_t out = 0;
        // The copy stops one short of the buffer so the terminator always fits. Longer names are
        // cut off, and any character at or above 0x80 becomes '?'.
        for (size_t i = first; i < chars && out + 1 < sizeof(globals->DriverName); ++i)
            globals->DriverName[out++] = RegistryPath->Buffer[i] < 0x80 ? CHAR(RegistryPath->Buffer[i]) : '?';
        globals->DriverName[out] = 0;
    }
    {
        std::lock_guard guard(fx.Lock);
        fx.Bound.emplace(globals, DriverObject);
    }
    *Globals = globals;
    return STATUS_SUCCESS;
}

extern "C" VOID StandinWdfVersionUnbind(PWDF_DRIVER_GLOBALS Globals)
{
    auto& fx = TheFramework();
    {
        std::lock_guard guard(fx.Lock);
        // A globals block that is not in Bound traps and returns without freeing anything.
        auto it = fx.Bound.find(Globals);
        if (it == fx.Bound.end()) {
            Misuse("unbinding an image that is not bound");
            return;
        }
        if (Globals->Driver != nullptr)
            return; // the driver object was never deleted: kept, and seen as a leak
        // Only a globals block with no driver object left reaches this point, so BoundImages drops
        // only for images whose driver was unloaded or never created.
        fx.Bound.erase(it);
    }
    // Freed with DefaultTag, the tag it was allocated under, even when WdfImpDriverCreate changed
    // Globals->DriverTag.
    ExFreePoolWithTag(Globals, standin::wdf::DefaultTag);
}

NTSTATUS WdfImpDriverCreate(PWDF_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                            PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                            WDFDRIVER* Driver)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    // Cleared first so every failure return leaves the caller's handle NULL.
    if (Driver != nullptr)
        *Driver = nullptr;
    // Checks run in this order: IRQL, binding, null arguments, structure sizes, the one-driver
    // rule, then miniport mode and unsupported fields.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Misuse("WdfDriverCreate above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!Bound(Globals)) {
        Misuse("WdfDriverCreate from an image the framework did not bind");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverObject == nullptr || DriverConfig == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A wrong size on either structure gives STATUS_INFO_LENGTH_MISMATCH rather than invalid
    // parameter. AttributesSupported checks the attributes again below.
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG) ||
        (DriverAttributes != nullptr && DriverAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (Globals->Driver != nullptr) {
        Misuse("a second framework driver object for one image");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only miniport drivers are served: the port driver owns the dispatch
    // table and creates the devices, so there is no device-add callback.
    if (!(DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride))
        return STATUS_NOT_SUPPORTED;
    if (DriverConfig->EvtDriverDeviceAdd != nullptr || !AttributesSupported(DriverAttributes))
        return STATUS_INVALID_PARAMETER;
    // A pool tag of zero means the default tag. NewObject uses the resulting tag for this driver,
    // and WdfImpDeviceMiniportCreate uses it for every device of the driver.
    const ULONG tag = DriverConfig->DriverPoolTag ? DriverConfig->DriverPoolTag : standin::wdf::DefaultTag;
    auto* driver = NewObject<FxDriver>(tag, DriverAttributes);
    if (driver == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The magic is set only after allocation, so until this point Lookup would not accept the
    // handle.
    driver->Magic = DriverMagic;
    driver->DriverObject = DriverObject;
    driver->Globals = Globals;
    driver->InitFlags = DriverConfig->DriverInitFlags;
    driver->EvtUnload = DriverConfig->EvtDriverUnload;
    // Globals->Driver is what WdfImpGetDriver returns. It also refuses a second create and keeps
    // StandinWdfVersionUnbind from freeing the globals until miniport unload clears it.
    Globals->Driver = reinterpret_cast<WDFDRIVER>(driver);
    Globals->DriverFlags = DriverConfig->DriverInitFlags;
    Globals->DriverTag = tag;
    if (Driver != nullptr)
        *Driver = Globals->Driver;
    return STATUS_SUCCESS;
}

NTSTATUS WdfImpDeviceMiniportCreate(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                    PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                    PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    if (Device != nullptr)
        *Device = nullptr;
    // The driver handle must be live and belong to the same image as Globals, so one image cannot
    // create devices under another image's driver.
    auto* driver = Lookup<FxDriver>(Driver, DriverMagic);
    if (driver == nullptr || driver->Globals != Globals) {
        Misuse("WdfDeviceMiniportCreate with another image's or no framework driver");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Misuse("WdfDeviceMiniportCreate above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The device object must belong to this driver's driver object. The attached device and the
    // PDO are not checked and may be null.
    if (DeviceObject == nullptr || Device == nullptr || DeviceObject->DriverObject != driver->DriverObject)
        return STATUS_INVALID_PARAMETER;
    if (!AttributesSupported(Attributes))
        return STATUS_INVALID_PARAMETER;
    auto* device = NewObject<FxDevice>(driver->Tag, Attributes);
    if (device == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    device->Magic = DeviceMagic;
    device->Driver = driver;
    device->DeviceObject = DeviceObject;
    device->AttachedDevice = AttachedDeviceObject;
    device->Pdo = Pdo;
    // Recorded so that miniport unload deletes the device if the driver never calls
    // WdfObjectDelete on it.
    driver->Devices.push_back(device);
    *Device = reinterpret_cast<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

WDFDRIVER WdfImpGetDriver(PWDF_DRIVER_GLOBALS Globals)
{
    if (!Bound(Globals)) {
        Misuse("WdfGetDriver from an image the framework did not bind");
        return nullptr;
    }
    // NULL before WdfDriverCreate succeeds and again after miniport unload.
    return Globals->Driver;
}

VOID WdfImpDriverMiniportUnload(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver)
{
    auto* driver = Lookup<FxDriver>(Driver, DriverMagic);
    if (driver == nullptr || driver->Globals != Globals) {
        Misuse("WdfDriverMiniportUnload of an unknown framework driver");
        return;
    }
    // Devices the driver did not delete go with their driver.
    while (!driver->Devices.empty())
        DeleteDevice(driver->Devices.back());
    // By this point every device's cleanup and destroy callbacks have run, so the driver's unload
    // callback sees no framework devices left.
    if (driver->EvtUnload)
        driver->EvtUnload(Driver);
    // Cleared before the driver object is freed, so a later StandinWdfVersionUnbind frees the
    // globals block and drops the image from Bound.
    Globals->Driver = nullptr;
    DeleteObject(driver, reinterpret_cast<WDFOBJECT>(driver));
}

VOID WdfImpObjectDelete(PWDF_DRIVER_GLOBALS Globals, WDFOBJECT Object)
{
    // A device is deleted only when it belongs to the calling image; another image's device falls
    // through to the foreign-object trap.
    if (auto* device = Lookup<FxDevice>(Object, DeviceMagic); device != nullptr && device->Driver->Globals == Globals) {
        DeleteDevice(device);
        return;
    }
    // Driver objects cannot be deleted this way. Either branch only traps, and nothing is freed.
    if (Lookup<FxDriver>(Object, DriverMagic) != nullptr)
        Misuse("WdfObjectDelete of a framework driver object (WdfDriverMiniportUnload deletes it)");
    else
        Misuse("WdfObjectDelete of an unknown or foreign object");
}

PDEVICE_OBJECT WdfImpDeviceWdmGetDeviceObject(PWDF_DRIVER_GLOBALS Globals, WDFDEVICE Device)
{
    auto* device = Lookup<FxDevice>(Device, DeviceMagic);
    if (device == nullptr || device->Driver->Globals != Globals) {
        Misuse("WdfDeviceWdmGetDeviceObject of an unknown device");
        return nullptr;
    }
    return device->DeviceObject;
}

PDRIVER_OBJECT WdfImpDriverWdmGetDriverObject(PWDF_DRIVER_GLOBALS Globals, WDFDRIVER Driver)
{
    auto* driver = Lookup<FxDriver>(Driver, DriverMagic);
    if (driver == nullptr || driver->Globals != Globals) {
        Misuse("WdfDriverWdmGetDriverObject of an unknown driver");
        return nullptr;
    }
    return driver->DriverObject;
}

namespace standin::wdf {

// The count is taken under the lock and may change as soon as the lock is released.
size_t LiveObjects()
{
    auto& fx = TheFramework();
    std::lock_guard guard(fx.Lock);
    return fx.Live.size();
}

size_t BoundImages()
{
    auto& fx = TheFramework();
    std::lock_guard guard(fx.Lock);
    return fx.Bound.size();
}

} // namespace standin::wdf

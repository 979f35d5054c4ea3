#pragma once
// The machine (not part of Windows): its device tree and driver store, kept
// in the store beside the registry so that every process of the machine
// root sees them, and the Plug and Play manager and I/O manager that load a
// device's driver image, add and start its device, change its power state,
// stop, remove and unload it.
#include <wdm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::machine {

// A driver package as the driver store holds it once installed.
struct DriverPackage {
    std::wstring InfName;     // "oem0.inf"
    std::wstring ImageName;   // the image's file name: "name.sys"
    std::wstring ServiceName; // the service key's name
};

// Device states as the device tree records them.
enum class DeviceState {
    Installed, // in the tree, its driver not loaded
    Started,
    Stopped,   // stopped by Plug and Play, to be started again
    Removed,   // removed (surprise removal or remove); gone until reboot
    Failed,    // a problem code says why
};
const char* StateName(DeviceState State);

// Device manager problem codes the machine sets.
constexpr ULONG ProblemNone = 0;
constexpr ULONG ProblemFailedStart = 10;        // the start IRP failed
constexpr ULONG ProblemFailedInstall = 28;      // no driver is installed for it
constexpr ULONG ProblemDeviceNotThere = 24;     // surprise-removed
constexpr ULONG ProblemFailedAdd = 31;          // AddDevice failed
constexpr ULONG ProblemFailedDriverEntry = 37;  // the entry point failed
constexpr ULONG ProblemDriverFailedLoad = 39;   // the image could not be loaded

struct DeviceNode {
    std::wstring InstanceId; // "ROOT\\MEDIA\\0000"
    std::wstring HardwareId; // the first of its hardware ids
    std::wstring ClassGuid;  // "{4d36e96c-...}", empty when none was given
    std::wstring ClassName;
    DriverPackage Driver;
    DeviceState State = DeviceState::Installed;
    ULONG Problem = ProblemNone;
    DEVICE_POWER_STATE Power = PowerDeviceUnspecified;
};

// The device tree of the machine root in use, from the store.
std::vector<DeviceNode> Devices();
std::optional<DeviceNode> FindDevice(std::wstring_view InstanceId);

// The service key of a service: \Registry\Machine\SYSTEM\CurrentControlSet\Services\<Service>.
std::wstring ServiceKeyPath(std::wstring_view ServiceName);
// The key of a device instance: \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<InstanceId>
// (its HardwareID list, ClassGUID, Service, state).
std::wstring EnumKeyPath(std::wstring_view InstanceId);
// Where a machine root keeps driver images: <root>/drivers.
std::string DriversFolder();

// Sends a request to the top of a device's stack, as the Plug and Play and
// power managers do, and waits for it. Plug and Play requests start as
// STATUS_NOT_SUPPORTED: a driver that handles one says so.
NTSTATUS SendIrp(PDEVICE_OBJECT Pdo, UCHAR Major, UCHAR Minor, POWER_STATE PowerState = {});

// Whether an instance id has the form <enumerator>\<device>\<instance>, each
// part non-empty and free of separators that would lead elsewhere in the
// registry.
bool ValidInstanceId(std::wstring_view InstanceId);

// Registers a device without a driver: its key with the hardware ids
// (REG_MULTI_SZ bytes as given, the list's closing NUL included), class and
// problem code 28 until a driver is installed on it.
// STATUS_OBJECT_NAME_COLLISION when the instance exists.
NTSTATUS RegisterDevice(std::wstring_view InstanceId, const std::vector<uint8_t>& HardwareIds,
                        std::wstring_view ClassGuid, std::wstring_view ClassName);
// The first free instance id ROOT\<Device>\NNNN (four decimal digits).
std::wstring FreeRootInstanceId(std::wstring_view Device);

// Writes a kernel driver's service key (ImagePath
// "\SystemRoot\System32\drivers\<image>", type, start type, error control);
// other values of an existing key stay.
NTSTATUS InstallService(std::wstring_view ServiceName, std::wstring_view ImageName, ULONG StartType = 3,
                        ULONG ErrorControl = 1);
// Binds an installed driver package to a device: its service and INF, and
// the device waits to be started (no problem code).
NTSTATUS BindDriver(std::wstring_view InstanceId, const DriverPackage& Package);

// Register, service and bind in one step, for tests of the machine itself;
// seeding an existing instance replaces it.
NTSTATUS SeedRootDevice(std::wstring_view InstanceId, std::wstring_view HardwareId, const DriverPackage& Package);
// Takes a device out of the tree (not its service key).
NTSTATUS RemoveDeviceNode(std::wstring_view InstanceId);

// What the machine found still alive after it unloaded every driver; all
// zero and empty when nothing leaked.
struct LeakReport {
    size_t PoolBlocks = 0;
    size_t PoolBytes = 0;
    std::string PoolDetail; // one line per block
    size_t ComObjects = 0;
    std::string ComDetail;  // class names and counts
    size_t SystemThreads = 0;
    size_t DeviceObjects = 0;
    size_t FrameworkObjects = 0;
    bool Clean() const
    {
        return PoolBlocks == 0 && ComObjects == 0 && SystemThreads == 0 && DeviceObjects == 0 &&
               FrameworkObjects == 0;
    }
    std::string Text() const; // one line per kind that leaked; empty when clean
};

// The Plug and Play manager and I/O manager of one process. One machine at a
// time per process.
class Machine {
public:
    Machine();
    ~Machine(); // unloads what is still loaded
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Writes the host name, disables every device interface (their state
    // does not outlive a boot), then for each device of the tree loads its
    // driver image (once per image), calls the image's entry point, adds the
    // device and starts it. A device that fails gets its problem code;
    // STATUS_SUCCESS unless no device at all could be started while some
    // were installed (then the first failure).
    NTSTATUS Boot(std::wstring_view Hostname);

    // Requests for one device (by instance id): STATUS_NO_SUCH_DEVICE when
    // the tree has no such device, STATUS_INVALID_DEVICE_STATE when it is
    // not in a state the request applies to.
    NTSTATUS SetPower(std::wstring_view InstanceId, DEVICE_POWER_STATE State); // D0 or D3
    NTSTATUS Stop(std::wstring_view InstanceId);  // query stop, stop
    NTSTATUS Start(std::wstring_view InstanceId); // start again after Stop
    NTSTATUS SurpriseRemove(std::wstring_view InstanceId); // surprise removal, then remove
    NTSTATUS Remove(std::wstring_view InstanceId);         // query remove, remove

    // A driver was installed on the device: a running stack is removed (its
    // driver unloaded when no other device uses it) and the device is
    // loaded and started with the driver the tree binds it to. A start
    // that fails leaves its problem code and is still a success here.
    // RebootNeeded is set when the change has to wait for a restart: the
    // running device refused its removal, or the driver's image is still in
    // use (another device, or a previous load whose objects outlived it).
    NTSTATUS InstallDevice(std::wstring_view InstanceId, bool& RebootNeeded);
    // The device is being uninstalled: its stack is removed and its driver
    // unloaded once no device uses it; Leaks gets what the unload left
    // alive when it left no driver loaded. RebootNeeded when the device
    // refused its removal (it runs on until the machine restarts). A
    // device without a stack has nothing to remove.
    NTSTATUS UninstallDevice(std::wstring_view InstanceId, bool& RebootNeeded,
                             std::optional<LeakReport>* Leaks = nullptr);

    // Removes every device, calls each driver's unload routine, closes the
    // images and reports what was left alive.
    LeakReport Unload();
    // Unload, then Boot again with the same host name.
    LeakReport Reboot();

    bool Loaded() const;
    // The device's functional device object while it has one; NULL otherwise.
    PDEVICE_OBJECT FunctionalDevice(std::wstring_view InstanceId) const;
    PDEVICE_OBJECT PhysicalDevice(std::wstring_view InstanceId) const;
    // The driver object of a loaded image (by service name); NULL otherwise.
    PDRIVER_OBJECT DriverObjectOf(std::wstring_view ServiceName) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace standin::machine

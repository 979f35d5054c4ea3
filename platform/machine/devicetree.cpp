// The device tree and the driver store, kept in the registry database as
// Windows keeps them: one Enum key per device instance (hardware id, the
// service of its driver, the INF it was installed from, its state and
// problem code) and the service key that names the driver image.
#include "machine_private.h"

#include <standin/store.h>
#include <zwapi.h>

#include <cstdio>
#include <cstring>

namespace standin::machine {
namespace {

// Registry paths in the store's native form; both key helpers join names onto these roots without
// checking them.
constexpr std::wstring_view EnumRoot = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
constexpr std::wstring_view ServicesRoot = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr std::wstring_view ImageFolder = L"\\SystemRoot\\System32\\drivers\\";

std::wstring EnumKey(std::wstring_view InstanceId)
{
    return std::wstring(EnumRoot) + L"\\" + std::wstring(InstanceId);
}

// Returns an empty string when the value is missing, cannot be read, or is not a string type. For
// REG_MULTI_SZ data "a\0b\0\0", only "a" comes back. An odd trailing byte is dropped by the
// division.
std::wstring ReadString(std::wstring_view Key, std::wstring_view Name)
{
    store::Value v;
    if (!NT_SUCCESS(store::QueryValue(Key, Name, v)) ||
        (v.Type != REG_SZ && v.Type != REG_EXPAND_SZ && v.Type != REG_MULTI_SZ))
        return {};
    std::wstring text(v.Data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(text.data(), v.Data.data(), text.size() * sizeof(WCHAR));
    // The first string: up to the first NUL.
    if (auto nul = text.find(L'\0'); nul != std::wstring::npos)
        text.resize(nul);
    return text;
}

// Default is returned unless the value is a REG_DWORD of exactly 4 bytes.
ULONG ReadDword(std::wstring_view Key, std::wstring_view Name, ULONG Default)
{
    store::Value v;
    if (!NT_SUCCESS(store::QueryValue(Key, Name, v)) || v.Type != REG_DWORD || v.Data.size() != 4)
        return Default;
    ULONG out;
    std::memcpy(&out, v.Data.data(), 4);
    return out;
}

NTSTATUS WriteDword(std::wstring_view Key, std::wstring_view Name, ULONG Value)
{
    return store::SetValue(Key, Name, REG_DWORD, &Value, sizeof(Value));
}

// A node needs its key, a valid three-part id and a DeviceState value of any type. Only the last
// part of the service's ImagePath is kept: "\SystemRoot\System32\drivers\foo.sys" becomes
// "foo.sys".
std::optional<DeviceNode> ReadNode(std::wstring_view InstanceId)
{
    const std::wstring key = EnumKey(InstanceId);
    if (!NT_SUCCESS(store::KeyExists(key)))
        return std::nullopt;
    // An Enum key that is not a device instance has no state.
    store::Value recorded;
    if (!ValidInstanceId(InstanceId) || !NT_SUCCESS(store::QueryValue(key, L"DeviceState", recorded)))
        return std::nullopt;
    DeviceNode node;
    node.InstanceId = std::wstring(InstanceId);
    node.HardwareId = ReadString(key, L"HardwareID");
    node.ClassGuid = ReadString(key, L"ClassGUID");
    node.ClassName = ReadString(key, L"Class");
    node.Driver.ServiceName = ReadString(key, L"Service");
    node.Driver.InfName = ReadString(key, L"InfPath");
    std::wstring image =
        node.Driver.ServiceName.empty() ? std::wstring() : ReadString(ServiceKeyPath(node.Driver.ServiceName), L"ImagePath");
    if (auto slash = image.find_last_of(L'\\'); slash != std::wstring::npos)
        image.erase(0, slash + 1);
    node.Driver.ImageName = image;
    const ULONG state = ReadDword(key, L"DeviceState", ULONG(DeviceState::Installed));
    // This relies on Failed being the highest state; any recorded number above it reads as
    // Installed.
    node.State = state <= ULONG(DeviceState::Failed) ? DeviceState(state) : DeviceState::Installed;
    node.Problem = ReadDword(key, L"Problem", ProblemNone);
    node.Power = DEVICE_POWER_STATE(ReadDword(key, L"PowerState", PowerDeviceUnspecified));
    return node;
}

} // namespace

const char* StateName(DeviceState State)
{
    switch (State) {
    case DeviceState::Installed:
        return "installed";
    case DeviceState::Started:
        return "started";
    case DeviceState::Stopped:
        return "stopped";
    case DeviceState::Removed:
        return "removed";
    case DeviceState::Failed:
        return "failed";
    }
    return "unknown";
}

std::wstring EnumKeyPath(std::wstring_view InstanceId)
{
    return EnumKey(InstanceId);
}

std::wstring ServiceKeyPath(std::wstring_view ServiceName)
{
    return std::wstring(ServicesRoot) + L"\\" + std::wstring(ServiceName);
}

std::string DriversFolder()
{
    return store::MachineRoot() + "/drivers";
}

// A failure to list a device or instance level leaves that level empty and the walk goes on. Only
// keys that ReadNode accepts become nodes.
std::vector<DeviceNode> Devices()
{
    // Instance ids have three parts: enumerator, device, instance.
    std::vector<DeviceNode> out;
    std::vector<std::wstring> enumerators;
    if (!NT_SUCCESS(store::ListSubkeys(EnumRoot, enumerators)))
        return out;
    for (auto& e : enumerators) {
        std::vector<std::wstring> devices;
        store::ListSubkeys(std::wstring(EnumRoot) + L"\\" + e, devices);
        for (auto& d : devices) {
            std::vector<std::wstring> instances;
            store::ListSubkeys(std::wstring(EnumRoot) + L"\\" + e + L"\\" + d, instances);
            for (auto& i : instances)
                if (auto node = ReadNode(e + L"\\" + d + L"\\" + i))
                    out.push_back(std::move(*node));
        }
    }
    return out;
}

std::optional<DeviceNode> FindDevice(std::wstring_view InstanceId)
{
    return ReadNode(InstanceId);
}

bool ValidInstanceId(std::wstring_view InstanceId)
{
    // The part count is the number of backslashes plus one: "ROOT\X\0000" has 3 and passes.
    // "ROOT\\X" has 3 too, but fails the empty-part check. An empty id stops at parts == 3, before
    // front() is reached.
    size_t parts = 1;
    for (wchar_t c : InstanceId) {
        parts += c == L'\\';
        if (c == L'/' || c == L'\0')
            return false;
    }
    return parts == 3 && InstanceId.find(L"\\\\") == std::wstring_view::npos && InstanceId.front() != L'\\' &&
           InstanceId.back() != L'\\';
}

// A new device starts as Failed with ProblemFailedInstall and stays that way until BindDriver.
// Optional values are written only when they are non-empty. Because an existing key is refused
// first, the cleanup on failure deletes only what this call made.
NTSTATUS RegisterDevice(std::wstring_view InstanceId, const std::vector<uint8_t>& HardwareIds,
                        std::wstring_view ClassGuid, std::wstring_view ClassName)
{
    if (!ValidInstanceId(InstanceId))
        return STATUS_INVALID_PARAMETER;
    const std::wstring key = EnumKey(InstanceId);
    if (NT_SUCCESS(store::KeyExists(key)))
        return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS status = store::CreateKeyTree(key);
    if (NT_SUCCESS(status) && !HardwareIds.empty())
        status = store::SetValue(key, L"HardwareID", REG_MULTI_SZ, HardwareIds.data(), HardwareIds.size());
    if (NT_SUCCESS(status) && !ClassGuid.empty())
        status = store::SetString(key, L"ClassGUID", ClassGuid);
    if (NT_SUCCESS(status) && !ClassName.empty())
        status = store::SetString(key, L"Class", ClassName);
    if (NT_SUCCESS(status))
        status = WriteDword(key, L"Problem", ProblemFailedInstall);
    // The state last: a key without it is not yet a device.
    if (NT_SUCCESS(status))
        status = WriteDword(key, L"DeviceState", ULONG(DeviceState::Failed));
    if (!NT_SUCCESS(status))
        store::DeleteKeyTree(key);
    return status;
}

// Numbers 0000 to 9999 are tried in order and the first one with no key is returned: with 0000 and
// 0001 taken, the result is "ROOT\<Device>\0002". An empty string means every number is taken.
// Below 10000, "%04u" always gives four digits.
std::wstring FreeRootInstanceId(std::wstring_view Device)
{
    const std::wstring parent = std::wstring(EnumRoot) + L"\\ROOT\\" + std::wstring(Device);
    for (unsigned n = 0; n < 10000; ++n) {
        char digits[8];
        std::snprintf(digits, sizeof(digits), "%04u", n);
        const std::wstring id = L"ROOT\\" + std::wstring(Device) + L"\\" + std::wstring(digits, digits + 4);
        if (!NT_SUCCESS(store::KeyExists(parent + L"\\" + std::wstring(digits, digits + 4))))
            return id;
    }
    return {};
}

// Both names must be single path components. An existing service key is reused and its values are
// overwritten. ImagePath is REG_EXPAND_SZ and its size counts the NUL.
NTSTATUS InstallService(std::wstring_view ServiceName, std::wstring_view ImageName, ULONG StartType,
                        ULONG ErrorControl)
{
    if (ServiceName.empty() || ImageName.empty() || ServiceName.find_first_of(L"\\/") != std::wstring_view::npos ||
        ImageName.find_first_of(L"\\/") != std::wstring_view::npos || ImageName == L".." || ImageName == L".")
        return STATUS_INVALID_PARAMETER;
    const std::wstring service = ServiceKeyPath(ServiceName);
    NTSTATUS status = store::CreateKeyTree(service);
    const std::wstring image = std::wstring(ImageFolder) + std::wstring(ImageName);
    if (NT_SUCCESS(status))
        status = store::SetValue(service, L"ImagePath", REG_EXPAND_SZ, image.c_str(), (image.size() + 1) * sizeof(WCHAR));
    if (NT_SUCCESS(status))
        status = WriteDword(service, L"Type", 1); // kernel driver
    if (NT_SUCCESS(status))
        status = WriteDword(service, L"Start", StartType);
    if (NT_SUCCESS(status))
        status = WriteDword(service, L"ErrorControl", ErrorControl);
    return status;
}

// The device must already be a readable node. Binding clears its problem and moves it to
// Installed; whether the named service key exists is not checked.
NTSTATUS BindDriver(std::wstring_view InstanceId, const DriverPackage& Package)
{
    if (!ReadNode(InstanceId))
        return STATUS_NO_SUCH_DEVICE;
    if (Package.ServiceName.empty() || Package.ServiceName.find_first_of(L"\\/") != std::wstring::npos)
        return STATUS_INVALID_PARAMETER;
    const std::wstring key = EnumKey(InstanceId);
    NTSTATUS status = store::SetString(key, L"Service", Package.ServiceName);
    if (NT_SUCCESS(status))
        status = store::SetString(key, L"InfPath", Package.InfName);
    if (NT_SUCCESS(status))
        status = WriteDword(key, L"Problem", ProblemNone);
    if (NT_SUCCESS(status))
        status = WriteDword(key, L"DeviceState", ULONG(DeviceState::Installed));
    return status;
}

// The order is service, then a fresh Enum key, then the binding. Any existing Enum key is deleted
// first, so seeding replaces an earlier device with this id.
NTSTATUS SeedRootDevice(std::wstring_view InstanceId, std::wstring_view HardwareId, const DriverPackage& Package)
{
    if (!ValidInstanceId(InstanceId) || HardwareId.empty())
        return STATUS_INVALID_PARAMETER;
    // REG_MULTI_SZ: the one id, its NUL and the list's closing NUL.
    std::wstring multi(HardwareId);
    multi.push_back(L'\0');
    multi.push_back(L'\0');
    // For the id "X", this gives the wide string "X\0\0", 3 * sizeof(WCHAR) bytes.
    std::vector<uint8_t> ids(multi.size() * sizeof(WCHAR));
    std::memcpy(ids.data(), multi.data(), ids.size());
    NTSTATUS status = InstallService(Package.ServiceName, Package.ImageName);
    if (!NT_SUCCESS(status))
        return status;
    store::DeleteKeyTree(EnumKey(InstanceId));
    status = RegisterDevice(InstanceId, ids, {}, {});
    if (NT_SUCCESS(status))
        status = BindDriver(InstanceId, Package);
    return status;
}

NTSTATUS RemoveDeviceNode(std::wstring_view InstanceId)
{
    if (!ReadNode(InstanceId))
        return STATUS_NO_SUCH_DEVICE;
    return store::DeleteKeyTree(EnumKey(InstanceId));
}

namespace detail {

// Write errors are ignored; a recorded state is informational only.
void RecordState(std::wstring_view InstanceId, DeviceState State, ULONG Problem)
{
    // A device taken out of the tree while it ran keeps no record.
    const std::wstring key = EnumKey(InstanceId);
    if (!NT_SUCCESS(store::KeyExists(key)))
        return;
    WriteDword(key, L"DeviceState", ULONG(State));
    WriteDword(key, L"Problem", Problem);
}

void RecordPower(std::wstring_view InstanceId, DEVICE_POWER_STATE Power)
{
    // Write errors are ignored here as well.
    WriteDword(EnumKey(InstanceId), L"PowerState", ULONG(Power));
}

} // namespace detail

std::string LeakReport::Text() const
{
    // Only nonzero counts add a line, so a report with nothing in it gives an empty string.
    // PoolDetail is appended unchanged after the pool line.
    std::string out;
    if (PoolBlocks)
        out += "pool: " + std::to_string(PoolBlocks) + " blocks, " + std::to_string(PoolBytes) + " bytes\n" +
               PoolDetail;
    if (ComObjects)
        out += "objects: " + std::to_string(ComObjects) + " (" + ComDetail + ")\n";
    if (SystemThreads)
        out += "system threads: " + std::to_string(SystemThreads) + "\n";
    if (DeviceObjects)
        out += "device objects: " + std::to_string(DeviceObjects) + "\n";
    if (FrameworkObjects)
        out += "framework objects: " + std::to_string(FrameworkObjects) + "\n";
    return out;
}

} // namespace standin::machine

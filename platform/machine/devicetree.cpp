// The device tree and the driver store, kept in the registry database as
// Windows keeps them: one Enum key per device instance (hardware id, the
// service of its driver, the INF it was installed from, its state and
// problem code) and the service key that names the driver image.
#include "machine_private.h"

#include <standin/store.h>
#include <zwapi.h>

#include <cstring>

namespace standin::machine {
namespace {

constexpr std::u16string_view EnumRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";
constexpr std::u16string_view ServicesRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr std::u16string_view ImageFolder = u"\\SystemRoot\\System32\\drivers\\";

std::u16string EnumKey(std::u16string_view InstanceId)
{
    return std::u16string(EnumRoot) + u"\\" + std::u16string(InstanceId);
}

std::u16string ReadString(std::u16string_view Key, std::u16string_view Name)
{
    store::Value v;
    if (!NT_SUCCESS(store::QueryValue(Key, Name, v)) ||
        (v.Type != REG_SZ && v.Type != REG_EXPAND_SZ && v.Type != REG_MULTI_SZ))
        return {};
    std::u16string text(v.Data.size() / 2, u'\0');
    std::memcpy(text.data(), v.Data.data(), text.size() * 2);
    // The first string: up to the first NUL.
    if (auto nul = text.find(u'\0'); nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

ULONG ReadDword(std::u16string_view Key, std::u16string_view Name, ULONG Default)
{
    store::Value v;
    if (!NT_SUCCESS(store::QueryValue(Key, Name, v)) || v.Type != REG_DWORD || v.Data.size() != 4)
        return Default;
    ULONG out;
    std::memcpy(&out, v.Data.data(), 4);
    return out;
}

NTSTATUS WriteDword(std::u16string_view Key, std::u16string_view Name, ULONG Value)
{
    return store::SetValue(Key, Name, REG_DWORD, &Value, sizeof(Value));
}

std::optional<DeviceNode> ReadNode(std::u16string_view InstanceId)
{
    const std::u16string key = EnumKey(InstanceId);
    if (!NT_SUCCESS(store::KeyExists(key)))
        return std::nullopt;
    DeviceNode node;
    node.InstanceId = std::u16string(InstanceId);
    node.HardwareId = ReadString(key, u"HardwareID");
    if (node.HardwareId.empty())
        return std::nullopt; // an Enum key that is not a device instance
    node.Driver.ServiceName = ReadString(key, u"Service");
    node.Driver.InfName = ReadString(key, u"InfPath");
    std::u16string image = ReadString(ServiceKeyPath(node.Driver.ServiceName), u"ImagePath");
    if (auto slash = image.find_last_of(u'\\'); slash != std::u16string::npos)
        image.erase(0, slash + 1);
    node.Driver.ImageName = image;
    const ULONG state = ReadDword(key, u"DeviceState", ULONG(DeviceState::Installed));
    node.State = state <= ULONG(DeviceState::Failed) ? DeviceState(state) : DeviceState::Installed;
    node.Problem = ReadDword(key, u"Problem", ProblemNone);
    node.Power = DEVICE_POWER_STATE(ReadDword(key, u"PowerState", PowerDeviceUnspecified));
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

std::u16string EnumKeyPath(std::u16string_view InstanceId)
{
    return EnumKey(InstanceId);
}

std::u16string ServiceKeyPath(std::u16string_view ServiceName)
{
    return std::u16string(ServicesRoot) + u"\\" + std::u16string(ServiceName);
}

std::string DriversFolder()
{
    return store::MachineRoot() + "/drivers";
}

std::vector<DeviceNode> Devices()
{
    // Instance ids have three parts: enumerator, device, instance.
    std::vector<DeviceNode> out;
    std::vector<std::u16string> enumerators;
    if (!NT_SUCCESS(store::ListSubkeys(EnumRoot, enumerators)))
        return out;
    for (auto& e : enumerators) {
        std::vector<std::u16string> devices;
        store::ListSubkeys(std::u16string(EnumRoot) + u"\\" + e, devices);
        for (auto& d : devices) {
            std::vector<std::u16string> instances;
            store::ListSubkeys(std::u16string(EnumRoot) + u"\\" + e + u"\\" + d, instances);
            for (auto& i : instances)
                if (auto node = ReadNode(e + u"\\" + d + u"\\" + i))
                    out.push_back(std::move(*node));
        }
    }
    return out;
}

std::optional<DeviceNode> FindDevice(std::u16string_view InstanceId)
{
    return ReadNode(InstanceId);
}

NTSTATUS SeedRootDevice(std::u16string_view InstanceId, std::u16string_view HardwareId, const DriverPackage& Package)
{
    // ROOT\<device>\<instance>, each part non-empty and free of separators
    // that would lead elsewhere in the registry.
    size_t parts = 1;
    for (char16_t c : InstanceId)
        parts += c == u'\\';
    if (parts != 3 || InstanceId.find(u"\\\\") != std::u16string_view::npos || InstanceId.front() == u'\\' ||
        InstanceId.back() == u'\\' || HardwareId.empty() || Package.ServiceName.empty() ||
        Package.ImageName.empty() || Package.ServiceName.find(u'\\') != std::u16string::npos ||
        Package.ImageName.find_first_of(u"\\/") != std::u16string::npos || Package.ImageName == u".." ||
        Package.ImageName == u".")
        return STATUS_INVALID_PARAMETER;
    const std::u16string key = EnumKey(InstanceId);
    store::DeleteKeyTree(key);
    NTSTATUS status = store::CreateKeyTree(key);
    if (!NT_SUCCESS(status))
        return status;
    // REG_MULTI_SZ: the one id, its NUL and the list's closing NUL.
    std::u16string multi(HardwareId);
    multi.push_back(u'\0');
    multi.push_back(u'\0');
    status = store::SetValue(key, u"HardwareID", REG_MULTI_SZ, multi.data(), multi.size() * 2);
    if (NT_SUCCESS(status))
        status = store::SetString(key, u"Service", Package.ServiceName);
    if (NT_SUCCESS(status))
        status = store::SetString(key, u"InfPath", Package.InfName);
    if (NT_SUCCESS(status))
        status = WriteDword(key, u"DeviceState", ULONG(DeviceState::Installed));
    if (NT_SUCCESS(status))
        status = WriteDword(key, u"Problem", ProblemNone);
    const std::u16string service = ServiceKeyPath(Package.ServiceName);
    if (NT_SUCCESS(status))
        status = store::CreateKeyTree(service);
    if (NT_SUCCESS(status))
        status = store::SetValue(service, u"ImagePath", REG_EXPAND_SZ,
                                 (std::u16string(ImageFolder) + Package.ImageName).c_str(),
                                 (ImageFolder.size() + Package.ImageName.size() + 1) * 2);
    if (NT_SUCCESS(status))
        status = WriteDword(service, u"Type", 1); // kernel driver
    if (NT_SUCCESS(status))
        status = WriteDword(service, u"Start", 3); // demand start
    if (NT_SUCCESS(status))
        status = WriteDword(service, u"ErrorControl", 1);
    return status;
}

NTSTATUS RemoveDeviceNode(std::u16string_view InstanceId)
{
    if (!ReadNode(InstanceId))
        return STATUS_NO_SUCH_DEVICE;
    return store::DeleteKeyTree(EnumKey(InstanceId));
}

namespace detail {

void RecordState(std::u16string_view InstanceId, DeviceState State, ULONG Problem)
{
    const std::u16string key = EnumKey(InstanceId);
    WriteDword(key, u"DeviceState", ULONG(State));
    WriteDword(key, u"Problem", Problem);
}

void RecordPower(std::u16string_view InstanceId, DEVICE_POWER_STATE Power)
{
    WriteDword(EnumKey(InstanceId), u"PowerState", ULONG(Power));
}

} // namespace detail

std::string LeakReport::Text() const
{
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

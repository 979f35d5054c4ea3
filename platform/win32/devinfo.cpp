// Device information sets: the machine's devices (its device tree) and
// their registered device interfaces, as SetupAPI lists them.
#include "devinfo.h"

#include "win32_private.h"

#include <standin/machine.h>
#include <standin/portcls.h>
#include <standin/store.h>
#include <tshost/protocol.h>

#include <cstddef>
#include <cstring>
#include <set>

namespace standin::win32 {
namespace {

// Registry of every HDEVINFO handed out. A handle is valid only while its set is in Sets.
struct LiveSets {
    std::mutex Lock;
    std::set<DeviceInfoSet*> Sets;
};

LiveSets& Live()
{
    static LiveSets* live = new LiveSets; // lives until the process ends
    return *live;
}

// Gives each instance id a DevInst number in first-seen order. Numbers are never removed here, so
// a DevInst stays resolvable after the set that produced it is destroyed.
struct DevNodes {
    std::mutex Lock;
    std::vector<std::wstring> Ids; // DevInst n is Ids[n - 1]
};

DevNodes& Nodes()
{
    static DevNodes* nodes = new DevNodes;
    return *nodes;
}

bool ReadValue(std::wstring_view InstanceId, std::wstring_view Name, store::Value& Out)
{
    // Reads a value from the device's key under the enum tree. Any failure status, a missing value
    // included, gives false.
    return NT_SUCCESS(store::QueryValue(machine::EnumKeyPath(InstanceId), Name, Out));
}

// The device's setup class from its ClassGUID value; all zero without one.
GUID ClassOfDevice(std::wstring_view InstanceId)
{
    GUID out{};
    store::Value v;
    // The GUID also stays all zero when the value is not REG_SZ, or, below, when its text does not
    // parse.
    if (!ReadValue(InstanceId, L"ClassGUID", v) || v.Type != REG_SZ)
        return out;
    // The value is a byte buffer. Division by sizeof(WCHAR) drops an odd trailing byte, and the
    // text is cut at the first terminator, since the REG_SZ data may carry its NUL.
    std::wstring text(v.Data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(text.data(), v.Data.data(), text.size() * sizeof(WCHAR));
    text = text.substr(0, text.find(L'\0'));
    uint8_t bytes[16];
    // On a successful parse, the 16 bytes are copied straight over the GUID.
    if (tshost::ParseGuid(standin::text::Utf8FromWide(text), bytes))
        std::memcpy(&out, bytes, sizeof(out));
    return out;
}

// The enumerator of an instance id: its first part ("ROOT").
std::wstring_view EnumeratorOf(std::wstring_view InstanceId)
{
    // With no backslash, find returns npos and the whole id comes back. "ROOT\MEDIA\0000" gives
    // "ROOT".
    return InstanceId.substr(0, InstanceId.find(L'\\'));
}

// A device the Plug and Play manager has enumerated: started, stopped, or
// failed with a problem code. Installed-only and removed devices are not.
bool Present(const machine::DeviceNode& Node)
{
    return Node.State == machine::DeviceState::Started || Node.State == machine::DeviceState::Stopped ||
           Node.State == machine::DeviceState::Failed;
}

// Registry value names of the device properties kept in a device's key.
const wchar_t* PropertyValueName(DWORD Property)
{
    // Any other SPDRP code gives NULL, which SetupDiGetDeviceRegistryPropertyW reports as
    // ERROR_INVALID_REG_PROPERTY.
    switch (Property) {
    case SPDRP_DEVICEDESC:
        return L"DeviceDesc";
    case SPDRP_HARDWAREID:
        return L"HardwareID";
    case SPDRP_COMPATIBLEIDS:
        return L"CompatibleIDs";
    case SPDRP_SERVICE:
        return L"Service";
    case SPDRP_CLASS:
        return L"Class";
    case SPDRP_CLASSGUID:
        return L"ClassGUID";
    case SPDRP_DRIVER:
        return L"Driver";
    case SPDRP_MFG:
        return L"Mfg";
    case SPDRP_FRIENDLYNAME:
        return L"FriendlyName";
    default:
        return nullptr;
    }
}

// The element of Count that a caller's SP_DEVINFO_DATA or
// SP_DEVICE_INTERFACE_DATA names (its Reserved field is the index + 1).
template <typename Data>
bool ElementOf(const Data* Item, size_t Count, size_t& Index)
{
    // Checks run in order: null pointer, structure size, then index range. Each failure sets the
    // last error through Fail and returns false.
    if (Item == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (Item->cbSize != sizeof(Data))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Zero never names an element. With Count 2, Reserved 2 gives Index 1, while Reserved 3 fails.
    if (Item->Reserved == 0 || Item->Reserved > Count)
        return Fail(ERROR_INVALID_PARAMETER);
    Index = Item->Reserved - 1;
    return true;
}

bool InterfaceOf(const DeviceInfoSet& Set, PSP_DEVICE_INTERFACE_DATA Data, size_t& Index)
{
    return ElementOf(Data, Set.Interfaces.size(), Index);
}

} // namespace

HDEVINFO NewDeviceInfoSet(const GUID* ClassGuid)
{
    // The handle is the set's own address. SetOf later checks it against Sets under the same lock.
    auto* set = new DeviceInfoSet;
    if (ClassGuid) {
        set->HasClass = true;
        set->ClassGuid = *ClassGuid;
    }
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    live.Sets.insert(set);
    return set;
}

DeviceInfoSet* SetOf(HDEVINFO Handle)
{
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    auto* set = static_cast<DeviceInfoSet*>(Handle);
    // Membership is tested before the set's magic is read, so an address that was never handed
    // out, or was already destroyed, is not dereferenced.
    if (live.Sets.count(set) == 0 || set->Magic != DeviceInfoSet::LiveMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

size_t AddDevice(DeviceInfoSet& Set, std::wstring_view InstanceId, const GUID& ClassGuid)
{
    // The duplicate check ignores case, so a device reached through several interfaces appears
    // once and all of its interfaces share one index.
    for (size_t i = 0; i < Set.Devices.size(); ++i)
        if (EqualNoCase(Set.Devices[i].InstanceId, InstanceId))
            return i;
    // DevInstOf either reuses the instance id's process-wide number or assigns the next one.
    Set.Devices.push_back({std::wstring(InstanceId), ClassGuid, DevInstOf(InstanceId)});
    return Set.Devices.size() - 1;
}

bool FillDevInfoData(const DeviceInfoSet& Set, size_t Index, PSP_DEVINFO_DATA Data)
{
    // The index is not range-checked here; callers pass one already taken from their own bounds.
    if (Data->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    Data->ClassGuid = Set.Devices[Index].ClassGuid;
    Data->DevInst = Set.Devices[Index].DevInst;
    // The index is stored plus one so that zero never names an element, which ElementOf relies on.
    Data->Reserved = Index + 1;
    return true;
}

bool DeviceOf(const DeviceInfoSet& Set, PSP_DEVINFO_DATA Data, size_t& Index)
{
    return ElementOf(Data, Set.Devices.size(), Index);
}

DWORD DevInstOf(std::wstring_view InstanceId)
{
    auto& nodes = Nodes();
    std::lock_guard guard(nodes.Lock);
    // A linear, case-insensitive search. The first id seen gets 1 and the second gets 2; a repeat
    // of the first, in any case, gets 1 again.
    for (size_t i = 0; i < nodes.Ids.size(); ++i)
        if (EqualNoCase(nodes.Ids[i], InstanceId))
            return DWORD(i + 1);
    nodes.Ids.emplace_back(InstanceId);
    return DWORD(nodes.Ids.size());
}

bool InstanceIdOfDevInst(DWORD DevInst, std::wstring& InstanceId)
{
    auto& nodes = Nodes();
    std::lock_guard guard(nodes.Lock);
    // Zero and any number past the table are unknown.
    if (DevInst == 0 || DevInst > nodes.Ids.size())
        return false;
    InstanceId = nodes.Ids[DevInst - 1];
    return true;
}

std::wstring UserPathOfLink(std::wstring_view Link)
{
    if (Link.substr(0, 4) != L"\\??\\")
        return std::wstring(Link);
    return L"\\\\?\\" + std::wstring(Link.substr(4));
}

std::wstring LinkOfUserPath(std::wstring_view Path)
{
    if (Path.substr(0, 4) != L"\\\\?\\" && Path.substr(0, 4) != L"\\\\.\\")
        return {};
    return L"\\??\\" + std::wstring(Path.substr(4));
}

} // namespace standin::win32

using namespace standin::win32;
using standin::machine::DeviceNode;

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    UNREFERENCED_PARAMETER(hwndParent);
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    const bool present = (Flags & DIGCF_PRESENT) != 0;
    // Without a class GUID, the caller must ask for all classes.
    if (ClassGuid == nullptr && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A null enumerator becomes an empty view, which turns the enumerator filter below off.
    const std::wstring_view enumerator = Enumerator ? std::wstring_view(Enumerator) : std::wstring_view();

    if (Flags & DIGCF_DEVICEINTERFACE) {
        // Interfaces are listed per class; every class at once is not kept.
        if (ClassGuid == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return INVALID_HANDLE_VALUE;
        }
        // The set records no class even though the caller named an interface class.
        HDEVINFO handle = NewDeviceInfoSet(nullptr);
        DeviceInfoSet& set = *static_cast<DeviceInfoSet*>(handle);
        // Present interfaces are the enabled ones: a driver enables an
        // interface while its device runs.
        for (const auto& item : standin::io::InterfacesOfClass(*ClassGuid, present)) {
            // The enumerator of an interface list is a device instance id.
            if (!enumerator.empty() && !EqualNoCase(enumerator, item.InstanceId))
                continue;
            // The device element takes its setup class from the device's own ClassGUID, not from
            // the interface class.
            const size_t device = AddDevice(set, item.InstanceId, ClassOfDevice(item.InstanceId));
            // Flags hold SPINT_ACTIVE for an enabled interface and 0 otherwise. The stored device
            // index ties the interface to its device element.
            set.Interfaces.push_back({item.SymbolicLink, *ClassGuid, item.Enabled ? DWORD(SPINT_ACTIVE) : 0u, device});
        }
        return handle;
    }

    HDEVINFO handle = NewDeviceInfoSet(allClasses ? nullptr : ClassGuid);
    DeviceInfoSet& set = *static_cast<DeviceInfoSet*>(handle);
    for (const DeviceNode& node : standin::machine::Devices()) {
        // The enumerator matches either the id's first part or the whole instance id, ignoring
        // case.
        if (!enumerator.empty() && !EqualNoCase(enumerator, EnumeratorOf(node.InstanceId)) &&
            !EqualNoCase(enumerator, node.InstanceId))
            continue;
        if (present && !Present(node))
            continue;
        // Without DIGCF_ALLCLASSES, a device stays only when its class read from the registry
        // equals the requested GUID.
        const GUID cls = ClassOfDevice(node.InstanceId);
        if (!allClasses && !IsEqualGUID(cls, *ClassGuid))
            continue;
        AddDevice(set, node.InstanceId, cls);
    }
    return handle;
}

// The set is removed from the registry before it is freed, so no later SetOf can return it.
// DevInst numbers from it stay valid.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    {
        auto& live = Live();
        std::lock_guard guard(live.Lock);
        live.Sets.erase(set);
    }
    set->Magic = 0;
    delete set;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (DeviceInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(set->Lock);
    // ERROR_NO_MORE_ITEMS ends the usual enumeration loop, which counts up from 0.
    if (MemberIndex >= set->Devices.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    return FillDevInfoData(*set, MemberIndex, DeviceInfoData);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The structure size is checked before the set's lock is taken.
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard guard(set->Lock);
    size_t device = 0;
    // When a device is given, only its interfaces are counted.
    if (DeviceInfoData && !DeviceOf(*set, DeviceInfoData, device))
        return FALSE;
    DWORD seen = 0;
    for (size_t i = 0; i < set->Interfaces.size(); ++i) {
        const auto& item = set->Interfaces[i];
        if (!IsEqualGUID(item.InterfaceClass, *InterfaceClassGuid) || (DeviceInfoData && item.Device != device))
            continue;
        // MemberIndex counts only the matching interfaces. With interfaces of classes A, B, A, a
        // request for A at index 1 returns the third one.
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = item.InterfaceClass;
        DeviceInterfaceData->Flags = item.Flags;
        // Reserved is the position in the full Interfaces list plus one, not the filtered count,
        // so InterfaceOf finds the same entry again.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    std::lock_guard guard(set->Lock);
    size_t index = 0;
    if (!InterfaceOf(*set, DeviceInterfaceData, index))
        return FALSE;
    const auto& item = set->Interfaces[index];
    const std::wstring path = UserPathOfLink(item.Link);
    constexpr DWORD Head = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    // A path of 10 characters needs Head + 22 bytes: 11 WCHARs with the terminator.
    const DWORD needed = Head + DWORD((path.size() + 1) * sizeof(WCHAR));

    // A size query passes a null buffer with size zero and gets the needed size with
    // ERROR_INSUFFICIENT_BUFFER.
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0)
            return Fail(ERROR_INVALID_USER_BUFFER);
    } else if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
               DeviceInterfaceDetailDataSize < Head + sizeof(WCHAR)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // The device data is filled before the size check, so a size query also returns it.
    if (DeviceInfoData && !FillDevInfoData(*set, item.Device, DeviceInfoData))
        return FALSE;
    if (RequiredSize)
        *RequiredSize = needed;
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Copies the path together with its terminating NUL.
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    std::lock_guard guard(set->Lock);
    size_t device = 0;
    if (!DeviceOf(*set, DeviceInfoData, device))
        return FALSE;
    const wchar_t* name = PropertyValueName(Property);
    if (name == nullptr)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    // A null buffer is allowed only with size zero, as a size query.
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    standin::store::Value value;
    if (!ReadValue(set->Devices[device].InstanceId, name, value))
        return Fail(ERROR_INVALID_DATA); // the device has no such property
    if (PropertyRegDataType)
        *PropertyRegDataType = value.Type;
    // The type and the required size are reported even when the buffer is too small.
    if (RequiredSize)
        *RequiredSize = DWORD(value.Data.size());
    if (PropertyBufferSize < value.Data.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Empty data skips the copy, so a size-zero query for an empty value succeeds.
    if (!value.Data.empty())
        std::memcpy(PropertyBuffer, value.Data.data(), value.Data.size());
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    auto* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    std::lock_guard guard(set->Lock);
    size_t device = 0;
    if (!DeviceOf(*set, DeviceInfoData, device))
        return FALSE;
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    const std::wstring& id = set->Devices[device].InstanceId;
    // Sizes count characters including the NUL: an id of 15 characters needs 16.
    if (RequiredSize)
        *RequiredSize = DWORD(id.size() + 1);
    if (DeviceInstanceIdSize < id.size() + 1)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInstanceId, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

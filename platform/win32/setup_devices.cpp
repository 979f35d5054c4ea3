// Set-up of devices: an INF's class, device information created and
// registered in the device tree, a device uninstalled, and the
// configuration manager's view of a device node.
#include "devinfo.h"
#include "setup_host.h"
#include "setup_inf.h"
#include "setup_paths.h"
#include "win32_private.h"

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>
#include <standin/machine.h>
#include <standin/store.h>
#include <tshost/client.h>

#include <cstdio>
#include <cstring>

namespace standin::win32 {

// When no host can be reached, the answer comes back as it was default-constructed; the caller
// tells the two cases apart with Answered.
HostAnswer AskHost(tshost::MachineRequest Request, std::wstring_view InstanceId)
{
    HostAnswer out;
    tshost::Client host;
    if (!host.Connect(store::MachineRoot()).Ok())
        return out;
    const auto res = host.Machine(Request, standin::text::Utf8FromWide(InstanceId), &out.RebootNeeded);
    // A host that went away in between is a machine that is not running.
    out.Answered = host.Connected();
    out.Status = res.Status;
    return out;
}

// A successful connect counts as the machine running; the connection is dropped right away.
bool HostRuns()
{
    tshost::Client host;
    return host.Connect(store::MachineRoot()).Ok();
}

// Braces and lower-case hex: Data1 0x1234ABCD prints as 1234abcd, and the first two Data4 bytes
// come before the last dash. The 40-byte buffer holds the 38 characters and the NUL.
std::wstring GuidText(const GUID& G)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(G.Data1),
                  unsigned(G.Data2), unsigned(G.Data3), G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                  G.Data4[5], G.Data4[6], G.Data4[7]);
    return standin::text::WideFromUtf8(text);
}

namespace {

bool ParseGuidText(std::wstring_view Text, GUID& Out)
{
    uint8_t bytes[16];
    if (!tshost::ParseGuid(standin::text::Utf8FromWide(Text), bytes))
        return false;
    // The 16 parsed bytes are copied into the GUID's memory as they stand.
    std::memcpy(&Out, bytes, sizeof(Out));
    return true;
}

// A REG_MULTI_SZ as SetupAPI takes it: whole UTF-16 units, each string
// ended by a NUL and the list by an empty string.
bool ValidMultiSz(const BYTE* Data, DWORD Size)
{
    // Example: L"A\0\0" (6 bytes) passes. L"\0\0" fails because its first unit is NUL, an empty
    // list. Only the first and last two units are checked.
    if (Data == nullptr || Size < 2 * sizeof(WCHAR) || Size % sizeof(WCHAR) != 0)
        return false;
    std::wstring units(Size / sizeof(WCHAR), L'\0');
    std::memcpy(units.data(), Data, Size);
    return units[units.size() - 1] == 0 && units[units.size() - 2] == 0 && units[0] != 0;
}

std::wstring_view Text(PCWSTR S)
{
    return S ? std::wstring_view(S) : std::wstring_view();
}

} // namespace

} // namespace standin::win32

using namespace standin;
using namespace standin::win32;

BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, GUID* ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                PDWORD RequiredSize)
{
    if (InfName == nullptr || ClassGuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    inf::File file;
    // The INF is read through its host path; a load failure returns the loader's Win32 error.
    if (DWORD error = file.Load(HostPath(InfName)))
        return Fail(error);
    if (inf::Style(file) == INF_STYLE_NONE)
        return Fail(ERROR_WRONG_INF_STYLE);
    // The class name is required. A ClassGuid entry is optional, and without one the GUID is
    // returned value-initialized.
    const auto name = file.Value(L"Version", L"Class");
    if (!name || name->empty())
        return Fail(ERROR_NO_ASSOCIATED_CLASS);
    GUID guid{};
    if (const auto text = file.Value(L"Version", L"ClassGuid"); text && !ParseGuidText(*text, guid))
        return Fail(ERROR_INVALID_CLASS);
    // MAX_CLASS_NAME_LEN counts the terminator, so a name must be at least one character shorter.
    if (name->size() >= MAX_CLASS_NAME_LEN)
        return Fail(ERROR_INVALID_CLASS);
    // The size is in characters and includes the NUL. It is set before the buffer check, so a
    // short buffer still learns it: "Media" needs 6, so size 5 fails and 6 succeeds. ClassGuid is
    // written only on success.
    if (RequiredSize != nullptr)
        *RequiredSize = DWORD(name->size() + 1);
    if (ClassName == nullptr || ClassNameSize <= name->size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(ClassName, name->c_str(), (name->size() + 1) * sizeof(WCHAR));
    *ClassGuid = guid;
    return TRUE;
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent)
{
    (void)hwndParent;
    return NewDeviceInfoSet(ClassGuid);
}

BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                                     PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                     PSP_DEVINFO_DATA DeviceInfoData)
{
    (void)DeviceDescription;
    (void)hwndParent;
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (ClassGuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Only these two flags are accepted; DICD_INHERIT_CLASSDRVS has no other effect in this
    // function.
    if (CreationFlags & ~DWORD(DICD_GENERATE_ID | DICD_INHERIT_CLASSDRVS))
        return Fail(ERROR_INVALID_FLAGS);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard guard(set->Lock);
    // A set made for one class accepts devices of that class only.
    if (set->HasClass && std::memcmp(&set->ClassGuid, ClassGuid, sizeof(GUID)) != 0)
        return Fail(ERROR_CLASS_MISMATCH);
    const std::wstring_view name = Text(DeviceName);
    std::wstring id;
    if (CreationFlags & DICD_GENERATE_ID) {
        // A device name, the middle part of a root instance id.
        if (name.empty() || name.find_first_of(L"\\/") != std::wstring_view::npos)
            return Fail(ERROR_INVALID_DEVINST_NAME);
        // Generated ids are upper case.
        std::wstring upper(name);
        // Only ASCII letters are raised; other characters pass through unchanged.
        for (auto& c : upper)
            c = c >= L'a' && c <= L'z' ? wchar_t(c - L'a' + L'A') : c;
        // The first number free both in the tree and in this set.
        for (unsigned n = 0; n < 10000 && id.empty(); ++n) {
            char digits[8];
            std::snprintf(digits, sizeof(digits), "%04u", n);
            const std::wstring candidate = L"ROOT\\" + upper + L"\\" + standin::text::WideFromUtf8(digits);
            bool taken = NT_SUCCESS(store::KeyExists(machine::EnumKeyPath(candidate)));
            for (const auto& d : set->Devices)
                taken = taken || inf::EqualNoCase(d.InstanceId, candidate);
            if (!taken)
                id = candidate;
        }
        if (id.empty())
            return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    } else {
        // An explicit name must be a whole valid instance id. Its match in the set is
        // case-insensitive, its match in the tree is whatever KeyExists does.
        if (!machine::ValidInstanceId(name))
            return Fail(ERROR_INVALID_DEVINST_NAME);
        id = std::wstring(name);
        if (NT_SUCCESS(store::KeyExists(machine::EnumKeyPath(id))))
            return Fail(ERROR_DEVINST_ALREADY_EXISTS);
        for (const auto& d : set->Devices)
            if (inf::EqualNoCase(d.InstanceId, id))
                return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    }
    const size_t index = AddDevice(*set, id, *ClassGuid);
    // The Pending entry marks the device as not yet in the device tree; registering and
    // uninstalling both look for it.
    set->Pending[id] = {};
    if (DeviceInfoData != nullptr)
        FillDevInfoData(*set, index, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    std::lock_guard guard(set->Lock);
    size_t index = 0;
    if (!DeviceOf(*set, DeviceInfoData, index))
        return FALSE;
    if (Property != SPDRP_HARDWAREID && Property != SPDRP_COMPATIBLEIDS)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    if (!ValidMultiSz(PropertyBuffer, PropertyBufferSize))
        return Fail(ERROR_INVALID_DATA);
    DeviceElement& device = set->Devices[index];
    std::vector<uint8_t> value(PropertyBuffer, PropertyBuffer + PropertyBufferSize);
    // For a pending device the ids are only kept in memory, so no administrator check is needed; a
    // second call replaces the first value.
    if (auto pending = set->Pending.find(device.InstanceId); pending != set->Pending.end()) {
        (Property == SPDRP_HARDWAREID ? pending->second.HardwareIds : pending->second.CompatibleIds) = std::move(value);
        return TRUE;
    }
    // A registered device's ids go straight to its Enum key in the store, which needs an
    // administrator and a node still in the tree.
    if (!IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED);
    const std::wstring key = machine::EnumKeyPath(device.InstanceId);
    if (!machine::FindDevice(device.InstanceId))
        return Fail(ERROR_NO_SUCH_DEVINST);
    const NTSTATUS status = store::SetValue(key, Property == SPDRP_HARDWAREID ? L"HardwareID" : L"CompatibleIDs",
                                            REG_MULTI_SZ, value.data(), value.size());
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (InstallFunction != DIF_REGISTERDEVICE)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    std::lock_guard guard(set->Lock);
    size_t index = 0;
    if (!DeviceOf(*set, DeviceInfoData, index))
        return FALSE;
    DeviceElement& device = set->Devices[index];
    auto pending = set->Pending.find(device.InstanceId);
    // A device without a Pending entry was already registered, or came into the set some other
    // way.
    if (pending == set->Pending.end())
        return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    if (!IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED);
    // The hardware ids are empty if SetupDiSetDeviceRegistryPropertyW was never called for them.
    const NTSTATUS status =
        machine::RegisterDevice(device.InstanceId, pending->second.HardwareIds, GuidText(device.ClassGuid), {});
    // Another caller registered the same id between creation and now.
    if (status == STATUS_OBJECT_NAME_COLLISION)
        return Fail(ERROR_DEVINST_ALREADY_EXISTS);
    if (!NT_SUCCESS(status))
        return FailStatus(status);
    // Compatible ids are written after registration, and the result of that write is not checked.
    if (!pending->second.CompatibleIds.empty())
        store::SetValue(machine::EnumKeyPath(device.InstanceId), L"CompatibleIDs", REG_MULTI_SZ,
                        pending->second.CompatibleIds.data(), pending->second.CompatibleIds.size());
    // After this, property changes for the device go to the store.
    set->Pending.erase(pending);
    return TRUE;
}

BOOL WINAPI DiUninstallDevice(HWND hwndParent, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Flags,
                              PBOOL NeedReboot)
{
    (void)hwndParent;
    if (NeedReboot != nullptr)
        *NeedReboot = FALSE;
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (Flags != 0)
        return Fail(ERROR_INVALID_FLAGS);
    std::wstring id;
    {
        // The set's lock is held only for the lookup and is released before the host request and
        // the tree changes.
        std::lock_guard guard(set->Lock);
        size_t index = 0;
        if (!DeviceOf(*set, DeviceInfoData, index))
            return FALSE;
        id = set->Devices[index].InstanceId;
        // A device that was created but never registered has no node to uninstall.
        if (set->Pending.count(id) != 0)
            return Fail(ERROR_NO_SUCH_DEVINST);
    }
    if (!IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED);
    if (!machine::FindDevice(id))
        return Fail(ERROR_NO_SUCH_DEVINST);
    // The running machine lets go of the device first; the tree forgets it
    // after.
    const HostAnswer answer = AskHost(tshost::MachineRequest::UninstallDevice, id);
    // When no machine answers, only the tree entry is removed; a running machine's refusal stops
    // everything.
    if (answer.Answered && !NT_SUCCESS(answer.Status))
        return FailStatus(answer.Status);
    const NTSTATUS status = machine::RemoveDeviceNode(id);
    if (!NT_SUCCESS(status))
        return FailStatus(status);
    if (NeedReboot != nullptr)
        *NeedReboot = answer.RebootNeeded ? TRUE : FALSE;
    return TRUE;
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags)
{
    if (pulStatus == nullptr || pulProblemNumber == nullptr)
        return CR_INVALID_POINTER;
    *pulStatus = 0;
    *pulProblemNumber = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    std::wstring id;
    // The number is looked up in this process's DEVINST table; a number it never gave out is
    // CR_INVALID_DEVNODE.
    if (!InstanceIdOfDevInst(dnDevInst, id))
        return CR_INVALID_DEVNODE;
    const auto node = machine::FindDevice(id);
    if (!node)
        return CR_NO_SUCH_DEVINST;
    using machine::DeviceState;
    // A node is present once the machine has enumerated it: started,
    // stopped, or failed with a problem. A running state recorded by a
    // machine that no longer runs is not.
    const bool running = node->State == DeviceState::Started || node->State == DeviceState::Stopped;
    // Example: a Started node while no host runs is CR_NO_SUCH_DEVINST. A Failed node is reported
    // with its problem even without a host.
    if (!(running || node->State == DeviceState::Failed) || (running && !HostRuns()))
        return CR_NO_SUCH_DEVINST;
    ULONG status = 0;
    if (id.rfind(L"ROOT\\", 0) == 0)
        status |= DN_ROOT_ENUMERATED;
    if (running)
        status |= DN_DRIVER_LOADED | DN_DISABLEABLE;
    if (node->State == DeviceState::Started)
        status |= DN_STARTED;
    // The problem number goes out even when it is 0, with DN_HAS_PROBLEM set only when it is not.
    if (node->Problem != 0)
        status |= DN_HAS_PROBLEM;
    *pulStatus = status;
    *pulProblemNumber = node->Problem;
    return CR_SUCCESS;
}

// Device interfaces, kept in the machine's store so that every process of
// the machine root sees them: one key per interface under its class, with
// the link, the device instance, the reference string, whether it is
// enabled, and its properties.
#include "portcls_private.h"

#include <ntrtl.h>
#include <standin/store.h>
#include <standin/text.h>
#include <zwapi.h>

#include <cstdio>
#include <cstring>

namespace {

// Root of all interface keys in the store: each class is a subkey named by its braced GUID text,
// and each interface is a subkey of that, named by its link with backslashes turned to '#'.
constexpr std::wstring_view ClassesKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
// Every link this file makes, and every link KeyOfLink accepts, begins with this prefix.
constexpr std::wstring_view LinkPrefix = L"\\??\\";
// A key name holds at most 255 characters; so does a link here.
constexpr size_t MaxLinkUnits = 255;

std::wstring Widen(const std::string& Text)
{
    return standin::text::WideFromUtf8(Text);
}

// Formats the GUID as exactly 38 characters, braces included, in lower-case hex; the 40-character
// buffer leaves room for the terminator. KeyOfLink relies on this fixed length when it cuts the
// class out of a link.
std::wstring GuidText(const GUID& Id)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", Id.Data1, Id.Data2,
                  Id.Data3, Id.Data4[0], Id.Data4[1], Id.Data4[2], Id.Data4[3], Id.Data4[4], Id.Data4[5],
                  Id.Data4[6], Id.Data4[7]);
    return Widen(text);
}

// Key of one interface class; InterfacesOfClass lists its subkeys, one per interface.
std::wstring ClassKey(const GUID& InterfaceClass)
{
    return std::wstring(ClassesKey) + L"\\" + GuidText(InterfaceClass);
}

// Turns a link or instance id into a single key name; for example the instance id ROOT\X\0000
// becomes ROOT#X#0000. No other character is changed.
std::wstring KeyNameOf(std::wstring_view Link)
{
    std::wstring name(Link);
    for (auto& c : name) {
        if (c == L'\\')
            c = L'#';
    }
    return name;
}

std::wstring_view View(PCUNICODE_STRING Text)
{
    // Length counts bytes, so it is halved to get characters; the buffer needs no terminator.
    return std::wstring_view(Text->Buffer, Text->Length / sizeof(WCHAR));
}

// The interface's key from its link; false for text that is no link of ours.
bool KeyOfLink(PCUNICODE_STRING Link, std::wstring& Key)
{
    // An odd byte length cannot hold whole UTF-16 characters.
    if (Link == nullptr || Link->Buffer == nullptr || (Link->Length % sizeof(WCHAR)) != 0)
        return false;
    std::wstring_view link = View(Link);
    // The same 255-unit limit IoRegisterDeviceInterface puts on the links it makes.
    if (link.size() > MaxLinkUnits || link.substr(0, LinkPrefix.size()) != LinkPrefix)
        return false;
    // \??\<instance>#{class}[\<reference>]
    std::wstring_view rest = link.substr(LinkPrefix.size());
    // Only the part before the first backslash is parsed, since a reference string follows that
    // backslash; without one, head is all of rest.
    std::wstring_view head = rest.substr(0, rest.find(L'\\'));
    // The class text is the last 38 characters of head and must follow a '#': in
    // ROOT#X#0000#{class} the '#' sits 39 characters from the end. The text is not checked to be a
    // GUID here; the key lookup decides.
    if (head.size() < 39 || head[head.size() - 39] != L'#')
        return false;
    std::wstring_view classText = head.substr(head.size() - 38);
    // Built like the key in IoRegisterDeviceInterface, so a link returned there maps back to its
    // own key.
    Key = std::wstring(ClassesKey) + L"\\" + std::wstring(classText) + L"\\" + KeyNameOf(link);
    // A well-formed link whose key is absent, such as one never registered, is refused too.
    return NT_SUCCESS(standin::store::KeyExists(Key));
}

// Copies Text into paged pool with a terminating zero that Length leaves out and MaximumLength
// counts. Links stay within 255 characters, so both sizes fit a USHORT.
NTSTATUS MakePoolString(std::wstring_view Text, PUNICODE_STRING Out)
{
    const size_t bytes = (Text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePool2(POOL_FLAG_PAGED, bytes, standin::portcls::detail::StringTag));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, Text.data(), Text.size() * sizeof(WCHAR));
    buffer[Text.size()] = 0;
    Out->Buffer = buffer;
    Out->Length = USHORT(Text.size() * sizeof(WCHAR));
    Out->MaximumLength = USHORT(bytes);
    return STATUS_SUCCESS;
}

std::wstring StringValue(const std::wstring& Key, std::wstring_view Name)
{
    standin::store::Value value;
    // A missing value and one that is not REG_SZ both give empty text, which InterfacesOfClass
    // cannot tell from a stored empty string.
    if (!NT_SUCCESS(standin::store::QueryValue(Key, Name, value)) || value.Type != REG_SZ)
        return {};
    // An odd trailing byte is dropped by the division.
    std::wstring text(value.Data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(text.data(), value.Data.data(), text.size() * sizeof(WCHAR));
    // Stored strings may carry one or more terminators; they are stripped so the text equals what
    // was written.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

bool Enabled(const std::wstring& Key)
{
    standin::store::Value value;
    // Only a 4-byte value counts; a missing value or one of any other size reads as disabled.
    if (!NT_SUCCESS(standin::store::QueryValue(Key, L"Linked", value)) || value.Data.size() != 4)
        return false;
    ULONG linked = 0;
    std::memcpy(&linked, value.Data.data(), 4);
    return linked != 0;
}

// Value name of a property under the Properties subkey: the format id text, a space and the
// decimal property id, so pid 2 gives "{...} 2".
std::wstring PropertyName(const DEVPROPKEY* Key)
{
    return GuidText(Key->fmtid) + L" " + Widen(std::to_string(Key->pid));
}

} // namespace

// Creates the interface's key on first registration and returns its link in new paged pool.
// Registering again with the same device, class and reference finds the key and returns the same
// link, leaving Linked and any properties as they were.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    if (SymbolicLinkName == nullptr || InterfaceClassGuid == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Cleared first so every failure leaves the caller an empty string.
    SymbolicLinkName->Buffer = nullptr;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    std::wstring instance = standin::io::InstanceIdOf(PhysicalDeviceObject);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST; // only a physical device object has interfaces
    std::wstring reference;
    // A reference given with zero length counts as none, and its Buffer is not looked at.
    if (ReferenceString != nullptr && ReferenceString->Length != 0) {
        if (ReferenceString->Buffer == nullptr)
            return STATUS_INVALID_PARAMETER;
        reference = std::wstring(View(ReferenceString));
        // A slash or backslash in the reference would move the first backslash KeyOfLink splits
        // the link at.
        if (reference.find(L'\\') != std::wstring::npos || reference.find(L'/') != std::wstring::npos)
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::wstring link = std::wstring(LinkPrefix) + KeyNameOf(instance) + L"#" + GuidText(*InterfaceClassGuid);
    if (!reference.empty())
        link += L"\\" + reference;
    // Checked here so every link stored is one KeyOfLink will accept.
    if (link.size() > MaxLinkUnits)
        return STATUS_OBJECT_NAME_INVALID;

    // For the link above the key name is ##?##ROOT#X#0000#{G}#wave.
    const std::wstring key = ClassKey(*InterfaceClassGuid) + L"\\" + KeyNameOf(link);
    if (!NT_SUCCESS(standin::store::KeyExists(key))) {
        NTSTATUS status = standin::store::CreateKeyTree(key);
        if (NT_SUCCESS(status))
            status = standin::store::SetString(key, L"SymbolicLink", link);
        if (NT_SUCCESS(status))
            status = standin::store::SetString(key, L"DeviceInstance", instance);
        if (NT_SUCCESS(status))
            status = standin::store::SetString(key, L"ReferenceString", reference);
        // A new interface starts disabled; IoSetDeviceInterfaceState turns it on.
        const ULONG linked = 0;
        if (NT_SUCCESS(status))
            status = standin::store::SetValue(key, L"Linked", REG_DWORD, &linked, sizeof(linked));
        if (!NT_SUCCESS(status))
            return status;
    }
    return MakePoolString(link, SymbolicLinkName);
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    PAGED_CODE();
    std::wstring key;
    // A null link gives STATUS_INVALID_PARAMETER; any other link that is malformed or unregistered
    // gives STATUS_OBJECT_NAME_NOT_FOUND. The functions below answer the same way.
    if (!KeyOfLink(SymbolicLinkName, key))
        return SymbolicLinkName == nullptr ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_NOT_FOUND;
    // Stored as the 4-byte 1 or 0 that Enabled reads; setting the current state again just
    // rewrites it.
    const ULONG linked = Enable ? 1 : 0;
    return standin::store::SetValue(key, L"Linked", REG_DWORD, &linked, sizeof(linked));
}

// Each property is a value of the interface key's Properties subkey, stored with its DEVPROPTYPE
// as the value type; Lcid and Flags play no part.
NTSTATUS NTAPI IoSetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName, const DEVPROPKEY* PropertyKey,
                                                LCID Lcid, ULONG Flags, DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Lcid);
    UNREFERENCED_PARAMETER(Flags);
    // Size 0 with null Data is allowed and stores an empty value.
    if (PropertyKey == nullptr || (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    std::wstring key;
    if (!KeyOfLink(SymbolicLinkName, key))
        return SymbolicLinkName == nullptr ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_NOT_FOUND;
    key += L"\\Properties";
    const std::wstring name = PropertyName(PropertyKey);
    // DEVPROP_TYPE_EMPTY removes the property; the delete's result is ignored, so removing an
    // absent property still succeeds.
    if (Type == DEVPROP_TYPE_EMPTY) {
        standin::store::DeleteValue(key, name);
        return STATUS_SUCCESS;
    }
    // The Properties subkey is created on the first property set.
    NTSTATUS status = standin::store::CreateKeyTree(key);
    if (!NT_SUCCESS(status))
        return status;
    return standin::store::SetValue(key, name, Type, Data, Size);
}

// Creates the Device Parameters subkey on first use and opens it through ZwOpenKey; the kernel
// handle returned is the caller's to close.
NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                PHANDLE DeviceInterfaceKey)
{
    PAGED_CODE();
    if (DeviceInterfaceKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceInterfaceKey = nullptr;
    std::wstring key;
    if (!KeyOfLink(SymbolicLinkName, key))
        return SymbolicLinkName == nullptr ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_NOT_FOUND;
    key += L"\\Device Parameters";
    NTSTATUS status = standin::store::CreateKeyTree(key);
    if (!NT_SUCCESS(status))
        return status;
    // The name points into key's buffer, which lives until the function returns; no terminator is
    // needed.
    UNICODE_STRING name;
    name.Buffer = key.data();
    name.Length = USHORT(key.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(DeviceInterfaceKey, DesiredAccess, &attributes);
}

// RequiredSize and Type are written before the size check, so a caller passing Size 0 and null
// Data learns both from STATUS_BUFFER_TOO_SMALL. Any failure to read the value is reported as
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS NTAPI IoGetDeviceInterfacePropertyData(PUNICODE_STRING SymbolicLinkName, const DEVPROPKEY* PropertyKey,
                                                LCID Lcid, ULONG Flags, ULONG Size, PVOID Data, PULONG RequiredSize,
                                                DEVPROPTYPE* Type)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Lcid);
    UNREFERENCED_PARAMETER(Flags);
    if (PropertyKey == nullptr || RequiredSize == nullptr || Type == nullptr || (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    std::wstring key;
    if (!KeyOfLink(SymbolicLinkName, key))
        return SymbolicLinkName == nullptr ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_NOT_FOUND;
    standin::store::Value value;
    if (!NT_SUCCESS(standin::store::QueryValue(key + L"\\Properties", PropertyName(PropertyKey), value)))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *Type = value.Type;
    *RequiredSize = ULONG(value.Data.size());
    if (Size < value.Data.size())
        return STATUS_BUFFER_TOO_SMALL;
    // An empty value copies nothing, so Size 0 with null Data succeeds for it.
    if (!value.Data.empty())
        std::memcpy(Data, value.Data.data(), value.Data.size());
    return STATUS_SUCCESS;
}

namespace standin::io {

// Reads each interface key of the class; a missing class key gives an empty list. Keys without a
// SymbolicLink value are skipped, and with EnabledOnly so are those whose Linked is not a nonzero
// 4-byte value.
std::vector<DeviceInterface> InterfacesOfClass(const GUID& InterfaceClass, bool EnabledOnly)
{
    std::vector<DeviceInterface> out;
    const std::wstring classKey = ClassKey(InterfaceClass);
    std::vector<std::wstring> names;
    if (!NT_SUCCESS(standin::store::ListSubkeys(classKey, names)))
        return out;
    for (const auto& name : names) {
        const std::wstring key = classKey + L"\\" + name;
        DeviceInterface item;
        item.SymbolicLink = StringValue(key, L"SymbolicLink");
        item.InstanceId = StringValue(key, L"DeviceInstance");
        item.ReferenceString = StringValue(key, L"ReferenceString");
        item.Enabled = Enabled(key);
        if (item.SymbolicLink.empty() || (EnabledOnly && !item.Enabled))
            continue;
        out.push_back(std::move(item));
    }
    return out;
}

// Sets Linked to 0 on every interface of every class, leaving keys, links and properties in place.
// A failure on one key is ignored, and a class whose subkeys cannot be listed is skipped.
void ResetInterfaceStates()
{
    std::vector<std::wstring> classes;
    if (!NT_SUCCESS(standin::store::ListSubkeys(ClassesKey, classes)))
        return;
    const ULONG linked = 0;
    for (const auto& c : classes) {
        const std::wstring classKey = std::wstring(ClassesKey) + L"\\" + c;
        std::vector<std::wstring> names;
        if (!NT_SUCCESS(standin::store::ListSubkeys(classKey, names)))
            continue;
        for (const auto& name : names)
            standin::store::SetValue(classKey + L"\\" + name, L"Linked", REG_DWORD, &linked, sizeof(linked));
    }
}

} // namespace standin::io

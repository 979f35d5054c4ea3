// The kernel's registry calls on the store. A key handle is an entry in the
// handle table; ZwClose removes it.
#include "registry_db.h"
#include "registry_path.h"

#include <standin/object.h>
#include <standin/store.h>
#include <wdm.h>
#include <zwapi.h>

#include <cstring>

namespace {

using standin::store::db::KeyId;

// The registry is pageable: every Zw call runs at PASSIVE_LEVEL.
void RequirePassiveLevel()
{
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
}

// The object that a key handle refers to. Id is the database row, and Access holds the mapped
// rights that ReferenceKey checks. Path is the full absolute component list, starting with
// "Registry", which TargetPath extends when this key is the RootDirectory of a relative open.
struct RegistryKey : standin::KernelObject {
    KeyId Id = 0;
    ACCESS_MASK Access = 0;
    std::vector<std::wstring> Path; // absolute, as components
};

// Generic bits are cleared and replaced by the matching key-specific sets, while specific bits
// pass through unchanged. MAXIMUM_ALLOWED is treated like GENERIC_ALL. For example, GENERIC_READ |
// KEY_SET_VALUE becomes KEY_READ | KEY_SET_VALUE.
ACCESS_MASK MapGenericAccess(ACCESS_MASK Desired)
{
    ACCESS_MASK granted = Desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (Desired & GENERIC_READ)
        granted |= KEY_READ;
    if (Desired & GENERIC_WRITE)
        granted |= KEY_WRITE;
    if (Desired & GENERIC_EXECUTE)
        granted |= KEY_EXECUTE;
    if (Desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

// Finds the key behind a handle and checks that it was opened with Needed.
NTSTATUS ReferenceKey(HANDLE Handle, ACCESS_MASK Needed, std::shared_ptr<RegistryKey>& Key)
{
    RequirePassiveLevel();
    // Holding the returned shared pointer keeps the object alive until Key is released.
    auto object = standin::LookupHandle(Handle);
    if (!object)
        return STATUS_INVALID_HANDLE;
    Key = std::dynamic_pointer_cast<RegistryKey>(object);
    if (!Key)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Every bit of Needed must be present. A Needed of 0 always passes, which lets TargetPath and
    // ZwFlushKey accept a handle opened with any access.
    if ((Key->Access & Needed) != Needed)
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

bool ValidString(PCUNICODE_STRING String)
{
    // Length counts bytes, so it must be even and within MaximumLength. A null Buffer is allowed
    // only with a zero length.
    return String && String->Length % sizeof(WCHAR) == 0 && String->Length <= String->MaximumLength &&
           (String->Buffer || String->Length == 0);
}

std::wstring_view View(PCUNICODE_STRING String)
{
    if (!String->Buffer)
        return {};
    // The length is halved into characters: a Length of 10 gives a 5-character view.
    return {String->Buffer, String->Length / sizeof(WCHAR)};
}

// Works out the absolute path that the attributes name: the name alone, or
// the name relative to the key in RootDirectory.
NTSTATUS TargetPath(POBJECT_ATTRIBUTES Attributes, std::vector<std::wstring>& Parts, KeyId& Base,
                    size_t& BaseDepth)
{
    if (!Attributes || Attributes->Length != sizeof(OBJECT_ATTRIBUTES) || !ValidString(Attributes->ObjectName))
        return STATUS_INVALID_PARAMETER;
    std::vector<std::wstring> relative;
    if (Attributes->RootDirectory) {
        std::shared_ptr<RegistryKey> root;
        // The root key may have been opened with any access.
        NTSTATUS status = ReferenceKey(Attributes->RootDirectory, 0, root);
        if (!NT_SUCCESS(status))
            return status;
        // The relative name must not start with a backslash. An empty name gives no components, so
        // the open targets the root key itself.
        status = standin::store::path::Split(View(Attributes->ObjectName), false, relative);
        if (!NT_SUCCESS(status))
            return status;
        // Parts becomes the full path stored in the new handle. Base and BaseDepth let the walk
        // start at the root key's row and skip the components it already covers.
        Parts = root->Path;
        Parts.insert(Parts.end(), relative.begin(), relative.end());
        Base = root->Id;
        BaseDepth = root->Path.size();
        return STATUS_SUCCESS;
    }
    NTSTATUS status = standin::store::path::Split(View(Attributes->ObjectName), true, Parts);
    if (!NT_SUCCESS(status))
        return status;
    // Parts[0] exists because Split with Absolute set succeeded.
    if (standin::store::db::Fold(Parts[0]) != L"REGISTRY")
        return STATUS_OBJECT_PATH_NOT_FOUND;
    Base = standin::store::db::kRootKey;
    // Depth 1 skips the "Registry" component, which is already Base.
    BaseDepth = 1;
    return STATUS_SUCCESS;
}

NTSTATUS OpenOrCreate(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      bool Create, PULONG Disposition)
{
    RequirePassiveLevel();
    if (!KeyHandle)
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;

    std::vector<std::wstring> parts;
    KeyId key = 0;
    size_t depth = 0;
    NTSTATUS status = TargetPath(ObjectAttributes, parts, key, depth);
    if (!NT_SUCCESS(status))
        return status;
    // Paths at or below \Registry\Machine\SOFTWARE look missing until SoftwareHiveLoaded returns
    // true. The test uses the full path, so it also catches relative opens beneath that key.
    if (standin::store::path::InSoftwareHive(parts) && !standin::store::SoftwareHiveLoaded())
        return STATUS_OBJECT_NAME_NOT_FOUND;

    // The components still to resolve. The list is empty when the target is the base itself, for
    // example "\Registry" or an empty relative name.
    std::vector<std::wstring> rest(parts.begin() + static_cast<std::ptrdiff_t>(depth), parts.end());
    bool created = false;
    // A create with nothing left to resolve takes the open branch: it opens the existing base, and
    // created stays false.
    if (Create && !rest.empty()) {
        // Only the last component is created; its parent must exist.
        status = standin::store::path::Walk(key, rest, rest.size() - 1, key);
        if (NT_SUCCESS(status))
            status = standin::store::db::CreateChild(key, rest.back(), key, created);
    } else {
        status = standin::store::path::Walk(key, rest, rest.size(), key);
        if (NT_SUCCESS(status))
            status = standin::store::db::KeyAlive(key);
    }
    if (!NT_SUCCESS(status))
        return status;

    auto object = std::make_shared<RegistryKey>();
    object->Id = key;
    // The mapped rights are what later calls check against.
    object->Access = MapGenericAccess(DesiredAccess);
    object->Path = std::move(parts);
    *KeyHandle = standin::InsertHandle(std::move(object));
    if (Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Copies Bytes at Offset within a caller's buffer of Length bytes, as much as
// fits; false when something was left out.
bool CopyPart(PVOID Buffer, ULONG Length, size_t Offset, const void* Bytes, size_t Size)
{
    // Nothing fits at or past the end, which counts as whole only when there was nothing to copy.
    if (Offset >= Length)
        return Size == 0;
    size_t room = Length - Offset;
    // With Length 20, Offset 12 and Size 10, 8 bytes are copied and the result is false.
    size_t n = Size < room ? Size : room;
    if (n)
        memcpy(static_cast<uint8_t*>(Buffer) + Offset, Bytes, n);
    return n == Size;
}

// Fills one of the value information layouts. A buffer shorter than the
// fixed part: STATUS_BUFFER_TOO_SMALL, nothing written; shorter than the
// whole: the fixed part and what fits, STATUS_BUFFER_OVERFLOW.
NTSTATUS FillValueInformation(KEY_VALUE_INFORMATION_CLASS Class, std::wstring_view Name,
                              const standin::store::db::StoredValue& Value, PVOID Buffer, ULONG Length,
                              PULONG ResultLength)
{
    const size_t nameBytes = Name.size() * sizeof(WCHAR);
    const size_t dataBytes = Value.Data.size();
    // fixed is the header before the variable part. needed is the total size, which is reported
    // even on failure so that the caller can retry with a large enough buffer.
    size_t fixed = 0, needed = 0;
    switch (Class) {
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next ULONG boundary behind the name.
        needed = ((fixed + nameBytes + 3) & ~size_t{3}) + dataBytes;
        break;
    case KeyValuePartialInformation:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataBytes;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // needed is computed in size_t, so a total above a ULONG cannot be reported.
    if (needed > 0xFFFFFFFFu)
        return STATUS_INSUFFICIENT_RESOURCES;
    *ResultLength = static_cast<ULONG>(needed);
    if (Length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    // The null-buffer check comes after the size check, so a size query with a null buffer and
    // Length 0 gets STATUS_BUFFER_TOO_SMALL and the needed size.
    if (!Buffer)
        return STATUS_INVALID_PARAMETER;

    bool whole = true;
    switch (Class) {
    case KeyValueBasicInformation: {
        auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(Buffer);
        info->TitleIndex = 0;
        info->Type = Value.Type;
        info->NameLength = static_cast<ULONG>(nameBytes);
        whole = CopyPart(Buffer, Length, fixed, Name.data(), nameBytes);
        break;
    }
    case KeyValueFullInformation: {
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(Buffer);
        size_t dataOffset = (fixed + nameBytes + 3) & ~size_t{3};
        info->TitleIndex = 0;
        info->Type = Value.Type;
        info->DataOffset = static_cast<ULONG>(dataOffset);
        info->DataLength = static_cast<ULONG>(dataBytes);
        info->NameLength = static_cast<ULONG>(nameBytes);
        whole = CopyPart(Buffer, Length, fixed, Name.data(), nameBytes);
        // The data copy runs even when the name was cut short, because whole comes second in the
        // &&. The padding bytes before dataOffset are left as they were.
        whole = CopyPart(Buffer, Length, dataOffset, Value.Data.data(), dataBytes) && whole;
        break;
    }
    // Only KeyValuePartialInformation reaches this branch, because other classes were refused
    // above.
    default: {
        auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(Buffer);
        info->TitleIndex = 0;
        info->Type = Value.Type;
        info->DataLength = static_cast<ULONG>(dataBytes);
        whole = CopyPart(Buffer, Length, fixed, Value.Data.data(), dataBytes);
        break;
    }
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

} // namespace

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    // Volatile keys would vanish at reboot; nothing asks for them, so every
    // key persists. Unknown option bits are refused as Windows does.
    if (CreateOptions & ~ULONG{REG_OPTION_VOLATILE | 0x4 /* CREATE_LINK */ | 0x8 /* BACKUP_RESTORE */})
        return STATUS_INVALID_PARAMETER;
    // Only the last component is created (see OpenOrCreate). TitleIndex and Class are ignored.
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, Disposition);
}

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    // ZwOpenKey takes no disposition, so nullptr goes in its place.
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength)
{
    // A zero-length name is accepted and passed on as an empty view.
    if (!ResultLength || !ValidString(ValueName))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    standin::store::db::StoredValue value;
    status = standin::store::db::GetValue(key->Id, View(ValueName), value);
    if (!NT_SUCCESS(status))
        return status;
    // The name in the result is the caller's spelling, not the stored one.
    return FillValueInformation(KeyValueInformationClass, View(ValueName), value, KeyValueInformation, Length,
                                ResultLength);
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    // A DataSize of zero may come with a null Data.
    if (!ValidString(ValueName) || (DataSize && !Data))
        return STATUS_INVALID_PARAMETER;
    // Value names are at most 16,383 characters.
    if (ValueName->Length / sizeof(WCHAR) > 16383)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    return standin::store::db::PutValue(key->Id, View(ValueName), Type, Data, DataSize);
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    if (!ValidString(ValueName))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    return standin::store::db::RemoveValue(key->Id, View(ValueName));
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle)
{
    std::shared_ptr<RegistryKey> key;
    // Needs DELETE access. The removal is not recursive, so a key with subkeys gives
    // STATUS_CANNOT_DELETE. The handle stays in the table either way.
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, key);
    if (!NT_SUCCESS(status))
        return status;
    return standin::store::db::RemoveKey(key->Id, false);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    // Only KeyBasicInformation is supported.
    if (KeyInformationClass != KeyBasicInformation)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, key);
    if (!NT_SUCCESS(status))
        return status;
    std::wstring name;
    LONGLONG written = 0;
    // An index past the end returns STATUS_NO_MORE_ENTRIES before ResultLength is written.
    status = standin::store::db::SubkeyAt(key->Id, Index, name, written);
    if (!NT_SUCCESS(status))
        return status;
    const size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    const size_t nameBytes = name.size() * sizeof(WCHAR);
    *ResultLength = static_cast<ULONG>(fixed + nameBytes);
    // Follows the same size rules as FillValueInformation: the full size is reported first, a
    // short header writes nothing, and a short name gives STATUS_BUFFER_OVERFLOW.
    if (Length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    if (!KeyInformation)
        return STATUS_INVALID_PARAMETER;
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    info->LastWriteTime.QuadPart = written;
    info->TitleIndex = 0;
    info->NameLength = static_cast<ULONG>(nameBytes);
    return CopyPart(KeyInformation, Length, fixed, name.data(), nameBytes) ? STATUS_SUCCESS
                                                                           : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                   ULONG Length, PULONG ResultLength)
{
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    std::wstring name;
    standin::store::db::StoredValue value;
    // Index counts values in creation order, while ZwEnumerateKey counts subkeys in name order.
    status = standin::store::db::ValueAt(key->Id, Index, name, value);
    if (!NT_SUCCESS(status))
        return status;
    return FillValueInformation(KeyValueInformationClass, name, value, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    std::shared_ptr<RegistryKey> key;
    // Any handle to a key is accepted, whatever access it was opened with.
    NTSTATUS status = ReferenceKey(KeyHandle, 0, key);
    if (!NT_SUCCESS(status))
        return status;
    // Every change is committed when its call returns.
    return standin::store::db::KeyAlive(key->Id);
}

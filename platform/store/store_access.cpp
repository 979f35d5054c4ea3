// Direct access to the registry by path, for the host, tests and the
// user-mode layer.
#include "registry_db.h"
#include "registry_path.h"

#include <standin/store.h>

namespace standin::store {
namespace {

// Only absolute paths are accepted. Split errors are returned unchanged, and a missing component
// gives whatever status the lookup returned.
NTSTATUS Resolve(std::wstring_view Path, db::KeyId& Key)
{
    std::vector<std::wstring> parts;
    NTSTATUS status = path::Split(Path, true, parts);
    if (!NT_SUCCESS(status))
        return status;
    return path::ResolveAbsolute(parts, Key);
}

} // namespace

NTSTATUS CreateKeyTree(std::wstring_view Path)
{
    std::vector<std::wstring> parts;
    NTSTATUS status = path::Split(Path, true, parts);
    if (!NT_SUCCESS(status))
        return status;
    // parts is not empty here: Split with Absolute set fails on both "" and "\".
    if (db::Fold(parts[0]) != L"REGISTRY")
        return STATUS_OBJECT_PATH_NOT_FOUND;
    db::KeyId key = db::kRootKey;
    // Unlike ZwCreateKey, this creates every missing level, so "\Registry\Machine\A\B" creates A
    // and then B. It stops at the first failure and leaves any keys already created in place.
    // "\Registry" alone succeeds without a change.
    for (size_t i = 1; i < parts.size() && NT_SUCCESS(status); ++i) {
        bool created = false;
        status = db::CreateChild(key, parts[i], key, created);
    }
    return status;
}

NTSTATUS KeyExists(std::wstring_view Path)
{
    db::KeyId key = 0;
    // Existence is just a successful resolve; the key id is thrown away.
    return Resolve(Path, key);
}

NTSTATUS SetValue(std::wstring_view Path, std::wstring_view Name, ULONG Type, const void* Data, size_t Size)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    return NT_SUCCESS(status) ? db::PutValue(key, Name, Type, Data, Size) : status;
}

NTSTATUS SetString(std::wstring_view Path, std::wstring_view Name, std::wstring_view Text)
{
    // REG_SZ data is stored with its terminating NUL counted, so "ab" stores 6 bytes.
    std::wstring withNul(Text);
    withNul.push_back(L'\0');
    return SetValue(Path, Name, 1 /* REG_SZ */, withNul.data(), withNul.size() * sizeof(WCHAR));
}

NTSTATUS QueryValue(std::wstring_view Path, std::wstring_view Name, Value& Out)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    if (!NT_SUCCESS(status))
        return status;
    db::StoredValue stored;
    status = db::GetValue(key, Name, stored);
    // Out is left untouched unless the value was read.
    if (NT_SUCCESS(status)) {
        Out.Type = stored.Type;
        Out.Data = std::move(stored.Data);
    }
    return status;
}

NTSTATUS DeleteValue(std::wstring_view Path, std::wstring_view Name)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    return NT_SUCCESS(status) ? db::RemoveValue(key, Name) : status;
}

NTSTATUS DeleteKeyTree(std::wstring_view Path)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    // Removes the subkeys too, unlike ZwDeleteKey, which refuses a key that has subkeys.
    return NT_SUCCESS(status) ? db::RemoveKey(key, true) : status;
}

NTSTATUS ListSubkeys(std::wstring_view Path, std::vector<std::wstring>& Names)
{
    Names.clear();
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    // Asks for index 0, 1, 2, … until SubkeyAt fails. STATUS_NO_MORE_ENTRIES past the end is the
    // normal stop and becomes success. If Resolve failed, the loop never runs and its status is
    // returned. A failure partway through leaves Names partly filled.
    for (ULONG i = 0; NT_SUCCESS(status); ++i) {
        std::wstring name;
        LONGLONG written = 0;
        status = db::SubkeyAt(key, i, name, written);
        if (NT_SUCCESS(status))
            Names.push_back(std::move(name));
    }
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

NTSTATUS ListValues(std::wstring_view Path, std::vector<std::wstring>& Names)
{
    Names.clear();
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    // Same pattern as ListSubkeys. Each value's data is fetched and dropped, because only the
    // names are kept.
    for (ULONG i = 0; NT_SUCCESS(status); ++i) {
        std::wstring name;
        db::StoredValue value;
        status = db::ValueAt(key, i, name, value);
        if (NT_SUCCESS(status))
            Names.push_back(std::move(name));
    }
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

} // namespace standin::store

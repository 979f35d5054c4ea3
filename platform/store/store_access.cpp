// Direct access to the registry by path, for the host, tests and the
// user-mode layer.
#include "registry_db.h"
#include "registry_path.h"

#include <standin/store.h>

namespace standin::store {
namespace {

NTSTATUS Resolve(std::u16string_view Path, db::KeyId& Key)
{
    std::vector<std::u16string> parts;
    NTSTATUS status = path::Split(Path, true, parts);
    if (!NT_SUCCESS(status))
        return status;
    return path::ResolveAbsolute(parts, Key);
}

} // namespace

NTSTATUS CreateKeyTree(std::u16string_view Path)
{
    std::vector<std::u16string> parts;
    NTSTATUS status = path::Split(Path, true, parts);
    if (!NT_SUCCESS(status))
        return status;
    if (db::Fold(parts[0]) != u"REGISTRY")
        return STATUS_OBJECT_PATH_NOT_FOUND;
    db::KeyId key = db::kRootKey;
    for (size_t i = 1; i < parts.size() && NT_SUCCESS(status); ++i) {
        bool created = false;
        status = db::CreateChild(key, parts[i], key, created);
    }
    return status;
}

NTSTATUS KeyExists(std::u16string_view Path)
{
    db::KeyId key = 0;
    return Resolve(Path, key);
}

NTSTATUS SetValue(std::u16string_view Path, std::u16string_view Name, ULONG Type, const void* Data, size_t Size)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    return NT_SUCCESS(status) ? db::PutValue(key, Name, Type, Data, Size) : status;
}

NTSTATUS SetString(std::u16string_view Path, std::u16string_view Name, std::u16string_view Text)
{
    std::u16string withNul(Text);
    withNul.push_back(u'\0');
    return SetValue(Path, Name, 1 /* REG_SZ */, withNul.data(), withNul.size() * sizeof(char16_t));
}

NTSTATUS QueryValue(std::u16string_view Path, std::u16string_view Name, Value& Out)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    if (!NT_SUCCESS(status))
        return status;
    db::StoredValue stored;
    status = db::GetValue(key, Name, stored);
    if (NT_SUCCESS(status)) {
        Out.Type = stored.Type;
        Out.Data = std::move(stored.Data);
    }
    return status;
}

NTSTATUS DeleteValue(std::u16string_view Path, std::u16string_view Name)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    return NT_SUCCESS(status) ? db::RemoveValue(key, Name) : status;
}

NTSTATUS DeleteKeyTree(std::u16string_view Path)
{
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    return NT_SUCCESS(status) ? db::RemoveKey(key, true) : status;
}

NTSTATUS ListSubkeys(std::u16string_view Path, std::vector<std::u16string>& Names)
{
    Names.clear();
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    for (ULONG i = 0; NT_SUCCESS(status); ++i) {
        std::u16string name;
        LONGLONG written = 0;
        status = db::SubkeyAt(key, i, name, written);
        if (NT_SUCCESS(status))
            Names.push_back(std::move(name));
    }
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

NTSTATUS ListValues(std::u16string_view Path, std::vector<std::u16string>& Names)
{
    Names.clear();
    db::KeyId key = 0;
    NTSTATUS status = Resolve(Path, key);
    for (ULONG i = 0; NT_SUCCESS(status); ++i) {
        std::u16string name;
        db::StoredValue value;
        status = db::ValueAt(key, i, name, value);
        if (NT_SUCCESS(status))
            Names.push_back(std::move(name));
    }
    return status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : status;
}

} // namespace standin::store

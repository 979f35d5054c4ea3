#pragma once
// The registry database: keys as a tree of rows, values typed blobs. Every
// process of a machine root opens the same file; each change is one
// transaction, so another process sees it as soon as the call returns.
#include <ntdef.h>
#include <ntstatus.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin::store::db {

using KeyId = int64_t;

// The row of "\Registry"; every absolute path is resolved from it.
constexpr KeyId kRootKey = 1;

struct StoredValue {
    ULONG Type = 0;
    std::vector<uint8_t> Data;
};

// Upper-cases a name the way key and value names are compared.
std::wstring Fold(std::wstring_view Name);

// Looks up one child by name; STATUS_OBJECT_NAME_NOT_FOUND when missing.
NTSTATUS FindChild(KeyId Parent, std::wstring_view Name, KeyId& Child);
// Opens or creates one child. Created tells which.
NTSTATUS CreateChild(KeyId Parent, std::wstring_view Name, KeyId& Child, bool& Created);
// STATUS_SUCCESS while the key exists, else STATUS_KEY_DELETED.
NTSTATUS KeyAlive(KeyId Key);

NTSTATUS GetValue(KeyId Key, std::wstring_view Name, StoredValue& Out);
NTSTATUS PutValue(KeyId Key, std::wstring_view Name, ULONG Type, const void* Data, size_t Size);
NTSTATUS RemoveValue(KeyId Key, std::wstring_view Name);
// Deletes the key; with Recursive unset, a key with subkeys gives
// STATUS_CANNOT_DELETE.
NTSTATUS RemoveKey(KeyId Key, bool Recursive);

// The Index-th subkey (in name order) or value (in creation order);
// STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS SubkeyAt(KeyId Key, ULONG Index, std::wstring& Name, LONGLONG& LastWriteTime);
NTSTATUS ValueAt(KeyId Key, ULONG Index, std::wstring& Name, StoredValue& Out);

// Closes this process's connection (the next call opens the current root).
void Close();

} // namespace standin::store::db

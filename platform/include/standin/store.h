#pragma once
// The machine's persistent state (not part of Windows): the registry
// database under the machine root, shared by every process of that root, and
// the controls the host and tests use.
#include <ntdef.h>
#include <ntstatus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::store {

// The machine root is a folder; the registry lives in it as one database
// file. Setting it closes this process's connection to the previous root.
// The folder is created on first use.
void SetMachineRoot(const std::string& Path);
// Sets the root from the named environment variable; false (and nothing
// changed) when the variable is unset or empty.
bool SetMachineRootFromEnvironment(const char* Variable);
// The root in use: the one set, else a per-user folder named "winroot" in the
// runtime directory (or the temporary directory).
std::string MachineRoot();
// The registry database's path under the root.
std::string RegistryPath();

// While false, every open or create at or below \Registry\Machine\SOFTWARE
// fails with STATUS_OBJECT_NAME_NOT_FOUND, as before Windows has loaded that
// hive. Per process; true by default.
void SetSoftwareHiveLoaded(bool Loaded);
bool SoftwareHiveLoaded();

// Direct access by absolute kernel path ("\Registry\Machine\..."), for the
// host, tests and the user-mode layer. No access checks: callers decide.
struct Value {
    ULONG Type = 0;
    std::vector<uint8_t> Data;
};

// Creates the key and any missing parents.
NTSTATUS CreateKeyTree(std::wstring_view Path);
NTSTATUS KeyExists(std::wstring_view Path);
NTSTATUS SetValue(std::wstring_view Path, std::wstring_view Name, ULONG Type, const void* Data, size_t Size);
// REG_SZ with its terminating NUL.
NTSTATUS SetString(std::wstring_view Path, std::wstring_view Name, std::wstring_view Text);
NTSTATUS QueryValue(std::wstring_view Path, std::wstring_view Name, Value& Out);
NTSTATUS DeleteValue(std::wstring_view Path, std::wstring_view Name);
// Deletes the key with all its subkeys and values.
NTSTATUS DeleteKeyTree(std::wstring_view Path);
// Names of the subkeys and of the values of a key, in enumeration order.
NTSTATUS ListSubkeys(std::wstring_view Path, std::vector<std::wstring>& Names);
NTSTATUS ListValues(std::wstring_view Path, std::vector<std::wstring>& Names);

} // namespace standin::store

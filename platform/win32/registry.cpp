// The registry for programs: HKEY_LOCAL_MACHINE is the machine's store,
// the same keys and values the kernel sees through the Zw calls. Everyone
// may read it; only an administrator may create keys or change values, as
// the hive's access rules on Windows have it.
#include "win32_private.h"

#include <ntstatus.h>
#include <standin/store.h>

#include <cstdlib>
#include <cstring>

namespace standin::win32 {
namespace {

// The native name of HKEY_LOCAL_MACHINE. Every path built here starts with it, and the store
// functions take these full paths.
constexpr std::wstring_view MachineHive = L"\\Registry\\Machine";

// The handle-table object for an opened key. Its path and granted rights are fixed at open, so
// later checks through the handle test only these rights, not who the caller is now.
class RegKey final : public HandleObject {
public:
    RegKey(std::wstring Path, REGSAM Access) : Path(std::move(Path)), Access(Access) {}
    const std::wstring Path;
    const REGSAM Access;
};

// A request holding any of these rights is a write request. A non-administrator is refused at open
// time, not only when a write is tried.
constexpr REGSAM WriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The key rights a request stands for, as granted under the hive's
// rules: MAXIMUM_ALLOWED gets what the caller may have.
REGSAM Granted(REGSAM Desired)
{
    // Strips the generic bits, the WOW64 view selectors and MAXIMUM_ALLOWED, so only specific key
    // rights remain, then adds the key rights each generic bit maps to. Example: GENERIC_READ |
    // KEY_WOW64_64KEY becomes KEY_READ alone.
    REGSAM rights = Desired & ~REGSAM(KEY_WOW64_64KEY | KEY_WOW64_32KEY | GENERIC_READ | GENERIC_WRITE |
                                      GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (Desired & (GENERIC_READ | GENERIC_EXECUTE))
        rights |= KEY_READ;
    if (Desired & GENERIC_WRITE)
        rights |= KEY_WRITE;
    if (Desired & GENERIC_ALL)
        rights |= KEY_ALL_ACCESS;
    // MAXIMUM_ALLOWED resolves to what the caller may hold, so on its own it always passes
    // Permitted.
    if (Desired & MAXIMUM_ALLOWED)
        rights |= IsAdministrator() ? KEY_ALL_ACCESS : KEY_READ;
    return rights;
}

bool Permitted(REGSAM Rights)
{
    // Read-only requests pass for everyone; a request with any write right passes only for an
    // administrator.
    return (Rights & WriteRights) == 0 || IsAdministrator();
}

// The key behind a handle: its path and the rights it was opened with.
LSTATUS KeyOf(HKEY Key, std::wstring& Path, REGSAM& Access)
{
    // HKEY_LOCAL_MACHINE is never in the handle table. Every use answers it with the hive path and
    // the caller's maximum rights, as worked out at that moment.
    if (Key == HKEY_LOCAL_MACHINE) {
        Path = MachineHive;
        Access = Granted(MAXIMUM_ALLOWED);
        return ERROR_SUCCESS;
    }
    // The other predefined keys (the classes, the users' hives) are not
    // kept on this machine.
    const auto key = ReferenceHandleAs<RegKey>(reinterpret_cast<HANDLE>(Key));
    // Any handle that does not resolve to a RegKey ends here, including the other predefined keys.
    if (!key)
        return ERROR_INVALID_HANDLE;
    Path = key->Path;
    Access = key->Access;
    return ERROR_SUCCESS;
}

// Base\SubKey; a subkey that starts with a backslash names nothing.
LSTATUS Below(const std::wstring& Base, LPCWSTR SubKey, std::wstring& Path)
{
    // A null subkey counts as empty and names the base key itself.
    std::wstring_view sub = SubKey ? std::wstring_view(SubKey) : std::wstring_view();
    if (!sub.empty() && sub.front() == L'\\')
        return ERROR_BAD_PATHNAME;
    // Only one trailing backslash is dropped. Example: base "\Registry\Machine" with "Software\"
    // gives "\Registry\Machine\Software".
    if (!sub.empty() && sub.back() == L'\\')
        sub.remove_suffix(1);
    Path = sub.empty() ? Base : Base + L"\\" + std::wstring(sub);
    return ERROR_SUCCESS;
}

// Store results are NTSTATUS; the Reg functions hand back the Win32 code Windows would give for
// them.
LSTATUS ErrorOf(NTSTATUS Status)
{
    return LSTATUS(RtlNtStatusToDosError(Status));
}

HKEY NewKey(std::wstring Path, REGSAM Access)
{
    // The handle table holds the shared RegKey; RegCloseKey takes it out again.
    return reinterpret_cast<HKEY>(standin::InsertHandle(std::make_shared<RegKey>(std::move(Path), Access)));
}

// Reads a value through a handle that must allow queries.
LSTATUS Query(HKEY Key, LPCWSTR ValueName, store::Value& Out)
{
    std::wstring path;
    REGSAM access = 0;
    if (LSTATUS e = KeyOf(Key, path, access); e != ERROR_SUCCESS)
        return e;
    // Uses the rights granted at open, so a key opened only with KEY_SET_VALUE cannot be read
    // through.
    if ((access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // A null value name means the key's default value, the one with the empty name.
    return ErrorOf(store::QueryValue(path, ValueName ? ValueName : L"", Out));
}

// Maps a stored type to its RRF_RT_* bit, so RegGetValueW can test it against the caller's
// restriction mask.
DWORD RestrictionOf(DWORD Type)
{
    switch (Type) {
    case REG_NONE:
        return RRF_RT_REG_NONE;
    case REG_SZ:
        return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
        return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
        return RRF_RT_REG_BINARY;
    case REG_DWORD:
        return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
        return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
        return RRF_RT_REG_QWORD;
    default:
        // A type with no bit here fails every mask except RRF_RT_ANY, and RegGetValueW skips the
        // test for RRF_RT_ANY.
        return 0; // only "any type" takes it
    }
}

// %NAME% replaced by the environment variable's value; names that are not
// set stay as they are.
std::wstring Expand(std::wstring_view Text)
{
    // Example: "%A%%B%" with A unset and B set to "x". "%A" is copied and scanning restarts at the
    // second %. "%%" is then an empty name, so one % is copied. "%B%" becomes "x", giving "%A%x".
    // A lone % with no partner, as in "100%", is copied as it is.
    std::wstring out;
    size_t i = 0;
    while (i < Text.size()) {
        const size_t open = Text.find(L'%', i);
        const size_t close = open == std::wstring_view::npos ? open : Text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            out.append(Text.substr(i));
            break;
        }
        out.append(Text.substr(i, open - i));
        const std::wstring_view name = Text.substr(open + 1, close - open - 1);
        // An empty name, from "%%", is never looked up. Names go to getenv as UTF-8 and values
        // come back as UTF-16.
        const char* value = name.empty() ? nullptr : std::getenv(standin::text::Utf8FromWide(name).c_str());
        if (value) {
            out.append(standin::text::WideFromUtf8(value));
            i = close + 1;
        } else {
            // Copies only the opening % and the name. The closing % is left at i so the next pass
            // can treat it as an opening %.
            out.append(Text.substr(open, close - open));
            i = close; // the closing % may open the next name
        }
    }
    return out;
}

bool IsString(DWORD Type)
{
    return Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ;
}

// String data with the terminators RegGetValueW promises: one NUL for a
// string, two for a list.
void Terminate(DWORD Type, std::vector<uint8_t>& Data)
{
    // Sizes are in bytes; the stored data may have an odd length or lack terminators.
    constexpr size_t Unit = sizeof(WCHAR);
    // Whether the Back-th unit from the end is there and is NUL.
    const auto nulAt = [&](size_t Back) {
        // Back 1 is the last unit and Back 2 the one before it; data too short to have that unit
        // counts as not NUL.
        if (Data.size() < Unit * Back)
            return false;
        for (size_t k = 0; k < Unit; ++k)
            if (Data[Data.size() - Unit * Back + k] != 0)
                return false;
        return true;
    };
    // Pads an odd byte count with a zero byte first, so the NUL checks look at whole units: 5
    // bytes become 6.
    if (Data.size() % Unit)
        Data.resize(Data.size() + Unit - Data.size() % Unit, 0);
    // Example: REG_MULTI_SZ L"a\0" (4 bytes) already ends in NUL, but the unit before is 'a', so a
    // second NUL makes 6 bytes. Empty data gets one NUL and stays at 2 bytes, since the list check
    // needs more than one unit.
    if (!nulAt(1))
        Data.insert(Data.end(), Unit, 0);
    if (Type == REG_MULTI_SZ && Data.size() > Unit && !nulAt(2))
        Data.insert(Data.end(), Unit, 0);
}

} // namespace
} // namespace standin::win32

using namespace standin::win32;

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    UNREFERENCED_PARAMETER(ulOptions);
    // The result is cleared before any other check, so the caller sees null on every later
    // failure.
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::wstring base, path;
    REGSAM baseAccess = 0;
    if (LSTATUS e = KeyOf(hKey, base, baseAccess); e != ERROR_SUCCESS)
        return e;
    if (LSTATUS e = Below(base, lpSubKey, path); e != ERROR_SUCCESS)
        return e;
    // The rights come from samDesired alone; the rights of the base handle do not limit the new
    // one.
    const REGSAM rights = Granted(samDesired);
    if (!Permitted(rights))
        return ERROR_ACCESS_DENIED;
    // The key must already exist; otherwise the store's status is returned as its Win32 code.
    if (NTSTATUS status = standin::store::KeyExists(path); !NT_SUCCESS(status))
        return ErrorOf(status);
    *phkResult = NewKey(path, rights);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition)
{
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(lpClass);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    // Unlike RegOpenKeyExW, a null subkey is refused here. An empty one names the base key and
    // opens it as existing.
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Every key is kept across boots here: a volatile key cannot be made.
    if (dwOptions != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    std::wstring base, path;
    REGSAM baseAccess = 0;
    if (LSTATUS e = KeyOf(hKey, base, baseAccess); e != ERROR_SUCCESS)
        return e;
    if (LSTATUS e = Below(base, lpSubKey, path); e != ERROR_SUCCESS)
        return e;
    const REGSAM rights = Granted(samDesired);
    // Existence is checked first because creating needs KEY_CREATE_SUB_KEY on the parent. So a
    // non-administrator can still open an existing key for reading through this call.
    const bool exists = NT_SUCCESS(standin::store::KeyExists(path));
    // Creating a key writes its parent.
    if (!Permitted(rights) || (!exists && !Permitted(KEY_CREATE_SUB_KEY)))
        return ERROR_ACCESS_DENIED;
    if (!exists) {
        if (NTSTATUS status = standin::store::CreateKeyTree(path); !NT_SUCCESS(status))
            return ErrorOf(status);
    }
    // The existence result from before the create decides the disposition.
    if (lpdwDisposition)
        *lpdwDisposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *phkResult = NewKey(path, rights);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // HKEY_LOCAL_MACHINE was never put in the handle table, so closing it is a successful no-op.
    if (hKey == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    const HANDLE handle = reinterpret_cast<HANDLE>(hKey);
    // The handle number is gone once taken out of the table; the RegKey object lives on while
    // another thread still holds a reference to it.
    if (!standin::TakeHandleAs<RegKey>(handle))
        return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    // A buffer without a size is refused; a size without a buffer is a size query.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    standin::store::Value value;
    if (LSTATUS e = Query(hKey, lpValueName, value); e != ERROR_SUCCESS)
        return e;
    if (lpType)
        *lpType = value.Type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    // The caller's room is read before *lpcbData is overwritten with the needed size. Example: a
    // 4-byte buffer for a 10-byte value returns ERROR_MORE_DATA with *lpcbData set to 10 and the
    // buffer untouched. Unlike RegGetValueW, no terminators are added.
    const DWORD room = *lpcbData;
    *lpcbData = DWORD(value.Data.size());
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (room < value.Data.size())
        return ERROR_MORE_DATA;
    if (!value.Data.empty())
        std::memcpy(lpData, value.Data.data(), value.Data.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData)
{
    // The WOW64 subkey flags are accepted and have no effect here.
    constexpr DWORD Known = RRF_RT_ANY | RRF_NOEXPAND | RRF_ZEROONFAILURE | RRF_SUBKEY_WOW6464KEY |
                            RRF_SUBKEY_WOW6432KEY;
    const DWORD restriction = dwFlags & RRF_RT_ANY;
    // A restriction that includes REG_EXPAND_SZ needs RRF_NOEXPAND unless it is RRF_RT_ANY.
    // Expansion turns such values into REG_SZ, so the REG_EXPAND_SZ bit could never match.
    if ((dwFlags & ~Known) != 0 || restriction == 0 || (pvData != nullptr && pcbData == nullptr) ||
        ((restriction & RRF_RT_REG_EXPAND_SZ) && restriction != RRF_RT_ANY && !(dwFlags & RRF_NOEXPAND)))
        return ERROR_INVALID_PARAMETER;

    const DWORD room = pcbData ? *pcbData : 0;
    // Zeroes the whole buffer the caller offered, using the size read before *pcbData is
    // rewritten.
    const auto failed = [&](LSTATUS Error) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && room)
            std::memset(pvData, 0, room);
        return Error;
    };

    HKEY key = hkey;
    HKEY opened = nullptr;
    // The subkey is opened read-only for this one query and closed before the query's result is
    // acted on, so neither path leaves a handle open.
    if (lpSubKey && *lpSubKey) {
        if (LSTATUS e = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &opened); e != ERROR_SUCCESS)
            return failed(e);
        key = opened;
    }
    standin::store::Value value;
    const LSTATUS queried = Query(key, lpValue, value);
    if (opened)
        RegCloseKey(opened);
    if (queried != ERROR_SUCCESS)
        return failed(queried);

    DWORD type = value.Type;
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        // The data is read as UTF-16 units and any odd trailing byte is dropped. The text is cut
        // at its first NUL, expanded and given one NUL. It is then reported as REG_SZ, so the
        // restriction test sees REG_SZ.
        std::wstring text(value.Data.size() / sizeof(WCHAR), L'\0');
        std::memcpy(text.data(), value.Data.data(), text.size() * sizeof(WCHAR));
        text = Expand(text.substr(0, text.find(L'\0')));
        text.push_back(L'\0');
        value.Data.assign(reinterpret_cast<const uint8_t*>(text.data()),
                          reinterpret_cast<const uint8_t*>(text.data() + text.size()));
        type = REG_SZ;
    }
    if (restriction != RRF_RT_ANY) {
        // RRF_RT_DWORD and RRF_RT_QWORD each include the REG_BINARY bit. The next check lets
        // binary data through only at the exact width: a 3-byte REG_BINARY asked for as
        // RRF_RT_DWORD gives ERROR_DATATYPE_MISMATCH.
        if ((restriction & RestrictionOf(type)) == 0)
            return failed(ERROR_UNSUPPORTED_TYPE);
        // Binary data stands in for a number only when it has its size.
        if (type == REG_BINARY && ((restriction == RRF_RT_DWORD && value.Data.size() != 4) ||
                                   (restriction == RRF_RT_QWORD && value.Data.size() != 8)))
            return failed(ERROR_DATATYPE_MISMATCH);
    }
    // Terminators are added before the size is reported, so the size the caller gets includes
    // them.
    if (IsString(type))
        Terminate(type, value.Data);
    if (pdwType)
        *pdwType = type;
    if (pcbData == nullptr)
        return ERROR_SUCCESS;
    *pcbData = DWORD(value.Data.size());
    if (pvData == nullptr)
        return ERROR_SUCCESS;
    // *pcbData already holds the needed size here; with RRF_ZEROONFAILURE the caller's buffer is
    // also zeroed.
    if (room < value.Data.size())
        return failed(ERROR_MORE_DATA);
    std::memcpy(pvData, value.Data.data(), value.Data.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData)
{
    UNREFERENCED_PARAMETER(Reserved);
    std::wstring path;
    REGSAM access = 0;
    if (LSTATUS e = KeyOf(hKey, path, access); e != ERROR_SUCCESS)
        return e;
    // Write access is judged by the rights granted at open, not by whether the caller is an
    // administrator now.
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // Null data with a zero size stores an empty value; only null data with a nonzero size is
    // refused.
    if (lpData == nullptr && cbData != 0)
        return ERROR_NOACCESS;
    return ErrorOf(standin::store::SetValue(path, lpValueName ? lpValueName : L"", dwType, lpData, cbData));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    std::wstring path;
    REGSAM access = 0;
    if (LSTATUS e = KeyOf(hKey, path, access); e != ERROR_SUCCESS)
        return e;
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // A null name deletes the default value.
    return ErrorOf(standin::store::DeleteValue(path, lpValueName ? lpValueName : L""));
}

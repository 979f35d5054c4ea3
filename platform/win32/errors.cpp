// The thread's last error, and NTSTATUS to Win32 error codes as Windows
// maps them for a program (the codes the kernel, drivers and the registry
// give back through DeviceIoControl, the registry functions and SetupAPI).
#include "win32_private.h"

#include <ntstatus.h>

#include <algorithm>
#include <array>
#include <unistd.h>
#include <utility>

namespace {

// Each thread keeps its own last error, so a failure on one thread never overwrites what another
// thread reads; a new thread starts at ERROR_SUCCESS.
thread_local DWORD t_LastError = ERROR_SUCCESS;

// NTSTATUS is signed; the table is keyed and compared on its unsigned bit pattern, so error
// statuses with the top bits set sort after success and informational ones.
constexpr ULONG U(NTSTATUS S)
{
    return static_cast<ULONG>(S);
}

// Sorted by status, so a lookup is a binary search.
constexpr auto Table = [] {
    // The array size must match the entries listed. More entries will not compile. Fewer leave a
    // value-initialized {0, 0} pair that duplicates STATUS_SUCCESS and trips the static_assert
    // below.
    std::array<std::pair<ULONG, ULONG>, 59> t{{
        {U(STATUS_SUCCESS), ERROR_SUCCESS},
        {U(STATUS_PENDING), ERROR_IO_PENDING},
        {U(STATUS_MORE_ENTRIES), ERROR_MORE_DATA},
        {U(STATUS_SOME_NOT_MAPPED), ERROR_SOME_NOT_MAPPED},
        {U(STATUS_BUFFER_OVERFLOW), ERROR_MORE_DATA},
        {U(STATUS_DEVICE_BUSY), ERROR_BUSY},
        {U(STATUS_NO_MORE_ENTRIES), ERROR_NO_MORE_ITEMS},
        {U(STATUS_UNSUCCESSFUL), ERROR_GEN_FAILURE},
        {U(STATUS_NOT_IMPLEMENTED), ERROR_INVALID_FUNCTION},
        {U(STATUS_INVALID_INFO_CLASS), ERROR_INVALID_PARAMETER},
        {U(STATUS_INFO_LENGTH_MISMATCH), ERROR_BAD_LENGTH},
        {U(STATUS_ACCESS_VIOLATION), ERROR_NOACCESS},
        {U(STATUS_INVALID_HANDLE), ERROR_INVALID_HANDLE},
        {U(STATUS_INVALID_PARAMETER), ERROR_INVALID_PARAMETER},
        {U(STATUS_NO_SUCH_DEVICE), ERROR_FILE_NOT_FOUND},
        {U(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION},
        {U(STATUS_MORE_PROCESSING_REQUIRED), ERROR_MORE_DATA},
        {U(STATUS_NO_MEMORY), ERROR_NOT_ENOUGH_MEMORY},
        {U(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED},
        {U(STATUS_BUFFER_TOO_SMALL), ERROR_INSUFFICIENT_BUFFER},
        {U(STATUS_OBJECT_TYPE_MISMATCH), ERROR_INVALID_HANDLE},
        {U(STATUS_OBJECT_NAME_INVALID), ERROR_INVALID_NAME},
        {U(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND},
        {U(STATUS_OBJECT_NAME_COLLISION), ERROR_ALREADY_EXISTS},
        {U(STATUS_OBJECT_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND},
        {U(STATUS_OBJECT_PATH_SYNTAX_BAD), ERROR_BAD_PATHNAME},
        {U(STATUS_DATA_OVERRUN), ERROR_IO_DEVICE},
        {U(STATUS_DATA_ERROR), ERROR_CRC},
        {U(STATUS_DELETE_PENDING), ERROR_ACCESS_DENIED},
        {U(STATUS_REVISION_MISMATCH), ERROR_REVISION_MISMATCH},
        {U(STATUS_INSUFFICIENT_RESOURCES), ERROR_NO_SYSTEM_RESOURCES},
        {U(STATUS_DEVICE_NOT_READY), ERROR_NOT_READY},
        {U(STATUS_IO_TIMEOUT), ERROR_SEM_TIMEOUT},
        {U(STATUS_NOT_SUPPORTED), ERROR_NOT_SUPPORTED},
        {U(STATUS_INTERNAL_ERROR), ERROR_INTERNAL_ERROR},
        {U(STATUS_INVALID_PARAMETER_1), ERROR_INVALID_PARAMETER},
        {U(STATUS_INVALID_PARAMETER_2), ERROR_INVALID_PARAMETER},
        {U(STATUS_INVALID_PARAMETER_3), ERROR_INVALID_PARAMETER},
        {U(STATUS_INVALID_PARAMETER_4), ERROR_INVALID_PARAMETER},
        {U(STATUS_INVALID_PARAMETER_5), ERROR_INVALID_PARAMETER},
        {U(STATUS_CANCELLED), ERROR_OPERATION_ABORTED},
        {U(STATUS_CANNOT_DELETE), ERROR_ACCESS_DENIED},
        {U(STATUS_REGISTRY_CORRUPT), ERROR_REGISTRY_CORRUPT},
        {U(STATUS_REGISTRY_IO_FAILED), ERROR_REGISTRY_IO_FAILED},
        {U(STATUS_KEY_DELETED), ERROR_KEY_DELETED},
        {U(STATUS_INVALID_DEVICE_STATE), ERROR_BAD_COMMAND},
        {U(STATUS_INVALID_BUFFER_SIZE), ERROR_INVALID_USER_BUFFER},
        {U(STATUS_CONNECTION_DISCONNECTED), ERROR_NETNAME_DELETED},
        {U(STATUS_CONNECTION_RESET), ERROR_NETNAME_DELETED},
        {U(STATUS_NOT_FOUND), ERROR_NOT_FOUND},
        {U(STATUS_CONNECTION_REFUSED), ERROR_CONNECTION_REFUSED},
        {U(STATUS_ADDRESS_NOT_ASSOCIATED), ERROR_ADDRESS_NOT_ASSOCIATED},
        {U(STATUS_NETWORK_UNREACHABLE), ERROR_NETWORK_UNREACHABLE},
        {U(STATUS_HOST_UNREACHABLE), ERROR_HOST_UNREACHABLE},
        {U(STATUS_PROTOCOL_UNREACHABLE), ERROR_PROTOCOL_UNREACHABLE},
        {U(STATUS_PORT_UNREACHABLE), ERROR_PORT_UNREACHABLE},
        {U(STATUS_NO_MATCH), ERROR_NO_MATCH},
        {U(STATUS_DEVICE_REMOVED), ERROR_DEVICE_REMOVED},
        {U(STATUS_NOINTERFACE), ERROR_NOINTERFACE},
    }};
    // Sorting at compile time lets entries be listed in any order; pairs compare by status first,
    // then by error.
    std::sort(t.begin(), t.end());
    return t;
}();
// Runs on the sorted table: lower_bound would only ever find the first of two entries for one
// status, so a duplicate would silently hide a mapping.
static_assert(std::adjacent_find(Table.begin(), Table.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }) == Table.end(),
              "each status is mapped once");

} // namespace

DWORD WINAPI GetLastError(VOID)
{
    return t_LastError;
}

VOID WINAPI SetLastError(DWORD ErrorCode)
{
    t_LastError = ErrorCode;
}

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status)
{
    // The masks below test the customer bit, the facility and the severity fields of this unsigned
    // value. Example: 0x80070005 has no customer bit, facility 7 and a nonzero severity, so it
    // returns 5 (ERROR_ACCESS_DENIED) without touching the table.
    const ULONG s = static_cast<ULONG>(Status);
    // A customer-defined code is nobody's to translate.
    if ((s & 0x20000000) != 0)
        return s;
    // A Win32 error carried in an NTSTATUS (facility 7).
    if ((s & 0x3FFF0000) == 0x00070000 && (s & 0xC0000000) != 0)
        return s & 0xFFFF;
    // Binary search for the first entry not below {s, 0}; the 0 makes the probe sort no later than
    // any real entry for s. Example: STATUS_ACCESS_DENIED lands on its own pair and gives
    // ERROR_ACCESS_DENIED.
    const auto it = std::lower_bound(Table.begin(), Table.end(), std::pair<ULONG, ULONG>{s, 0});
    if (it != Table.end() && it->first == s)
        return it->second;
    // A status that is not a customer code, not a wrapped Win32 error and not in the table comes
    // back as ERROR_MR_MID_NOT_FOUND rather than failing.
    return ERROR_MR_MID_NOT_FOUND;
}

namespace standin::win32 {

// An administrator here is a process whose effective user id on the host is 0; the registry and
// device functions call this before every write.
bool IsAdministrator()
{
    return ::geteuid() == 0;
}

} // namespace standin::win32

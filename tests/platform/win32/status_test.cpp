// NTSTATUS to Win32 error codes, as a program sees a driver's or the
// registry's status.
#include <windows.h>
#include <winternl.h>

#include <ntstatus.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Every row is converted and compared with its expected Win32 code. The mapping is many to one:
// STATUS_INVALID_PARAMETER and STATUS_INVALID_PARAMETER_4 both give 87.
// STATUS_OBJECT_NAME_NOT_FOUND and STATUS_NO_SUCH_DEVICE both give 2. STATUS_BUFFER_OVERFLOW and
// STATUS_MORE_PROCESSING_REQUIRED share 234. Wrapped Win32 errors, customer-defined statuses and
// unknown ones each follow their own rule, as the grouped rows show.
TEST(RtlNtStatusToDosError, MapsWhatDriversAndTheRegistryReturn)
{
    const struct {
        NTSTATUS Status;
        ULONG Error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 997},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_NO_MORE_ENTRIES, 259},
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_NOT_IMPLEMENTED, 1},
        {STATUS_INVALID_HANDLE, 6},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_INVALID_PARAMETER_4, 87},
        {STATUS_NO_SUCH_DEVICE, 2},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_MORE_PROCESSING_REQUIRED, 234},
        {STATUS_NO_MEMORY, 8},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_OBJECT_TYPE_MISMATCH, 6},
        {STATUS_OBJECT_NAME_INVALID, 123},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_OBJECT_NAME_COLLISION, 183},
        {STATUS_OBJECT_PATH_NOT_FOUND, 3},
        {STATUS_OBJECT_PATH_SYNTAX_BAD, 161},
        {STATUS_DATA_OVERRUN, 1117},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_DEVICE_NOT_READY, 21},
        {STATUS_NOT_SUPPORTED, 50},
        {STATUS_INTERNAL_ERROR, 1359},
        {STATUS_CANCELLED, 995},
        {STATUS_CANNOT_DELETE, 5},
        {STATUS_REGISTRY_CORRUPT, 1015},
        {STATUS_REGISTRY_IO_FAILED, 1016},
        {STATUS_KEY_DELETED, 1018},
        {STATUS_INVALID_DEVICE_STATE, 22},
        {STATUS_INVALID_BUFFER_SIZE, 1784},
        {STATUS_CONNECTION_DISCONNECTED, 64},
        {STATUS_NOT_FOUND, 1168},
        {STATUS_NO_MATCH, 1169},
        {STATUS_DEVICE_REMOVED, 1617},
        {STATUS_SOME_NOT_MAPPED, 1301},
        // A Win32 error wrapped in an NTSTATUS comes back out.
        {NTSTATUS(0xC0070005), 5},
        {NTSTATUS(0x80070057), 87},
        // A customer-defined status is passed through.
        {NTSTATUS(0xE0001234), 0xE0001234},
        // A status without a Win32 equivalent.
        {NTSTATUS(0xC0DE0001), 317},
    };
    // The status is printed in hex on a mismatch, so a failing row can be found by its value.
    for (const auto& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(c.Status), c.Error) << std::hex << "status 0x" << ULONG(c.Status);
}

// The last error is kept per thread. A new thread starts at 0, and its own SetLastError(87) leaves
// the main thread's 5 untouched.
TEST(LastError, BelongsToTheThread)
{
    SetLastError(5);
    DWORD other = 0;
    // The thread is joined before the checks, so its read into other has finished and nothing
    // races with the main thread's reads.
    std::thread([&] {
        other = GetLastError();
        SetLastError(87);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

} // namespace

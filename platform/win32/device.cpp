// Device files: a device interface opened through the machine's system
// calls, and the I/O controls sent on it. Each open file has its own
// connection to the machine, which knows who the caller is.
#include "devinfo.h"
#include "win32_private.h"

#include <ntstatus.h>
#include <standin/syscall.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace standin::win32 {
namespace {

class DeviceFile final : public HandleObject {
public:
    ~DeviceFile() override
    {
        if (Host && Host->Connected())
            Host->CloseHandle(Id);
    }
    std::mutex Lock; // one request at a time on the connection
    std::unique_ptr<syscall::SystemCalls> Host;
    uint32_t Id = 0;
};

// A host that went away while a file was open: the device is gone.
NTSTATUS StatusOfReply(const syscall::CallResult& Result, const syscall::SystemCalls& Host)
{
    return Host.Connected() ? NTSTATUS(Result.Status) : STATUS_DEVICE_REMOVED;
}

} // namespace
} // namespace standin::win32

using namespace standin::win32;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    UNREFERENCED_PARAMETER(dwDesiredAccess);
    UNREFERENCED_PARAMETER(dwShareMode);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    UNREFERENCED_PARAMETER(hTemplateFile);
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Requests complete before DeviceIoControl returns; there is nothing
    // to overlap.
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // Only device interfaces are files on this machine.
    const std::wstring link = LinkOfUserPath(lpFileName);
    if (link.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<DeviceFile>();
    // Without a running machine no device is there.
    file->Host = standin::syscall::ConnectToMachine();
    if (!file->Host) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const auto result = file->Host->OpenLink(standin::text::Utf8FromWide(link), file->Id);
    if (!result.Ok()) {
        FailStatus(StatusOfReply(result, *file->Host));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return standin::InsertHandle(std::move(file));
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    const auto file = ReferenceHandleAs<DeviceFile>(hDevice);
    if (!file)
        return Fail(ReferenceHandle(hDevice) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    if ((lpOverlapped == nullptr && lpBytesReturned == nullptr) || (lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);

    std::vector<uint8_t> input(nInBufferSize);
    if (nInBufferSize != 0)
        std::memcpy(input.data(), lpInBuffer, nInBufferSize);
    // The output buffer goes along as the caller has it: a property set
    // carries its value there, and a driver reads it in place.
    const auto* outBytes = static_cast<const uint8_t*>(lpOutBuffer);
    std::vector<uint8_t> output(outBytes, outBytes + nOutBufferSize);
    uint32_t returned = 0;
    NTSTATUS status;
    {
        std::lock_guard guard(file->Lock);
        const auto result = file->Host->Ioctl(file->Id, dwIoControlCode, input, nOutBufferSize, output, &returned);
        status = StatusOfReply(result, *file->Host);
    }
    if (!output.empty() && NT_SUCCESS(status))
        std::memcpy(lpOutBuffer, output.data(), std::min<size_t>(output.size(), nOutBufferSize));

    // The count comes back on success and on a warning (a size query's
    // STATUS_BUFFER_OVERFLOW tells the size needed); not on an error.
    if (!NT_ERROR(status)) {
        if (lpBytesReturned)
            *lpBytesReturned = returned;
        if (lpOverlapped)
            lpOverlapped->InternalHigh = returned;
    }
    if (lpOverlapped)
        lpOverlapped->Internal = ULONG_PTR(ULONG(status));
    if (!NT_SUCCESS(status))
        return FailStatus(status);
    return TRUE;
}

// The standard handles and the console: a standard handle is the process's
// descriptor 0, 1 or 2; it is a console when that descriptor is a terminal.
// The console takes UTF-16 and shows it (the terminal gets UTF-8); a file
// or pipe gets the bytes it is given.
#include "win32_private.h"

#include <ntstatus.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace standin::win32 {
namespace {

class StdHandle final : public HandleObject {
public:
    explicit StdHandle(int Fd) : Fd(Fd) {}
    const int Fd;
};

constexpr DWORD ConsoleOutputMode = 0x0001 | 0x0002; // processed output, wrap at end of line
constexpr DWORD ConsoleInputMode = 0x0001 | 0x0002 | 0x0004; // processed, line and echo input

DWORD ErrorOfErrno(int Error)
{
    switch (Error) {
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EPIPE:
        return ERROR_NO_DATA; // the reading end of the pipe is closed
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_WRITE_FAULT;
    }
}

// Writes everything; false with the Win32 error when the descriptor fails.
bool WriteAll(int Fd, const void* Data, size_t Bytes, DWORD& Error)
{
    const auto* p = static_cast<const char*>(Data);
    while (Bytes > 0) {
        const ssize_t n = ::write(Fd, p, Bytes);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Error = ErrorOfErrno(errno);
            return false;
        }
        p += n;
        Bytes -= size_t(n);
    }
    return true;
}

std::shared_ptr<StdHandle> ConsoleOf(HANDLE Handle)
{
    auto handle = ReferenceHandleAs<StdHandle>(Handle);
    return handle && ::isatty(handle->Fd) ? handle : nullptr;
}

} // namespace
} // namespace standin::win32

using namespace standin::win32;

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    int fd;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        fd = 0;
        break;
    case STD_OUTPUT_HANDLE:
        fd = 1;
        break;
    case STD_ERROR_HANDLE:
        fd = 2;
        break;
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // A process started without the descriptor has no such handle.
    if (::fcntl(fd, F_GETFD) < 0)
        return nullptr;
    static std::mutex lock;
    static HANDLE handles[3] = {};
    std::lock_guard guard(lock);
    if (handles[fd] == nullptr || !ReferenceHandle(handles[fd]))
        handles[fd] = standin::InsertHandle(std::make_shared<StdHandle>(fd));
    return handles[fd];
}

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
    const auto console = ConsoleOf(hConsoleHandle);
    if (!console)
        return Fail(ERROR_INVALID_HANDLE);
    if (lpMode == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *lpMode = console->Fd == 0 ? ConsoleInputMode : ConsoleOutputMode;
    return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved)
{
    UNREFERENCED_PARAMETER(lpReserved);
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = 0;
    const auto console = ConsoleOf(hConsoleOutput);
    if (!console)
        return Fail(ERROR_INVALID_HANDLE);
    if (lpBuffer == nullptr && nNumberOfCharsToWrite != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string text = standin::text::Utf8FromWide({static_cast<const WCHAR*>(lpBuffer), nNumberOfCharsToWrite});
    DWORD error = ERROR_SUCCESS;
    if (!WriteAll(console->Fd, text.data(), text.size(), error))
        return Fail(error);
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    const auto file = ReferenceHandleAs<StdHandle>(hFile);
    if (!file)
        return Fail(ReferenceHandle(hFile) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    // Without an OVERLAPPED structure the count is where the result goes.
    if ((lpOverlapped == nullptr && lpNumberOfBytesWritten == nullptr) ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD error = ERROR_SUCCESS;
    if (!WriteAll(file->Fd, lpBuffer, nNumberOfBytesToWrite, error))
        return Fail(error);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    if (lpOverlapped) {
        lpOverlapped->Internal = STATUS_SUCCESS;
        lpOverlapped->InternalHigh = nNumberOfBytesToWrite;
    }
    return TRUE;
}

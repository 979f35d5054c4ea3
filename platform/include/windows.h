/*
 * Declares the Win32 types, error codes and functions that console programs of this platform call,
 * on top of the base types of ntdef.h and the registry rights and sharing flags of winnt.h. Device
 * handles come from CreateFileW, are used by DeviceIoControl and are released with CloseHandle.
 * Registry keys follow the same order: RegOpenKeyExW or RegCreateKeyExW, then the query, get, set
 * and delete calls, then RegCloseKey. Most functions report failure through the thread's last
 * error, while the registry functions return their Win32 error code directly as an LSTATUS.
 */
#pragma once
// The Win32 API as console programs use it: errors, handles and files,
// device I/O controls, the console, text conversions and the registry.
// Functions set the thread's last error as Windows documents for each.
#include <ntdef.h>
#include <winnt.h>

#ifndef BOOL_DEFINED
#define BOOL_DEFINED
// The BOOL_DEFINED guard lets windns.h and this header both define BOOL, in either order of
// inclusion, without a redefinition.
typedef int BOOL;
typedef BOOL* PBOOL;
#endif
typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef DWORD* LPDWORD;
typedef WORD* PWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef CHAR* LPCH;
typedef const CHAR* LPCCH;
typedef const CHAR* PCCH;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWCH;
typedef const WCHAR* LPCWCH;
typedef LONG LSTATUS;
typedef ULONG_PTR DWORD_PTR;
typedef HANDLE* LPHANDLE;
// Each handle kind points at its own incomplete struct, so the compiler rejects passing an HKEY
// where an HWND or HINSTANCE is expected.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
// HMODULE and HINSTANCE are the same type and can be passed for each other.
typedef HINSTANCE HMODULE;

// The failure value of CreateFileW is -1 as a handle, not NULL, so callers must compare against
// INVALID_HANDLE_VALUE.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Counts characters, including the terminating null.
#define MAX_PATH 260

// Win32 error codes (GetLastError, and the registry functions' results).
#define NO_ERROR 0L
// ERROR_SUCCESS and NO_ERROR are both 0; registry results are compared against ERROR_SUCCESS.
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DUP_NAME 52L
#define ERROR_UNEXP_NET_ERR 59L
#define ERROR_NETNAME_DELETED 64L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
// RtlNtStatusToDosError returns this code for an NTSTATUS that has no mapping.
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_NO_SUCH_DEVICE 433L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NOINTERFACE 632L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_MATCH 1169L
#define ERROR_INVALID_NETNAME 1214L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_ADDRESS_ALREADY_ASSOCIATED 1227L
#define ERROR_ADDRESS_NOT_ASSOCIATED 1228L
#define ERROR_NETWORK_UNREACHABLE 1231L
#define ERROR_HOST_UNREACHABLE 1232L
#define ERROR_PROTOCOL_UNREACHABLE 1233L
#define ERROR_PORT_UNREACHABLE 1234L
#define ERROR_CONNECTION_ABORTED 1236L
#define ERROR_SOME_NOT_MAPPED 1301L
#define ERROR_REVISION_MISMATCH 1306L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_DATATYPE_MISMATCH 1629L
#define ERROR_UNSUPPORTED_TYPE 1630L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_INVALID_DATATYPE 1804L
#define ERROR_BAD_DRIVER 2001L
#define ERROR_INVALID_STATE 5023L

// The value is per thread and only meaningful right after a failing call, since later calls may
// overwrite it.
DWORD WINAPI GetLastError(VOID);
VOID WINAPI SetLastError(DWORD ErrorCode);

// Handles and files.
typedef struct _SECURITY_ATTRIBUTES {
    // Must be set to sizeof(SECURITY_ATTRIBUTES).
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// DeviceIoControl accepts only a NULL lpOverlapped, so this type appears here only in signatures.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            // Offset and OffsetHigh are the low and high 32 bits of a 64-bit file position;
            // Pointer overlays the same 8 bytes.
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
// Two ULONG_PTR fields (16 bytes), the 8-byte union and the 8-byte event handle give 32 bytes on
// 64-bit targets.
static_assert(sizeof(OVERLAPPED) == 32);

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_OVERLAPPED 0x40000000

// Opens a device interface path ("\\?\..." as SetupAPI gives it) through
// the machine's host. A path that names nothing present, or a machine whose
// host does not run: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Synchronous only (lpOverlapped must be NULL). A failure status of the
// driver gives FALSE with its Win32 error; a warning (such as a buffer
// overflow) gives FALSE too, but *lpBytesReturned is set.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
// Each handle from CreateFileW is closed exactly once; it must not be used after this call.
BOOL WINAPI CloseHandle(HANDLE hObject);

// The console and the standard handles.
#define STD_INPUT_HANDLE ((DWORD)-10)
// The identifiers are small negative numbers cast to DWORD, e.g. -11 becomes 0xFFFFFFF5.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// The handle may be a redirected file; GetConsoleMode tells a console apart, choosing
// WriteConsoleW (UTF-16 units) over WriteFile (bytes).
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
// Succeeds only for a handle that is a console (a terminal).
BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
// nNumberOfCharsToWrite counts UTF-16 units.
BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
// The count is in bytes, so UTF-16 text for a redirected handle is first converted, for example
// with WideCharToMultiByte and CP_UTF8.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);

// Text conversions. Only CP_UTF8 is supported (others: ERROR_INVALID_PARAMETER).
#define CP_ACP 0
// CP_ACP and CP_OEMCP are defined for source compatibility only; passing them fails with
// ERROR_INVALID_PARAMETER.
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
// With MB_ERR_INVALID_CHARS or WC_ERR_INVALID_CHARS, malformed input fails with
// ERROR_NO_UNICODE_TRANSLATION instead of being replaced.
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

// A destination size of 0 returns the size needed; a source length of -1 means null-terminated,
// and the count then includes the terminator.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// The registry, on the machine's store. Under HKEY_LOCAL_MACHINE only an
// administrator (root) may create keys or change values.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The predefined keys are 32-bit values sign-extended to pointer width: (LONG)0x80000001 becomes
// 0xFFFFFFFF80000001 on a 64-bit target.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// The RRF_RT flags limit which stored value types RegGetValueW accepts; a value of another type
// fails with ERROR_UNSUPPORTED_TYPE.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
// Including REG_BINARY lets a binary value of the right size be read as a DWORD or QWORD.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffff
// These flags select the 64-bit or 32-bit registry view for the subkey.
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#define RRF_NOEXPAND 0x10000000
// RRF_ZEROONFAILURE zero-fills the caller's buffer when the call fails.
#define RRF_ZEROONFAILURE 0x20000000

// Opens only an existing key; a missing key gives ERROR_FILE_NOT_FOUND.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Opens the key if it exists, else creates it; lpdwDisposition receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
// lpcbData is in and out, in bytes; a buffer too small gives ERROR_MORE_DATA with the needed size
// in *lpcbData.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);
// Opens lpSubKey (NULL for hkey itself), reads one value and closes it again; string results are
// null-terminated.
LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData);
// cbData is in bytes and for strings includes the terminator: L"abc" takes 8 bytes.
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

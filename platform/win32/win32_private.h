#pragma once
// What the user-mode stand-in's parts share: the thread's last error, the
// process's handle table, name comparison and who the caller is.
#include <windows.h>
#include <winternl.h>

#include <standin/object.h>
#include <standin/text.h>

#include <memory>
#include <string>
#include <string_view>

namespace standin::win32 {

// Sets the last error and returns FALSE (or whatever the caller passes on).
inline BOOL Fail(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

// Sets the last error from an NTSTATUS (as RtlNtStatusToDosError maps it).
inline BOOL FailStatus(NTSTATUS Status)
{
    return Fail(RtlNtStatusToDosError(Status));
}

// Whether the calling process may change the machine: root is an
// administrator, every other user is not.
bool IsAdministrator();

// What a program's handle refers to. Destroying it releases what it holds.
class HandleObject : public standin::KernelObject {};

// The program's handles live in the stand-in's one table (standin::
// InsertHandle, RemoveHandle). Handles are multiples of 4, never NULL or
// INVALID_HANDLE_VALUE; only objects of this kind are found through them.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle);

template <typename T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE Handle)
{
    return std::dynamic_pointer_cast<T>(ReferenceHandle(Handle));
}

// Names compared as Windows compares object and registry names: without
// regard to the case of letters.
bool EqualNoCase(std::wstring_view A, std::wstring_view B);

} // namespace standin::win32

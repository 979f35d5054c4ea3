// The process's handles, what CreateFileW, GetStdHandle and the registry's
// keys hand out and CloseHandle takes back, live in the stand-in's one
// handle table.
#include "win32_private.h"

namespace standin::win32 {

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle)
{
    return standin::LookupHandleAs<HandleObject>(Handle);
}

} // namespace standin::win32

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // The object goes when its last user lets go of it (a request in
    // flight on another thread keeps it alive until it returns).
    if (!standin::TakeHandleAs<standin::win32::HandleObject>(hObject))
        return standin::win32::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

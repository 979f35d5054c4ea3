#pragma once
// The stand-in's one handle table. Objects reachable through a HANDLE, the
// kernel's (thread objects, registry keys, ...) and a user-mode program's
// (files, devices, registry keys), derive from KernelObject; ZwClose and
// CloseHandle remove the handle and drop that reference.
#include <memory>
#include <ntdef.h>

namespace standin {

struct KernelObject {
    virtual ~KernelObject() = default;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> Object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE Handle);
// Removes the handle; false when it was not open.
bool RemoveHandle(HANDLE Handle);
// Removes the handle and hands back the reference it held (null when it
// was not open, or named an object that is not a T).
template <typename T>
std::shared_ptr<T> TakeHandleAs(HANDLE Handle);
size_t OpenHandleCount();
// The open handles whose objects Counts accepts.
size_t OpenHandleCount(bool (*Counts)(const KernelObject&));

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE Handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(Handle));
}

// The untyped form of TakeHandleAs: Accepts decides, under the table's
// lock, whether the object may be taken.
std::shared_ptr<KernelObject> TakeHandle(HANDLE Handle, bool (*Accepts)(const KernelObject&));

template <typename T>
std::shared_ptr<T> TakeHandleAs(HANDLE Handle)
{
    return std::static_pointer_cast<T>(
        TakeHandle(Handle, [](const KernelObject& O) { return dynamic_cast<const T*>(&O) != nullptr; }));
}

} // namespace standin

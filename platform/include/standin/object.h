#pragma once
// The stand-in's handle table. Kernel objects reachable through a HANDLE
// (thread objects, registry keys, ...) derive from KernelObject; ZwClose
// removes the handle and drops that reference.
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
size_t OpenHandleCount();

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE Handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(Handle));
}

} // namespace standin

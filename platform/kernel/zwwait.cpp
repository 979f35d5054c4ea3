// Waiting on an object through its handle.
#include "kernel_private.h"

NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "ZwWaitForSingleObject above PASSIVE_LEVEL", KeGetCurrentIrql());
    auto object = standin::LookupHandle(Handle);
    if (!object)
        return STATUS_INVALID_HANDLE;
    auto thread = std::dynamic_pointer_cast<standin::detail::ThreadObj>(object);
    if (!thread)
        return STATUS_OBJECT_TYPE_MISMATCH; // only thread handles are waitable here
    // The handle keeps the object alive for the whole wait.
    return KeWaitForSingleObject(&thread->Body, Executive, KernelMode, Alertable, Timeout);
}

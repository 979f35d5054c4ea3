// Event objects that a client passes by handle, as CreateEvent gives them.
#include "portcls_private.h"

namespace standin::portcls::detail {

std::shared_ptr<EventObject> ReferenceEvent(HANDLE Handle)
{
    // The returned shared pointer keeps the EventObject alive for as long as the caller holds it.
    return LookupHandleAs<EventObject>(Handle);
}

} // namespace standin::portcls::detail

namespace standin::ks {

HANDLE CreateEventHandle(bool ManualReset)
{
    auto object = std::make_shared<portcls::detail::EventObject>();
    // ManualReset picks a notification event, which stays signalled until reset; otherwise a
    // synchronization event, which releases one waiter and resets itself. Both start unsignalled.
    KeInitializeEvent(&object->Event, ManualReset ? NotificationEvent : SynchronizationEvent, FALSE);
    return InsertHandle(std::move(object));
}

bool WaitEvent(HANDLE Event, ULONG64 TimeoutUs)
{
    auto object = portcls::detail::ReferenceEvent(Event);
    if (!object)
        return false;
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout in 100 ns units, so 250 µs becomes -2500.
    timeout.QuadPart = -LONGLONG(TimeoutUs * 10);
    return KeWaitForSingleObject(&object->Event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

PKEVENT EventOf(HANDLE Event)
{
    auto object = portcls::detail::ReferenceEvent(Event);
    return object ? &object->Event : nullptr;
}

void CloseEventHandle(HANDLE Event)
{
    // Only a handle that resolves to an EventObject is removed; any other handle is left alone.
    if (portcls::detail::ReferenceEvent(Event))
        RemoveHandle(Event);
}

} // namespace standin::ks

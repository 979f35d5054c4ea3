// Subdevices (a port's filter made reachable through device interfaces) and
// the physical connections between the filters of a device.
#include "portcls_private.h"

#include <ntrtl.h>

#include <algorithm>

namespace standin::portcls::detail {
namespace {

// One registered filter: the port, the device it was registered for, and the interface links
// enabled for it, in the order CategoriesOf gave their categories.
struct Subdevice {
    CPort* Port = nullptr; // holds a reference
    PDEVICE_OBJECT DeviceObject = nullptr;
    std::vector<std::wstring> Links;
};

// A pin-to-pin link recorded in the direction given. Unregistering must repeat that direction,
// while PhysicalConnectionOf matches either end.
struct Connection {
    PDEVICE_OBJECT DeviceObject;
    CPort* From; // no reference: a port forgets its connections when it goes
    ULONG FromPin;
    CPort* To;
    ULONG ToPin;
};

// Lock guards both vectors. RetireSubdevice is always called after it has been dropped.
struct Registry {
    std::mutex Lock;
    std::vector<Subdevice> Subdevices;
    std::vector<Connection> Connections;
};

Registry& TheRegistry()
{
    static auto* registry = new Registry; // lives until the process ends
    return *registry;
}

// Links name files: case does not matter.
std::wstring Fold(std::wstring_view Text)
{
    // Only A to Z are lowered; every other character, including non-ASCII letters, must match
    // exactly.
    std::wstring out(Text);
    for (auto& c : out) {
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c - L'A' + L'a');
    }
    return out;
}

void SetInterfaceState(const std::wstring& Link, bool Enable)
{
    UNICODE_STRING text;
    // The UNICODE_STRING borrows Link's buffer for this call only. Length is in bytes, so a
    // 40-character link gives 80.
    text.Buffer = const_cast<PWCH>(Link.c_str());
    text.Length = USHORT(Link.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    IoSetDeviceInterfaceState(&text, Enable ? TRUE : FALSE);
}

// The categories a filter stands in, as the port driver sees them.
std::vector<GUID> CategoriesOf(CPort* Port)
{
    const PCFILTER_DESCRIPTOR* d = Port->Descriptor();
    std::vector<GUID> out;
    // Categories listed in the descriptor are used as they stand; the defaults below apply only
    // when it lists none.
    if (d->CategoryCount != 0 && d->Categories != nullptr) {
        out.assign(d->Categories, d->Categories + d->CategoryCount);
        return out;
    }
    out.push_back(KSCATEGORY_AUDIO);
    // A topology port gets AUDIO and TOPOLOGY; every other kind gets AUDIO, REALTIME and the flow
    // categories found below.
    if (Port->Kind() == PortKind::Topology) {
        out.push_back(KSCATEGORY_TOPOLOGY);
        return out;
    }
    out.push_back(KSCATEGORY_REALTIME);
    bool render = false, capture = false;
    for (ULONG i = 0; i < d->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& pin = Port->Pin(i)->KsPinDescriptor;
        // Only sink pins count. Flow IN marks a render filter and OUT a capture filter, and one
        // filter can be both. Example: a wave port whose only sink pin flows in gets AUDIO,
        // REALTIME and RENDER.
        if (pin.Communication != KSPIN_COMMUNICATION_SINK)
            continue;
        render |= pin.DataFlow == KSPIN_DATAFLOW_IN;
        capture |= pin.DataFlow == KSPIN_DATAFLOW_OUT;
    }
    if (render)
        out.push_back(KSCATEGORY_RENDER);
    if (capture)
        out.push_back(KSCATEGORY_CAPTURE);
    return out;
}

// Takes a subdevice out of the registry (the registry's lock held) and
// returns it; the caller disables its interfaces and releases it.
bool TakeSubdevice(Registry& r, CPort* Port, Subdevice& Out)
{
    // Matches by port alone. At most one entry per port exists, because PcRegisterSubdevice
    // refuses a second.
    auto it = std::find_if(r.Subdevices.begin(), r.Subdevices.end(),
                           [&](const Subdevice& s) { return s.Port == Port; });
    if (it == r.Subdevices.end())
        return false;
    // Out takes over the entry's port reference.
    Out = std::move(*it);
    r.Subdevices.erase(it);
    return true;
}

// Disables every link, clears the port's own copy of them, releases its children, then drops the
// reference the registry held. S.Port must not be used afterwards.
void RetireSubdevice(Subdevice& S)
{
    for (const auto& link : S.Links)
        SetInterfaceState(link, false);
    S.Port->SetLinks({});
    S.Port->ReleaseChildren();
    ReleasePort(S.Port);
}

} // namespace

// Returns the port with a new reference the caller must release, or null. The comparison ignores
// ASCII case.
CPort* FindSubdevice(std::wstring_view Link)
{
    const std::wstring wanted = Fold(Link);
    auto& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    for (const auto& s : r.Subdevices) {
        for (const auto& link : s.Links) {
            if (Fold(link) == wanted) {
                AddRefPort(s.Port);
                return s.Port;
            }
        }
    }
    return nullptr;
}

void ForgetPortConnections(CPort* Port)
{
    auto& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    // Connections hold raw pointers without references, so a departing port's entries are removed
    // at either end and across all devices.
    std::erase_if(r.Connections, [&](const Connection& c) { return c.From == Port || c.To == Port; });
}

// Uses the first connection touching this pin at either end, sets OtherPin to the far pin and Link
// to the far port's first interface link. If the far port is not registered or has no links, Link
// is cleared and the result is still true. False means no connection, and then Link and OtherPin
// are left untouched.
bool PhysicalConnectionOf(CPort* Port, ULONG PinId, std::wstring& Link, ULONG& OtherPin)
{
    auto& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    for (const auto& c : r.Connections) {
        CPort* other = nullptr;
        if (c.From == Port && c.FromPin == PinId) {
            other = c.To;
            OtherPin = c.ToPin;
        } else if (c.To == Port && c.ToPin == PinId) {
            other = c.From;
            OtherPin = c.FromPin;
        } else {
            continue;
        }
        for (const auto& s : r.Subdevices) {
            if (s.Port == other && !s.Links.empty()) {
                Link = s.Links.front();
                return true;
            }
        }
        Link.clear();
        return true;
    }
    return false;
}

NTSTATUS CPort::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    PAGED_CODE();
    // PortFromUnknown returns a reference, which is released at the end on every path.
    CPort* target = PortFromUnknown(Unknown);
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    Subdevice taken;
    bool found;
    {
        auto& r = TheRegistry();
        std::lock_guard guard(r.Lock);
        found = TakeSubdevice(r, target, taken);
        // A null DeviceObject removes the port's subdevice whichever device it belongs to.
        // Otherwise a subdevice of another device is put back, now at the end of the list, and
        // reported as not found.
        if (found && DeviceObject != nullptr && taken.DeviceObject != DeviceObject) {
            r.Subdevices.push_back(std::move(taken)); // another device's subdevice
            found = false;
        }
    }
    // Retirement runs without the lock because it releases references and changes interface state.
    if (found)
        RetireSubdevice(taken);
    ReleasePort(target);
    return found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS CPort::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                             PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    CPort* from = PortFromUnknown(FromUnknown);
    CPort* to = PortFromUnknown(ToUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (from != nullptr && to != nullptr) {
        auto& r = TheRegistry();
        std::lock_guard guard(r.Lock);
        // Only an exact match of device, both ports and both pins in the registered direction is
        // removed; the reversed pair is not.
        const size_t removed = std::erase_if(r.Connections, [&](const Connection& c) {
            return c.DeviceObject == DeviceObject && c.From == from && c.FromPin == FromPin && c.To == to &&
                   c.ToPin == ToPin;
        });
        status = removed ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    if (from)
        ReleasePort(from);
    if (to)
        ReleasePort(to);
    return status;
}

} // namespace standin::portcls::detail

using namespace standin::portcls::detail;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    if (DeviceObject == nullptr || Name == nullptr || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    // On success this reference becomes the registry's; each failure path below releases it.
    CPort* port = PortFromUnknown(Unknown);
    if (port == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!port->Initialized()) {
        ReleasePort(port);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Interfaces are registered on the device at the bottom of the stack, which must report an
    // instance id.
    PDEVICE_OBJECT physical = standin::io::BottomOfStack(DeviceObject);
    if (physical == nullptr || standin::io::InstanceIdOf(physical).empty()) {
        ReleasePort(port);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    auto& r = TheRegistry();
    // The lock is held through the whole registration, so two registrations of one port cannot
    // both pass the duplicate check.
    std::lock_guard guard(r.Lock);
    for (const auto& s : r.Subdevices) {
        if (s.Port == port) {
            ReleasePort(port);
            return STATUS_INVALID_DEVICE_STATE; // registered already
        }
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    Subdevice entry;
    entry.Port = port;
    entry.DeviceObject = DeviceObject;
    NTSTATUS status = STATUS_SUCCESS;
    // One interface per category, all sharing Name as the reference string.
    for (const GUID& category : CategoriesOf(port)) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(physical, &category, &reference, &link);
        if (!NT_SUCCESS(status))
            break;
        // The link text is copied and its buffer freed before anything can fail, so no path keeps
        // the buffer.
        std::wstring text(link.Buffer, link.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&link);
        // Checks the new link against every live subdevice's links. A collision stops registration
        // after the link is registered but before it is enabled.
        for (const auto& s : r.Subdevices) {
            for (const auto& other : s.Links) {
                if (Fold(other) == Fold(text))
                    status = STATUS_OBJECT_NAME_COLLISION; // another live subdevice has the name
            }
        }
        if (!NT_SUCCESS(status))
            break;
        SetInterfaceState(text, true);
        entry.Links.push_back(std::move(text));
    }
    // On failure the links already enabled for this entry are disabled again and nothing is
    // recorded.
    if (!NT_SUCCESS(status)) {
        for (const auto& link : entry.Links)
            SetInterfaceState(link, false);
        ReleasePort(port);
        return status;
    }
    // The port gets its own copy of the links before the entry is moved into the registry.
    port->SetLinks(entry.Links);
    r.Subdevices.push_back(std::move(entry)); // keeps the reference taken above
    return STATUS_SUCCESS;
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject)
{
    if (PhysicalDeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *PhysicalDeviceObject = standin::io::BottomOfStack(DeviceObject);
    // A null result also writes null to the output.
    return *PhysicalDeviceObject != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    if (DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    CPort* from = PortFromUnknown(FromUnknown);
    CPort* to = PortFromUnknown(ToUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Both ports must be initialized and each pin index below its port's PinCount. Example: a port
    // with 3 pins accepts pins 0 to 2. Anything else gives STATUS_INVALID_PARAMETER.
    if (from != nullptr && to != nullptr && from->Initialized() && to->Initialized() &&
        FromPin < from->PinCount() && ToPin < to->PinCount()) {
        auto& r = TheRegistry();
        std::lock_guard guard(r.Lock);
        const bool known = std::any_of(r.Connections.begin(), r.Connections.end(), [&](const Connection& c) {
            return c.DeviceObject == DeviceObject && c.From == from && c.FromPin == FromPin && c.To == to &&
                   c.ToPin == ToPin;
        });
        // Registering an identical connection again succeeds without adding a duplicate.
        if (!known)
            r.Connections.push_back(Connection{DeviceObject, from, FromPin, to, ToPin});
        status = STATUS_SUCCESS;
    }
    if (from)
        ReleasePort(from);
    if (to)
        ReleasePort(to);
    return status;
}

namespace standin::portcls {

// The count is read under the lock and can change as soon as it is returned.
size_t RegisteredSubdevices()
{
    auto& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    return r.Subdevices.size();
}

size_t PhysicalConnections()
{
    auto& r = TheRegistry();
    std::lock_guard guard(r.Lock);
    return r.Connections.size();
}

} // namespace standin::portcls

namespace standin::portcls::detail {

// Under the lock, takes out every subdevice of the device and every connection recorded for it,
// then retires the subdevices outside it. Connections recorded under another device object stay,
// even if they name this device's ports.
void RemoveDeviceSubdevices(PDEVICE_OBJECT DeviceObject)
{
    std::vector<Subdevice> taken;
    {
        auto& r = TheRegistry();
        std::lock_guard guard(r.Lock);
        for (auto it = r.Subdevices.begin(); it != r.Subdevices.end();) {
            if (it->DeviceObject == DeviceObject) {
                taken.push_back(std::move(*it));
                // erase returns the next element, so the loop stays valid while removing.
                it = r.Subdevices.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(r.Connections, [&](const Connection& c) { return c.DeviceObject == DeviceObject; });
    }
    for (auto& s : taken)
        RetireSubdevice(s);
}

} // namespace standin::portcls::detail

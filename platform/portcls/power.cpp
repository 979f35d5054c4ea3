// Adapter power management: the power interface a device registers, the
// device power changes the port driver passes to it, and the idle settings
// a port is given.
#include "portcls_private.h"

#include <map>

namespace standin::portcls::detail {
namespace {

// Process-wide power state keyed by device object. Lock guards both maps. Adapter Release and
// power calls run after it is dropped, and AddRef is the only adapter call made while it is held.
struct PowerRegistry {
    std::mutex Lock;
    std::map<PDEVICE_OBJECT, PADAPTERPOWERMANAGEMENT> Adapters; // each holds a reference
    // Each SetIdlePowerManagement call appends here, so the vector holds every setting in call
    // order, not just the latest; RemoveDevice drops it.
    std::map<PDEVICE_OBJECT, std::vector<bool>> IdleSettings;
};

PowerRegistry& ThePower()
{
    static auto* power = new PowerRegistry; // lives until the process ends
    return *power;
}

// A device that goes takes its registrations with it.
const struct DeletionHookInstaller {
    // The hook is installed when this file's statics are constructed, so no outside call is needed
    // to set it up.
    DeletionHookInstaller() { standin::io::SetDeviceDeletionHook(&standin::portcls::RemoveDevice); }
} InstallDeletionHook;

} // namespace

NTSTATUS CPort::RegisterAdapterPowerManagement(PUNKNOWN Unknown, PDEVICE_OBJECT DeviceObject)
{
    return PcRegisterAdapterPowerManagement(Unknown, DeviceObject);
}

NTSTATUS CPort::UnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    return PcUnregisterAdapterPowerManagement(DeviceObject);
}

NTSTATUS CPort::SetIdlePowerManagement(PDEVICE_OBJECT DeviceObject, BOOLEAN Enabled)
{
    PAGED_CODE();
    if (DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto& p = ThePower();
    std::lock_guard guard(p.Lock);
    // Enabled is reduced to bool, so any nonzero BOOLEAN is recorded as true.
    p.IdleSettings[DeviceObject].push_back(Enabled != FALSE);
    return STATUS_SUCCESS;
}

// Returns a referenced pointer that the caller must Release, or null. AddRef runs under the lock,
// so a concurrent unregister cannot drop the last reference between the lookup and the AddRef.
PADAPTERPOWERMANAGEMENT AdapterPowerOf(PDEVICE_OBJECT DeviceObject)
{
    auto& p = ThePower();
    std::lock_guard guard(p.Lock);
    auto it = p.Adapters.find(DeviceObject);
    if (it == p.Adapters.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

} // namespace standin::portcls::detail

using standin::portcls::detail::ThePower;

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject)
{
    PAGED_CODE();
    if (Unknown == nullptr || DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // On success QueryInterface hands back a reference, and the map keeps it.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status))
        return status;
    PADAPTERPOWERMANAGEMENT previous = nullptr;
    {
        auto& p = ThePower();
        std::lock_guard guard(p.Lock);
        // operator[] creates a null slot for a new device. Registering again for the same device
        // replaces the old interface, and that one is released below.
        auto& slot = p.Adapters[static_cast<PDEVICE_OBJECT>(DeviceObject)];
        previous = slot;
        slot = power;
    }
    // The replaced interface is released outside the lock, because Release calls into the adapter.
    if (previous != nullptr)
        previous->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        auto& p = ThePower();
        std::lock_guard guard(p.Lock);
        auto it = p.Adapters.find(DeviceObject);
        if (it == p.Adapters.end())
            return STATUS_NOT_FOUND;
        power = it->second;
        p.Adapters.erase(it);
    }
    // The map's reference is dropped only after the entry is gone and the lock is released.
    power->Release();
    return STATUS_SUCCESS;
}

namespace standin::portcls {

// Takes its own reference so the adapter survives an unregister that races with this call.
// PowerChangeState runs only when QueryPowerChangeState succeeds, and the query's status is what
// is returned.
NTSTATUS ChangeDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        auto& p = ThePower();
        std::lock_guard guard(p.Lock);
        auto it = p.Adapters.find(DeviceObject);
        if (it == p.Adapters.end())
            return STATUS_NOT_FOUND;
        power = it->second;
        power->AddRef();
    }
    POWER_STATE state;
    // Only the DeviceState member of POWER_STATE is set.
    state.DeviceState = State;
    NTSTATUS status = power->QueryPowerChangeState(state);
    if (NT_SUCCESS(status))
        power->PowerChangeState(state);
    power->Release();
    return status;
}

std::vector<bool> IdlePowerSettings(PDEVICE_OBJECT DeviceObject)
{
    auto& p = ThePower();
    std::lock_guard guard(p.Lock);
    auto it = p.IdleSettings.find(DeviceObject);
    // Returns a copy, so callers read it without the lock; an unknown device gives an empty
    // vector.
    return it == p.IdleSettings.end() ? std::vector<bool>{} : it->second;
}

// Subdevices go first, then the power interface. For a device that never registered one, the
// unregister returns STATUS_NOT_FOUND, which is ignored here.
void RemoveDevice(PDEVICE_OBJECT DeviceObject)
{
    detail::RemoveDeviceSubdevices(DeviceObject);
    PcUnregisterAdapterPowerManagement(DeviceObject);
    auto& p = ThePower();
    std::lock_guard guard(p.Lock);
    p.IdleSettings.erase(DeviceObject);
}

} // namespace standin::portcls

#pragma once
// Controls of the stand-in port class driver and kernel streaming for the
// host, the audio engine and tests. Not part of the Windows surface.
//
// A client reaches a filter the way a user-mode program does on Windows: it
// finds the device interface, opens it (a filter handle), sends
// IOCTL_KS_PROPERTY / IOCTL_KS_ENABLE_EVENT / IOCTL_KS_DISABLE_EVENT
// requests with input and output buffers, creates a pin with a
// KSPIN_CONNECT followed by its data format (a pin handle) and sends the
// pin's requests on that. Every buffer is taken with its size; nothing is
// read or written outside the sizes given.
#include <ks.h>
#include <wdm.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace standin::io {

// A physical device object as the Plug and Play manager makes one for a
// device instance ("ROOT\\MEDIA\\0000"); device interfaces registered on it
// are named after the instance. Deleted with IoDeleteDevice.
PDEVICE_OBJECT CreatePhysicalDevice(std::wstring_view InstanceId);
// The instance id of a physical device object; empty for other objects.
std::wstring InstanceIdOf(PDEVICE_OBJECT PhysicalDevice);
// The device a device object is attached to (NULL at the bottom), and the
// bottom of its stack (the physical device object of a device's stack).
PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT Device);
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT Device);
// Device objects created and not deleted.
size_t LiveDevices();
// Called by IoDeleteDevice before a device object goes, so that the port
// driver lets go of what it kept for the device. One hook; the port driver
// installs it when it loads.
using DeviceDeletionHook = void (*)(PDEVICE_OBJECT Device);
void SetDeviceDeletionHook(DeviceDeletionHook Hook);
// The pool tag of device objects (the kernel's own).
constexpr ULONG DeviceTag = ULONG('D') | ULONG('e') << 8 | ULONG('v') << 16 | ULONG('i') << 24;

struct DeviceInterface {
    std::wstring SymbolicLink;
    std::wstring InstanceId;
    std::wstring ReferenceString;
    bool Enabled = false;
};
// Interfaces of a class as the store records them (any process of the
// machine root sees them); enabled ones only unless asked otherwise.
std::vector<DeviceInterface> InterfacesOfClass(const GUID& InterfaceClass, bool EnabledOnly = true);
// What a boot does to the machine's interfaces: every one disabled until a
// driver enables it again (an interface's state does not outlive the
// system that set it). For the host, when it starts.
void ResetInterfaceStates();

} // namespace standin::io

namespace standin::ks {

// Opens a filter through an enabled device interface that a subdevice of
// this process registered: STATUS_OBJECT_NAME_NOT_FOUND when no live
// subdevice answers for the link.
NTSTATUS OpenFilter(std::wstring_view SymbolicLink, HANDLE* Filter);
// Creates a pin instance on a filter: Connect points at ConnectBytes bytes,
// a KSPIN_CONNECT followed by a KSDATAFORMAT (and its attribute list).
NTSTATUS CreatePin(HANDLE Filter, const void* Connect, ULONG ConnectBytes, HANDLE* Pin);
// A kernel-streaming request on a filter or pin handle. BytesReturned gets
// the bytes written to Output (or, for a size query, the size needed).
//
// IOCTL_KS_PROPERTY: Input is the KSPROPERTY (or KSP_PIN, KSP_NODE, ...)
// and what follows it; Output is the value, for a get and a set alike (a
// set's value is read from Output, and nothing is written back). Output
// length 0 asks for the size (STATUS_BUFFER_OVERFLOW). Only the bytes a
// handler reports reach Output. Handlers see a user-mode IRP.
// KSPROPSETID_Pin DATARANGES answers a KSMULTIPLE_ITEM whose items (each at
// a multiple of 8 bytes) are the pin's ranges, each range flagged
// KSDATARANGE_ATTRIBUTES followed by its attribute list; Count counts ranges
// and lists alike. DATAINTERSECTION takes the client's ranges the same way.
// IOCTL_KS_ENABLE_EVENT: Input is a KSEVENT, or a KSE_PIN for a pin's event
// (only an entry with the pin that GenerateEventList names is signalled);
// Output is a KSEVENTDATA with KSEVENTF_EVENT_HANDLE and an event handle.
// IOCTL_KS_DISABLE_EVENT: Input is the same KSEVENTDATA (or nothing: every
// event of the handle).
NTSTATUS DeviceIoControl(HANDLE Handle, ULONG IoControlCode, const void* Input, ULONG InputBytes, void* Output,
                         ULONG OutputBytes, ULONG* BytesReturned);
// Closes a filter or pin handle. Closing a pin takes it back to
// KSSTATE_STOP one step at a time first, as the port does.
NTSTATUS Close(HANDLE Handle);
size_t OpenHandles();

// An event object a client can pass by handle (KSEVENTF_EVENT_HANDLE,
// notification events of the real-time audio set), as CreateEvent gives.
// Auto-reset when ManualReset is false.
HANDLE CreateEventHandle(bool ManualReset);
// Waits up to TimeoutUs (interrupt-time microseconds; the manual clock
// counts) for the event; true when it was set.
bool WaitEvent(HANDLE Event, ULONG64 TimeoutUs);
// The kernel event behind the handle (for a wait on several objects).
PKEVENT EventOf(HANDLE Event);
void CloseEventHandle(HANDLE Event);

} // namespace standin::ks

namespace standin::portcls {

// Objects built on the standard unknown (the port driver's own and every
// miniport's) that are alive now, by class name.
std::map<std::string, size_t> LiveObjects();
size_t LiveObjectCount();

// Miniport engine events written through the ETW helper of a WaveRT port.
struct MiniportEvent {
    int Type = 0;
    ULONGLONG Data[4] = {};
};
std::vector<MiniportEvent> MiniportEvents();
void ClearMiniportEvents();

// Subdevices registered and not unregistered, and physical connections.
size_t RegisteredSubdevices();
size_t PhysicalConnections();

// What the port driver does when Plug and Play removes a device: every
// subdevice of the device is unregistered (its interfaces disabled, its
// miniport released once no filter handle is open), its physical
// connections are forgotten and its power registration is dropped.
void RemoveDevice(PDEVICE_OBJECT DeviceObject);

// A device power change as the power manager asks it of the port driver:
// QueryPowerChangeState, then (if that succeeds) PowerChangeState of the
// adapter's registered IAdapterPowerManagement. STATUS_NOT_FOUND when the
// device registered none; otherwise the query's status.
NTSTATUS ChangeDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
// The idle settings (IPortClsPower::SetIdlePowerManagement) given for a
// device, in order.
std::vector<bool> IdlePowerSettings(PDEVICE_OBJECT DeviceObject);

// Pages of WaveRT buffers allocated (AllocatePagesForMdl) and not freed.
size_t OutstandingPages();

} // namespace standin::portcls

namespace standin::portcls {

// The number of subdevices an adapter's device was added with
// (PcAddAdapterDevice's MaxObjects); 0 for other devices.
ULONG MaxSubdevicesOf(PDEVICE_OBJECT DeviceObject);

} // namespace standin::portcls

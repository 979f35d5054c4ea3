// Finding the driver's wave filter and sending it control property requests.
#include "tsrctl.h"

#include <setupapi.h>
#include <winioctl.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <memory>

namespace {

// Every request sent by ControlPropertyRequest names this property set; its value comes from the
// NETCONTROL_PROPSET_GUID_INIT initializer.
const GUID KSPROPSETID_NetControl = {NETCONTROL_PROPSET_GUID_INIT};

// Matched against each entry of a render device's SPDRP_HARDWAREID list; the doubled backslash is
// one character of the id.
constexpr WCHAR DriverHardwareId[] = L"ROOT\\Tessora";

// Hardware ids are compared as Windows compares them: ignoring letter case.
bool EqualsIgnoringCase(const WCHAR* A, const WCHAR* B)
{
    // Only ASCII a to z are folded to upper case; every other code unit must match exactly.
    auto Fold = [](WCHAR C) { return C >= L'a' && C <= L'z' ? WCHAR(C - L'a' + L'A') : C; };
    for (; *A != L'\0' && *B != L'\0'; ++A, ++B)
        if (Fold(*A) != Fold(*B))
            return false;
    // One string has ended here, so they are equal only if both ended together; a prefix such as
    // "ROOT\Tess" does not match the longer id.
    return *A == *B;
}

bool HasDriverHardwareId(HDEVINFO Set, SP_DEVINFO_DATA* DeviceInfo)
{
    // The last unit is never written, so the list always ends in two NULs.
    WCHAR Ids[1024] = {};
    // A list that does not fit makes the call fail, and the device is then treated as not carrying
    // the id.
    if (!SetupDiGetDeviceRegistryPropertyW(Set, DeviceInfo, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(Ids),
                                           sizeof(Ids) - sizeof(WCHAR), nullptr))
        return false;
    // The list is a sequence of NUL-terminated ids; adding the length plus one lands on the next
    // id, and an empty string marks the end.
    for (const WCHAR* Id = Ids; *Id != L'\0'; Id += std::char_traits<wchar_t>::length(Id) + 1)
        if (EqualsIgnoringCase(Id, DriverHardwareId))
            return true;
    return false;
}

} // namespace

// Walks present render-category interfaces and keeps those whose device carries the hardware id.
// It returns the first one that opens for reading and writing, or INVALID_HANDLE_VALUE, and the
// caller closes the handle.
HANDLE OpenControlDevice()
{
    const HDEVINFO Set =
        SetupDiGetClassDevsW(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (Set == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    HANDLE Device = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA Interface = {};
    Interface.cbSize = sizeof(Interface);
    for (DWORD Index = 0; SetupDiEnumDeviceInterfaces(Set, nullptr, &KSCATEGORY_RENDER, Index, &Interface); ++Index) {
        DWORD Needed = 0;
        // This first call has no buffer and only reports the size in Needed, so its failure is
        // expected.
        SetupDiGetDeviceInterfaceDetailW(Set, &Interface, nullptr, 0, &Needed, nullptr);
        // A size below the fixed structure would leave no room for DevicePath.
        if (Needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::unique_ptr<BYTE[]> Buffer(new (std::nothrow) BYTE[Needed]());
        if (!Buffer)
            continue;
        auto* Detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(Buffer.get());
        // cbSize is the fixed structure's size, not Needed, as the API requires.
        Detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA DeviceInfo = {};
        DeviceInfo.cbSize = sizeof(DeviceInfo);
        if (!SetupDiGetDeviceInterfaceDetailW(Set, &Interface, Detail, Needed, nullptr, &DeviceInfo))
            continue;
        if (!HasDriverHardwareId(Set, &DeviceInfo))
            continue;
        // A matching interface that cannot be opened does not end the search.
        Device = CreateFileW(Detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (Device != INVALID_HANDLE_VALUE)
            break;
    }
    // The list is freed on every path; the opened handle does not depend on it.
    SetupDiDestroyDeviceInfoList(Set);
    return Device;
}

// Sends IOCTL_KS_PROPERTY with the property as input and Value as the output buffer. It returns a
// Win32 code, and ERROR_SUCCESS only when exactly ValueSize bytes came back, for GET and SET
// alike.
DWORD ControlPropertyRequest(HANDLE Device, ULONG PropertyId, ULONG Flags, void* Value, ULONG ValueSize)
{
    static_assert(sizeof(KSPROPERTY) == 24);
    KSPROPERTY Property = {};
    Property.Set = KSPROPSETID_NetControl;
    Property.Id = PropertyId;
    Property.Flags = Flags;
    // A GET zeroes the caller's buffer first, so any bytes the driver leaves untouched read as
    // zero.
    if (Flags & KSPROPERTY_TYPE_GET)
        std::memset(Value, 0, ValueSize);

    DWORD Returned = 0;
    if (!DeviceIoControl(Device, IOCTL_KS_PROPERTY, &Property, sizeof(Property), Value, ValueSize, &Returned, nullptr))
        return GetLastError();
    // Another record size means a driver of another version.
    if (Returned != ValueSize)
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

#pragma once
// A device information set as SetupAPI keeps it, shared by the functions
// that read sets (devinfo.cpp) and those that create devices in one.
#include <setupapi.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace standin::win32 {

struct DeviceElement {
    std::wstring InstanceId; // "ROOT\\MEDIA\\0000"
    GUID ClassGuid{};
    DWORD DevInst = 0;
};

// A device created in a set: not in the device tree until
// DIF_REGISTERDEVICE; meanwhile its ids wait here.
struct PendingDevice {
    std::vector<uint8_t> HardwareIds;
    std::vector<uint8_t> CompatibleIds;
};

struct InterfaceElement {
    std::wstring Link; // the kernel's form, "\??\..."
    GUID InterfaceClass{};
    DWORD Flags = 0;      // SPINT_*
    size_t Device = 0;    // index into DeviceInfoSet::Devices
};

struct DeviceInfoSet {
    static constexpr uint32_t LiveMagic = 0x53564544; // "DEVS"
    uint32_t Magic = LiveMagic;
    bool HasClass = false; // the set was made for one class
    GUID ClassGuid{};
    std::vector<DeviceElement> Devices;
    std::vector<InterfaceElement> Interfaces;
    std::map<std::wstring, PendingDevice> Pending; // by instance id
    std::mutex Lock; // SetupAPI lets several threads use one set
};

// A new, empty set; its handle is what SetupDiGetClassDevsW returns.
HDEVINFO NewDeviceInfoSet(const GUID* ClassGuid);
// The set behind a handle; nullptr (and ERROR_INVALID_HANDLE set) for
// anything that is not a live set.
DeviceInfoSet* SetOf(HDEVINFO Handle);
// Adds a device to a set (or finds it there) and returns its index.
size_t AddDevice(DeviceInfoSet& Set, std::wstring_view InstanceId, const GUID& ClassGuid);
// Fills a caller's SP_DEVINFO_DATA for an element; false with
// ERROR_INVALID_USER_BUFFER when its cbSize is wrong.
bool FillDevInfoData(const DeviceInfoSet& Set, size_t Index, PSP_DEVINFO_DATA Data);
// The element a caller's SP_DEVINFO_DATA names; false with
// ERROR_INVALID_PARAMETER (or ERROR_INVALID_USER_BUFFER) when none.
bool DeviceOf(const DeviceInfoSet& Set, PSP_DEVINFO_DATA Data, size_t& Index);

// Device node handles (DEVINST) of this process: one number per instance
// id, stable for the process's life, never 0.
DWORD DevInstOf(std::wstring_view InstanceId);
bool InstanceIdOfDevInst(DWORD DevInst, std::wstring& InstanceId);

// The user-mode path of a kernel link and back: "\??\X" <-> "\\?\X".
std::wstring UserPathOfLink(std::wstring_view Link);
std::wstring LinkOfUserPath(std::wstring_view Path);

} // namespace standin::win32

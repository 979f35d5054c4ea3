#pragma once
// The driver linked into the program, driven the way the Plug and Play and
// I/O managers drive a loaded image: loaded through the framework's loader
// stub, its device added, Plug and Play and power requests sent down the
// device's stack, unloaded. What the driver does at each step is its own:
// its start installs the endpoint through the adapter object and starts the
// sender engine, its removal stops the engine, its unload ends it.
#include <wdm.h>

#include <string>
#include <string_view>

namespace tsrtest {

// The driver's service key, as the machine hands it to the driver's entry.
inline const std::wstring DriverServiceKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tessora";

class DriverFrame {
public:
    // A physical device object for the instance; the driver is loaded with
    // the service key.
    explicit DriverFrame(std::wstring_view InstanceId = L"ROOT\\MEDIA\\0000");
    // Takes down whatever is still up (TakeDown) and deletes the physical
    // device object.
    ~DriverFrame();
    DriverFrame(const DriverFrame&) = delete;
    DriverFrame& operator=(const DriverFrame&) = delete;

    // The machine's steps.
    NTSTATUS Load();
    NTSTATUS Add();
    NTSTATUS Pnp(UCHAR Minor);
    NTSTATUS Power(DEVICE_POWER_STATE State);
    // A request sent to the top of the device's stack, waited for.
    NTSTATUS SendIrp(UCHAR Major, UCHAR Minor, POWER_STATE PowerState = {});
    void Unload();

    // Load, add and start: the status of the first step that fails.
    NTSTATUS Bring();
    // The device removed if it is there, the driver unloaded if it is loaded.
    void TakeDown();

    // The driver's device object on top of the physical one (NULL before
    // AddDevice and after removal).
    PDEVICE_OBJECT Fdo() const { return Pdo != nullptr ? Pdo->AttachedDevice : nullptr; }

    DRIVER_OBJECT Driver = {};
    DRIVER_EXTENSION Extension = {};
    std::wstring PathText = DriverServiceKey;
    UNICODE_STRING Path = {};
    PDEVICE_OBJECT Pdo = nullptr;
    bool Loaded = false;
};

} // namespace tsrtest

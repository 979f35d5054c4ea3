// Device access as a console program does it: tsrhost runs the installed
// driver on a machine root of the test's own; the test finds the render
// interface through SetupAPI, opens it and sends kernel-streaming property
// requests.
#include <windows.h>
#include <winioctl.h>
#include <ks.h>
#include <setupapi.h>

#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;


// Uppercases ASCII letters only and leaves every other unit as it is. Used to match path text
// regardless of case and to open a device by an uppercased path.
std::wstring Upper(std::wstring Text)
{
    for (auto& c : Text)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - L'a' + L'A');
    return Text;
}

class DeviceAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DRIVER_IMAGE and TSRHOST are paths supplied by the build. The image is copied into the
        // machine's drivers folder; overwriting lets a rerun reuse the same root.
        const fs::path image = DRIVER_IMAGE;
        fs::create_directories(standin::machine::DriversFolder());
        fs::copy_file(image, standin::machine::DriversFolder() + "/" + image.filename().string(),
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(standin::machine::SeedRootDevice(L"ROOT\\MEDIA\\0000", L"ROOT\\Tessora",
                                                   {L"oem0.inf", standin::text::WideFromUtf8(image.filename().string()), L"Tessora"}),
                  STATUS_SUCCESS);
        ASSERT_TRUE(m_Host.Start({TSRHOST, "--root", m_Root.Path()}));
        // This process reaches its machine as the programs do.
        tshost::UseHostSocket();
        tshost::Client probe;
        // The host needs time before it accepts connections, so Connect is retried for up to 30
        // seconds. SetUp fails if it never succeeds.
        ASSERT_TRUE(tsrtest::WaitUntil([&] { return probe.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));
    }

    // The device path of the one present render interface.
    std::wstring RenderPath()
    {
        // Returns an empty string when no interface is present or the detail call fails; callers
        // assert that the result is non-empty.
        HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA item{};
        item.cbSize = sizeof(item);
        std::wstring path;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &item)) {
            DWORD needed = 0;
            // This call only learns the needed size; its failure is expected and ignored.
            SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &needed, nullptr);
            std::vector<uint8_t> buffer(needed);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            detail->cbSize = sizeof(*detail);
            if (SetupDiGetDeviceInterfaceDetailW(set, &item, detail, needed, nullptr, nullptr))
                path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    // Sends a GET request in the pin property set. Returned is preset to 0xFFFF so callers can see
    // whether a failing call wrote it. A smaller InputSize sends a truncated request.
    static BOOL PinRequest(HANDLE Device, ULONG Id, void* Value, DWORD Size, DWORD& Returned,
                           DWORD InputSize = sizeof(KSPROPERTY))
    {
        KSPROPERTY request{};
        request.Set = KSPROPSETID_Pin;
        request.Id = Id;
        request.Flags = KSPROPERTY_TYPE_GET;
        Returned = 0xFFFF;
        return DeviceIoControl(Device, IOCTL_KS_PROPERTY, &request, InputSize, Value, Size, &Returned, nullptr);
    }

    tsrtest::TempMachineRoot m_Root{"tessora-win32-device"};
    tsrtest::ChildProcess m_Host;
};

TEST_F(DeviceAccess, TheRenderInterfaceIsFoundWithItsDevice)
{
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof(item);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &item));
    EXPECT_TRUE(IsEqualGUID(item.InterfaceClassGuid, KSCATEGORY_RENDER));
    EXPECT_EQ(item.Flags & SPINT_ACTIVE, DWORD(SPINT_ACTIVE));
    SP_DEVICE_INTERFACE_DATA next{};
    next.cbSize = sizeof(next);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 1, &next));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));

    // The detail's size first, then the detail with its device.
    DWORD needed = 0;
    // Size query: the call fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(*detail);
    // A buffer two bytes short of the reported size is refused as well.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &item, detail, needed - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    detail->cbSize = needed;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &item, detail, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER)) << "cbSize is the structure's, not the buffer's";
    detail->cbSize = sizeof(*detail);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &item, detail, needed, nullptr, &device));
    const std::wstring path = detail->DevicePath;
    // The reported size is the offset of DevicePath plus the path and its NUL in WCHARs. For
    // example, a 60-character path adds (60 + 1) * 2 = 122 bytes.
    EXPECT_EQ(needed, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(path.substr(0, 4), L"\\\\?\\");
    // Upper makes the search independent of the case in which the path spells the GUID.
    EXPECT_NE(Upper(path).find(L"#{65E8773E-8F56-11D0-A3B9-00A0C9223196}"), std::wstring::npos);

    // The device's hardware ids: a list that ends with two NULs.
    alignas(WCHAR) BYTE ids[2048] = {};
    DWORD type = 0, size = 0;
    // The size is passed as one WCHAR less than the array, so the array keeps a zeroed unit after
    // whatever the call writes.
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids, sizeof(ids) - sizeof(WCHAR),
                                                  &size));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    // 12 letters, the explicit NUL and the literal's own NUL make 14 units, or 28 bytes.
    const std::wstring expected(L"ROOT\\Tessora\0", 14);
    EXPECT_EQ(std::wstring(reinterpret_cast<const WCHAR*>(ids), size / sizeof(WCHAR)), expected);
    // Four bytes cannot hold the list; the call fails but still reports the full 28 bytes.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids, 4, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 14 * sizeof(WCHAR));
    WCHAR instance[64] = {};
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, instance, 64, nullptr));
    EXPECT_EQ(std::wstring(instance), L"ROOT\\MEDIA\\0000");
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Destroying an already destroyed list fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // The same device among the root-enumerated devices of every class.
    set = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA listed{};
    listed.cbSize = sizeof(listed);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &listed));
    EXPECT_EQ(listed.DevInst, device.DevInst);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &listed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceAccess, PropertyRequestsReachTheWaveFilter)
{
    const std::wstring path = RenderPath();
    ASSERT_FALSE(path.empty());
    // The path is a name: its letters' case does not matter.
    const HANDLE device = CreateFileW(Upper(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

    ULONG pins = 0;
    DWORD returned = 0;
    ASSERT_TRUE(PinRequest(device, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins), returned)) << GetLastError();
    // 4 bytes, the size of the ULONG count.
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(pins, 2u) << "the render pin and the bridge pin";

    // A size query is a warning: FALSE, ERROR_MORE_DATA, and the size.
    EXPECT_FALSE(PinRequest(device, KSPROPERTY_PIN_CTYPES, nullptr, 0, returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(returned, 4u);

    // Failures carry the driver's status as a Win32 error; the count is
    // left alone.
    const struct {
        const char* Name;
        ULONG Id;
        DWORD Size;
        DWORD InputSize;
        DWORD Error;
    } failures[] = {
        {"no such property", 99, sizeof(pins), sizeof(KSPROPERTY), ERROR_NOT_FOUND},
        {"too small", KSPROPERTY_PIN_CTYPES, 2, sizeof(KSPROPERTY), ERROR_INSUFFICIENT_BUFFER},
        {"request cut short", KSPROPERTY_PIN_CTYPES, sizeof(pins), 8, ERROR_INVALID_USER_BUFFER},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.Name);
        EXPECT_FALSE(PinRequest(device, f.Id, &pins, f.Size, returned, f.InputSize));
        EXPECT_EQ(GetLastError(), f.Error);
        // On failure Returned keeps PinRequest's preset, 0xFFFF.
        EXPECT_EQ(returned, 0xFFFFu);
    }

    EXPECT_TRUE(CloseHandle(device));
    // After the handle is closed, both the request and a second close fail with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(PinRequest(device, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins), returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceAccess, NoDeviceWithoutItsHost)
{
    const std::wstring path = RenderPath();
    ASSERT_FALSE(path.empty());
    const auto open = [&](const std::wstring& Path) {
        return CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // One extra character makes the path name no device.
    EXPECT_EQ(open(path + L"X"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    const HANDLE device = open(path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Stops the host with SIGTERM and expects it to exit with code 0.
    EXPECT_EQ(m_Host.Stop(SIGTERM), 0);

    // A file open when its device went away.
    ULONG pins = 0;
    DWORD returned = 0;
    // A handle opened before the host stopped now fails with ERROR_DEVICE_REMOVED, yet it still
    // closes normally.
    EXPECT_FALSE(PinRequest(device, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins), returned));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
    EXPECT_TRUE(CloseHandle(device));

    // Once the host is gone, new opens of the same path find nothing.
    EXPECT_EQ(open(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

} // namespace

// The machine loading a small adapter driver image of this test's own: the
// order of the driver's callbacks for each request, device states and
// problem codes in the store, and the accounting at unload.
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <portcls.h>
#include <standin/machine.h>
#include <standin/portcls.h>
#include <standin/store.h>
#include <tssupport/machine_root.h>
#include <zwapi.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace standin::machine;
// The single device instance in the seeded tree, and the service its driver runs as.
constexpr std::wstring_view Instance = L"ROOT\\MEDIA\\0000";
constexpr std::wstring_view Service = L"tstdrv";

// Behaviour bits the test image reads from its service key.
constexpr ULONG FailEntry = 0x1, FailStart = 0x2, RefuseD3 = 0x4, LeakPool = 0x8, LeakObject = 0x10;

class MachineTest : public ::testing::Test {
protected:
    // Copies the image into the machine's driver folder as tstdrv.sys, seeds the root device that
    // names it, and writes Behaviour under the service key. Each test calls it before it boots a
    // Machine.
    void Install(const char* Image = TEST_DRIVER_IMAGE, ULONG Behaviour = 0)
    {
        std::filesystem::create_directories(DriversFolder());
        std::filesystem::copy_file(Image, DriversFolder() + "/tstdrv.sys",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(SeedRootDevice(Instance, L"ROOT\\TSTDRV", {L"oem3.inf", L"tstdrv.sys", std::wstring(Service)}),
                  STATUS_SUCCESS);
        // 4 bytes, matching the REG_DWORD size that the image insists on.
        ASSERT_EQ(standin::store::SetValue(ServiceKeyPath(Service), L"Behaviour", REG_DWORD, &Behaviour, 4),
                  STATUS_SUCCESS);
    }
    // What the driver printed since the last call.
    std::string Calls()
    {
        std::string text = capture_.Text();
        capture_.Clear();
        return text;
    }
    // Falls back to a default DeviceNode when the instance is not found.
    DeviceNode Node() { return FindDevice(Instance).value_or(DeviceNode{}); }

    // Per-test machine root; AnotherProcessSeesTheTree points the probe at its path.
    tsrtest::TempMachineRoot root_;
    // Collects what the image prints through DbgPrint.
    standin::debugprint::Capture capture_;
};

TEST_F(MachineTest, CallbacksRunInOrderThroughTheDeviceLifecycle)
{
    Install();
    Machine machine;
    // Baselines taken before boot. The driver's worker thread should add exactly one while the
    // device is started.
    const ULONG64 threads = standin::kernel::LiveSystemThreads();
    const size_t objects = standin::portcls::LiveObjectCount();
    ASSERT_EQ(machine.Boot(L"studio-pc"), STATUS_SUCCESS);
    // Boot loads the image, adds the device and starts it. 0x00 is IRP_MN_START_DEVICE, and no
    // resources are assigned.
    EXPECT_EQ(Calls(), "[DriverEntry]\n[AddDevice]\n[DispatchPnp 0x00]\n[StartDevice entries=0]\n");
    EXPECT_EQ(Node().State, DeviceState::Started);
    EXPECT_EQ(Node().Power, PowerDeviceD0);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), threads + 1);
    standin::store::Value host;
    // Boot also stores its host name argument as Tcpip's Hostname. sizeof on the wide literal
    // includes the terminating NUL.
    ASSERT_EQ(standin::store::QueryValue(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                         L"Hostname", host),
              STATUS_SUCCESS);
    EXPECT_EQ(host.Data.size(), sizeof(L"studio-pc"));

    // PortCls's device: the default extension, on top of the physical device.
    PDEVICE_OBJECT fdo = machine.FunctionalDevice(Instance);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(standin::io::LowerDeviceOf(fdo), machine.PhysicalDevice(Instance));
    // The functional device's size is the device object plus PortCls's default extension.
    EXPECT_EQ(fdo->Size, sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(standin::portcls::MaxSubdevicesOf(fdo), 2u);
    EXPECT_NE(static_cast<ULONG_PTR*>(fdo->DeviceExtension)[5], 0u); // the driver's word: its framework device

    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_SUCCESS);
    // Going down to D3 asks the driver first and then changes state. Returning to D0 below only
    // changes state, with no query.
    EXPECT_EQ(Calls(), "[QueryPowerChangeState D3]\n[PowerChangeState D3]\n");
    EXPECT_EQ(Node().Power, PowerDeviceD3);
    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Calls(), "[PowerChangeState D0]\n");

    ASSERT_EQ(machine.Stop(Instance), STATUS_SUCCESS);
    // A stop sends IRP_MN_QUERY_STOP_DEVICE (0x05) and then IRP_MN_STOP_DEVICE (0x04), and the
    // stop ends the worker thread.
    EXPECT_EQ(Calls(), "[DispatchPnp 0x05]\n[DispatchPnp 0x04]\n");
    EXPECT_EQ(Node().State, DeviceState::Stopped);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), threads);
    // A stopped device takes no power request.
    EXPECT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(machine.Start(Instance), STATUS_SUCCESS);
    EXPECT_EQ(Calls(), "[DispatchPnp 0x00]\n[StartDevice entries=0]\n");
    // The new start registered power management again.
    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Calls(), "[QueryPowerChangeState D3]\n[PowerChangeState D3]\n");
    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD0), STATUS_SUCCESS);
    Calls();

    ASSERT_EQ(machine.SurpriseRemove(Instance), STATUS_SUCCESS);
    // Surprise removal sends IRP_MN_SURPRISE_REMOVAL (0x17) and then IRP_MN_REMOVE_DEVICE (0x02),
    // and leaves the device-not-there problem.
    EXPECT_EQ(Calls(), "[DispatchPnp 0x17]\n[DispatchPnp 0x02]\n");
    EXPECT_EQ(Node().State, DeviceState::Removed);
    EXPECT_EQ(Node().Problem, ProblemDeviceNotThere);
    EXPECT_EQ(machine.FunctionalDevice(Instance), nullptr);

    // Reboot unloads and reloads the driver, starts the device again, and reports any leaks found
    // at the unload.
    LeakReport r = machine.Reboot();
    EXPECT_TRUE(r.Clean()) << r.Text();
    EXPECT_EQ(Calls(), "[DriverUnload]\n[DriverEntry]\n[AddDevice]\n[DispatchPnp 0x00]\n[StartDevice entries=0]\n");
    EXPECT_EQ(Node().State, DeviceState::Started);

    ASSERT_EQ(machine.Remove(Instance), STATUS_SUCCESS);
    // An orderly removal sends IRP_MN_QUERY_REMOVE_DEVICE (0x01) and then the remove, and sets no
    // problem code.
    EXPECT_EQ(Calls(), "[DispatchPnp 0x01]\n[DispatchPnp 0x02]\n");
    EXPECT_EQ(Node().State, DeviceState::Removed);
    EXPECT_EQ(Node().Problem, ProblemNone);

    r = machine.Unload();
    EXPECT_TRUE(r.Clean()) << r.Text();
    EXPECT_EQ(Calls(), "[DriverUnload]\n");
    EXPECT_EQ(standin::portcls::LiveObjectCount(), objects);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), threads);
}

TEST_F(MachineTest, UnloadRemovesAStartedDevice)
{
    Install();
    Machine machine;
    ASSERT_EQ(machine.Boot(L"pc"), STATUS_SUCCESS);
    Calls();
    LeakReport r = machine.Unload();
    EXPECT_TRUE(r.Clean()) << r.Text();
    // Unload first removes a started device, with a remove IRP only and no query, and leaves it
    // Installed.
    EXPECT_EQ(Calls(), "[DispatchPnp 0x02]\n[DriverUnload]\n");
    EXPECT_EQ(Node().State, DeviceState::Installed);
}

TEST_F(MachineTest, RequestsOutOfStateAreRefused)
{
    Install();
    Machine machine;
    // An unknown instance is rejected even before boot.
    EXPECT_EQ(machine.Stop(L"ROOT\\MEDIA\\0009"), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(machine.Boot(L"pc"), STATUS_SUCCESS);
    EXPECT_EQ(machine.Boot(L"pc"), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine.Start(Instance), STATUS_INVALID_DEVICE_STATE); // already started
    // D2 is refused as an invalid parameter, unlike D0 and D3 above.
    EXPECT_EQ(machine.SetPower(Instance, PowerDeviceD2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(machine.Remove(Instance), STATUS_SUCCESS);
    // A removed device accepts neither kind of removal again.
    EXPECT_EQ(machine.Remove(Instance), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine.SurpriseRemove(Instance), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(machine.Unload().Clean());
}

TEST_F(MachineTest, ARefusedPowerDownChangesNothing)
{
    Install(TEST_DRIVER_IMAGE, RefuseD3);
    Machine machine;
    ASSERT_EQ(machine.Boot(L"pc"), STATUS_SUCCESS);
    Calls();
    // RefuseD3 makes the driver's query fail, so no change follows and the node stays at D0.
    EXPECT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Calls(), "[QueryPowerChangeState D3]\n");
    EXPECT_EQ(Node().Power, PowerDeviceD0);
    EXPECT_TRUE(machine.Unload().Clean());
}

// Each way a device fails to come up: what the driver saw, the problem code,
// and nothing left behind.
TEST_F(MachineTest, AFailedLoadOrStartLeavesAProblemCode)
{
    // One failing boot: the image and Behaviour to install, the expected boot status and problem
    // code, and the driver's printed calls.
    struct Case {
        const char* Name;
        const char* Image;
        ULONG Behaviour;
        NTSTATUS Boot;
        ULONG Problem;
        const char* Calls;
    };
    // With FailStart the start fails and the device is removed again (0x02). FailEntry prints only
    // the entry. The last two images never reach DriverEntry, so they print nothing.
    const Case cases[] = {
        {"start fails", TEST_DRIVER_IMAGE, FailStart, STATUS_DEVICE_NOT_READY, ProblemFailedStart,
         "[DriverEntry]\n[AddDevice]\n[DispatchPnp 0x00]\n[StartDevice entries=0]\n[DispatchPnp 0x02]\n"},
        {"entry fails", TEST_DRIVER_IMAGE, FailEntry, STATUS_UNSUCCESSFUL, ProblemFailedDriverEntry,
         "[DriverEntry]\n"},
        {"image of another framework version", TEST_DRIVER_OLD_IMAGE, 0, STATUS_UNSUCCESSFUL,
         ProblemFailedDriverEntry, ""},
        {"not an image", TEST_NOT_AN_IMAGE, 0, STATUS_DRIVER_UNABLE_TO_LOAD, ProblemDriverFailedLoad, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Install overwrites the previous case's image and service value, and Calls() discards any
        // leftover output.
        Install(c.Image, c.Behaviour);
        Calls();
        const size_t devices = standin::io::LiveDevices();
        Machine machine;
        EXPECT_EQ(machine.Boot(L"pc"), c.Boot);
        EXPECT_EQ(Calls(), c.Calls);
        EXPECT_EQ(Node().State, DeviceState::Failed);
        EXPECT_EQ(Node().Problem, c.Problem);
        // No device object may survive a failed load or start.
        EXPECT_EQ(standin::io::LiveDevices(), devices);
        LeakReport r = machine.Unload();
        EXPECT_TRUE(r.Clean()) << r.Text();
        Calls();
    }
}

TEST_F(MachineTest, UnloadReportsWhatTheDriverLeft)
{
    Install(TEST_DRIVER_IMAGE, LeakPool | LeakObject);
    Machine machine;
    ASSERT_EQ(machine.Boot(L"pc"), STATUS_SUCCESS);
    LeakReport r = machine.Unload();
    EXPECT_FALSE(r.Clean());
    // The leaks are the 40-byte LeakPool block under the image's tag and the CPower from
    // LeakObject. The worker thread was ended by the removal that comes before unload.
    EXPECT_EQ(r.PoolBlocks, 1u);
    EXPECT_EQ(r.PoolBytes, 40u);
    EXPECT_NE(r.PoolDetail.find("TmDr"), std::string::npos) << r.PoolDetail;
    EXPECT_EQ(r.ComObjects, 1u);
    EXPECT_NE(r.ComDetail.find("CPower"), std::string::npos) << r.ComDetail;
    EXPECT_EQ(r.SystemThreads, 0u);
    EXPECT_NE(r.Text().find("pool: 1 blocks, 40 bytes"), std::string::npos) << r.Text();
}

TEST_F(MachineTest, TheImageExportsOnlyTheLoaderStub)
{
    // The image is loaded directly with the host loader, not through Machine, to look up its
    // exported symbols.
    void* image = dlopen(TEST_DRIVER_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();
    EXPECT_NE(dlsym(image, "FxDriverEntry"), nullptr);
    EXPECT_EQ(dlsym(image, "DriverEntry"), nullptr);
    EXPECT_EQ(dlsym(image, "WdfDriverGlobals"), nullptr);
    dlclose(image);
}

std::string Probe(const std::string& Root)
{
    // Runs the probe program with the machine root in its environment, so a separate process reads
    // the same tree. The root is single-quoted for the shell.
    const std::string command = "TESSORA_ROOT='" + Root + "' " + MACHINE_PROBE;
    // Using pclose as the deleter closes the pipe and reaps the process on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 256> buffer{};
    // Reads until the output ends. A failed popen gives an empty result.
    while (pipe && fgets(buffer.data(), int(buffer.size()), pipe.get()))
        out += buffer.data();
    return out;
}

TEST_F(MachineTest, AnotherProcessSeesTheTree)
{
    Install();
    // Each probe line gives the instance, state, problem number and power. Before boot these are
    // installed, 0 and D-1.
    EXPECT_EQ(Probe(root_.Path()), "ROOT\\MEDIA\\0000 installed 0 D-1\n");
    Machine machine;
    ASSERT_EQ(machine.Boot(L"pc"), STATUS_SUCCESS);
    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Probe(root_.Path()), "ROOT\\MEDIA\\0000 started 0 D3\n");
    ASSERT_EQ(machine.SurpriseRemove(Instance), STATUS_SUCCESS);
    // After surprise removal the node shows as removed, with a nonzero problem number and D-1
    // again.
    EXPECT_EQ(Probe(root_.Path()), "ROOT\\MEDIA\\0000 removed 24 D-1\n");
    EXPECT_TRUE(machine.Unload().Clean());
}

} // namespace

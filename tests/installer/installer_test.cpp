// tsrinstall as a user runs it: a process on a fresh machine root whose
// host (tsrhost, another process) loads, starts, stops and unloads what the
// installer puts in its device tree and driver store.
#include <standin/machine.h>
#include <winnt.h>
#include <standin/store.h>
#include <tshost/client.h>

#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace standin;
using tsrtest::WaitUntil;

constexpr const char* Usage = "usage: tsrinstall install <Tessora.inf> | uninstall | status\n";
constexpr std::wstring_view Software = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
constexpr std::wstring_view Instance = L"ROOT\\MEDIA\\0000";
constexpr const char* Nobody = "nobody";
using Outcome = tsrtest::ProcessResult;

void WriteText(const std::string& Path, const std::string& Text)
{
    std::ofstream(Path, std::ios::binary) << Text;
}

std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// An INF for a small test driver of the machine's tests, on the product's
// hardware id; Class and the hardware id can be changed.
std::string TestInf(const std::string& Class = "MEDIA", const std::string& ClassGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}",
                    const std::string& HardwareId = "ROOT\\Tessora")
{
    return "; a test package\n[Version]\nSignature=\"$Windows NT$\"\nClass=" + Class + "\nClassGuid=" + ClassGuid +
           "\nCatalogFile=test.cat\n\n[Manufacturer]\n%Mfg%=Models,NTamd64\n\n[Models.NTamd64]\n%Desc%=Dev," +
           HardwareId +
           "\n\n[Dev.NT]\nCopyFiles=Files\n\n[Files]\ntstdrv.sys\n\n[Dev.NT.Services]\nAddService=tstdrv,0x00000002,"
           "Service\n\n[Service]\nServiceType=1\nStartType=3\nErrorControl=1\nServiceBinary=%13%\\tstdrv.sys\n\n"
           "[Strings]\nMfg=\"Test\"\nDesc=\"Test device\"\n";
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The product's package as the build lays it out.
        fs::copy_file(TESSORA_INF, m_Package.Path() + "/tessora.inf");
        fs::copy_file(DRIVER_IMAGE, m_Package.Path() + "/Tessora.sys");
        StartHost();
    }
    void TearDown() override
    {
        if (m_Host.Running()) {
            EXPECT_EQ(m_Host.Stop(SIGTERM), m_HostExit) << HostLog();
        }
    }
    void StartHost()
    {
        // The drivers' own lines are in the log at the debug level.
        ASSERT_TRUE(m_Host.Start({TSRHOST, "--root", m_Root.Path(), "--log-level", "debug"}));
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));
    }
    Outcome Tsrinstall(const std::vector<std::string>& Args, const std::string& User = {})
    {
        std::vector<std::string> All = {TSRINSTALL};
        All.insert(All.end(), Args.begin(), Args.end());
        tsrtest::ProcessOptions Options;
        Options.Environment = {{"TESSORA_ROOT", m_Root.Path()}};
        Options.User = User;
        return tsrtest::RunProcess(All, Options);
    }
    std::string Inf() const { return m_Package.Path() + "/tessora.inf"; }
    std::string HostLog() const { return ReadText(m_Root.Path() + "/tsrhost.log"); }
    std::vector<uint8_t> SenderId()
    {
        store::Value V;
        return NT_SUCCESS(store::QueryValue(Software, L"SenderID", V)) ? V.Data : std::vector<uint8_t>{};
    }
    // The oemNN.inf files of the driver store.
    std::vector<std::string> Packages() const
    {
        std::vector<std::string> Out;
        std::error_code Ec;
        for (const auto& E : fs::directory_iterator(m_Root.Path() + "/Windows/INF", Ec))
            if (E.path().extension() == ".inf")
                Out.push_back(E.path().filename().string());
        return Out;
    }
    std::string Status(const std::string& User = {}) { return Tsrinstall({"status"}, User).Out; }

    tsrtest::TempMachineRoot m_Root{"tessora-install"};
    tsrtest::TempFolder m_Package{"tessora-package"};
    tsrtest::ChildProcess m_Host;
    int m_HostExit = 0; // 3 once the host has logged an error
};

TEST_F(Installer, InstallsReinstallsAndUninstallsTheDriver)
{
    Outcome R = Tsrinstall({"status"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "0 device(s) ROOT\\Tessora\n");

    R = Tsrinstall({"install", Inf()});
    ASSERT_EQ(R.ExitCode, 0) << R.Err << HostLog();
    EXPECT_EQ(R.Out, "sender id created\ncreated device ROOT\\Tessora\ndriver from " + Inf() +
                         " installed on ROOT\\Tessora\n");
    EXPECT_EQ(R.Err, "");
    // The identity: 16 random bytes with the version-4 UUID bits.
    const std::vector<uint8_t> Id = SenderId();
    ASSERT_EQ(Id.size(), 16u);
    EXPECT_EQ(Id[6] & 0xF0, 0x40);
    EXPECT_EQ(Id[8] & 0xC0, 0x80);
    // The device, bound to the staged package, started by the host.
    const auto Node = machine::FindDevice(Instance);
    ASSERT_TRUE(Node);
    EXPECT_EQ(Node->HardwareId, L"ROOT\\Tessora");
    EXPECT_EQ(Node->Driver.ServiceName, L"Tessora");
    EXPECT_EQ(Node->Driver.InfName, L"oem0.inf");
    EXPECT_EQ(Node->State, machine::DeviceState::Started);
    EXPECT_EQ(Packages(), std::vector<std::string>{"oem0.inf"});
    EXPECT_EQ(ReadText(m_Root.Path() + "/Windows/INF/oem0.inf"), ReadText(Inf()));
    EXPECT_NE(HostLog().find("Tessora: [DriverEntry]"), std::string::npos);
    EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n");

    // Again: the identity and the device stay, the driver is reloaded from
    // the same package.
    R = Tsrinstall({"install", Inf()});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, "sender id kept\ndriver from " + Inf() + " installed on ROOT\\Tessora\n");
    EXPECT_EQ(SenderId(), Id);
    EXPECT_EQ(machine::Devices().size(), 1u);
    EXPECT_EQ(Packages(), std::vector<std::string>{"oem0.inf"});
    EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n");

    R = Tsrinstall({"uninstall"});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, "removed device\nremoved package oem0.inf\n");
    EXPECT_TRUE(machine::Devices().empty());
    EXPECT_TRUE(Packages().empty());
    EXPECT_FALSE(fs::exists(machine::DriversFolder() + "/Tessora.sys"));
    // The host let the driver go with nothing left alive.
    const std::string Log = HostLog();
    const size_t Uninstalled = Log.find("device ROOT\\MEDIA\\0000 uninstalled");
    ASSERT_NE(Uninstalled, std::string::npos) << Log;
    EXPECT_NE(Log.find("Tessora: [DriverUnload]", Uninstalled - 200), std::string::npos) << Log;
    EXPECT_NE(Log.find("drivers unloaded, nothing left alive", Uninstalled), std::string::npos) << Log;
    EXPECT_EQ(SenderId(), Id); // the identity outlives the driver

    // With nothing installed: nothing to say.
    R = Tsrinstall({"uninstall"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(Status(), "0 device(s) ROOT\\Tessora\n");
}

// Installed while the machine is not running: the tree holds it, and the
// machine starts it when it boots.
TEST_F(Installer, AnInstallWithoutARunningMachineStartsAtItsBoot)
{
    ASSERT_EQ(m_Host.Stop(SIGTERM), 0);
    const Outcome R = Tsrinstall({"install", Inf()});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, "sender id created\ncreated device ROOT\\Tessora\ndriver from " + Inf() +
                         " installed on ROOT\\Tessora\n");
    EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 not present\n1 device(s) ROOT\\Tessora\n");
    StartHost();
    EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n");
}

TEST_F(Installer, WrongUsageShowsTheUsage)
{
    const std::vector<std::vector<std::string>> Cases = {
        {}, {"install"}, {"uninstall", "extra"}, {"INSTALL", "x.inf"}, {"status", "extra"}, {"remove"},
    };
    for (const auto& Args : Cases) {
        const Outcome R = Tsrinstall(Args);
        EXPECT_EQ(R.ExitCode, 2) << ::testing::PrintToString(Args);
        EXPECT_EQ(R.Err, Usage);
        EXPECT_EQ(R.Out, "");
    }
    EXPECT_TRUE(SenderId().empty());
}

TEST_F(Installer, AnInvalidSenderIdIsReplaced)
{
    struct Case {
        const char* Name;
        ULONG Type;
        std::vector<uint8_t> Data;
    };
    const Case Cases[] = {
        {"all zero", REG_BINARY, std::vector<uint8_t>(16, 0)},
        {"a string", REG_SZ, {'x', 0, 0, 0}},
        {"15 bytes", REG_BINARY, std::vector<uint8_t>(15, 7)},
        {"17 bytes", REG_BINARY, std::vector<uint8_t>(17, 7)},
    };
    ASSERT_EQ(store::CreateKeyTree(Software), STATUS_SUCCESS);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_EQ(store::SetValue(Software, L"SenderID", C.Type, C.Data.data(), C.Data.size()), STATUS_SUCCESS);
        // The INF is missing, so nothing but the identity is done.
        const Outcome R = Tsrinstall({"install", m_Package.Path() + "/missing.inf"});
        EXPECT_EQ(R.Out, "sender id created\n");
        store::Value V;
        ASSERT_EQ(store::QueryValue(Software, L"SenderID", V), STATUS_SUCCESS);
        EXPECT_EQ(V.Type, ULONG(REG_BINARY));
        EXPECT_EQ(V.Data.size(), 16u);
        EXPECT_NE(V.Data, std::vector<uint8_t>(16, 0));
    }
}

// An INF the installer cannot use: the step that says so, nothing installed.
TEST_F(Installer, AnUnusableInfInstallsNothing)
{
    struct Case {
        const char* Name;
        const char* File; // nullptr: the file is missing
        std::string Error;
    };
    const Case Cases[] = {
        {"missing", nullptr, "SetupDiGetINFClass failed: Win32 error 2 (0x00000002)\n"},
        {"text before any section", "Signature=\"$Windows NT$\"\n[Version]\nClass=MEDIA\n",
         "SetupDiGetINFClass failed: Win32 error 3758096384 (0xe0000000)\n"},
        {"a broken section line", "[Version\nSignature=\"$Windows NT$\"\n",
         "SetupDiGetINFClass failed: Win32 error 3758096385 (0xe0000001)\n"},
        {"an open quote", "[Version]\nSignature=\"$Windows NT$\nClass=MEDIA\n",
         "SetupDiGetINFClass failed: Win32 error 3758096387 (0xe0000003)\n"},
        {"no signature", "[Version]\nClass=MEDIA\n", "SetupDiGetINFClass failed: Win32 error 3758096640 (0xe0000100)\n"},
        {"no class", "[Version]\nSignature=\"$Windows NT$\"\n",
         "SetupDiGetINFClass failed: Win32 error 3758096896 (0xe0000200)\n"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Path = m_Package.Path() + "/bad.inf";
        fs::remove(Path);
        if (C.File)
            WriteText(Path, C.File);
        const Outcome R = Tsrinstall({"install", Path});
        EXPECT_EQ(R.ExitCode, 1);
        EXPECT_EQ(R.Err, C.Error);
        EXPECT_EQ(R.Out.find("created device"), std::string::npos);
        EXPECT_TRUE(machine::Devices().empty());
        EXPECT_TRUE(Packages().empty());
    }
}

TEST_F(Installer, AnInfOfAnotherDeviceLeavesTheDeviceForTheRightOne)
{
    // Another class and another hardware id: the device is created with
    // its class, but the package has no driver for it.
    WriteText(m_Package.Path() + "/other.inf",
              TestInf("Net", "{4d36e972-e325-11ce-bfc1-08002be10318}", "ROOT\\OtherDevice"));
    Outcome R = Tsrinstall({"install", m_Package.Path() + "/other.inf"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Out, "sender id created\ncreated device ROOT\\Tessora\n");
    EXPECT_EQ(R.Err, "UpdateDriverForPlugAndPlayDevices failed: Win32 error 3758096899 (0xe0000203)\n");
    EXPECT_TRUE(Packages().empty());
    // Registered without a driver: present, with the problem that says so.
    EXPECT_EQ(Status(), "ROOT\\NET\\0000 started=no problem=28\n1 device(s) ROOT\\Tessora\n");

    // The product's INF reuses that device and starts it.
    R = Tsrinstall({"install", Inf()});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, "sender id kept\ndriver from " + Inf() + " installed on ROOT\\Tessora\n");
    EXPECT_EQ(Status(), "ROOT\\NET\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n");
    EXPECT_EQ(machine::FindDevice(L"ROOT\\NET\\0000")->ClassName, L"MEDIA");
    EXPECT_EQ(Tsrinstall({"uninstall"}).ExitCode, 0);
}

// A driver that does not come up: the installation succeeds, and status
// shows the device's problem code.
TEST_F(Installer, ADriverThatFailsToStartShowsItsProblem)
{
    constexpr ULONG FailStart = 0x2;
    struct Case {
        const char* Name;
        const char* Image;
        ULONG Problem;
    };
    const Case Cases[] = {
        {"the start fails", TEST_DRIVER_IMAGE, 10},
        {"not an image", TESSORA_INF, 39},
    };
    // What the test driver is to do, in its service key before it is
    // installed there.
    const std::wstring Service = machine::ServiceKeyPath(L"tstdrv");
    ASSERT_EQ(store::CreateKeyTree(Service), STATUS_SUCCESS);
    ASSERT_EQ(store::SetValue(Service, L"Behaviour", REG_DWORD, &FailStart, 4), STATUS_SUCCESS);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        tsrtest::TempFolder Package("tessora-test-package");
        WriteText(Package.Path() + "/tessora.inf", TestInf());
        fs::copy_file(C.Image, Package.Path() + "/tstdrv.sys");
        const Outcome R = Tsrinstall({"install", Package.Path() + "/tessora.inf"});
        EXPECT_EQ(R.ExitCode, 0) << R.Err;
        EXPECT_NE(R.Out.find(" installed on ROOT\\Tessora\n"), std::string::npos) << R.Out;
        EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 started=no problem=" + std::to_string(C.Problem) +
                                "\n1 device(s) ROOT\\Tessora\n");
        const Outcome U = Tsrinstall({"uninstall"});
        EXPECT_EQ(U.ExitCode, 0) << U.Err;
        EXPECT_EQ(U.Out, "removed device\nremoved package oem0.inf\n");
    }
    // The host logged each failed device as an error, and leaked nothing.
    EXPECT_EQ(HostLog().find("with leaks"), std::string::npos) << HostLog();
    m_HostExit = 3;
}

// A running device that refuses to go: the change waits for a restart.
TEST_F(Installer, ADeviceThatRefusesRemovalNeedsARestart)
{
    constexpr ULONG RefuseRemove = 0x20;
    const std::wstring Service = machine::ServiceKeyPath(L"tstdrv");
    ASSERT_EQ(store::CreateKeyTree(Service), STATUS_SUCCESS);
    ASSERT_EQ(store::SetValue(Service, L"Behaviour", REG_DWORD, &RefuseRemove, 4), STATUS_SUCCESS);
    WriteText(m_Package.Path() + "/tstdrv.inf", TestInf());
    fs::copy_file(TEST_DRIVER_IMAGE, m_Package.Path() + "/tstdrv.sys");
    const std::string TestPackage = m_Package.Path() + "/tstdrv.inf";
    Outcome R = Tsrinstall({"install", TestPackage});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Status(), "ROOT\\MEDIA\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n");

    R = Tsrinstall({"install", TestPackage});
    EXPECT_EQ(R.ExitCode, 3) << R.Err;
    EXPECT_EQ(R.Out, "sender id kept\ndriver from " + TestPackage + " installed on ROOT\\Tessora (reboot needed)\n");

    // The package's original name is not tessora.inf: it stays.
    R = Tsrinstall({"uninstall"});
    EXPECT_EQ(R.ExitCode, 3) << R.Err;
    EXPECT_EQ(R.Out, "removed device (reboot needed)\n");
    EXPECT_TRUE(machine::Devices().empty());
    EXPECT_EQ(Packages(), std::vector<std::string>{"oem0.inf"});
}

TEST_F(Installer, AnotherUserChangesNothing)
{
    Outcome R = Tsrinstall({"install", Inf()}, Nobody);
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "RegCreateKeyEx failed: Win32 error 5 (0x00000005)\n");
    EXPECT_TRUE(SenderId().empty());
    EXPECT_TRUE(machine::Devices().empty());

    ASSERT_EQ(Tsrinstall({"install", Inf()}).ExitCode, 0);
    const std::string Running = "ROOT\\MEDIA\\0000 started=yes problem=0\n1 device(s) ROOT\\Tessora\n";
    // Anyone may look.
    EXPECT_EQ(Status(Nobody), Running);
    R = Tsrinstall({"uninstall"}, Nobody);
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "DiUninstallDevice failed: Win32 error 5 (0x00000005)\n"
                     "SetupUninstallOEMInf failed: Win32 error 5 (0x00000005)\n");
    EXPECT_EQ(Status(), Running);
    EXPECT_EQ(Packages(), std::vector<std::string>{"oem0.inf"});
    EXPECT_EQ(Tsrinstall({"uninstall"}).ExitCode, 0);
}

TEST_F(Installer, APathTooLongForItsBufferIsRefused)
{
    // 260 characters: one more than the buffer holds with its NUL. The
    // path is refused, not cut; one of 259 is used (and is missing).
    const std::string Long = "/" + std::string(253, 'a') + "/x.inf";
    ASSERT_EQ(Long.size(), 260u);
    Outcome R = Tsrinstall({"install", Long});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Err, "GetFullPathName failed: Win32 error 206 (0x000000ce)\n");
    EXPECT_TRUE(SenderId().empty());

    R = Tsrinstall({"install", "/" + std::string(252, 'a') + "/x.inf"});
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Err, "SetupDiGetINFClass failed: Win32 error 2 (0x00000002)\n");
}

} // namespace

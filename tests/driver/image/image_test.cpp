// The driver as the package installs it: the image the INF names, loaded by
// the machine, through start, power, stop, removal and unload, with nothing
// left behind.
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <zwapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tssupport/machine_root.h"
#include "tssupport/udp_peer.h"
#include "tssupport/wait.h"
#include "wire.h"

namespace {

using namespace standin::machine;
// The instance ID SeedRootDevice creates, used by every machine call and by State.
constexpr std::wstring_view Instance = L"ROOT\\MEDIA\\0000";


// What the package's INF says about the image and its service.
struct Package {
    std::string HardwareId;
    std::string Image;
    std::string Service;
    std::string Version;
};

// Each field comes from the first match of its pattern in the whole INF text. A missing file or an
// unmatched pattern leaves the field empty, which SetUp's assertions then report.
Package ReadInf()
{
    std::ifstream in(TESS_SOURCE_DIR "/windows/driver/tessora.inf");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Package p;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(%Tessora\.DeviceDesc%=\w+,(\S+))")))
        p.HardwareId = m[1];
    if (std::regex_search(text, m, std::regex(R"(ServiceBinary=%13%\\(\S+))")))
        p.Image = m[1];
    if (std::regex_search(text, m, std::regex(R"(AddService=(\w+),)")))
        p.Service = m[1];
    // The version is the dotted part after the comma; the date before it is skipped.
    if (std::regex_search(text, m, std::regex(R"(DriverVer=[\d/]+,([\d.]+))")))
        p.Version = m[1];
    return p;
}

class DriverImageTest : public ::testing::Test {
protected:
    // Everything here must be in place before Boot loads the image: the image under the INF's file
    // name, the seeded root device, and the registry values the driver reads.
    void SetUp() override
    {
        const Package p = ReadInf();
        ASSERT_EQ(p.HardwareId, "ROOT\\Tessora");
        ASSERT_EQ(p.Version, "0.4.1.0");
        // The build names the image as the INF does.
        ASSERT_EQ(std::filesystem::path(DRIVER_IMAGE).filename().string(), p.Image);
        std::filesystem::create_directories(DriversFolder());
        std::filesystem::copy_file(DRIVER_IMAGE, DriversFolder() + "/" + p.Image,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(SeedRootDevice(Instance, standin::text::WideFromUtf8(p.HardwareId), {L"oem0.inf", standin::text::WideFromUtf8(p.Image), standin::text::WideFromUtf8(p.Service)}),
                  STATUS_SUCCESS);

        const std::wstring parameters = ServiceKeyPath(standin::text::WideFromUtf8(p.Service)) + L"\\Parameters";
        ASSERT_EQ(standin::store::CreateKeyTree(parameters), STATUS_SUCCESS);
        // Points the driver at this test's UDP peer on the loopback address, so its HELLOs arrive
        // at m_Receiver.
        standin::store::SetString(parameters, L"Receiver", standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(m_Receiver.Port())));
        const std::wstring software = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
        standin::store::CreateKeyTree(software);
        UCHAR id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // A fixed 16-byte SenderID stored as binary under the software key.
        standin::store::SetValue(software, L"SenderID", REG_BINARY, id, sizeof id);
    }

    bool ReceiveHello()
    {
        tsrtest::UdpDatagram d;
        // Datagrams of other types are skipped. The loop returns false only when a wait passes
        // with nothing received.
        while (m_Receiver.Receive(d, 5000)) {
            if (WirePeekType(d.Bytes.data(), ULONG(d.Bytes.size())) == TessHello)
                return true;
        }
        return false;
    }
    // A device that cannot be found reports the default DeviceNode's state.
    DeviceState State() { return FindDevice(Instance).value_or(DeviceNode{}).State; }

    tsrtest::TempMachineRoot m_Root{"tessora-image"};
    standin::debugprint::Capture m_Prints;
    tsrtest::UdpPeer m_Receiver;
};

TEST_F(DriverImageTest, RunsThroughItsLifecycleOnAMachineAndLeavesNothing)
{
    Machine machine;
    ASSERT_EQ(machine.Boot(L"studio-pc"), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceState::Started);
    EXPECT_TRUE(ReceiveHello());

    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(machine.SetPower(Instance, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(ReceiveHello());

    ASSERT_EQ(machine.Stop(Instance), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceState::Stopped);
    ASSERT_EQ(machine.Start(Instance), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceState::Started);
    EXPECT_TRUE(ReceiveHello());

    ASSERT_EQ(machine.SurpriseRemove(Instance), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceState::Removed);
    // Unload returns what was left behind; its text is printed when the check fails.
    LeakReport leaks = machine.Unload();
    EXPECT_TRUE(leaks.Clean()) << leaks.Text();

    // A reboot loads the image again and starts the device afresh.
    ASSERT_EQ(machine.Boot(L"studio-pc"), STATUS_SUCCESS);
    EXPECT_EQ(State(), DeviceState::Started);
    EXPECT_TRUE(ReceiveHello());
    leaks = machine.Unload();
    EXPECT_TRUE(leaks.Clean()) << leaks.Text();

    // m_Prints captured debug output across both boots, so each marker line must appear at least
    // once in total.
    const std::string printed = m_Prints.Text();
    EXPECT_NE(printed.find("Tessora: [DriverEntry]\n"), std::string::npos);
    EXPECT_NE(printed.find("Tessora: [DriverUnload]\n"), std::string::npos);
}

} // namespace

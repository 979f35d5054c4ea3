// tsrctl as a user runs it on a network of the test's own: `list` shows the
// reference receiver's announcement, `receiver NAME` chooses it (the engine
// then plays to it and the registry remembers its name and id), and names
// that are unknown or speak another protocol version are refused.
#include "own_network.h"

#include <standin/machine.h>
#include <standin/mdns.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>
#include <winnt.h>

#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tsrtest::WaitUntil;

// The key the tool writes the chosen receiver to, and where the identity is seeded.
const std::wstring SoftwareKey = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
// Fixed 16-byte sender identity, stored as REG_BINARY SenderID so the host has an identity.
const uint8_t SenderId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};


// A REG_SZ value (ASCII) without its NUL; "(none)" when it is missing.
std::string RegistryString(const std::wstring& Key, const std::wstring& Name)
{
    standin::store::Value V;
    if (standin::store::QueryValue(Key, Name, V) != STATUS_SUCCESS)
        return "(none)";
    std::string Out;
    // Reads UTF-16LE two bytes at a time and keeps the low byte of each unit, dropping zero bytes.
    // For "k1", the bytes 6B 00 31 00 00 00 give "k1". An odd trailing byte is ignored.
    for (size_t i = 0; i + 1 < V.Data.size(); i += 2)
        if (V.Data[i] != 0)
            Out += char(V.Data[i]);
    return Out;
}

// Setup order: the receiver is started with a record folder, the driver image is copied, the root
// device and identity are seeded, the host is started, and the fixture waits until a client can
// connect.
class ChooseByName : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Network.Failure().empty())
            GTEST_SKIP() << m_Network.Failure();
        ASSERT_TRUE(m_Receiver.Start({TSRECEIVER, "--port", "0", "--name", "Kitchen DAC", "--id", "k1", "--model",
                                      "Model K", "--record", m_Records.Path()},
                                     true));
        // The receiver's first line gives its listening address, and the port is the number after
        // the last ':'.
        const std::string Line = m_Receiver.NextLine(30s);
        ASSERT_NE(Line.rfind(':'), std::string::npos) << Line;
        m_Port = unsigned(std::stoul(Line.substr(Line.rfind(':') + 1)));
        ASSERT_EQ(m_Receiver.NextLine(30s), "announced as \"Kitchen DAC\" (_tessora._udp)");

        // The driver installed with an identity and no receiver yet.
        const fs::path Image = DRIVER_IMAGE;
        fs::create_directories(standin::machine::DriversFolder());
        fs::copy_file(Image, standin::machine::DriversFolder() + "/" + Image.filename().string(),
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(standin::machine::SeedRootDevice(L"ROOT\\MEDIA\\0000", L"ROOT\\Tessora",
                                                   {L"oem0.inf", standin::text::WideFromUtf8(Image.filename().string()), L"Tessora"}),
                  STATUS_SUCCESS);
        ASSERT_EQ(standin::store::CreateKeyTree(SoftwareKey), STATUS_SUCCESS);
        standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, SenderId, sizeof(SenderId));
        ASSERT_TRUE(m_Host.Start({TSRHOST, "--root", m_Root.Path()}));
        tshost::Client C;
        // Polls for up to 30 s until the host accepts a client, so tests start only once the host
        // is serving.
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, 30s));
    }
    void TearDown() override
    {
        // The host is stopped only if it is still running, and it must exit 0 on SIGTERM.
        if (m_Host.Running()) {
            EXPECT_EQ(m_Host.Stop(SIGTERM), 0);
        }
    }
    // Runs tsrctl as its own process, with TESSORA_ROOT pointing at this test's machine root so it
    // uses the same store as the host.
    tsrtest::ProcessResult Tool(const std::vector<std::string>& Args)
    {
        std::vector<std::string> All = {TSRCTL};
        All.insert(All.end(), Args.begin(), Args.end());
        return tsrtest::RunProcess(All, {{{"TESSORA_ROOT", m_Root.Path()}}, {}});
    }

    // m_Network is built before m_Receiver and m_Host, so both child processes run in the test's
    // namespace.
    tsrtest::TempMachineRoot m_Root{"tessora-byname"};
    tsrtest::OwnNetwork m_Network;
    tsrtest::TempFolder m_Records{"tessora-byname-rec"};
    tsrtest::ChildProcess m_Receiver, m_Host;
    unsigned m_Port = 0;
};

TEST_F(ChooseByName, ListThenChooseAndPlay)
{
    const std::string Address = "127.0.0.1:" + std::to_string(m_Port);
    auto L = Tool({"list"});
    ASSERT_EQ(L.ExitCode, 0) << L.Err;
    char Row[160];
    // Row with the tool's column widths (32, 21, 24), then the pv.
    std::snprintf(Row, sizeof(Row), "%-32s %-21s %-24s pv 1\n", "Kitchen DAC", Address.c_str(), "Model K");
    EXPECT_EQ(L.Out, std::string(Row) + "选定：以管理员身份运行 tsrctl receiver <名字>（名字含空格时加引号）\n");
    EXPECT_EQ(L.Err, "");

    auto R = Tool({"receiver", "Kitchen DAC"});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    // The reply says the receiver is set to "Kitchen DAC", with its address in parentheses. Name
    // and id are then read back from the registry as ASCII.
    EXPECT_EQ(R.Out, "接收端已设为 Kitchen DAC（" + Address + "）\n");
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverName"), "Kitchen DAC");
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverID"), "k1");

    // The engine plays to the receiver it was given by name.
    const auto P = tsrtest::RunProcess({TSRPLAY, "--quiet", "--root", m_Root.Path(), "--tone", "1000", "--seconds", "0.5"},
                                       {}, 60s);
    ASSERT_EQ(P.ExitCode, 0) << P.Err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& E : fs::directory_iterator(m_Records.Path()))
                if (E.path().extension() == ".wav" && fs::file_size(E.path()) > 44)
                    return true;
            return false;
        },
        30s));
}

TEST_F(ChooseByName, UnknownAndOtherVersionNamesAreRefusedAndChangeNothing)
{
    std::string Error;
    // A second announcer on lo with pv 2 and no host of its own, so its name is found but speaks
    // another version.
    auto Future = standin::mdns::Announcement::Start(
        {{"Future DAC", "_tessora._udp", 4020, {"txtvers=1", "pv=2"}, ""}}, {{"lo"}, "future"}, &Error);
    ASSERT_TRUE(Future) << Error;
    ASSERT_TRUE(WaitUntil([&] { return Future->Established(); }, 30s));

    const struct {
        const char* Name;
        std::string Err;
    } Cases[] = {
        {"Future DAC", "「Future DAC」的协议版本（txtvers 1，pv 2）与本机不同，不能使用\n"},
        {"Nowhere DAC", "没有找到接收端「Nowhere DAC」：tsrctl list 看看有哪些（名字要完全一致）\n"},
    };
    for (const auto& C : Cases) {
        auto R = Tool({"receiver", C.Name});
        EXPECT_EQ(R.ExitCode, 1) << C.Name;
        EXPECT_EQ(R.Err, C.Err);
        EXPECT_EQ(R.Out, "");
    }
    // After both refusals ReceiverName is still missing, and `receiver` with no name reports that
    // none is set.
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverName"), "(none)");
    EXPECT_EQ(Tool({"receiver"}).Out, "（没有设定）\n");
}

} // namespace

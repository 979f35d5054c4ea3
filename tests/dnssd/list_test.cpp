// `tsrctl list` and choosing a receiver by name, run inside the test
// against announcements on the test's own network: the table, the counts of
// the ones left out, and the messages by name.
#include "discovery.h"
#include "own_network.h"

#include <standin/mdns.h>

#include "tssupport/machine_root.h"
#include "tssupport/output_capture.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Splits on '\n' with getline, so a trailing newline adds no empty element and an empty text gives
// an empty vector.
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);)
        Out.push_back(L);
    return Out;
}

// m_Network is built before the announcements, so they and the browse stay on the test's own
// loopback.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Network.Failure().empty())
            GTEST_SKIP() << m_Network.Failure();
        // Throws away output captured before the test, so the test's first Next holds only the
        // tool's own output.
        m_Output.Next();
    }
    // Each announcement covers one case. "Living Room" is usable. "Old Box" has pv 2. "Spelled"
    // uses upper-case keys and is still listed. "Decimal" has txtvers 1.0, which is refused as
    // another version (read as 0 further down). "Ghost" names a host that never resolves.
    void AnnounceReceivers()
    {
        const std::string Type = "_tessora._udp";
        std::string Error;
        m_Peers = standin::mdns::Announcement::Start(
            {
                {"Living Room", Type, 4020, {"txtvers=1", "pv=1", "id=a1", "model=Studio"}, ""},
                {"Old Box", Type, 4020, {"txtvers=1", "pv=2", "model=Old"}, ""},
                {"Spelled", Type, 4021, {"TXTVERS=1", "PV=1"}, ""},
                {"Decimal", Type, 4022, {"txtvers=1.0", "pv=1"}, ""},
                {"Ghost", Type, 4023, {"txtvers=1", "pv=1"}, "ghost.local"}, // its host never answers
            },
            {{"lo"}, "peer"}, &Error);
        ASSERT_TRUE(m_Peers) << Error;
        // Browsing starts only after every name is established; until then the results would
        // depend on timing.
        ASSERT_TRUE(tsrtest::WaitUntil([&] { return m_Peers->Established(); }, 30s));
    }
    tsrtest::OutputCapture m_Output; // what the tool prints
    tsrtest::TempMachineRoot m_Root;
    tsrtest::OwnNetwork m_Network;
    std::unique_ptr<standin::mdns::Announcement> m_Peers;
};

TEST_F(Discovery, ListPrintsTheUsableReceiversAndCountsTheOthers)
{
    AnnounceReceivers();
    ASSERT_EQ(CommandList(), 0);
    const tsrtest::CapturedOutput O = m_Output.Next();
    EXPECT_EQ(O.Err, "");
    std::vector<std::string> Got = Lines(O.Out);
    // Five lines: two rows, then three notes.
    ASSERT_EQ(Got.size(), 5u) << O.Out;
    // Rows come in the order the browse saw the names; the notes follow.
    std::vector<std::string> Rows(Got.begin(), Got.begin() + 2);
    std::sort(Rows.begin(), Rows.end());
    EXPECT_EQ(Rows, (std::vector<std::string>{
                        "Living Room                      127.0.0.1:4020        Studio                   pv 1",
                        "Spelled                          127.0.0.1:4021        -                        pv 1",
                    }));
    // Old Box and Decimal make two other-version receivers. Ghost is counted on the next line, as
    // one that gave no IPv4 address within 1000 ms.
    EXPECT_EQ(Got[2], "另有 2 台协议版本与本机不同，没有列出");
    EXPECT_EQ(Got[3], "另有 1 台没有在 1000 ms 内给出 IPv4 地址，没有列出");
    EXPECT_EQ(Got[4], "选定：以管理员身份运行 tsrctl receiver <名字>（名字含空格时加引号）");
}

TEST_F(Discovery, ListWithNoReceiverSaysWhereToLook)
{
    // With nothing announced, list still exits 0. It prints one line on stdout saying where
    // receivers must be and suggesting a private network profile.
    ASSERT_EQ(CommandList(), 0);
    const tsrtest::CapturedOutput O = m_Output.Next();
    EXPECT_EQ(O.Out, "局域网里没有找到接收端（接收端开着 Tessora 音源、与这台电脑在同一网段时才能找到；这台电脑的网络如果设成了"
                     "「公用网络」，改成「专用网络」再试）\n");
    EXPECT_EQ(O.Err, "");
}

TEST_F(Discovery, ByNameResolvesOrSaysWhyNot)
{
    AnnounceReceivers();
    // A success returns 0 and fills the address, port, id and model from the announcement.
    ResolvedReceiver R;
    ASSERT_EQ(ResolveReceiverByName(L"Living Room", &R), 0) << m_Output.Next().Err;
    EXPECT_EQ(R.Name, L"Living Room");
    EXPECT_EQ(std::vector<uint8_t>(R.Receiver.ReceiverAddress, R.Receiver.ReceiverAddress + 4),
              (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(R.Receiver.ReceiverPort, 4020);
    EXPECT_EQ(R.Id, L"a1");
    EXPECT_EQ(R.Model, L"Studio");

    // A 64-character name is refused as not found, and the message repeats the name in full.
    const std::wstring TooLong(64, L'n');
    const struct {
        std::wstring Name;
        std::string Err;
    } Refused[] = {
        {L"Old Box", "「Old Box」的协议版本（txtvers 1，pv 2）与本机不同，不能使用\n"},
        {L"Decimal", "「Decimal」的协议版本（txtvers 0，pv 1）与本机不同，不能使用\n"},
        {L"Nobody", "没有找到接收端「Nobody」：tsrctl list 看看有哪些（名字要完全一致）\n"},
        {L"Ghost", "没有找到接收端「Ghost」：tsrctl list 看看有哪些（名字要完全一致）\n"},
        {TooLong, "没有找到接收端「" + std::string(64, 'n') + "」：tsrctl list 看看有哪些（名字要完全一致）\n"},
    };
    for (const auto& C : Refused) {
        ResolvedReceiver Out;
        // Pv is preset to 7 so the check below can tell that a refusal clears the output record.
        Out.Pv = 7;
        // Every refusal returns 1, writes its message to stderr and writes nothing to stdout.
        EXPECT_EQ(ResolveReceiverByName(C.Name, &Out), 1);
        const tsrtest::CapturedOutput O = m_Output.Next();
        EXPECT_EQ(O.Err, C.Err);
        EXPECT_EQ(O.Out, "");
        EXPECT_EQ(Out.Pv, 0u); // nothing of a refused receiver is handed out
    }
}

} // namespace

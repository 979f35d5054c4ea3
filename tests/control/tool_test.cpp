// tsrctl as a user runs it: a process of its own against tsrhost running the
// installed driver on a machine root of the test's own, with reference
// receivers as further processes.
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "tsrctl.h"

#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using tsrtest::ChildProcess;
using tsrtest::ProcessResult;
using tsrtest::WaitUntil;

// SenderID and SenderName live here, and so do the ReceiverName and ReceiverID left over from an
// earlier choice by name. The driverless test expects this key still to be absent after every
// failed command.
const std::wstring SoftwareKey = L"\\Registry\\Machine\\SOFTWARE\\Tessora";
// NameSetShownCutAndRestored reads the Hostname value here to learn the name the tool should fall
// back to once SenderName is removed.
const std::wstring HostnameKey = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// SetUp writes these bytes as the REG_BINARY SenderID, and the status test's 本机 line expects them
// back in its id field.
const uint8_t SenderId[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x47, 0x08, 0x99, 0x0a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};

// Every wrong invocation must print exactly this text on stderr, with exit code 2, so any change
// to the tool's usage text has to be copied here character for character.
const std::string Usage =
    "用法：tsrctl status\n"
    "      tsrctl list                     列出局域网里的接收端\n"
    "      tsrctl receiver                 显示接收端\n"
    "      tsrctl receiver 名字            按名字选定（见 list），保存并立即生效；要以管理员身份运行\n"
    "      tsrctl receiver IPv4[:端口]      按地址设定（端口缺省 4020），保存并立即生效；要以管理员身份运行\n"
    "      tsrctl name [名字]              显示或设置本机发给接收端的名字（\"\" 恢复为设备名称）；设置要以管理员身份运行\n";
// This is the stderr text, with exit code 1, for each command that needs the driver when no host
// is running or the host has no Tessora device.
const std::string NoDevice = "没有找到 Tessora 设备（驱动没装好或设备被禁用了？）\n";


// A REG_SZ value as UTF-8 without its NUL; "(none)" when it is missing.
std::string RegistryString(const std::wstring& Key, const std::wstring& Name)
{
    // Any status other than success, a missing key included, gives "(none)", so a test cannot tell
    // a missing value from an unreadable one.
    standin::store::Value V;
    if (standin::store::QueryValue(Key, Name, V) != STATUS_SUCCESS)
        return "(none)";
    // Integer division drops an odd trailing byte; for example, 10 bytes of data become 5 wide
    // characters.
    std::wstring Text(V.Data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(Text.data(), V.Data.data(), Text.size() * sizeof(WCHAR));
    // Every trailing NUL is stripped, not just one; for example, "ab\0\0" becomes "ab", so the
    // stored terminator never shows up in comparisons.
    while (!Text.empty() && Text.back() == L'\0')
        Text.pop_back();
    return Utf8(Text);
}

// A reference receiver as its own process; its port once it listens.
uint16_t StartReceiver(ChildProcess& Receiver, const std::vector<std::string>& Options)
{
    // Port 0 lets the receiver pick a free port, and the port it actually got is read back from
    // its first line of output.
    std::vector<std::string> Args = {TSRECEIVER, "--address", "127.0.0.1", "--port", "0"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    // A failed start returns 0, and every caller asserts against 0.
    if (!Receiver.Start(Args, true))
        return 0;
    const std::string Line = Receiver.NextLine(std::chrono::seconds(30));
    const size_t At = Line.find("127.0.0.1:");
    return At == std::string::npos ? 0 : uint16_t(std::stoul(Line.substr(At + 10)));
}

// Each test gets a fresh machine root holding receiver A, the installed driver image, a seeded
// device, configured registry values and a running tsrhost. Members are destroyed in reverse
// order, so m_Root outlives both child processes.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The status test expects each of these values back: the name as the DAC line, 3F3F as
        // 0x00003f3f, 3C as 0x3c, caps flag 1 as DoP support and 20000000 as 20.00 ms of target
        // latency.
        m_PortA = StartReceiver(m_ReceiverA, {"--name", "控制台 DAC", "--format-map", "3F3F", "--dsd-map", "3C",
                                              "--caps-flags", "1", "--latency", "20000000"});
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_NE(m_PortA, 0);

        // The driver installed, the receiver and an identity configured.
        const fs::path Image = DRIVER_IMAGE;
        // The image is copied under its own file name, overwriting any earlier copy, because the
        // seeded device below names the driver file by that same file name.
        fs::create_directories(standin::machine::DriversFolder());
        fs::copy_file(Image, standin::machine::DriversFolder() + "/" + Image.filename().string(),
                      fs::copy_options::overwrite_existing);
        // The device reports its hardware id in another letter case than the
        // tool looks for: ids match without regard to case.
        ASSERT_EQ(standin::machine::SeedRootDevice(L"ROOT\\MEDIA\\0000", L"root\\TESSORA",
                                                   {L"oem0.inf", standin::text::WideFromUtf8(Image.filename().string()), L"Tessora"}),
                  STATUS_SUCCESS);
        ASSERT_EQ(standin::store::CreateKeyTree(Parameters()), STATUS_SUCCESS);
        standin::store::SetString(Parameters(), L"Receiver", standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(m_PortA)));
        ASSERT_EQ(standin::store::CreateKeyTree(SoftwareKey), STATUS_SUCCESS);
        standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, SenderId, sizeof(SenderId));
        standin::store::SetString(SoftwareKey, L"SenderName", L"书房电脑");

        // The host starts only after the files and registry are in place. Polling a client
        // connection for up to 30 s makes sure no test runs the tool before the host accepts
        // connections.
        ASSERT_TRUE(m_Host.Start({TSRHOST, "--root", m_Root.Path()}));
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));
        // Users other than root reach the machine too (they may read, not change).
        ::chmod(m_Root.Path().c_str(), 0755);
    }
    void TearDown() override
    {
        // Only a host that is still running gets stopped, and the stop must report exit status 0
        // after SIGTERM.
        if (m_Host.Running()) {
            EXPECT_EQ(m_Host.Stop(SIGTERM), 0);
        }
    }

    // This is the service's Parameters key, which holds the Receiver value the tool shows and
    // sets.
    static std::wstring Parameters() { return standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters"; }

    // Runs tsrctl as its own process with TESSORA_ROOT pointing at this root and returns its exit
    // code, stdout and stderr. An empty User runs the tool as the test's own user; a name such as
    // "nobody" runs it as that user.
    ProcessResult Tool(const std::vector<std::string>& Args, const std::string& User = {})
    {
        std::vector<std::string> All = {TSRCTL};
        All.insert(All.end(), Args.begin(), Args.end());
        return tsrtest::RunProcess(All, {{{"TESSORA_ROOT", m_Root.Path()}}, User});
    }
    // Runs the tool until its output has Wanted (the driver applies some
    // changes in its sender thread's next pass); the last output.
    std::string ToolUntil(const std::vector<std::string>& Args, const std::string& Wanted)
    {
        std::string Out;
        // WaitUntil's result is ignored here: after 20 s the last output is returned anyway, so
        // the caller's comparison fails and shows what was seen.
        WaitUntil(
            [&] {
                Out = Tool(Args).Out;
                return Out.find(Wanted) != std::string::npos;
            },
            std::chrono::seconds(20));
        return Out;
    }

    tsrtest::TempMachineRoot m_Root{"tessora-ctl"};
    ChildProcess m_ReceiverA;
    uint16_t m_PortA = 0;
    ChildProcess m_Host;
};

// The lines of a text, each without its line break; a text that does not
// end in one gets a last line "(unterminated)".
std::vector<std::string> Lines(const std::string& Text)
{
    // For example, "a\n\nb" gives {"a", "", "(unterminated)"} and "" gives an empty list, so
    // output missing its final line break fails LinesMatch.
    std::vector<std::string> Out;
    size_t At = 0;
    for (size_t End; (End = Text.find('\n', At)) != std::string::npos; At = End + 1)
        Out.push_back(Text.substr(At, End - At));
    if (At != Text.size())
        Out.push_back("(unterminated)");
    return Out;
}

// Each line of Text matches its pattern.
bool LinesMatch(const std::string& Text, const std::vector<std::string>& Patterns)
{
    const auto L = Lines(Text);
    // The counts must be equal, so an extra or missing line fails even when every other line
    // matches.
    if (L.size() != Patterns.size())
        return false;
    // regex_match must cover the whole line. Full-width （ and ） are plain characters in these
    // patterns, while ASCII dots and parentheses need escaping, as the patterns here do.
    for (size_t i = 0; i < L.size(); ++i)
        if (!std::regex_match(L[i], std::regex(Patterns[i])))
            return false;
    return true;
}

TEST_F(ToolTest, StatusOfTheRunningEngineIdleThenPlaying)
{
    const std::string Timing = "定时器写入最大间隔 [0-9]+\\.[0-9]{2} ms（超过 5 ms 的 [0-9]+ 次），写入后等线程取走最长 "
                               "[0-9]+\\.[0-9]{2} ms（超过 5 ms 的 [0-9]+ 次），等发送槽最长 [0-9]+\\.[0-9]{2} ms（超过 5 ms 的 "
                               "[0-9]+ 次）；循环 [1-9][0-9]* 次";
    // These are the expected lines in order. Indexes 5 (current stream), 8 (totals) and 11 (sender
    // thread) are the ones replaced for playback below.
    const std::vector<std::string> Idle = {
        "接收端      127\\.0\\.0\\.1:" + std::to_string(m_PortA) + "（在线）",
        "接收端状态  正在为你播放", // the reference receiver tells its current sender state 1
        "DAC         控制台 DAC",
        "能力        格式位图 0x00003f3f，DSD 位图 0x3c，DoP 支持，目标延迟 20\\.00 ms",
        "开放的格式  格式位图 0x00003f3f，DSD 位图 0x3c",
        "当前流      没有",
        "延迟上报    [0-9]+\\.[0-9]{2} ms（流从位置 0 开始时采用），trim [-+][0-9]+\\.[0-9]{3} ppm",
        "本机        「书房电脑」，id a1b2c3d4-e5f6-4708-990a-abbccddeeff0",
        "累计        HELLO [1-9][0-9]*，FEEDBACK 采纳 [0-9]+，CAPS [1-9][0-9]*，STATUS 0，非法报文 0",
        "发送        丢弃 [0-9]+，失败 [0-9]+，环形缓冲溢出 0 字节；控制报文 过滤 [0-9]+，丢弃 [0-9]+",
        "套接字      发送失败后重建 [0-9]+ 次",
        "发送线程    优先级 16；最近一次播放：" + Timing,
    };
    std::string Out;
    // Out is assigned inside the lambda so that after a timeout the last output is printed with
    // the failure.
    EXPECT_TRUE(WaitUntil([&] { return LinesMatch(Out = Tool({"status"}).Out, Idle); }, std::chrono::seconds(20)))
        << Out;

    // A tone playing: the receiver plays for this computer and reports on the stream.
    ChildProcess Player;
    // The 60 s tone outlasts the 30 s wait below, so playback is still running when the status is
    // checked.
    ASSERT_TRUE(Player.Start({TSRPLAY, "--quiet", "--root", m_Root.Path(), "--tone", "1000", "--seconds", "60"}));
    std::vector<std::string> Playing = Idle;
    // While playing, the stream line must name a stream and a container width of 16, 24 or 32 bit.
    // STATUS must be non-zero and the sender thread's priority goes from 16 to 27.
    Playing[5] = "当前流      流 [0-9]+：bit-perfect，DAC 容器 (16|24|32) bit，掩盖 [0-9]+ 帧，迟到 [0-9]+ 包，重新对齐 "
                 "[0-9]+，xrun [0-9]+";
    Playing[8] = "累计        HELLO [1-9][0-9]*，FEEDBACK 采纳 [0-9]+，CAPS [1-9][0-9]*，STATUS [1-9][0-9]*，非法报文 0";
    Playing[11] = "发送线程    优先级 27；最近一次播放：" + Timing;
    EXPECT_TRUE(WaitUntil([&] { return LinesMatch(Out = Tool({"status"}).Out, Playing); }, std::chrono::seconds(30)))
        << Out;
    Player.Stop(SIGTERM);
}

TEST_F(ToolTest, ReceiverSetByAddressTakesEffectAtOnce)
{
    ChildProcess ReceiverB;
    const uint16_t PortB = StartReceiver(ReceiverB, {"--name", "第二台 DAC"});
    ASSERT_NE(PortB, 0);
    const std::string AddressB = "127.0.0.1:" + std::to_string(PortB);
    // Left from an earlier choice by name.
    standin::store::SetString(SoftwareKey, L"ReceiverName", L"客厅");
    standin::store::SetString(SoftwareKey, L"ReceiverID", L"0123");
    EXPECT_EQ(Tool({"receiver"}).Out, "客厅（127.0.0.1:" + std::to_string(m_PortA) + "）\n");

    const ProcessResult R = Tool({"receiver", AddressB});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Err, "");
    // Success means exit code 0, an empty stderr and exactly one confirmation line naming the
    // address.
    EXPECT_EQ(R.Out, "接收端已设为 " + AddressB + "\n");
    EXPECT_EQ(RegistryString(Parameters(), L"Receiver"), AddressB);
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverName"), "(none)");
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverID"), "(none)");
    // With the name gone, the receiver command now shows the bare address.
    EXPECT_EQ(Tool({"receiver"}).Out, AddressB + "\n");
    // The engine sends to B now: B answered its HELLO with its capabilities.
    const std::string Out = ToolUntil({"status"}, "DAC         第二台 DAC\n");
    // ToolUntil returns its last output even after a timeout, so this check and the one below turn
    // a timeout into a failure with the output attached.
    EXPECT_NE(Out.find("接收端      " + AddressB + "（在线）\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find("DAC         第二台 DAC\n"), std::string::npos) << Out;
}

TEST_F(ToolTest, ChangesNeedAnAdministratorReadsDoNot)
{
    ChildProcess ReceiverB;
    const uint16_t PortB = StartReceiver(ReceiverB, {});
    ASSERT_NE(PortB, 0);
    const std::string AddressA = "127.0.0.1:" + std::to_string(m_PortA);
    standin::store::SetString(SoftwareKey, L"ReceiverName", L"客厅");

    // Each change attempted as "nobody" must exit with 1, leave stdout empty and say on stderr
    // that an administrator is needed.
    ProcessResult R = Tool({"receiver", "127.0.0.1:" + std::to_string(PortB)}, "nobody");
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "设定接收端要以管理员身份运行\n");
    R = Tool({"name", "Intruder"}, "nobody");
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "设置名字要以管理员身份运行\n");

    // Nothing changed, and a user may still look.
    EXPECT_EQ(RegistryString(Parameters(), L"Receiver"), AddressA);
    EXPECT_EQ(RegistryString(SoftwareKey, L"ReceiverName"), "客厅");
    EXPECT_EQ(RegistryString(SoftwareKey, L"SenderName"), "书房电脑");
    R = Tool({"receiver"}, "nobody");
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "客厅（" + AddressA + "）\n");
    R = Tool({"name"}, "nobody");
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "书房电脑\n");
    // A non-administrator's status also shows the receiver as name plus address.
    EXPECT_NE(Tool({"status"}, "nobody").Out.find("接收端      客厅（" + AddressA), std::string::npos);
}

TEST_F(ToolTest, AddressLikeArgumentsThatAreNotAddresses)
{
    // These are an octet above 255, an all-zero address, only three octets, an octet with leading
    // zeros and a port above 65535. Each one must exit with 2 and echo the bad argument in the
    // error text.
    for (const std::string Bad : {"192.168.0.300", "0.0.0.0", "1.2.3", "192.168.000.194", "1.2.3.4:65536"}) {
        SCOPED_TRACE(Bad);
        const ProcessResult R = Tool({"receiver", Bad});
        EXPECT_EQ(R.ExitCode, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, "地址不对：" + Bad + "（应为 IPv4 或 IPv4:端口，例如 192.168.0.194 或 192.168.0.194:4020）\n");
    }
    // Anything else is a receiver's name; none of these is announced.
    for (const std::string Name : {"192.168.0.194x", ""}) {
        SCOPED_TRACE(Name);
        const ProcessResult R = Tool({"receiver", Name});
        EXPECT_EQ(R.ExitCode, 1);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err.rfind("没有找到接收端「" + Name + "」", 0), 0u) << R.Err;
    }
    // None of the failed attempts above changed the stored receiver.
    EXPECT_EQ(RegistryString(Parameters(), L"Receiver"), "127.0.0.1:" + std::to_string(m_PortA));
}

TEST_F(ToolTest, NameSetShownCutAndRestored)
{
    ProcessResult R = Tool({"name", "客厅的电脑"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Err, "");
    // Setting a name confirms it and says it takes effect from the next HELLO. ToolUntil below
    // waits until the name command actually reports it.
    EXPECT_EQ(R.Out, "名字设为「客厅的电脑」，下一个 HELLO 起生效\n");
    EXPECT_EQ(RegistryString(SoftwareKey, L"SenderName"), "客厅的电脑");
    EXPECT_EQ(ToolUntil({"name"}, "客厅的电脑\n"), "客厅的电脑\n");

    // A four-byte character that would end past byte 32 is left out whole.
    const std::string Kept(29, 'x');
    R = Tool({"name", Kept + "\xF0\x9D\x84\x9E" + "y"});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "名字设为「" + Kept + "」，下一个 HELLO 起生效\n");
    EXPECT_EQ(RegistryString(SoftwareKey, L"SenderName"), Kept);
    EXPECT_EQ(ToolUntil({"name"}, Kept + "\n"), Kept + "\n");
    // The status 本机 line shows the name as cut.
    EXPECT_NE(Tool({"status"}).Out.find("本机        「" + Kept + "」，id a1b2c3d4-"), std::string::npos);

    // An empty name: the computer's host name again.
    R = Tool({"name", ""});
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Out, "已恢复为设备名称，下一个 HELLO 起生效\n");
    EXPECT_EQ(RegistryString(SoftwareKey, L"SenderName"), "(none)");
    std::string Host = RegistryString(HostnameKey, L"Hostname");
    ASSERT_NE(Host, "(none)");
    // The expected fallback is the first 32 bytes of the host name; a 40-byte name, for example,
    // is expected as its first 32.
    Host.resize(std::min<size_t>(Host.size(), 32));
    EXPECT_EQ(ToolUntil({"name"}, Host + "\n"), Host + "\n");
}

// Usage is checked before the driver is looked for; without a host, or with
// a host but no Tessora device, the commands that need the driver say so.
TEST(ToolWithoutDriverTest, UsageAndDeviceNotFound)
{
    tsrtest::TempMachineRoot Root{"tessora-ctl-none"};
    // This lambda does the same as the fixture's Tool, but always runs as the test's own user.
    auto Tool = [&](const std::vector<std::string>& Args) {
        std::vector<std::string> All = {TSRCTL};
        All.insert(All.end(), Args.begin(), Args.end());
        return tsrtest::RunProcess(All, {{{"TESSORA_ROOT", Root.Path()}}, {}});
    };
    // This covers no arguments, a command in the wrong case, extra arguments, an unknown command
    // and an empty argument. Each is rejected with the usage text even though no host is running.
    const std::vector<std::vector<std::string>> Wrong = {
        {}, {"Status"}, {"status", "x"}, {"list", "x"}, {"receiver", "a", "b"}, {"name", "a", "b"}, {"help"}, {""},
    };
    for (const auto& Args : Wrong) {
        // The trace labels each case by its first argument, or "(none)" when there are no
        // arguments.
        SCOPED_TRACE(Args.empty() ? "(none)" : Args[0]);
        const ProcessResult R = Tool(Args);
        EXPECT_EQ(R.ExitCode, 2);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(R.Err, Usage);
    }

    const std::vector<std::vector<std::string>> NeedDriver = {
        {"status"}, {"receiver"}, {"receiver", "127.0.0.1:5000"}, {"name"}, {"name", "x"},
    };
    // The same expectations are checked twice: once without a host and once with a host that has
    // no device seeded.
    auto ExpectNoDevice = [&] {
        for (const auto& Args : NeedDriver) {
            SCOPED_TRACE(Args[0] + (Args.size() > 1 ? " " + Args[1] : ""));
            const ProcessResult R = Tool(Args);
            EXPECT_EQ(R.ExitCode, 1);
            EXPECT_EQ(R.Out, "");
            EXPECT_EQ(R.Err, NoDevice);
        }
    };
    {
        SCOPED_TRACE("no host");
        ExpectNoDevice();
    }
    {
        SCOPED_TRACE("a host without the driver");
        ChildProcess Host;
        ASSERT_TRUE(Host.Start({TSRHOST, "--root", Root.Path()}));
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(Root.Path()).Ok(); }, std::chrono::seconds(30)));
        ExpectNoDevice();
        // The host is stopped inside this block, so it is gone before the registry check that
        // follows.
        EXPECT_EQ(Host.Stop(SIGTERM), 0);
    }
    // None of the failed commands, setting a receiver or a name included, created the software
    // key.
    EXPECT_EQ(standin::store::KeyExists(SoftwareKey), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace

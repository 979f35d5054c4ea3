// The status report, byte for byte, for records in each state worth telling
// apart; crafted records reach the states a running engine rarely shows.
#include "tssupport/output_capture.h"
#include "tsrctl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tsrtest::OutputCapture;

// A zeroed record that carries version 2 and size 264, the pair StatusRecordUsable accepts in the
// last test, with no receiver address set.
NetControlStatus Idle()
{
    NetControlStatus S;
    std::memset(&S, 0, sizeof(S));
    S.Version = 2;
    S.Size = 264;
    S.ThreadPriority = 16;
    S.LoopCount = 5;
    return S;
}

// The length comes from strlen, so each text given here fits the 32 bytes: 书房电脑 is twelve bytes.
void SetName(uint8_t (&Field)[32], uint8_t& Length, const char* Text)
{
    Length = uint8_t(std::strlen(Text));
    std::memcpy(Field, Text, Length);
}

// A receiver chosen by name, online, playing PCM bit-perfect.
NetControlStatus PlayingPcm()
{
    NetControlStatus S = Idle();
    const uint8_t Address[4] = {192, 168, 0, 194};
    std::memcpy(S.ReceiverAddress, Address, 4);
    S.ReceiverPort = 4020;
    S.Online = 1;
    S.CapsValid = 1;
    S.StreamActive = 1;
    S.StatusValid = 1;
    S.StreamId = 7;
    // Parts per billion shown as ppm with three decimals: -1500 gives -1.500.
    S.TrimPpb = -1500;
    // 12345 us is shown to two decimals as 12.35 ms.
    S.TargetLatencyUs = 12345;
    S.CapsWord = 1;
    S.State = 1;
    S.CapsFlags = 1;
    SetName(S.DacName, S.DacNameLength, "Living Room DAC");
    S.FormatMap = 0x00FF00FF;
    S.DsdMap = 0x3C;
    // 20000000 ns is shown as 20.00 ms on the capabilities line.
    S.TargetLatencyNs = 20000000;
    S.OpenFormatsValid = 1;
    S.OpenFormatMap = 0x00FF00FF;
    S.OpenDsdMap = 0x3C;
    S.StatusStreamId = 7;
    S.StatusFlags = 1;
    S.DacContainerBits = 32;
    S.LatePackets = 2;
    S.Realigns = 1;
    // Bytes 1 to 16 print as the id 01020304-0506-0708-090a-0b0c0d0e0f10.
    for (int i = 0; i < 16; ++i)
        S.SenderID[i] = uint8_t(i + 1);
    SetName(S.SenderName, S.SenderNameLength, "书房电脑");
    S.HellosSent = 3;
    S.CapsReceived = 2;
    S.StatusReceived = 40;
    S.FeedbackAccepted = 100;
    S.RxFiltered = 1;
    S.ThreadPriority = 27;
    // 1234 us prints as 1.23 ms and 250 us as 0.25 ms.
    S.TimerGapMaxUs = 1234;
    S.WakeDelayMaxUs = 250;
    S.LoopCount = 123456;
    return S;
}

// Any report must leave stderr empty; only stdout is returned for comparison.
std::string Report(const NetControlStatus& S, const std::string& ReceiverName = {})
{
    OutputCapture Capture;
    PrintStatusReport(S, ReceiverName);
    const std::string Err = Capture.Err();
    EXPECT_EQ(Err, "");
    return Capture.Out();
}

TEST(StatusReportTest, NoReceiverNoIdentity)
{
    // With no receiver address the name passed in is not printed; the line tells how to set a
    // receiver instead.
    EXPECT_EQ(Report(Idle(), "ignored without an address"),
              "接收端      没有设定：tsrctl list 查看局域网里的接收端，再以管理员身份运行 tsrctl receiver <名字>\n"
              "接收端状态  还没有收到 CAPS\n"
              "开放的格式  还没有收到带 DAC 的能力：PCM 全部开放，DoP 载体（705.6k / 768k）不开放\n"
              "当前流      没有\n"
              "延迟上报    0.00 ms（流从位置 0 开始时采用），trim +0.000 ppm\n"
              "本机        没有身份（HELLO 不带 sender_id 与名字）：以管理员身份运行 tsrinstall install 生成\n"
              "累计        HELLO 0，FEEDBACK 采纳 0，CAPS 0，STATUS 0，非法报文 0\n"
              "发送        丢弃 0，失败 0，环形缓冲溢出 0 字节；控制报文 过滤 0，丢弃 0\n"
              "套接字      发送失败后重建 0 次\n"
              "发送线程    优先级 16；最近一次播放：定时器写入最大间隔 0.00 ms（超过 5 ms 的 0 次），"
              "写入后等线程取走最长 0.00 ms（超过 5 ms 的 0 次），等发送槽最长 0.00 ms（超过 5 ms 的 0 次）；循环 5 次\n");
}

TEST(StatusReportTest, OnlineReceiverPlayingPcm)
{
    EXPECT_EQ(Report(PlayingPcm(), "客厅"),
              "接收端      客厅（192.168.0.194:4020，在线）\n"
              "接收端状态  正在为你播放\n"
              "DAC         Living Room DAC\n"
              "能力        格式位图 0x00ff00ff，DSD 位图 0x3c，DoP 支持，目标延迟 20.00 ms\n"
              "开放的格式  格式位图 0x00ff00ff，DSD 位图 0x3c\n"
              "当前流      流 7：bit-perfect，DAC 容器 32 bit，掩盖 0 帧，迟到 2 包，重新对齐 1，xrun 0\n"
              "延迟上报    12.35 ms（流从位置 0 开始时采用），trim -1.500 ppm\n"
              "本机        「书房电脑」，id 01020304-0506-0708-090a-0b0c0d0e0f10\n"
              "累计        HELLO 3，FEEDBACK 采纳 100，CAPS 2，STATUS 40，非法报文 0\n"
              "发送        丢弃 0，失败 0，环形缓冲溢出 0 字节；控制报文 过滤 1，丢弃 0\n"
              "套接字      发送失败后重建 0 次\n"
              "发送线程    优先级 27；最近一次播放：定时器写入最大间隔 1.23 ms（超过 5 ms 的 0 次），"
              "写入后等线程取走最长 0.25 ms（超过 5 ms 的 0 次），等发送槽最长 0.00 ms（超过 5 ms 的 0 次）；循环 123456 次\n");
}

TEST(StatusReportTest, OnlineReceiverPlayingDsdWidened)
{
    NetControlStatus S = PlayingPcm();
    S.FormatMap = 0x000000FF;
    S.DsdMap = 0xFC;
    S.OpenFormatMap = 0x000000FF;
    // 0xFC already has its low two bits clear, so the open DSD map stays 0xfc.
    S.OpenDsdMap = 0xFC & ~3u;
    S.StreamId = S.StatusStreamId = 65535;
    // Flag 2 adds the 补零扩展 note after bit-perfect.
    S.StatusFlags = 1 | 2;
    // Each counter is set to the top of its range to check that it prints unsigned and in full.
    S.ConcealedFrames = 4294967295u;
    S.Xruns = 65535;
    S.TrimPpb = 250;
    S.TargetLatencyUs = 0;
    // 1 << 40 prints as 1099511627776 bytes, and 1 << 33 for LoopCount as 8589934592.
    S.RingDroppedBytes = 1ull << 40;
    S.TimerGapsOver = 2;
    // 2147483647 us is rounded to 2147483.65 ms.
    S.SlotWaitMaxUs = 2147483647;
    S.SlotWaitsOver = 1;
    S.LoopCount = 1ull << 33;
    EXPECT_EQ(Report(S),
              "接收端      192.168.0.194:4020（在线）\n"
              "接收端状态  正在为你播放\n"
              "DAC         Living Room DAC\n"
              "能力        格式位图 0x000000ff，DSD 位图 0xfc，DoP 支持，目标延迟 20.00 ms\n"
              "开放的格式  格式位图 0x000000ff，DSD 位图 0xfc\n"
              "当前流      流 65535：bit-perfect（补零扩展），DAC 容器 32 bit，掩盖 4294967295 帧，迟到 2 包，重新对齐 1，xrun 65535\n"
              "延迟上报    0.00 ms（流从位置 0 开始时采用），trim +0.250 ppm\n"
              "本机        「书房电脑」，id 01020304-0506-0708-090a-0b0c0d0e0f10\n"
              "累计        HELLO 3，FEEDBACK 采纳 100，CAPS 2，STATUS 40，非法报文 0\n"
              "发送        丢弃 0，失败 0，环形缓冲溢出 1099511627776 字节；控制报文 过滤 1，丢弃 0\n"
              "套接字      发送失败后重建 0 次\n"
              "发送线程    优先级 27；最近一次播放：定时器写入最大间隔 1.23 ms（超过 5 ms 的 2 次），"
              "写入后等线程取走最长 0.25 ms（超过 5 ms 的 0 次），等发送槽最长 2147483.65 ms（超过 5 ms 的 1 次）；循环 8589934592 次\n");
}

TEST(StatusReportTest, OfflineReceiverWithSendFailures)
{
    NetControlStatus S = PlayingPcm();
    // Offline with a zero State prints 离线 and says the CAPS shown is the last one received before
    // going offline.
    S.Online = 0;
    S.State = 0;
    S.CapsFlags = 0;
    // StatusValid 0 with an active stream gives the 还没有收到 STATUS line for stream 12.
    S.StatusValid = 0;
    S.StreamId = 12;
    // Without valid open formats the fallback line is printed, whatever the open maps hold.
    S.OpenFormatsValid = 0;
    S.OpenFormatMap = 0;
    S.OpenDsdMap = 0;
    S.SendsDropped = 17;
    S.SendsFailed = 5;
    S.RxDropped = 9;
    // The last failure code is printed in hex after the rebuild count.
    S.LastSendFailure = 0xC000023D;
    S.SocketRebuilds = 3;
    S.BadDatagrams = 4;
    EXPECT_EQ(Report(S, "客厅"),
              "接收端      客厅（192.168.0.194:4020，离线）\n"
              "接收端状态  空闲（离线前最后一份 CAPS）\n"
              "DAC         Living Room DAC\n"
              "能力        格式位图 0x00ff00ff，DSD 位图 0x3c，DoP 不支持，目标延迟 20.00 ms\n"
              "开放的格式  还没有收到带 DAC 的能力：PCM 全部开放，DoP 载体（705.6k / 768k）不开放\n"
              "当前流      流 12：还没有收到 STATUS\n"
              "延迟上报    12.35 ms（流从位置 0 开始时采用），trim -1.500 ppm\n"
              "本机        「书房电脑」，id 01020304-0506-0708-090a-0b0c0d0e0f10\n"
              "累计        HELLO 3，FEEDBACK 采纳 100，CAPS 2，STATUS 40，非法报文 4\n"
              "发送        丢弃 17，失败 5，环形缓冲溢出 0 字节；控制报文 过滤 1，丢弃 9\n"
              "套接字      发送失败后重建 3 次，最后一次失败 0xC000023D\n"
              "发送线程    优先级 27；最近一次播放：定时器写入最大间隔 1.23 ms（超过 5 ms 的 0 次），"
              "写入后等线程取走最长 0.25 ms（超过 5 ms 的 0 次），等发送槽最长 0.00 ms（超过 5 ms 的 0 次）；循环 123456 次\n");
}

// The socket rebuilt after the receive side found it broken (no send
// failed), while the receiver waits for this computer to be approved.
TEST(StatusReportTest, SocketRebuiltWhileAwaitingApproval)
{
    NetControlStatus S = PlayingPcm();
    // State 4 while online names this computer by its sender name in the approval line.
    S.State = 4;
    S.StreamActive = 0;
    S.SendsDropped = 250;
    S.SocketRebuilds = 2;
    S.ThreadPriority = 16;
    const std::string Out = Report(S);
    EXPECT_NE(Out.find("接收端状态  等待批准：到接收端的网页上允许这台电脑（它在列表里显示为「书房电脑」）\n"
                       "DAC         Living Room DAC\n"),
              std::string::npos)
        << Out;
    EXPECT_NE(Out.find("\n当前流      没有\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find("\n发送        丢弃 250，失败 0，"), std::string::npos) << Out;
    EXPECT_NE(Out.find("\n套接字      发送失败后重建 2 次\n发送线程    优先级 16；"), std::string::npos) << Out;
}

// Single lines that depend on one field.
TEST(StatusReportTest, LinesOfSingleFields)
{
    // Each row changes one or two fields of PlayingPcm and looks for the one line that depends on
    // them.
    const struct {
        const char* What;
        void (*Change)(NetControlStatus&);
        const char* Line;
    } Cases[] = {
        {"state 4 offline", [](NetControlStatus& S) { S.State = 4, S.Online = 0; },
         "\n接收端状态  等待在接收端上批准（离线前最后一份 CAPS）\n"},
        {"state out of range", [](NetControlStatus& S) { S.State = 5; }, "\n接收端状态  ?\n"},
        {"state 2", [](NetControlStatus& S) { S.State = 2; }, "\n接收端状态  被其他播放端占用\n"},
        {"state 3", [](NetControlStatus& S) { S.State = 3; }, "\n接收端状态  没有可用的 DAC\n"},
        {"DSD map over a byte", [](NetControlStatus& S) { S.DsdMap = 0x104; }, "，DSD 位图 0x104，DoP 支持，"},
        {"status of a closed stream", [](NetControlStatus& S) { S.StreamActive = 0; }, "\n当前流      没有\n"},
        {"not bit-perfect", [](NetControlStatus& S) { S.StatusFlags = 0; }, "\n当前流      流 7：非 bit-perfect，DAC"},
        {"identity without a name", [](NetControlStatus& S) { S.SenderNameLength = 0; },
         "\n本机        「」，id 01020304-"},
        {"a corrupt DAC name length", [](NetControlStatus& S) {
             // A length past the 32-byte field prints just the 32 bytes of the field.
             std::memset(S.DacName, 'D', 32);
             S.DacNameLength = 200;
         },
         "\nDAC         DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD\n"},
        {"a corrupt sender name length", [](NetControlStatus& S) {
             // The same clipping for the sender name: a length of 255 still prints only 32 S's.
             std::memset(S.SenderName, 'S', 32);
             S.SenderNameLength = 255;
             S.HellosSent = 0x41414141;
         },
         "\n本机        「SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS」，id"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        NetControlStatus S = PlayingPcm();
        C.Change(S);
        const std::string Out = Report(S);
        EXPECT_NE(Out.find(C.Line), std::string::npos) << Out;
    }
}

TEST(StatusReportTest, UnusableRecordsAreRefusedWithTheError)
{
    // Each row must be refused with its message on stderr and nothing on stdout: version 3, a
    // zeroed version and size, size 263, and Win32 error 31 with an otherwise good record.
    const struct {
        DWORD Error;
        uint32_t Version;
        uint32_t Size;
        const char* Text;
    } Cases[] = {
        {0, 3, 264, "读取状态失败（Win32 错误 0；驱动与 tsrctl 的版本不一致？）\n"},
        {0, 0, 0, "读取状态失败（Win32 错误 0；驱动与 tsrctl 的版本不一致？）\n"},
        {0, 2, 263, "读取状态失败（Win32 错误 0；驱动与 tsrctl 的版本不一致？）\n"},
        {31, 2, 264, "读取状态失败（Win32 错误 31；驱动与 tsrctl 的版本不一致？）\n"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Version);
        NetControlStatus S = PlayingPcm();
        S.Version = C.Version;
        S.Size = C.Size;
        OutputCapture Capture;
        EXPECT_FALSE(StatusRecordUsable(C.Error, S));
        EXPECT_EQ(Capture.Out(), "");
        EXPECT_EQ(Capture.Err(), C.Text);
    }
    // The unchanged record passes with no error printed.
    OutputCapture Capture;
    EXPECT_TRUE(StatusRecordUsable(0, PlayingPcm()));
    EXPECT_EQ(Capture.Err(), "");
}

} // namespace

// tsrctl status: the driver's status record as labelled lines.
#include "tsrctl.h"

#include <ks.h>

#include <cstdio>

namespace {

// Maps the record's state byte to its label. Any value past the table's last index yields "?", so
// the array is never read beyond its end.
const char* ReceiverStateText(uint8_t State)
{
    static const char* const Texts[] = {"空闲", "正在为你播放", "被其他播放端占用", "没有可用的 DAC",
                                        "等待在接收端上批准"};
    // The bound is taken from the array itself, so adding a label widens the accepted range. With
    // five entries, State 0 to 4 index Texts and 5 to 255 fall back to "?".
    return State < sizeof(Texts) / sizeof(Texts[0]) ? Texts[State] : "?";
}

// True when every one of the Count bytes is zero; a Count of 0 also gives true. It tells an unset
// receiver address or sender id apart from a set one.
bool AllZero(const uint8_t* Bytes, size_t Count)
{
    for (size_t i = 0; i < Count; ++i)
        if (Bytes[i] != 0)
            return false;
    return true;
}

} // namespace

// Accepts the record only when the request succeeded and both Version and Size match this build.
// Every other case prints one error line with the Win32 code and returns false, so callers only
// test the result.
bool StatusRecordUsable(DWORD RequestError, const NetControlStatus& Status)
{
    // A driver that has not built its first record yet answers version 0.
    if (RequestError == ERROR_SUCCESS && Status.Version == NetControlStatusVersion &&
        Status.Size == NetControlStatusBytes)
        return true;
    PrintErr("读取状态失败（Win32 错误 %lu；驱动与 tsrctl 的版本不一致？）\n", static_cast<unsigned long>(RequestError));
    return false;
}

bool ReadStatusRecord(HANDLE Device, NetControlStatus* Status)
{
    // The buffer is passed with the record's full size. The error code goes to StatusRecordUsable
    // together with the record, so a failed request and a mismatched record end in the same single
    // message.
    const DWORD Error =
        ControlPropertyRequest(Device, KSPROPERTY_NETCONTROL_STATUS, KSPROPERTY_TYPE_GET, Status, sizeof(*Status));
    return StatusRecordUsable(Error, *Status);
}

void PrintStatusReport(const NetControlStatus& S, const std::string& ReceiverName)
{
    char Address[32];
    std::snprintf(Address, sizeof(Address), "%u.%u.%u.%u:%u", unsigned(S.ReceiverAddress[0]),
                  unsigned(S.ReceiverAddress[1]), unsigned(S.ReceiverAddress[2]), unsigned(S.ReceiverAddress[3]),
                  unsigned(S.ReceiverPort));
    // Online sets the suffix of the receiver line. Further down it also decides between the
    // approval prompt and the note that marks the CAPS as the last one received before going
    // offline.
    const char* Presence = S.Online ? "在线" : "离线";
    // An all-zero address means no receiver is set, and the hint to pick one replaces the address.
    // The remembered name is shown only when it is non-empty.
    if (AllZero(S.ReceiverAddress, sizeof(S.ReceiverAddress)))
        PrintOut("接收端      没有设定：tsrctl list 查看局域网里的接收端，再以管理员身份运行 tsrctl receiver <名字>\n");
    else if (!ReceiverName.empty())
        PrintOut("接收端      %s（%s，%s）\n", ReceiverName.c_str(), Address, Presence);
    else
        PrintOut("接收端      %s（%s）\n", Address, Presence);

    // Three cases. No CAPS yet. Online with state 4, the last index of ReceiverStateText, where
    // this machine's sender name is printed for the approval. Otherwise the state label, marked as
    // stale when offline.
    if (!S.CapsValid)
        PrintOut("接收端状态  还没有收到 CAPS\n");
    else if (S.Online && S.State == 4)
        PrintOut("接收端状态  等待批准：到接收端的网页上允许这台电脑（它在列表里显示为「%.*s」）\n",
                 RecordNameLength(S.SenderNameLength), reinterpret_cast<const char*>(S.SenderName));
    else
        PrintOut("接收端状态  %s%s\n", ReceiverStateText(S.State), S.Online ? "" : "（离线前最后一份 CAPS）");

    if (S.CapsValid) {
        // Name fields are printed with a precision from RecordNameLength. A name therefore needs
        // no NUL, and a corrupt length byte is clamped to the 32-byte field.
        PrintOut("DAC         %.*s\n", RecordNameLength(S.DacNameLength), reinterpret_cast<const char*>(S.DacName));
        // TargetLatencyNs is divided by 1,000,000 to give milliseconds, so 2,500,000 ns prints as
        // 2.50 ms. Bit 0 of CapsFlags chooses the DoP wording.
        PrintOut("能力        格式位图 0x%08x，DSD 位图 0x%02x，DoP %s，目标延迟 %.2f ms\n", unsigned(S.FormatMap),
                 unsigned(S.DsdMap), (S.CapsFlags & 1) ? "支持" : "不支持", double(S.TargetLatencyNs) / 1000000.0);
    }

    // When the record has no open formats, the line states the default that applies instead.
    if (S.OpenFormatsValid)
        PrintOut("开放的格式  格式位图 0x%08x，DSD 位图 0x%02x\n", unsigned(S.OpenFormatMap), unsigned(S.OpenDsdMap));
    else
        PrintOut("开放的格式  还没有收到带 DAC 的能力：PCM 全部开放，DoP 载体（705.6k / 768k）不开放\n");

    // Stream counters are printed only after a STATUS arrives; before that, only StreamId is
    // shown. Bit 0 of StatusFlags chooses the bit-perfect wording and bit 1 adds the
    // zero-extension note.
    if (!S.StreamActive)
        PrintOut("当前流      没有\n");
    else if (S.StatusValid)
        PrintOut("当前流      流 %u：%s%s，DAC 容器 %u bit，掩盖 %u 帧，迟到 %u 包，重新对齐 %u，xrun %u\n",
                 unsigned(S.StatusStreamId), (S.StatusFlags & 1) ? "bit-perfect" : "非 bit-perfect",
                 (S.StatusFlags & 2) ? "（补零扩展）" : "", unsigned(S.DacContainerBits), unsigned(S.ConcealedFrames),
                 unsigned(S.LatePackets), unsigned(S.Realigns), unsigned(S.Xruns));
    else
        PrintOut("当前流      流 %u：还没有收到 STATUS\n", unsigned(S.StreamId));

    // TargetLatencyUs / 1000 gives milliseconds (1500 gives 1.50 ms). TrimPpb / 1000 gives signed
    // ppm (-2500 gives -2.500 ppm).
    PrintOut("延迟上报    %.2f ms（流从位置 0 开始时采用），trim %+.3f ppm\n", double(S.TargetLatencyUs) / 1000.0,
             double(S.TrimPpb) / 1000.0);

    // An all-zero sender id counts as no identity. Otherwise the 16 bytes print in the 8-4-4-4-12
    // hex grouping.
    if (!AllZero(S.SenderID, sizeof(S.SenderID))) {
        const uint8_t* Id = S.SenderID;
        PrintOut("本机        「%.*s」，id %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n",
                 RecordNameLength(S.SenderNameLength), reinterpret_cast<const char*>(S.SenderName), Id[0], Id[1], Id[2],
                 Id[3], Id[4], Id[5], Id[6], Id[7], Id[8], Id[9], Id[10], Id[11], Id[12], Id[13], Id[14], Id[15]);
    } else {
        PrintOut("本机        没有身份（HELLO 不带 sender_id 与名字）：以管理员身份运行 tsrinstall install 生成\n");
    }

    PrintOut("累计        HELLO %u，FEEDBACK 采纳 %u，CAPS %u，STATUS %u，非法报文 %u\n", unsigned(S.HellosSent),
             unsigned(S.FeedbackAccepted), unsigned(S.CapsReceived), unsigned(S.StatusReceived),
             unsigned(S.BadDatagrams));
    // RingDroppedBytes is cast to unsigned long long so that it matches %llu on every platform.
    PrintOut("发送        丢弃 %u，失败 %u，环形缓冲溢出 %llu 字节；控制报文 过滤 %u，丢弃 %u\n", unsigned(S.SendsDropped),
             unsigned(S.SendsFailed), static_cast<unsigned long long>(S.RingDroppedBytes), unsigned(S.RxFiltered),
             unsigned(S.RxDropped));

    // A zero LastSendFailure counts as no recorded failure, so the failure code is printed only
    // when it is non-zero.
    if (S.LastSendFailure != 0)
        PrintOut("套接字      发送失败后重建 %u 次，最后一次失败 0x%08X\n", unsigned(S.SocketRebuilds),
                 unsigned(S.LastSendFailure));
    else
        PrintOut("套接字      发送失败后重建 %u 次\n", unsigned(S.SocketRebuilds));

    // The driver counts gaps, delays and waits over 5000 microseconds.
    const double OverMs = 5.0;
    // Each maximum is in microseconds and is divided by 1000 for milliseconds. Each over-count is
    // printed beside OverMs, which mirrors the driver's 5000 µs threshold.
    PrintOut("发送线程    优先级 %u；最近一次播放：定时器写入最大间隔 %.2f ms（超过 %.0f ms 的 %u 次），写入后等线程取走最长 "
             "%.2f ms（超过 %.0f ms 的 %u 次），等发送槽最长 %.2f ms（超过 %.0f ms 的 %u 次）；循环 %llu 次\n",
             unsigned(S.ThreadPriority), double(S.TimerGapMaxUs) / 1000.0, OverMs, unsigned(S.TimerGapsOver),
             double(S.WakeDelayMaxUs) / 1000.0, OverMs, unsigned(S.WakeDelaysOver), double(S.SlotWaitMaxUs) / 1000.0,
             OverMs, unsigned(S.SlotWaitsOver), static_cast<unsigned long long>(S.LoopCount));
}

// Reads, checks and prints the record. Returns 1 when the record is unusable (the message is
// already printed) and 0 otherwise.
int CommandStatus(HANDLE Device)
{
    NetControlStatus Status;
    if (!ReadStatusRecord(Device, &Status))
        return 1;
    // The receiver name comes from the value the tool stored when a receiver was chosen by name;
    // an empty name leaves it off the receiver line.
    PrintStatusReport(Status, ReadReceiverName());
    return 0;
}

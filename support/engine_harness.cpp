// The Windows side of the engine harness: the only file of the harness that
// sees the Windows headers and the engine.
#include <wdm.h>
#include <standin/etw.h>
#include <standin/kernel.h>
#include <standin/store.h>
#include <standin/text.h>
#include <standin/wsk.h>

#include "config.h"
#include "netsender.h"
#include "trace.h"
#include "tssupport/driver_frame.h"
#include "tssupport/engine_harness.h"
#include "tssupport/machine_root.h"
#include "tssupport/producer.h"
#include "tssupport/wait.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace tsrtest {

namespace {

// Where the driver, loaded by tsrtest::DriverFrame, finds its settings.
const std::wstring& ServiceKey = DriverServiceKey;
// Builds a temporary machine root with the driver's service and software keys. It then either
// leaves the engine to the driver or runs it itself on the global g_NetSender, in this order:
// trace provider, NetDriverInit, an optional format-change watch, then NetStart. Most
// EngineHarness methods forward to Net* calls on g_NetSender or read its fields directly. Others
// drive socket faults, pool counters, the manual clock and a recording trace session. The
// destructor undoes the constructor in reverse: unload, provider, socket state, trace, hive flag,
// clock and root.
const std::wstring SoftwareKey = L"\\Registry\\Machine\\SOFTWARE\\Tessora";

SOCKADDR_IN Ipv4(const uint8_t (&Address)[4], uint16_t Port)
{
    SOCKADDR_IN a = {};
    a.sin_family = AF_INET;
    // Swaps the port's bytes into network order: 5000 (0x1388) becomes 0x8813, and the USHORT cast
    // drops the bits shifted past 16.
    a.sin_port = USHORT((Port >> 8) | (Port << 8));
    a.sin_addr.S_un.S_un_b = {Address[0], Address[1], Address[2], Address[3]};
    return a;
}

SOCKADDR_IN Loopback(uint16_t Port) { return Ipv4({127, 0, 0, 1}, Port); }

// Sine ignores Frames and LeadingZeroFrames. Every kind takes Loop from the request, and a kind
// outside the switch leaves a default Content.
Content MakeContent(const RunSpec& Request)
{
    Content c;
    switch (Request.Content) {
    case ContentKind::Pattern:
        c = PatternPcm(Request.ContainerBits, Request.ValidBits, Request.Frames);
        break;
    case ContentKind::Dop:
        c = Dop(Request.ContainerBits, Request.Frames, Request.LeadingZeroFrames);
        break;
    case ContentKind::Silence:
        c = Silence(Request.ContainerBits, Request.Frames);
        break;
    case ContentKind::Sine:
        c = Sine(Request.Rate, Request.ContainerBits, Request.ValidBits);
        break;
    }
    c.Loop = Request.Loop;
    return c;
}

class ProducerPlayback final : public Playback {
public:
    // The producer is built from the request's rate and bit depths and its content, and all five
    // overrides forward to it.
    ProducerPlayback(NetSender* Engine, const RunSpec& Request)
        : m_Producer(Engine, MakeFormat(Request.Rate, Request.ContainerBits, Request.ValidBits), MakeContent(Request))
    {
    }
    void Start() override { m_Producer.Start(); }
    uint64_t Stop() override { return m_Producer.Stop(); }
    uint64_t FramesWritten() const override { return m_Producer.FramesWritten(); }
    uint64_t Ticks() const override { return m_Producer.Ticks(); }
    std::vector<uint8_t> Rendered(uint64_t Frames) const override { return m_Producer.Rendered(Frames); }

private:
    Producer m_Producer;
};

// A stream that claims a fixed position; used for whole-run writes.
class FixedStream final : public INetStream {
public:
    explicit FixedStream(ULONGLONG Position) : m_Position(Position) {}
    // The position never moves, so the engine sees the value WriteWholeRun passes in for as long
    // as the write takes.
    ULONGLONG FramesSinceBegin() override { return m_Position; }

private:
    ULONGLONG m_Position;
};

// Atomic so that FormatsChangedCalls can read the count while the callback adds to it.
std::atomic<uint32_t> g_FormatsChangedCalls{0};
VOID CountFormatsChanged(PVOID) { ++g_FormatsChangedCalls; }

} // namespace

// The first field with a matching name wins; Default is returned when none matches.
int64_t TraceEvent::Get(const std::string& Field, int64_t Default) const
{
    for (auto& f : Fields)
        if (f.first == Field)
            return f.second;
    return Default;
}

// RegistryPath points into RegistryPathText, and Root is reset last in the destructor, after
// everything that uses the machine.
struct EngineHarness::Impl {
    std::optional<TempMachineRoot> Root;
    UNICODE_STRING RegistryPath = {};
    std::wstring RegistryPathText = ServiceKey;
    std::unique_ptr<standin::etw::RecordingSession> Trace;
    bool Unloaded = false;
    bool DriverRunsEngine = false;
};

EngineHarness::EngineHarness(const HarnessOptions& Options) : m_Impl(std::make_unique<Impl>())
{
    m_Impl->Root.emplace("tessora-harness");
    // The hive is marked loaded while the keys are written, and only takes
    // Options.SoftwareHiveLoaded once they are written.
    standin::store::SetSoftwareHiveLoaded(true);
    standin::wsk::Reset();
    standin::wsk::SetSocketBufferBytes(4 << 20); // room for bursts at 384 kHz/32 on loopback
    standin::pool::ClearFaults();

    standin::store::CreateKeyTree(ServiceKey + L"\\Parameters");
    if (Options.ReceiverPort != 0)
        standin::store::SetString(ServiceKey + L"\\Parameters", L"Receiver",
                                  standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(Options.ReceiverPort)));
    standin::store::CreateKeyTree(SoftwareKey);
    if (Options.WriteIdentity) {
        UCHAR id[16];
        // SenderID is sixteen bytes counting up from 0xA0 to 0xAF.
        for (int i = 0; i < 16; ++i)
            id[i] = UCHAR(0xA0 + i);
        standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, id, sizeof id);
        standin::store::SetString(SoftwareKey, L"SenderName", standin::text::WideFromUtf8(Options.SenderName));
    }
    standin::store::SetSoftwareHiveLoaded(Options.SoftwareHiveLoaded);

    if (Options.ManualClock)
        standin::clock::UseManual();
    if (Options.Trace) {
        m_Impl->Trace = std::make_unique<standin::etw::RecordingSession>();
        m_Impl->Trace->Enable("Tessora.Driver", 5);
    }

    // The length is in bytes with no terminator, as the driver's entry receives it.
    m_Impl->RegistryPath.Buffer = m_Impl->RegistryPathText.data();
    m_Impl->RegistryPath.Length = USHORT(m_Impl->RegistryPathText.size() * sizeof(WCHAR));
    m_Impl->RegistryPath.MaximumLength = m_Impl->RegistryPath.Length;

    m_Impl->DriverRunsEngine = Options.DriverRunsEngine;
    if (Options.DriverRunsEngine) {
        // With the driver running the engine, m_InitStatus and m_StartStatus are not set here.
        m_Impl->Unloaded = true; // the driver's unload ends it
        return;
    }
    // As the driver's entry does: the provider first, then the engine.
    TraceProviderRegister();
    m_InitStatus = NetDriverInit(&g_NetSender);
    // The callback is registered before NetStart, so any format change during the start is
    // counted.
    if (Options.WatchFormatsChanged)
        WatchFormatsChanged();
    // If init fails, its status becomes the start status and NetStart is skipped.
    m_StartStatus = NT_SUCCESS(m_InitStatus) ? NetStart(&g_NetSender, &m_Impl->RegistryPath) : m_InitStatus;
}

EngineHarness::~EngineHarness()
{
    Unload();
    // The provider is unregistered only when this harness registered it.
    if (!m_Impl->DriverRunsEngine)
        TraceProviderUnregister();
    standin::wsk::Reset();
    if (m_Impl->Trace)
        m_Impl->Trace->Stop();
    // The hive flag goes back to loaded, and a manual clock back to real, so later harnesses start
    // from the defaults.
    standin::store::SetSoftwareHiveLoaded(true);
    if (standin::clock::IsManual())
        standin::clock::UseReal();
    m_Impl->Root.reset();
}

void EngineHarness::Stop() { NetStop(&g_NetSender); }
// Each restart replaces the stored start status.
long EngineHarness::Start() { return m_StartStatus = NetStart(&g_NetSender, &m_Impl->RegistryPath); }
void EngineHarness::Unload()
{
    // The Unloaded flag makes this idempotent: the destructor's call after an explicit Unload does
    // nothing.
    if (!m_Impl->Unloaded) {
        NetDriverUnload(&g_NetSender);
        m_Impl->Unloaded = true;
    }
}

NetControlStatus EngineHarness::Status() const
{
    NetControlStatus s;
    NetReadStatus(&g_NetSender, &s);
    return s;
}

bool EngineHarness::WaitStatus(const std::function<bool(const NetControlStatus&)>& Pred,
                               std::chrono::milliseconds Timeout) const
{
    // Re-reads the whole status on each poll until Pred holds or Timeout passes.
    return WaitUntil([&] { return Pred(Status()); }, Timeout);
}

bool EngineHarness::WaitPass(std::chrono::milliseconds Timeout) const
{
    // Each wake makes the thread run at least one more pass. The first wait
    // may be satisfied by a pass already under way; the pass that follows the
    // second wake began after this call.
    for (int round = 0; round < 2; ++round) {
        // The baseline is read before the wake, so any pass counted after it counts. A timeout in
        // either round returns false.
        const uint64_t start = Status().LoopCount;
        WakeQuietly();
        if (!WaitStatus([&](const NetControlStatus& s) { return s.LoopCount > start; }, Timeout))
            return false;
    }
    return true;
}

void EngineHarness::WakeQuietly() const
{
    // Handing back the configured receiver changes nothing and disturbs no
    // HELLO timing; without one, ask for a HELLO.
    NetControlReceiver r;
    NetReadReceiver(&g_NetSender, &r);
    if (r.ReceiverPort != 0) {
        SOCKADDR_IN a = Loopback(r.ReceiverPort);
        std::memcpy(&a.sin_addr, r.ReceiverAddress, 4);
        NetSetReceiver(&g_NetSender, &a, TRUE);
    } else {
        NetHelloNow(&g_NetSender);
    }
}

std::unique_ptr<Playback> EngineHarness::MakePlayback(const RunSpec& Request)
{
    return std::make_unique<ProducerPlayback>(&g_NetSender, Request);
}

// The whole buffer goes in as one ring write between NetStreamBegin and NetStreamEnd, both given
// the same fixed position. Its size is cast to ULONG.
void EngineHarness::WriteWholeRun(const RunSpec& Request, const std::vector<uint8_t>& Bytes, uint64_t Position)
{
    FixedStream stream(Position);
    const WAVEFORMATEXTENSIBLE format = MakeFormat(Request.Rate, Request.ContainerBits, Request.ValidBits);
    NetStreamBegin(&g_NetSender, &stream, &format.Format);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NetRingWrite(&g_NetSender, Bytes.data(), ULONG(Bytes.size()));
    KeLowerIrql(irql);
    NetStreamEnd(&g_NetSender, &stream, Position);
}

std::vector<uint8_t> EngineHarness::ContentBytes(const RunSpec& Request) { return MakeContent(Request).Bytes; }

std::vector<uint8_t> EngineHarness::DsdFrom(uint64_t FirstDopFrame, uint64_t DopFrames)
{
    // DsdFromDop takes the frame count first and the first frame second.
    return DsdFromDop(DopFrames, FirstDopFrame);
}

void EngineHarness::SetReceiver(uint16_t Port)
{
    const SOCKADDR_IN a = Loopback(Port);
    ::SetReceiver(&g_NetSender, &a);
}

void EngineHarness::HandReceiver(uint16_t Port, bool Apply)
{
    const SOCKADDR_IN a = Loopback(Port);
    NetSetReceiver(&g_NetSender, &a, Apply ? TRUE : FALSE);
}

bool EngineHarness::HandReceiver(const std::string& Address, uint16_t Port)
{
    unsigned b[4] = {};
    char tail = 0;
    if (std::sscanf(Address.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4)
        return false;
    for (unsigned v : b)
        if (v > 255)
            return false;
    const SOCKADDR_IN a = Ipv4({uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3])}, Port);
    NetSetReceiver(&g_NetSender, &a, TRUE);
    return true;
}

void EngineHarness::HelloNow() { NetHelloNow(&g_NetSender); }
long EngineHarness::ReloadIdentity() { return ReloadSenderIdentity(&g_NetSender); }
int32_t EngineHarness::TrimPpb() const { return NetTrimPpb(&g_NetSender); }
uint32_t EngineHarness::TargetLatencyUs() const { return NetTargetLatencyUs(&g_NetSender); }

void EngineHarness::OpenFormats(uint32_t& Valid, uint32_t& FormatMap, uint32_t& DsdMap) const
{
    // Copies the three maps from one NetOpenFormats result.
    const FormatMaps m = NetOpenFormats(&g_NetSender);
    Valid = m.Valid;
    FormatMap = m.FormatMap;
    DsdMap = m.DsdMap;
}

void EngineHarness::WatchFormatsChanged()
{
    // Zeroes the count before registering, so it counts only calls after this one.
    g_FormatsChangedCalls = 0;
    NetSetFormatsChangedCallback(&g_NetSender, &CountFormatsChanged, nullptr);
}

uint32_t EngineHarness::FormatsChangedCalls() const { return g_FormatsChangedCalls.load(); }

void EngineHarness::SetSenderName(const std::string& Utf8)
{
    standin::store::SetString(SoftwareKey, L"SenderName", standin::text::WideFromUtf8(Utf8));
}

void EngineHarness::SetSoftwareHiveLoaded(bool Loaded) { standin::store::SetSoftwareHiveLoaded(Loaded); }

PoolUsage EngineHarness::EngineUsage()
{
    // Reports the blocks and bytes held under the engine's pool tag.
    const auto u = standin::pool::Usage(standin::pool::MakeTag("TsNt"));
    return {u.Blocks, u.Bytes};
}

uint64_t EngineHarness::AllocationCount() { return standin::pool::AllocationCount(); }
std::string EngineHarness::LeakReport() { return standin::pool::LeakReport(); }
uint64_t EngineHarness::ClockNow() { return standin::clock::Now(); }

void EngineHarness::Advance(uint64_t Units, uint64_t Step)
{
    while (Units > 0) {
        // Each step only once the sender thread waits: a step taken between
        // its reading the clock and its starting to wait would put the end
        // of that wait off by the step. With no thread running, a step comes
        // after the deadline of this wait instead.
        WaitUntil([] { return standin::kernel::WaitsOn(&g_NetSender.m_WakeEvent) != 0; });
        // Units 10 with Step 4 advance by 4, then 4, then 2, each after a wait on the wake event
        // is seen.
        const uint64_t d = std::min(Units, Step);
        standin::clock::Advance(d);
        Units -= d;
    }
}

// Zeroes every byte of g_NetSender.
void EngineHarness::ClearEngine() { std::memset(static_cast<void*>(&g_NetSender), 0, sizeof(g_NetSender)); }
uint64_t EngineHarness::RingWritten() { return g_NetSender.m_Ring.WritePosition(); }

std::vector<uint8_t> EngineHarness::RingBytes(uint64_t From, uint64_t To)
{
    // From 100 to 164 gives 64 bytes, and equal positions give an empty vector with no ring read.
    std::vector<uint8_t> out(size_t(To - From));
    if (!out.empty())
        RingCopyOut(g_NetSender.m_Ring.Read(From, ULONG(out.size())), out.data());
    return out;
}

// Both setters publish with InterlockedExchange, so a reader on another thread sees the whole
// value.
void EngineHarness::SetPublishedTrim(int32_t TrimPpb) { InterlockedExchange(&g_NetSender.m_TrimPpb, LONG(TrimPpb)); }
void EngineHarness::SetPublishedLatencyUs(uint32_t Us)
{
    InterlockedExchange(&g_NetSender.m_TargetLatencyUs, LONG(Us));
}

std::vector<uint8_t> EngineHarness::ConfiguredReceiver()
{
    // Returns the raw bytes of the configured receiver as stored in the engine's config.
    const auto* b = reinterpret_cast<const uint8_t*>(&g_NetSender.m_Config.m_Receiver);
    return {b, b + sizeof(g_NetSender.m_Config.m_Receiver)};
}

// Failures go to the socket layer, and ClearWskFaults clears them by resetting it, counters
// included.
void EngineHarness::FailEverySend(long Status) { standin::wsk::FailEverySend(NTSTATUS(Status)); }
void EngineHarness::FailNthSend(uint64_t N, long Status) { standin::wsk::FailNthSend(N, NTSTATUS(Status)); }
void EngineHarness::ClearWskFaults() { standin::wsk::Reset(); }
uint64_t EngineHarness::WskDatagramsSent() { return standin::wsk::Read().DatagramsSent; }

std::vector<TraceEvent> EngineHarness::Events(const std::string& Name) const
{
    std::vector<TraceEvent> out;
    // Without a trace session, both Events and ClearEvents do nothing.
    if (!m_Impl->Trace)
        return out;
    for (const auto& e : m_Impl->Trace->Named(Name)) {
        TraceEvent t;
        t.Name = e.Name;
        t.Time = e.Timestamp;
        for (const auto& f : e.Fields) {
            // Only unsigned and signed integer fields are kept, unsigned ones cast to int64_t;
            // fields of other types are dropped.
            if (std::holds_alternative<uint64_t>(f.Value))
                t.Fields.emplace_back(f.Name, int64_t(std::get<uint64_t>(f.Value)));
            else if (std::holds_alternative<int64_t>(f.Value))
                t.Fields.emplace_back(f.Name, std::get<int64_t>(f.Value));
        }
        out.push_back(std::move(t));
    }
    return out;
}

void EngineHarness::ClearEvents()
{
    if (m_Impl->Trace)
        m_Impl->Trace->Clear();
}

} // namespace tsrtest

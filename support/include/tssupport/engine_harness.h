#pragma once
// The sender engine on its platform, for integration tests and the streaming
// benchmark, behind an interface of plain C++ types. The engine's side needs
// the Windows headers and the receiver's side the Linux socket headers, which
// cannot share a translation unit; this header includes neither, and
// engine_harness.cpp in the support library implements it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netcontrol.h"

namespace tsrtest {

struct HarnessOptions {
    // The engine's Receiver setting: "127.0.0.1:<port>"; 0 = no setting.
    uint16_t ReceiverPort = 0;
    // HKLM\SOFTWARE\Tessora SenderID (16 bytes) and SenderName.
    bool WriteIdentity = true;
    std::string SenderName = "Integration";
    // The SOFTWARE hive as NetStart finds it.
    bool SoftwareHiveLoaded = true;
    // Interrupt time, waits and timers follow a clock the test advances.
    bool ManualClock = false;
    // Record the engine's trace events.
    bool Trace = true;
    // Count formats-changed callbacks from before NetStart, as the wave
    // filter registers its callback before the engine starts.
    bool WatchFormatsChanged = false;
    // The driver, loaded after the harness (tsrtest::DriverFrame), registers
    // the trace provider and sets the engine up at its entry, starts it with
    // its device, stops it at removal and ends it at unload. The harness
    // prepares the machine (settings, clock, trace session) and reaches the
    // engine the driver runs; it neither starts nor unloads it (nor watches
    // formats-changed callbacks from before the start: the driver's entry
    // sets the engine's callbacks up afresh).
    bool DriverRunsEngine = false;
};

enum class ContentKind {
    Pattern, // pseudo-random PCM that never looks like DoP
    Dop,     // DoP carrying the DSD test pattern, after LeadingZeroFrames zero frames
    Silence,
    Sine,    // 1 kHz, half scale
};

struct RunSpec {
    uint32_t Rate = 48000;
    uint16_t ContainerBits = 16;
    uint16_t ValidBits = 16;
    ContentKind Content = ContentKind::Pattern;
    uint64_t Frames = 48000;          // content length (Pattern, Dop)
    uint64_t LeadingZeroFrames = 0;   // Dop only
    bool Loop = false;                // content repeats; else silence follows it
};

// One stream run driven by a 1 ms timer, as the WaveRT stream drives it.
class Playback {
public:
    virtual ~Playback() = default;
    virtual void Start() = 0;
    // Ends the run; returns its final position in frames.
    virtual uint64_t Stop() = 0;
    virtual uint64_t FramesWritten() const = 0;
    virtual uint64_t Ticks() const = 0;
    // The bytes the ring received for frames [0, Frames).
    virtual std::vector<uint8_t> Rendered(uint64_t Frames) const = 0;
};

struct PoolUsage {
    uint64_t Blocks = 0;
    uint64_t Bytes = 0;
};

struct TraceEvent {
    std::string Name;
    // Unsigned and signed integer fields by name (signed ones reinterpreted).
    std::vector<std::pair<std::string, int64_t>> Fields;
    int64_t Time = 0; // interrupt time of the write, 100 ns
    int64_t Get(const std::string& Field, int64_t Default = -1) const;
};

class EngineHarness {
public:
    // Sets up a fresh machine root, the registry values, the engine's
    // registration (NetDriverInit) and starts it (NetStart); with
    // DriverRunsEngine, the machine only.
    explicit EngineHarness(const HarnessOptions& Options);
    // NetDriverUnload (unless the driver runs the engine), then restores the
    // real clock.
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // NetDriverInit's and NetStart's status; with DriverRunsEngine the
    // driver's entry and device start report them instead, and these stay 0.
    long InitStatus() const { return m_InitStatus; }
    long StartStatus() const { return m_StartStatus; }
    void Stop();   // NetStop
    long Start();  // NetStart again
    void Unload(); // NetDriverUnload (the destructor does it if not done)

    NetControlStatus Status() const;
    // Polls the status until Pred holds or the timeout passes (real time).
    bool WaitStatus(const std::function<bool(const NetControlStatus&)>& Pred,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(5)) const;
    // Waits until the sender thread has finished a pass that began after this
    // call (so the status reflects everything done before it).
    bool WaitPass(std::chrono::milliseconds Timeout = std::chrono::seconds(5)) const;
    // Wakes the sender thread without changing anything.
    void WakeQuietly() const;

    std::unique_ptr<Playback> MakePlayback(const RunSpec& Request);
    // A whole run in one ring write: NetStreamBegin, one NetRingWrite of the
    // bytes, NetStreamEnd. The stream claims FramesSinceBegin = Position.
    void WriteWholeRun(const RunSpec& Request, const std::vector<uint8_t>& Bytes, uint64_t Position = 0);
    static std::vector<uint8_t> ContentBytes(const RunSpec& Request);
    // The native DSD frames that DoP content frames [First, First + Count) carry.
    static std::vector<uint8_t> DsdFrom(uint64_t FirstDopFrame, uint64_t DopFrames);

    // Engine operations.
    void SetReceiver(uint16_t Port); // 127.0.0.1:Port through the receiver SET path
    void HandReceiver(uint16_t Port, bool Apply); // NetSetReceiver directly
    // NetSetReceiver(apply) to "a.b.c.d":Port, as a receiver SET would;
    // false (nothing handed over) unless Address is a dotted quad.
    bool HandReceiver(const std::string& Address, uint16_t Port);
    void HelloNow();
    long ReloadIdentity();
    int32_t TrimPpb() const;
    uint32_t TargetLatencyUs() const;
    void OpenFormats(uint32_t& Valid, uint32_t& FormatMap, uint32_t& DsdMap) const;
    // Counts formats-changed callbacks; also records whether a run was
    // queued (stream active) at each call.
    void WatchFormatsChanged();
    uint32_t FormatsChangedCalls() const;

    // Registry.
    void SetSenderName(const std::string& Utf8);
    void SetSoftwareHiveLoaded(bool Loaded);

    // Platform.
    static PoolUsage EngineUsage(); // pool under TsNt
    static uint64_t AllocationCount();
    static std::string LeakReport();
    static uint64_t ClockNow(); // interrupt time, 100 ns
    // Manual clock: advances by Units in steps of at most Step, each taken
    // once the sender thread is waiting (each timer tick on the way has run
    // when it returns).
    static void Advance(uint64_t Units, uint64_t Step = 10'000);
    static void FailEverySend(long Status);
    static void FailNthSend(uint64_t N, long Status);
    static void ClearWskFaults();
    static uint64_t WskDatagramsSent();

    // The engine's state that the endpoint's tests look at or set directly,
    // as a freshly loaded driver or the exchange with a receiver leaves it.
    static void ClearEngine(); // all zero, as at load: no formats from an earlier receiver
    static uint64_t RingWritten(); // the ring's write position
    static std::vector<uint8_t> RingBytes(uint64_t From, uint64_t To);
    static void SetPublishedTrim(int32_t TrimPpb);
    static void SetPublishedLatencyUs(uint32_t Us);
    // The configured receiver's socket address (a SOCKADDR_IN), byte for byte.
    static std::vector<uint8_t> ConfiguredReceiver();

    std::vector<TraceEvent> Events(const std::string& Name) const;
    void ClearEvents();

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
    long m_InitStatus = 0;
    long m_StartStatus = 0;
};

} // namespace tsrtest

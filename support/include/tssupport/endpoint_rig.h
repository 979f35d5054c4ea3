#pragma once
// The speaker endpoint installed on the port class stand-in by the driver
// itself, and the audio engine playing into it. Plain C++ on the
// outside: the endpoint side needs the Windows headers, the receiver's side
// the Linux socket headers, and the two never share a translation unit.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace endpointflow {

struct PlaySpec {
    enum class Content { Sine, Dop };
    Content Kind = Content::Sine;
    uint32_t Rate = 192000;
    uint16_t ContainerBits = 32;
    uint16_t ValidBits = 24;
    uint64_t Frames = 192000; // of content; silence follows until the last content packet has played
    double Frequency = 1000.0;
    // Real-time runs: called on the client's thread each time it reads a
    // packet's frames from the source, with the first frame's index in the
    // stream, the frame count and the time (CLOCK_MONOTONIC, ns).
    std::function<void(uint64_t FirstFrame, uint32_t Frames, uint64_t MonotonicNs)> OnRead = {};
};

struct PlayOutcome {
    long Status = 0; // NTSTATUS of the first step that failed
    std::string Message;
    uint64_t SourceBytes = 0;
    uint64_t SilenceBytes = 0;
    uint32_t PacketsWritten = 0;
    uint32_t PacketRetries = 0;
    uint32_t Notifications = 0;
    uint32_t Timeouts = 0;
    long LastError = 0;
    // Pool allocations (every tag) between the first notification and the
    // stop: what streaming allocates.
    uint64_t AllocationsWhileStreaming = 0;
};

// A real-time run: the engine's client on its own thread, as the host runs it.
struct RealTimeRun {
    long Status = 0;
    std::string Message;
    double WallSeconds = 0;    // from RUN until the stop began
    // CLOCK_MONOTONIC ns just before the stream was started and just after
    // it runs: its clock started (position 0) between the two.
    uint64_t StartingNs = 0;
    uint64_t RunningNs = 0;
    int ClientThread = 0;      // the client's thread id (for its CPU time)
    uint64_t ClientCpuNs = 0;  // between the two callbacks
    uint32_t Notifications = 0;
    uint32_t Timeouts = 0;
    uint32_t PacketsWritten = 0;
    uint32_t PacketRetries = 0;
    uint64_t SourceBytes = 0;
    long LastError = 0;
};

class SpeakerRig {
public:
    // Loads the driver, adds its device and starts it: the adapter object
    // installs the speaker's topology and wave filters and the driver starts
    // its sender engine (with the settings the machine holds: an engine
    // harness made with DriverRunsEngine writes them first).
    SpeakerRig();
    ~SpeakerRig();
    // The NTSTATUS of the first of the load, the add and the start that
    // failed (the start's includes the engine's).
    long Status() const;

    // Plays the content through the audio engine in exclusive mode,
    // event-driven: AdvanceClock moves the manual clock by one period
    // (10 ms) and the engine steps after it.
    PlayOutcome Play(const PlaySpec& Wanted, const std::function<void()>& AdvanceClock);

    // Plays one second of the content round and round in real time for
    // Seconds: Running is called once the client's thread runs, Stopping
    // before the stop.
    RealTimeRun PlayRealTime(const PlaySpec& Wanted, double Seconds, const std::function<void()>& Running,
                             const std::function<void()>& Stopping);

    // Removes the device and unloads the driver: the filters are
    // unregistered and the miniports destroyed, the engine stopped and ended.
    void Remove();

    // The bytes the source of Wanted gives, Frames frames of them.
    static std::vector<uint8_t> ContentBytes(const PlaySpec& Wanted);
    // Objects on the standard unknown alive now; pool blocks outstanding
    // under the endpoint's tags (miniports, stream buffers).
    static size_t LiveObjects();
    static uint64_t EndpointPoolBlocks();
    // The KSCATEGORY_AUDIO interface link of the wave filter (or of the
    // topology filter); empty while it is not registered.
    static std::wstring FilterLink(bool Wave);
    // The property and event sets of the speaker's two filters' automation
    // tables, each GUID as its 16 bytes lie in memory.
    static std::vector<std::array<uint8_t, 16>> FilterSets();
    // The thread that runs the kernel's timer callbacks (the stream's tick).
    static int TimerThread();
    // CPU time of a thread of this process so far, in ns (0 when it is gone).
    static uint64_t ThreadCpuNs(int Thread);

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

} // namespace endpointflow

// Streams through the real sender engine, paced by the 1 ms producer that
// stands in for the WaveRT stream, and measures what it costs and how well it
// keeps time.
//
// By default it starts the reference receiver in a peer process
// (minimal_sender_main --peer, beside this program), with a sink socket that
// drains the yardsticks' datagrams. For each format it takes turns, in
// rounds of equal slices, between the engine and the yardsticks of
// sender_loops.h: the design's own floor (a 1 ms timer thread waking a
// sender thread that sends what is due, paced as the engine is), the minimal
// sender sending only full datagrams, and the minimal sender paced as the
// engine is (every 1 ms, all that is due). Each engine slice is one stream
// run. It prints the engine's CPU time per second of audio in steady play
// (from a fifth of each run on; whole runs, set-up and END included, beside
// it) and on its timer and sender sides, its ratio to each yardstick's (the
// target: at most 1.15 times the floor), datagrams per second, frames lost,
// and the engine's timing statistics beside the worst lateness of a bare
// 1 ms timer loop that runs beside it.
//
// What one wake-up costs on this machine depends on what else the processor
// does in the same millisecond (run beside the other loops, each on its own
// fifth of the millisecond, the floor measured 0.54 to 1.13 times itself
// depending on the fifth it held), and it drifts from minute to minute. So
// every loop measured runs the same way: in this process, on the processor of the engine's real-time
// threads, with nothing beside it but the bare loop half a period off, in
// slices that alternate within the same minutes. --calibrate runs a second
// floor in the engine's slices instead of the engine: the ratio it prints is
// what identical code measures here, the resolution of the figures.
//
// With --receiver address:port it streams to that receiver instead (any
// implementation of the protocol), so that it can be held against the
// engine; frames lost are then the receiver's to report.
//
//   engine_stream_main [--formats 48k16,192k24,384k32,dop705] [--seconds 60]
//                      [--rounds <default: one-second slices>] [--content sine|silence|dop]
//                      [--receiver a.b.c.d:port] [--calibrate 1]
//                      [--rt <FIFO priority of the yardstick loops, 0 = none>]
//
// --seconds is the engine's time per format; each yardstick gets as much.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <standin/kernel.h>

#include "sender_loops.h"
#include "tssupport/engine_harness.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

extern char** environ;

namespace {

struct FormatChoice {
    std::string Name;
    uint32_t Rate;
    uint16_t Container;
    uint16_t Valid;
    bool Dop;
};

const FormatChoice Formats[] = {
    {"48k16", 48000, 16, 16, false},
    {"192k24", 192000, 32, 24, false},
    {"384k32", 384000, 32, 32, false},
    {"dop705", 705600, 32, 24, true},
};

struct Options {
    std::vector<FormatChoice> Formats;
    double Seconds = 60;
    std::string Content; // "" = sine for PCM, dop for DoP carriers
    std::string Receiver;
    int Rounds = 0; // 0: slices of one second
    bool Calibrate = false;
    int RealTime = bench::StandinTimerFifoPriority;
};

// The peer process and its line protocol.
class Peer {
public:
    bool Start(const std::string& Program)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(Program.c_str()), const_cast<char*>("--peer"), nullptr};
        const int rc = posix_spawn(&m_Pid, Program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0)
            return false;
        m_To = fdopen(in[1], "w");
        m_From = fdopen(out[0], "r");
        std::istringstream line(ReadLine());
        std::string tag;
        line >> tag >> ReceiverPort >> SinkPort;
        return tag == "PORT" && ReceiverPort != 0;
    }
    ~Peer()
    {
        if (m_To) {
            std::fputs("QUIT\n", m_To);
            std::fclose(m_To);
        }
        if (m_From)
            std::fclose(m_From);
        if (m_Pid > 0) {
            int status = 0;
            waitpid(m_Pid, &status, 0);
        }
    }
    std::string Ask(const std::string& Command)
    {
        Tell(Command);
        return ReadLine();
    }
    void Tell(const std::string& Command)
    {
        std::fputs((Command + "\n").c_str(), m_To);
        std::fflush(m_To);
    }

    uint16_t ReceiverPort = 0;
    uint16_t SinkPort = 0;

private:
    std::string ReadLine()
    {
        std::string line;
        int c;
        while ((c = std::fgetc(m_From)) != EOF && c != '\n')
            line.push_back(char(c));
        return line;
    }

    pid_t m_Pid = -1;
    FILE* m_To = nullptr;
    FILE* m_From = nullptr;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    std::string formats = "48k16,192k24,384k32,dop705";
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (k == "--formats")
            formats = v;
        else if (k == "--seconds")
            o.Seconds = std::stod(v);
        else if (k == "--content")
            o.Content = v;
        else if (k == "--receiver")
            o.Receiver = v;
        else if (k == "--rt")
            o.RealTime = std::stoi(v);
        else if (k == "--rounds")
            o.Rounds = std::stoi(v);
        else if (k == "--calibrate")
            o.Calibrate = v != "0";
        else
            return false;
    }
    std::stringstream list(formats);
    std::string name;
    while (std::getline(list, name, ',')) {
        bool found = false;
        for (const auto& f : Formats)
            if (f.Name == name) {
                o.Formats.push_back(f);
                found = true;
            }
        if (!found)
            return false;
    }
    if (o.Content != "" && o.Content != "sine" && o.Content != "silence" && o.Content != "dop")
        return false;
    if (o.Rounds == 0)
        o.Rounds = std::max(1, int(o.Seconds + 0.5));
    return !o.Formats.empty() && o.Seconds > 0 && o.Rounds > 0;
}

// "a.b.c.d:port" into its parts; false unless strictly that.
bool ParseEndpoint(const std::string& Text, std::string& Address, uint16_t& Port)
{
    const auto colon = Text.rfind(':');
    if (colon == std::string::npos)
        return false;
    Address = Text.substr(0, colon);
    const unsigned long p = std::strtoul(Text.c_str() + colon + 1, nullptr, 10);
    if (p == 0 || p > 65535)
        return false;
    Port = uint16_t(p);
    int dots = 0;
    for (char c : Address) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// The engine's CPU per second of audio against the design's floor.
constexpr double FloorTarget = 1.15;

// What the loops measured for one format, summed over its slices.
struct Totals {
    uint64_t CpuNs = 0;
    uint64_t TimerCpuNs = 0; // the timer thread's share, of the two-thread loops
    uint64_t WallNs = 0;     // time run, ns (for the engine: its steady play)
    uint64_t Datagrams = 0;
    uint64_t SendErrors = 0;
    uint64_t MaxLateNs = 0;

    void Add(const bench::SenderStats& s)
    {
        CpuNs += s.CpuNs;
        TimerCpuNs += s.TimerCpuNs;
        WallNs += s.WallNs;
        Datagrams += s.Datagrams;
        SendErrors += s.SendErrors;
        MaxLateNs = std::max(MaxLateNs, s.MaxLateNs);
    }
    double PerSecond(uint64_t Ns) const { return WallNs > 0 ? double(Ns) / 1e6 / (double(WallNs) / 1e9) : 0; }
    double CpuMsPerSecond() const { return PerSecond(CpuNs); }
    double DatagramsPerSecond() const { return WallNs > 0 ? double(Datagrams) / (double(WallNs) / 1e9) : 0; }
};

// The engine's figures for one format, over its slices.
struct EngineTotals {
    Totals Cpu;
    // The engine's threads apart: the stand-in's timer thread (where the
    // stream's timer writes the ring), the sender thread, and the others.
    uint64_t TimerCpuNs = 0, SenderCpuNs = 0, OtherCpuNs = 0;
    // Whole runs, set-up and END included.
    uint64_t WholeCpuNs = 0, WholeAudioNs = 0, WholeDatagrams = 0;
    uint64_t WireFrames = 0;
    uint64_t Allocations = 0;
    uint64_t SendsDropped = 0, SendsFailed = 0, RingDroppedBytes = 0;
    uint32_t TimerGapMaxUs = 0, TimerGapsOver = 0, WakeDelayMaxUs = 0, WakeDelaysOver = 0, SlotWaitMaxUs = 0,
             SlotWaitsOver = 0;
    uint64_t BareMaxLateNs = 0, BareLateOver1Ms = 0, BareLateOver5Ms = 0, BareWakeups = 0;
    bool BareRealTime = true;
    bool TimingOk = true; // every slice within its bare loop's lateness + 1 ms
    // From the reference receiver, summed over the slices' streams.
    bool LossKnown = false;
    bool StreamsOk = true;
    int64_t FramesLost = 0;
    uint64_t ReceivedFrames = 0, Gaps = 0, GapFrames = 0, SequenceErrors = 0, ReceivedDatagrams = 0;
    uint64_t EndsMissing = 0, LeadingSilenceSkipped = 0;
    int Tos = -1;
};

struct Summary {
    std::string Format;
    double Engine = 0;
    double Floor = 0;   // 0: not measured
    double Minimal = 0; // full datagrams; 0: not measured
    int64_t FramesLost = 0;
    bool LossKnown = false;
};

enum Loop { Engine, Floor, Full, Paced, Loops };

struct Slice {
    const FormatChoice& Format;
    tsrtest::RunSpec Playback;
    bool DsdOnWire;
    uint32_t WireRate;
    uint32_t FrameBytes;
    double Seconds;
};

// This process's threads by id: time on a processor (schedstat, ns) and the
// SCHED_FIFO priority each runs at (0: none).
struct ThreadSample {
    uint64_t CpuNs = 0;
    int FifoPriority = 0;
};

std::map<int, ThreadSample> SampleThreads()
{
    std::map<int, ThreadSample> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (const dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        ThreadSample t;
        std::ifstream(task + "/schedstat") >> t.CpuNs;
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close != std::string::npos) {
            // After the name: the state is field 3, rt_priority 40, policy 41.
            std::istringstream fields(stat.substr(close + 1));
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() > 38 && f[38] == std::to_string(SCHED_FIFO))
                t.FifoPriority = std::atoi(f[37].c_str());
        }
        out[tid] = t;
    }
    closedir(dir);
    return out;
}

// One of the yardsticks for one slice, to the peer's sink, with the bare
// loop half a period off; the floor also stands in for the engine when
// calibrating.
void RunYardstick(Loop Which, const Slice& s, const sockaddr_in& Sink, int RealTime, Totals& Into,
                  uint64_t& BareLateNs)
{
    const int processor = standin::kernel::RealTimeProcessor();
    const uint64_t first = bench::MonotonicNs() + bench::PeriodNs;
    bench::BareTimerLoop bare(RealTime, processor);
    bare.Start(first + bench::PeriodNs / 2);
    bench::SenderStats r;
    if (Which == Full || Which == Paced)
        r = bench::MinimalSender(Sink, s.WireRate, s.FrameBytes, Which == Paced)
                .Run(s.Seconds, RealTime, processor, first);
    else
        r = bench::TwoThreadSender(Sink, s.WireRate, s.FrameBytes)
                .Run(s.Seconds, RealTime, RealTime > 0 ? bench::EngineSenderFifoPriority : 0, processor, first);
    BareLateNs = std::max(BareLateNs, bare.Stop().MaxLateNs);
    Into.Add(r);
}

// One stream run through the engine for one slice, with the bare loop half
// a period off; the receiver's account of the run when it is the peer's.
void RunEngine(tsrtest::EngineHarness& Engine, Peer* Receiver, const Slice& s, int RealTime, EngineTotals& t)
{
    const auto doneBefore = Engine.Events("NetStreamDone").size();
    const uint64_t sent0 = tsrtest::EngineHarness::WskDatagramsSent();
    // The stream's timer is allocated here, before the run, as the WaveRT
    // stream allocates its own before it enters RUN.
    auto run = Engine.MakePlayback(s.Playback);
    // The status counters run from NetStart; the run's share is the
    // difference.
    const NetControlStatus before = Engine.Status();
    const int processor = standin::kernel::RealTimeProcessor();
    bench::BareTimerLoop bare(RealTime, processor);
    const uint64_t cpu0 = bench::ProcessCpuNs();
    const uint64_t main0 = bench::ThreadCpuNs();
    const uint64_t alloc0 = tsrtest::EngineHarness::AllocationCount();
    run->Start();
    const uint64_t started = bench::MonotonicNs();
    const uint64_t sliceNs = uint64_t(s.Seconds * 1e9);
    // The stream's timer set its first deadline a period after it was
    // started, a few microseconds before this.
    bare.Start(started + bench::PeriodNs + bench::PeriodNs / 2);
    // Steady play, from a fifth of the slice on (the run set up, the sender
    // thread at its playing priority) to the end: what a stream costs while
    // it plays, as the yardsticks cost while they run. Its threads are told
    // apart by the priorities they play at.
    bench::SleepUntilNs(started + sliceNs / 5);
    const auto steady0 = SampleThreads();
    const uint64_t wall0 = bench::MonotonicNs();
    const uint64_t sentSteady0 = tsrtest::EngineHarness::WskDatagramsSent();
    bench::SleepUntilNs(started + sliceNs);
    const auto steady1 = SampleThreads();
    const uint64_t wall1 = bench::MonotonicNs();
    const uint64_t sentSteady1 = tsrtest::EngineHarness::WskDatagramsSent();
    const uint64_t final = run->Stop();
    Engine.WaitStatus([&](const NetControlStatus&) { return Engine.Events("NetStreamDone").size() > doneBefore; },
                      std::chrono::seconds(10));
    // The whole run: from NetStreamBegin until the sender has sent its END.
    const uint64_t alloc1 = tsrtest::EngineHarness::AllocationCount();
    const uint64_t main1 = bench::ThreadCpuNs();
    const uint64_t cpu1 = bench::ProcessCpuNs();
    const int bareThread = bare.ThreadId();
    const bench::TimerLoopStats b = bare.Stop();
    const NetControlStatus after = Engine.Status();

    t.WholeCpuNs += (cpu1 - cpu0) - (main1 - main0) - b.CpuNs;
    t.WholeAudioNs += uint64_t(double(final) / s.Format.Rate * 1e9);
    t.Cpu.WallNs += wall1 - wall0;
    t.Cpu.Datagrams += sentSteady1 - sentSteady0;
    const int mainThread = int(syscall(SYS_gettid));
    for (const auto& [tid, at1] : steady1) {
        const auto at0 = steady0.find(tid);
        if (tid == mainThread || tid == bareThread || at0 == steady0.end())
            continue;
        const uint64_t ns = at1.CpuNs - at0->second.CpuNs;
        t.Cpu.CpuNs += ns;
        (at0->second.FifoPriority == bench::StandinTimerFifoPriority ? t.TimerCpuNs
         : at0->second.FifoPriority == bench::EngineSenderFifoPriority ? t.SenderCpuNs
                                                                       : t.OtherCpuNs) += ns;
    }
    t.WholeDatagrams += tsrtest::EngineHarness::WskDatagramsSent() - sent0;
    const uint64_t wireFrames = s.DsdOnWire ? final / 2 : final;
    t.WireFrames += wireFrames;
    t.Allocations += alloc1 - alloc0;
    t.SendsDropped += after.SendsDropped - before.SendsDropped;
    t.SendsFailed += after.SendsFailed - before.SendsFailed;
    t.RingDroppedBytes += after.RingDroppedBytes - before.RingDroppedBytes;
    // The timing statistics start afresh with each run.
    t.TimerGapMaxUs = std::max(t.TimerGapMaxUs, after.TimerGapMaxUs);
    t.TimerGapsOver += after.TimerGapsOver;
    t.WakeDelayMaxUs = std::max(t.WakeDelayMaxUs, after.WakeDelayMaxUs);
    t.WakeDelaysOver += after.WakeDelaysOver;
    t.SlotWaitMaxUs = std::max(t.SlotWaitMaxUs, after.SlotWaitMaxUs);
    t.SlotWaitsOver += after.SlotWaitsOver;
    t.BareMaxLateNs = std::max(t.BareMaxLateNs, b.MaxLateNs);
    t.BareLateOver1Ms += b.LateOver1Ms;
    t.BareLateOver5Ms += b.LateOver5Ms;
    t.BareWakeups += b.Wakeups;
    t.BareRealTime = t.BareRealTime && b.RealTime;
    // A tick that is L late makes a gap of 1 ms + L between ring writes.
    const int64_t bareLateUs = int64_t(b.MaxLateNs / 1000);
    t.TimingOk = t.TimingOk && int64_t(after.TimerGapMaxUs) - 1000 <= bareLateUs + 1000 &&
                 int64_t(after.WakeDelayMaxUs) <= bareLateUs + 1000;

    if (!Receiver)
        return;
    std::istringstream stream(Receiver->Ask("STREAM"));
    std::string tag;
    uint64_t frames = 0, gaps = 0, gapFrames = 0, seqErrors = 0, late = 0, datagrams = 0, ended = 0, endTotal = 0;
    int tos = -1;
    stream >> tag >> frames >> gaps >> gapFrames >> seqErrors >> late >> datagrams >> ended >> endTotal >> tos;
    // Leading digital silence of a DoP-capable run is skipped by design.
    const auto done = Engine.Events("NetStreamDone");
    const int64_t skipped = done.size() > doneBefore ? done.back().Get("LeadingSilenceFrames", 0) : 0;
    t.LossKnown = true;
    t.StreamsOk = t.StreamsOk && tag == "STREAM" && gaps == 0 && ended != 0;
    t.ReceivedFrames += frames;
    t.Gaps += gaps;
    t.GapFrames += gapFrames;
    t.SequenceErrors += seqErrors;
    t.ReceivedDatagrams += datagrams;
    t.EndsMissing += ended ? 0 : 1;
    t.LeadingSilenceSkipped += uint64_t(skipped);
    t.Tos = tos;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: engine_stream_main [--formats 48k16,192k24,384k32,dop705] [--seconds 60] [--rounds N]\n"
                     "                          [--content sine|silence|dop] [--receiver a.b.c.d:port]\n"
                     "                          [--calibrate 1] [--rt 60]\n");
        return 2;
    }

    std::unique_ptr<Peer> peer;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    if (o.Receiver.empty()) {
        std::string self = argv[0];
        const auto slash = self.rfind('/');
        const std::string program = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
                                    "/minimal_sender_main";
        peer = std::make_unique<Peer>();
        if (!peer->Start(program)) {
            std::fprintf(stderr, "cannot start the peer %s\n", program.c_str());
            return 1;
        }
        port = peer->ReceiverPort;
    } else if (!ParseEndpoint(o.Receiver, address, port)) {
        std::fprintf(stderr, "--receiver takes a.b.c.d:port\n");
        return 2;
    }
    if (o.Calibrate && !peer) {
        std::fprintf(stderr, "--calibrate needs the peer's sink: leave --receiver out\n");
        return 2;
    }

    // The engine's real-time threads share its timer's processor (README).
    standin::kernel::SetRealTimeProcessor(sched_getcpu());
    std::printf("real-time threads and yardsticks on processor %d\n", standin::kernel::RealTimeProcessor());
    tsrtest::HarnessOptions h;
    h.ReceiverPort = 0;
    h.SenderName = "Benchmark";
    tsrtest::EngineHarness engine(h);
    if (engine.StartStatus() != 0) {
        std::fprintf(stderr, "NetStart failed: 0x%08lx\n", (unsigned long)engine.StartStatus());
        return 1;
    }
    // Hand the receiver over as a receiver SET would.
    if (!engine.HandReceiver(address, port)) {
        std::fprintf(stderr, "--receiver takes a.b.c.d:port\n");
        return 2;
    }
    if (!engine.WaitStatus([](const NetControlStatus& s) { return s.Online != 0; }, std::chrono::seconds(5)))
        std::fprintf(stderr, "warning: the receiver did not answer HELLO within 5 s\n");

    // Another receiver gets one stream run per format: the turns are only
    // for the yardsticks.
    const int rounds = peer ? o.Rounds : 1;
    const double slice = o.Seconds / rounds;
    std::printf("engine_stream_main: %.0f s per format in %d rounds of %.1f s slices, receiver %s:%u%s, "
                "yardstick loops %s%s\n",
                o.Seconds, rounds, slice, address.c_str(), port, peer ? " (reference, peer process)" : "",
                o.RealTime > 0 ? ("at SCHED_FIFO " + std::to_string(o.RealTime)).c_str() : "at normal priority",
                o.Calibrate ? "; calibrating: a second floor runs in the engine's slices" : "");
    const sockaddr_in sink = bench::LoopbackAddress(peer ? peer->SinkPort : 0);
    bool allPass = true;
    std::vector<Summary> summary;

    for (const auto& f : o.Formats) {
        Slice s{.Format = f, .Playback = {.Rate = f.Rate, .ContainerBits = f.Container, .ValidBits = f.Valid},
                .DsdOnWire = false, .WireRate = 0, .FrameBytes = 0, .Seconds = slice};
        const std::string content = !o.Content.empty() ? o.Content : (f.Dop ? "dop" : "sine");
        if (content == "dop") {
            s.Playback.Content = tsrtest::ContentKind::Dop;
            s.Playback.Frames = f.Rate; // one second, an even number of frames
        } else if (content == "silence") {
            s.Playback.Content = tsrtest::ContentKind::Silence;
            s.Playback.Frames = f.Rate;
        } else {
            s.Playback.Content = tsrtest::ContentKind::Sine;
        }
        s.Playback.Loop = true;
        s.DsdOnWire = content == "dop" && f.Dop;
        s.WireRate = s.DsdOnWire ? f.Rate / 2 : f.Rate;
        s.FrameBytes = s.DsdOnWire ? 8 : f.Container / 8 * 2;

        // Rounds of one slice per loop, the loop that goes first turning
        // with each round; without the peer, the engine alone.
        EngineTotals e;
        Totals yard[Loops];
        uint64_t yardBareLateNs = 0;
        for (int round = 0; round < rounds; ++round)
            for (int k = 0; k < (peer ? int(Loops) : 1); ++k) {
                const Loop which = Loop((round + k) % (peer ? int(Loops) : 1));
                if (which == Engine && !o.Calibrate)
                    RunEngine(engine, peer.get(), s, o.RealTime, e);
                else if (which == Engine)
                    RunYardstick(Floor, s, sink, o.RealTime, e.Cpu, yardBareLateNs);
                else
                    RunYardstick(which, s, sink, o.RealTime, yard[which], yardBareLateNs);
            }

        const char* what = o.Calibrate ? "second floor in the engine's slices" : "engine";
        std::printf("\n[%s] %s, %.2f s of audio, %llu wire frames at %u/s\n", f.Name.c_str(), content.c_str(),
                    double(o.Calibrate ? e.Cpu.WallNs : e.WholeAudioNs) / 1e9, (unsigned long long)e.WireFrames,
                    s.WireRate);
        std::printf("  %s: CPU %.3f ms per second of audio%s (%.2f %% of a core), %.1f datagrams/s\n", what,
                    e.Cpu.CpuMsPerSecond(), o.Calibrate ? "" : " in steady play", e.Cpu.CpuMsPerSecond() / 10.0,
                    e.Cpu.DatagramsPerSecond());
        Summary row{.Format = f.Name, .Engine = e.Cpu.CpuMsPerSecond()};
        if (!o.Calibrate) {
            const double wholeSeconds = double(e.WholeAudioNs) / 1e9;
            std::printf("           whole runs, set-up and END included: CPU %.3f ms per second of audio, "
                        "%.1f datagrams/s\n",
                        wholeSeconds > 0 ? double(e.WholeCpuNs) / 1e6 / wholeSeconds : 0.0,
                        wholeSeconds > 0 ? double(e.WholeDatagrams) / wholeSeconds : 0.0);
            std::printf("           pool allocations during the runs: %llu; SendsDropped %llu, SendsFailed %llu, "
                        "RingDroppedBytes %llu\n",
                        (unsigned long long)e.Allocations, (unsigned long long)e.SendsDropped,
                        (unsigned long long)e.SendsFailed, (unsigned long long)e.RingDroppedBytes);
            std::printf("           worst run: TimerGapMaxUs %u, WakeDelayMaxUs %u, SlotWaitMaxUs %u; "
                        "over 5 ms: %u, %u, %u\n",
                        e.TimerGapMaxUs, e.WakeDelayMaxUs, e.SlotWaitMaxUs, e.TimerGapsOver, e.WakeDelaysOver,
                        e.SlotWaitsOver);
            std::printf("  bare 1 ms loop beside it: worst lateness %llu us, late over 1 ms %llu, over 5 ms %llu, "
                        "%llu wake-ups%s\n",
                        (unsigned long long)(e.BareMaxLateNs / 1000), (unsigned long long)e.BareLateOver1Ms,
                        (unsigned long long)e.BareLateOver5Ms, (unsigned long long)e.BareWakeups,
                        e.BareRealTime ? " (real-time)" : "");
            std::printf("  timing:  in every run, timer-gap lateness and wake delay within the bare loop's "
                        "worst lateness + 1000 us: %s\n",
                        e.TimingOk ? "ok" : "EXCEEDED");
            allPass = allPass && e.TimingOk;
        }
        if (e.LossKnown) {
            e.FramesLost = int64_t(e.WireFrames) - int64_t(e.LeadingSilenceSkipped) - int64_t(e.ReceivedFrames);
            std::printf("  receiver: %llu frames in %llu datagrams, gaps %llu (%llu frames), sequence errors %llu, "
                        "END missing in %llu runs, TOS %d, leading silence skipped %llu -> frames lost %lld\n",
                        (unsigned long long)e.ReceivedFrames, (unsigned long long)e.ReceivedDatagrams,
                        (unsigned long long)e.Gaps, (unsigned long long)e.GapFrames,
                        (unsigned long long)e.SequenceErrors, (unsigned long long)e.EndsMissing, e.Tos,
                        (unsigned long long)e.LeadingSilenceSkipped, (long long)e.FramesLost);
            allPass = allPass && e.StreamsOk && e.FramesLost == 0;
            row.FramesLost = e.FramesLost;
            row.LossKnown = true;
        }

        if (!peer) {
            summary.push_back(row);
            continue;
        }
        const char* names[Loops] = {"", "floor: timer thread waking a sender thread", "minimal sender (full datagrams)",
                                    "minimal sender paced as the engine"};
        for (int k = Floor; k < Loops; ++k)
            std::printf("  %s: CPU %.3f ms per second of audio, %.1f datagrams/s, worst lateness %llu us, "
                        "send errors %llu\n",
                        names[k], yard[k].CpuMsPerSecond(), yard[k].DatagramsPerSecond(),
                        (unsigned long long)(yard[k].MaxLateNs / 1000), (unsigned long long)yard[k].SendErrors);
        std::printf("  bare 1 ms loop beside the yardsticks: worst lateness %llu us\n",
                    (unsigned long long)(yardBareLateNs / 1000));
        const Totals& fl = yard[Floor];
        if (!o.Calibrate)
            std::printf("  timer side / sender side, ms per second: engine %.3f / %.3f (other threads %.3f), "
                        "floor %.3f / %.3f\n",
                        e.Cpu.PerSecond(e.TimerCpuNs), e.Cpu.PerSecond(e.SenderCpuNs), e.Cpu.PerSecond(e.OtherCpuNs),
                        fl.PerSecond(fl.TimerCpuNs), fl.PerSecond(fl.CpuNs - fl.TimerCpuNs));
        row.Minimal = yard[Full].CpuMsPerSecond();
        row.Floor = yard[Floor].CpuMsPerSecond();
        const double ratio = row.Minimal > 0 ? row.Engine / row.Minimal : 0;
        std::printf("  CPU ratio %s / minimal sender: %.2f (target at most 1.5): %s\n", what, ratio,
                    ratio <= 1.5 ? "ok" : "EXCEEDED");
        if (row.Minimal > 0 && yard[Paced].CpuMsPerSecond() > 0)
            std::printf("  CPU ratio %s / paced minimal sender: %.2f; paced / full-datagram minimal sender: "
                        "%.2f\n",
                        what, row.Engine / yard[Paced].CpuMsPerSecond(), yard[Paced].CpuMsPerSecond() / row.Minimal);
        const double floorRatio = row.Floor > 0 ? row.Engine / row.Floor : 0;
        const bool floorMet = row.Floor > 0 && floorRatio <= FloorTarget;
        std::printf("  CPU ratio %s / floor: %.2f (target at most %.2f): %s; floor / minimal sender %.2f\n", what,
                    floorRatio, FloorTarget, floorMet ? "met" : "missed",
                    row.Minimal > 0 ? row.Floor / row.Minimal : 0.0);
        allPass = allPass && ratio > 0 && ratio <= 1.5 && floorMet;
        summary.push_back(row);
    }
    std::printf("\nCPU per second of audio, same minutes (ms): %s, floor, minimal sender; %s / floor "
                "(target at most %.2f), %s / minimal sender; frames lost\n",
                o.Calibrate ? "second floor" : "engine", o.Calibrate ? "second floor" : "engine", FloorTarget,
                o.Calibrate ? "second floor" : "engine");
    for (const auto& r : summary) {
        std::printf("  %-7s %7.3f", r.Format.c_str(), r.Engine);
        if (r.Floor > 0 && r.Minimal > 0)
            std::printf(" %7.3f %7.3f   %.2fx %-6s %.2fx", r.Floor, r.Minimal, r.Engine / r.Floor,
                        r.Engine / r.Floor <= FloorTarget ? "met" : "missed", r.Engine / r.Minimal);
        else
            std::printf("   (no yardsticks: the receiver is not the peer's)");
        if (r.LossKnown)
            std::printf("   lost %lld", (long long)r.FramesLost);
        std::printf("\n");
    }
    std::printf("\n%s\n", allPass ? "all targets met" : "some targets missed");
    return allPass ? 0 : 1;
}

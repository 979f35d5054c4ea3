// Streams through the real sender engine, paced by the 1 ms producer that
// stands in for the WaveRT stream, and measures what it costs and how well it
// keeps time.
//
// By default it starts the reference receiver in a peer process
// (minimal_sender_main --peer, beside this program) and, for each format,
// streams for the given time while the peer runs, for the same format in the
// same seconds, the yardsticks of sender_loops.h: the minimal sender sending
// only full datagrams, the minimal sender paced as the engine is (every 1 ms,
// all that is due), and the design's own floor (a 1 ms timer thread waking a
// sender thread that sends what is due, paced as the engine is). It prints
// the engine's CPU time per second of audio, its ratio to each yardstick's
// (the target: at most 1.15 times the floor), datagrams per second, frames
// lost, and the engine's timing statistics beside the worst lateness of a
// bare 1 ms timer loop that runs in this process in the same seconds.
//
// This machine's cost of a wake-up drifts from minute to minute and differs
// between its processors, and a thread that wakes a processor out of idle
// pays for it while one that wakes just after rides along. So the yardsticks
// run in the same seconds, on the processor of the engine's real-time
// threads, and each on its own fifth of the millisecond: the engine's timer
// at 0, the bare loop at 1/5, the minimal senders at 2/5 and 3/5, the floor's
// timer at 4/5.
//
// With --receiver address:port it streams to that receiver instead (any
// implementation of the protocol), so that it can be held against the
// engine; frames lost are then the receiver's to report.
//
//   engine_stream_main [--formats 48k16,192k24,384k32,dop705] [--seconds 60]
//                      [--content sine|silence|dop] [--receiver a.b.c.d:port]
//                      [--rt <FIFO priority of the yardstick loops, 0 = none>]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <standin/kernel.h>

#include "reference_loops.h"
#include "tssupport/engine_harness.h"

#include <cstdio>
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
    int RealTime = 60; // the stand-in's timer thread runs at SCHED_FIFO 60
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
    // A command whose answer is read later with Answer().
    void Tell(const std::string& Command)
    {
        std::fputs((Command + "\n").c_str(), m_To);
        std::fflush(m_To);
    }
    std::string Answer() { return ReadLine(); }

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
    return !o.Formats.empty() && o.Seconds > 0;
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

// One format's figures, for the summary at the end.
struct Summary {
    std::string Format;
    double Engine = 0;
    double Floor = 0;   // 0: not measured
    double Minimal = 0; // full datagrams; 0: not measured
    int64_t FramesLost = 0;
    bool LossKnown = false;
};

struct EngineFigures {
    double AudioSeconds = 0;
    double CpuMsPerSecond = 0;
    double DatagramsPerSecond = 0;
    uint64_t WireFramesSent = 0;
    NetControlStatus Status{};
    bench::TimerLoopStats Bare;
};

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: engine_stream_main [--formats 48k16,192k24,384k32,dop705] [--seconds 60]\n"
                     "                          [--content sine|silence|dop] [--receiver a.b.c.d:port] [--rt 60]\n");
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

    std::printf("engine_stream_main: %.0f s per format, receiver %s:%u%s, yardstick loops %s\n", o.Seconds,
                address.c_str(), port, peer ? " (reference, peer process)" : "",
                o.RealTime > 0 ? ("at SCHED_FIFO " + std::to_string(o.RealTime)).c_str() : "at normal priority");
    bool allPass = true;
    std::vector<Summary> summary;

    for (const auto& f : o.Formats) {
        tsrtest::RunSpec playback{.Rate = f.Rate, .ContainerBits = f.Container, .ValidBits = f.Valid};
        const std::string content = !o.Content.empty() ? o.Content : (f.Dop ? "dop" : "sine");
        if (content == "dop") {
            playback.Content = tsrtest::ContentKind::Dop;
            playback.Frames = f.Rate; // one second, an even number of frames
        } else if (content == "silence") {
            playback.Content = tsrtest::ContentKind::Silence;
            playback.Frames = f.Rate;
        } else {
            playback.Content = tsrtest::ContentKind::Sine;
        }
        playback.Loop = true;
        const bool dsdOnWire = content == "dop" && f.Dop;
        const uint32_t wireRate = dsdOnWire ? f.Rate / 2 : f.Rate;
        const uint32_t frameBytes = dsdOnWire ? 8 : f.Container / 8 * 2;

        // The engine's run, with the bare timer loop beside it.
        EngineFigures e;
        const auto doneBefore = engine.Events("NetStreamDone").size();
        const uint64_t sent0 = tsrtest::EngineHarness::WskDatagramsSent();
        // The stream's timer is allocated here, before the run, as the
        // WaveRT stream allocates its own before it enters RUN.
        auto run = engine.MakePlayback(playback);
        // The status counters run from NetStart; the run's share is the
        // difference (a HELLO built before the receiver was handed over is
        // not the run's).
        const NetControlStatus before = engine.Status();
        const int processor = standin::kernel::RealTimeProcessor();
        bench::BareTimerLoop bare(o.RealTime, processor);
        const uint64_t cpu0 = bench::ProcessCpuNs();
        const uint64_t main0 = bench::ThreadCpuNs();
        const uint64_t alloc0 = tsrtest::EngineHarness::AllocationCount();
        run->Start();
        // The stream's timer set its first deadline a period after it was
        // started, a few microseconds before this: the yardsticks keep off
        // that grid, so that none of them lands in the sender's pass.
        const uint64_t grid = bench::MonotonicNs() + bench::PeriodNs;
        const auto fifth = [&](uint64_t k) { return grid + k * bench::PeriodNs / 5; };
        bare.Start(fifth(1));
        if (peer)
            peer->Tell("YARDSTICKS " + std::to_string(wireRate) + " " + std::to_string(frameBytes) + " " +
                       std::to_string(o.Seconds) + " " + std::to_string(o.RealTime) + " " +
                       std::to_string(processor) + " " + std::to_string(fifth(2)) + " " +
                       std::to_string(fifth(3)) + " " + std::to_string(fifth(4)));
        const uint64_t wall0 = bench::MonotonicNs();
        const uint64_t end = wall0 + uint64_t(o.Seconds * 1e9);
        while (bench::MonotonicNs() < end)
            bench::SleepUntilNs(std::min<uint64_t>(end, bench::MonotonicNs() + 1'000'000'000ull));
        const uint64_t final = run->Stop();
        engine.WaitStatus([&](const NetControlStatus&) { return engine.Events("NetStreamDone").size() > doneBefore; },
                          std::chrono::seconds(10));
        // From NetStreamBegin until the sender has sent the run's END.
        const uint64_t alloc1 = tsrtest::EngineHarness::AllocationCount();
        const uint64_t main1 = bench::ThreadCpuNs();
        const uint64_t cpu1 = bench::ProcessCpuNs();
        e.Bare = bare.Stop();
        e.Status = engine.Status();
        e.AudioSeconds = double(final) / f.Rate;
        const double engineCpuNs = double(cpu1 - cpu0) - double(main1 - main0) - double(e.Bare.CpuNs);
        e.CpuMsPerSecond = engineCpuNs / 1e6 / e.AudioSeconds;
        e.DatagramsPerSecond = double(tsrtest::EngineHarness::WskDatagramsSent() - sent0) / e.AudioSeconds;
        e.WireFramesSent = dsdOnWire ? final / 2 : final;

        std::printf("\n[%s] %s, %.2f s of audio, %llu wire frames at %u/s\n", f.Name.c_str(), content.c_str(),
                    e.AudioSeconds, (unsigned long long)e.WireFramesSent, wireRate);
        std::printf("  engine:  CPU %.3f ms per second of audio (%.2f %% of a core), %.1f datagrams/s\n",
                    e.CpuMsPerSecond, e.CpuMsPerSecond / 10.0, e.DatagramsPerSecond);
        std::printf("           pool allocations during the run: %llu; SendsDropped %u, SendsFailed %u, "
                    "RingDroppedBytes %llu\n",
                    (unsigned long long)(alloc1 - alloc0), e.Status.SendsDropped - before.SendsDropped,
                    e.Status.SendsFailed - before.SendsFailed,
                    (unsigned long long)(e.Status.RingDroppedBytes - before.RingDroppedBytes));
        std::printf("           TimerGapMaxUs %u (over 5 ms: %u), WakeDelayMaxUs %u (%u), SlotWaitMaxUs %u (%u)\n",
                    e.Status.TimerGapMaxUs, e.Status.TimerGapsOver, e.Status.WakeDelayMaxUs, e.Status.WakeDelaysOver,
                    e.Status.SlotWaitMaxUs, e.Status.SlotWaitsOver);
        std::printf("  bare 1 ms loop beside it: worst lateness %llu us, late over 1 ms %llu, over 5 ms %llu, "
                    "%llu wake-ups%s\n",
                    (unsigned long long)(e.Bare.MaxLateNs / 1000), (unsigned long long)e.Bare.LateOver1Ms,
                    (unsigned long long)e.Bare.LateOver5Ms, (unsigned long long)e.Bare.Wakeups,
                    e.Bare.RealTime ? " (real-time)" : "");

        // A tick that is L late makes a gap of 1 ms + L between ring writes.
        const int64_t bareLateUs = int64_t(e.Bare.MaxLateNs / 1000);
        const int64_t gapLateUs = int64_t(e.Status.TimerGapMaxUs) - 1000;
        const bool timingOk = gapLateUs <= bareLateUs + 1000 && int64_t(e.Status.WakeDelayMaxUs) <= bareLateUs + 1000;
        std::printf("  timing:  timer-gap lateness %lld us, wake delay %u us vs bare loop %lld us + 1000: %s\n",
                    (long long)gapLateUs, e.Status.WakeDelayMaxUs, (long long)bareLateUs, timingOk ? "ok" : "EXCEEDED");
        allPass = allPass && timingOk;
        Summary row{.Format = f.Name, .Engine = e.CpuMsPerSecond};

        if (!peer) {
            summary.push_back(row);
            continue;
        }
        // The yardsticks ran in the same seconds; their answer comes before
        // the receiver is asked about the stream.
        const std::string yardstickAnswer = peer->Answer();
        std::istringstream stream(peer->Ask("STREAM"));
        std::string tag;
        uint64_t frames = 0, gaps = 0, gapFrames = 0, seqErrors = 0, late = 0, datagrams = 0, ended = 0,
                 endTotal = 0;
        int tos = -1;
        stream >> tag >> frames >> gaps >> gapFrames >> seqErrors >> late >> datagrams >> ended >> endTotal >> tos;
        // Leading digital silence of a DoP-capable run is skipped by design.
        const auto done = engine.Events("NetStreamDone");
        const int64_t skipped = done.empty() ? 0 : done.back().Get("LeadingSilenceFrames", 0);
        const int64_t lost = int64_t(e.WireFramesSent) - skipped - int64_t(frames);
        std::printf("  receiver: %llu frames in %llu datagrams, gaps %llu (%llu frames), sequence errors %llu, "
                    "END %s (TotalFrames %llu), TOS %d, leading silence skipped %lld -> frames lost %lld\n",
                    (unsigned long long)frames, (unsigned long long)datagrams, (unsigned long long)gaps,
                    (unsigned long long)gapFrames, (unsigned long long)seqErrors, ended ? "seen" : "missing",
                    (unsigned long long)endTotal, tos, (long long)skipped, (long long)lost);
        allPass = allPass && tag == "STREAM" && lost == 0 && gaps == 0;
        row.FramesLost = lost;
        row.LossKnown = tag == "STREAM";

        std::istringstream yardsticks(yardstickAnswer);
        std::string yardstickTag;
        yardsticks >> yardstickTag;
        enum { Full, Paced, Floor, Yardsticks };
        const char* names[Yardsticks] = {"minimal sender (full datagrams)", "minimal sender paced as the engine",
                                         "floor: timer thread waking a sender thread"};
        double cpuMs[Yardsticks] = {};
        int64_t worstLateUs = bareLateUs; // of every 1 ms loop beside the engine
        for (int k = 0; k < Yardsticks; ++k) {
            uint64_t mCpu = 0, mDatagrams = 0, mWall = 0, mLate = 0, mErrors = 0;
            yardsticks >> mCpu >> mDatagrams >> mWall >> mLate >> mErrors;
            const double mSeconds = mWall > 0 ? double(mWall) / 1e9 : 1;
            cpuMs[k] = double(mCpu) / 1e6 / mSeconds;
            worstLateUs = std::max(worstLateUs, int64_t(mLate / 1000));
            std::printf("  %s, same seconds: CPU %.3f ms per second of audio, %.1f datagrams/s, "
                        "worst lateness %llu us, send errors %llu\n",
                        names[k], cpuMs[k], double(mDatagrams) / mSeconds, (unsigned long long)(mLate / 1000),
                        (unsigned long long)mErrors);
        }
        const bool answered = yardstickTag == "YARDSTICKS" && bool(yardsticks);
        if (!answered)
            std::printf("  the peer gave no yardstick figures: %s\n", yardstickAnswer.c_str());
        row.Minimal = answered ? cpuMs[Full] : 0;
        row.Floor = answered ? cpuMs[Floor] : 0;
        const double ratio = row.Minimal > 0 ? e.CpuMsPerSecond / row.Minimal : 0;
        std::printf("  CPU ratio engine / minimal sender: %.2f (target at most 1.5): %s\n", ratio,
                    ratio <= 1.5 ? "ok" : "EXCEEDED");
        if (row.Minimal > 0 && cpuMs[Paced] > 0)
            std::printf("  CPU ratio engine / paced minimal sender: %.2f; paced / full-datagram minimal sender: "
                        "%.2f\n",
                        e.CpuMsPerSecond / cpuMs[Paced], cpuMs[Paced] / row.Minimal);
        const double floorRatio = row.Floor > 0 ? e.CpuMsPerSecond / row.Floor : 0;
        const bool floorMet = row.Floor > 0 && floorRatio <= FloorTarget;
        std::printf("  CPU ratio engine / floor: %.2f (target at most %.2f): %s; floor / minimal sender %.2f\n",
                    floorRatio, FloorTarget, floorMet ? "met" : "missed",
                    row.Minimal > 0 ? row.Floor / row.Minimal : 0.0);
        allPass = allPass && answered && ratio > 0 && ratio <= 1.5 && floorMet;
        summary.push_back(row);
        // Loops that share a processor still see its stalls differently, so
        // the worst lateness of the four shows the stalls of those seconds
        // better than any one of them.
        std::printf("  timing beside the worst of the four 1 ms loops (%lld us + 1000): %s\n", (long long)worstLateUs,
                    gapLateUs <= worstLateUs + 1000 && int64_t(e.Status.WakeDelayMaxUs) <= worstLateUs + 1000
                        ? "ok"
                        : "EXCEEDED");
    }
    std::printf("\nCPU per second of audio, same run (ms): engine, floor, minimal sender; engine / floor "
                "(target at most %.2f), engine / minimal sender; frames lost\n",
                FloorTarget);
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

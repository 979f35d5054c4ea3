// Streams through the real sender engine, paced by the 1 ms producer that
// stands in for the WaveRT stream, and measures what it costs and how well it
// keeps time.
//
// By default it starts the reference receiver in a peer process
// (minimal_sender_main --peer, beside this program) and, for each format,
// streams for the given time while the peer runs the minimal sender for the
// same format in the same seconds, twice over: sending only full datagrams,
// and paced as the engine is (every 1 ms, all that is due). It prints the
// engine's CPU time per second of audio, its ratio to each minimal sender's,
// datagrams per second, frames lost, and the engine's timing statistics
// beside the worst lateness of a bare 1 ms timer loop that runs in this
// process in the same seconds.
//
// This machine's cost of a wake-up drifts from minute to minute and differs
// between its processors, and a thread that wakes a processor out of idle
// pays for it while one that wakes just after rides along. So the yardsticks
// run in the same seconds, on the processor of the engine's real-time
// threads, and each on its own quarter of the millisecond: the engine's
// timer at 0, the bare loop at 1/4, the minimal senders at 1/2 and 3/4.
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

#include "../tests/support/engine_harness_impl.h"
#include "reference_loops.h"

#include <cstdio>
#include <map>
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
    {
        SOCKADDR_IN a = {};
        a.sin_family = AF_INET;
        a.sin_port = USHORT((port >> 8) | (port << 8));
        unsigned b[4] = {};
        std::sscanf(address.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
        a.sin_addr.S_un.S_un_b = {UCHAR(b[0]), UCHAR(b[1]), UCHAR(b[2]), UCHAR(b[3])};
        NetSetReceiver(&g_NetSender, &a, TRUE);
    }
    if (!engine.WaitStatus([](const NetControlStatus& s) { return s.Online != 0; }, std::chrono::seconds(5)))
        std::fprintf(stderr, "warning: the receiver did not answer HELLO within 5 s\n");

    std::printf("engine_stream_main: %.0f s per format, receiver %s:%u%s, yardstick loops %s\n", o.Seconds,
                address.c_str(), port, peer ? " (reference, peer process)" : "",
                o.RealTime > 0 ? ("at SCHED_FIFO " + std::to_string(o.RealTime)).c_str() : "at normal priority");
    bool allPass = true;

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
        const auto quarter = [&](uint64_t k) { return grid + k * bench::PeriodNs / 4; };
        bare.Start(quarter(1));
        if (peer)
            peer->Tell("MINIMAL " + std::to_string(wireRate) + " " + std::to_string(frameBytes) + " " +
                       std::to_string(o.Seconds) + " " + std::to_string(o.RealTime) + " " +
                       std::to_string(processor) + " " + std::to_string(quarter(2)) + " " +
                       std::to_string(quarter(3)));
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

        if (!peer)
            continue;
        // The minimal senders ran in the same seconds; their answer comes
        // before the receiver is asked about the stream.
        const std::string minimalAnswer = peer->Answer();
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

        std::istringstream minimal(minimalAnswer);
        std::string minimalTag;
        minimal >> minimalTag;
        double minimalCpuMs[2] = {};
        int64_t worstLateUs = bareLateUs; // of every 1 ms loop beside the engine
        for (int paced = 0; paced < 2; ++paced) {
            uint64_t mCpu = 0, mDatagrams = 0, mWall = 0, mLate = 0, mErrors = 0;
            minimal >> mCpu >> mDatagrams >> mWall >> mLate >> mErrors;
            const double mSeconds = mWall > 0 ? double(mWall) / 1e9 : 1;
            minimalCpuMs[paced] = double(mCpu) / 1e6 / mSeconds;
            worstLateUs = std::max(worstLateUs, int64_t(mLate / 1000));
            std::printf("  minimal sender%s, same seconds: CPU %.3f ms per second of audio, %.1f datagrams/s, "
                        "worst lateness %llu us, send errors %llu\n",
                        paced ? " paced as the engine" : " (full datagrams)", minimalCpuMs[paced],
                        double(mDatagrams) / mSeconds, (unsigned long long)(mLate / 1000),
                        (unsigned long long)mErrors);
        }
        const double ratio = minimalCpuMs[0] > 0 ? e.CpuMsPerSecond / minimalCpuMs[0] : 0;
        std::printf("  CPU ratio engine / minimal sender: %.2f (target at most 1.5): %s\n", ratio,
                    ratio <= 1.5 ? "ok" : "EXCEEDED");
        if (minimalCpuMs[0] > 0 && minimalCpuMs[1] > 0)
            std::printf("  CPU ratio engine / paced minimal sender: %.2f; paced / full-datagram minimal sender: "
                        "%.2f\n",
                        e.CpuMsPerSecond / minimalCpuMs[1], minimalCpuMs[1] / minimalCpuMs[0]);
        allPass = allPass && minimalTag == "MINIMAL" && ratio <= 1.5;
        // Loops that share a processor still see its stalls differently, so
        // the worst lateness of the three shows the stalls of those seconds
        // better than any one of them.
        std::printf("  timing beside the worst of the three 1 ms loops (%lld us + 1000): %s\n", (long long)worstLateUs,
                    gapLateUs <= worstLateUs + 1000 && int64_t(e.Status.WakeDelayMaxUs) <= worstLateUs + 1000
                        ? "ok"
                        : "EXCEEDED");
    }
    std::printf("\n%s\n", allPass ? "all targets met" : "some targets missed");
    return allPass ? 0 : 1;
}

// What the audio endpoint costs beside the sender engine it feeds.
//
// For each format it streams twice in real time, in the same run of this
// program, to the reference receiver (in this process, on a thread whose
// CPU time is left out):
// - the engine with its minimal producer (the harness's 1 ms timer handing
//   bytes to NetRingWrite): the engine's own CPU per second of audio;
// - the speaker endpoint played by the audio engine's client: the stream's
//   1 ms timer (advance the position, hand the bytes to NetRingWrite, signal
//   the notification) and the client's packet path (wake, PACKETCOUNT, write
//   a packet, SETWRITEPACKET, positions) on top of the same engine.
// It prints the timer thread's CPU per tick with each producer (the
// kernel's timer machinery included, which both pay), the client's CPU per
// wake, the CPU per second of audio of both runs (everything but the main
// thread and the receiver) and what the endpoint adds, as a share of the
// engine's. Target: the endpoint adds at most 15 % to the engine's CPU per
// second of audio.
//
// Datagrams per second are printed beside the CPU: every position query of
// the client advances the stream's position and hands the bytes over at
// once, and the sender sends what it is handed, so the client's reads show
// up as extra small datagrams.
//
// The machine's other work makes single runs vary widely, so the two runs
// alternate for a few rounds and each side's cheapest round counts.
//
//   endpoint_tick_main [--seconds 3] [--rounds 3] [--formats 48k16,384k32]
#include <sched.h>

#include <standin/kernel.h>

#include "engine_endpoint.h"
#include "receiver_thread.h"
#include "reference_loops.h"
#include "round_options.h"
#include "tssupport/endpoint_rig.h"
#include "tssupport/engine_harness.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::ReceiverThread;
using endpointflow::SpeakerRig;

using bench::FormatChoice;

constexpr double Target = 0.15;

// CPU time of the process less the main thread's and the receiver's: what
// the engine's (and the endpoint's) threads used.
struct Snapshot {
    uint64_t Process, Main, Receiver, Timer;
    static Snapshot Take(int ReceiverId, int TimerId)
    {
        return {bench::ProcessCpuNs(), bench::ThreadCpuNs(), SpeakerRig::ThreadCpuNs(ReceiverId),
                SpeakerRig::ThreadCpuNs(TimerId)};
    }
};
uint64_t Working(const Snapshot& a, const Snapshot& b)
{
    return (b.Process - a.Process) - (b.Main - a.Main) - (b.Receiver - a.Receiver);
}


} // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    int rounds = 3;
    std::vector<FormatChoice> formats;
    if (!bench::ParseRoundOptions(argc, argv, seconds, rounds, formats)) {
        std::fprintf(stderr, "usage: endpoint_tick_main [--seconds 3] [--rounds 3] [--formats 48k16,384k32]\n");
        return 2;
    }
    // As in the engine's benchmark: real-time threads share one processor.
    standin::kernel::SetRealTimeProcessor(sched_getcpu());

    ReceiverThread rx;
    if (!rx.Open())
        return 1;
    bench::EngineAndEndpoint parts;
    if (!parts.Start(rx.Port()))
        return 1;
    tsrtest::EngineHarness& engine = *parts.Engine;
    SpeakerRig& rig = *parts.Rig;
    const int timer = SpeakerRig::TimerThread();
    std::printf("endpoint_tick_main: %.1f s per run, %d rounds per format, real-time threads on processor %d\n",
                seconds, rounds, standin::kernel::RealTimeProcessor());

    bool pass = true;
    for (const auto& f : formats) {
        // The engine with its minimal producer.
        struct EngineRound {
            double MsPerSecond = 0;
            double TickNs = 0;
            double DatagramsPerSecond = 0;
        };
        auto engineRound = [&] {
            tsrtest::RunSpec wanted{.Rate = f.Rate, .ContainerBits = f.Container, .ValidBits = f.Valid,
                                  .Content = tsrtest::ContentKind::Sine, .Loop = true};
            auto run = engine.MakePlayback(wanted);
            run->Start();
            const Snapshot e0 = Snapshot::Take(rx.Id(), timer);
            const uint64_t sent0 = tsrtest::EngineHarness::WskDatagramsSent();
            const uint64_t ticks0 = run->Ticks();
            bench::SleepUntilNs(bench::MonotonicNs() + uint64_t(seconds * 1e9));
            const Snapshot e1 = Snapshot::Take(rx.Id(), timer);
            const uint64_t ticks = run->Ticks() - ticks0;
            const uint64_t sent = tsrtest::EngineHarness::WskDatagramsSent() - sent0;
            run->Stop();
            engine.WaitPass();
            const double audioSeconds = double(ticks) / 1000.0;
            return EngineRound{double(Working(e0, e1)) / 1e6 / audioSeconds, double(e1.Timer - e0.Timer) / double(ticks),
                               double(sent) / audioSeconds};
        };
        // The endpoint and the audio engine's client on the same engine.
        struct EndpointRound {
            double MsPerSecond = 0;
            double TickNs = 0;
            double DatagramsPerSecond = 0;
            endpointflow::RealTimeRun Run;
        };
        auto endpointRound = [&] {
            Snapshot p0{}, p1{};
            const endpointflow::PlaySpec play{.Kind = endpointflow::PlaySpec::Content::Sine, .Rate = f.Rate,
                                              .ContainerBits = f.Container, .ValidBits = f.Valid};
            EndpointRound e;
            uint64_t sent0 = 0, sent1 = 0;
            e.Run = rig.PlayRealTime(
                play, seconds,
                [&] {
                    p0 = Snapshot::Take(rx.Id(), timer);
                    sent0 = tsrtest::EngineHarness::WskDatagramsSent();
                },
                [&] {
                    p1 = Snapshot::Take(rx.Id(), timer);
                    sent1 = tsrtest::EngineHarness::WskDatagramsSent();
                });
            e.DatagramsPerSecond = double(sent1 - sent0) / e.Run.WallSeconds;
            engine.WaitPass();
            // The stream's timer fires every millisecond of the run.
            e.MsPerSecond = double(Working(p0, p1)) / 1e6 / e.Run.WallSeconds;
            e.TickNs = double(p1.Timer - p0.Timer) / (e.Run.WallSeconds * 1000.0);
            return e;
        };
        // Alternating rounds; each side's cheapest round counts, the one
        // least disturbed by whatever else the machine runs.
        EngineRound bestEngine{1e18, 0};
        EndpointRound bestEndpoint;
        bestEndpoint.MsPerSecond = 1e18;
        for (int round = 0; round < rounds; ++round) {
            const EngineRound e = engineRound();
            const EndpointRound p = endpointRound();
            if (p.Run.Status != 0) {
                std::fprintf(stderr, "[%s] the endpoint did not play: %s\n", f.Name.c_str(), p.Run.Message.c_str());
                return 1;
            }
            std::printf("[%s] round %d: engine with the minimal producer %.3f ms/s, with the endpoint %.3f ms/s\n",
                        f.Name.c_str(), round + 1, e.MsPerSecond, p.MsPerSecond);
            if (e.MsPerSecond < bestEngine.MsPerSecond)
                bestEngine = e;
            if (p.MsPerSecond < bestEndpoint.MsPerSecond)
                bestEndpoint = p;
        }
        const endpointflow::RealTimeRun& r = bestEndpoint.Run;
        // The timer thread's time per tick includes the kernel's timer
        // machinery, which the minimal producer pays as well: the difference
        // is what the stream's tick itself costs more.
        const double clientWakeNs = r.Notifications ? double(r.ClientCpuNs) / r.Notifications : 0;
        const double clientMsPerSecond = double(r.ClientCpuNs) / 1e6 / r.WallSeconds;
        const double addedMsPerSecond = bestEndpoint.MsPerSecond - bestEngine.MsPerSecond;
        const double ratio = addedMsPerSecond / bestEngine.MsPerSecond;

        std::printf("\n[%s] %u Hz, %u-bit container, %u valid bits (cheapest of %d rounds each)\n", f.Name.c_str(),
                    f.Rate, f.Container, f.Valid, rounds);
        std::printf("  timer thread per tick: stream %.0f ns, minimal producer %.0f ns (ratio %.2f, stream's own "
                    "extra %+.0f ns)\n",
                    bestEndpoint.TickNs, bestEngine.TickNs, bestEndpoint.TickNs / bestEngine.TickNs,
                    bestEndpoint.TickNs - bestEngine.TickNs);
        std::printf("  client:      %.0f ns per wake (%.3f ms per second of audio), %u notifications, %u timeouts, "
                    "%u packets, %u retries, last error 0x%08lx\n",
                    clientWakeNs, clientMsPerSecond, r.Notifications, r.Timeouts, r.PacketsWritten,
                    r.PacketRetries, (unsigned long)r.LastError);
        std::printf("  CPU per second of audio: engine with the minimal producer %.3f ms (%.0f datagrams/s); engine "
                    "with the endpoint and its client %.3f ms (%.0f datagrams/s) (ratio %.3f)\n",
                    bestEngine.MsPerSecond, bestEngine.DatagramsPerSecond, bestEndpoint.MsPerSecond,
                    bestEndpoint.DatagramsPerSecond, bestEndpoint.MsPerSecond / bestEngine.MsPerSecond);
        std::printf("  the endpoint adds %.3f ms per second of audio, %.1f %% of the engine's (target at most "
                    "%.0f %%): %s\n",
                    addedMsPerSecond, 100.0 * ratio, 100.0 * Target, ratio <= Target ? "ok" : "EXCEEDED");
        pass = pass && ratio <= Target;
    }
    std::printf("\n%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

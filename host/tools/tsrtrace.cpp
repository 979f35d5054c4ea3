// tsrtrace: enables the driver's trace provider on the host and prints each
// event as a readable line or as a JSON line. Times are seconds since the
// session began; the first line says when that was on the wall clock.
#include "traceoptions.h"

#include <tshost/client.h>

#include <standin/store.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;

// Set only by OnSignal and read by the loop in main on every pass; since NextEvent waits at most
// 100 ms, a signal ends the session within about that long.
std::atomic<bool> Interrupted{false};

void OnSignal(int)
{
    Interrupted = true;
}

// The events' clock: the host's performance counter, CLOCK_MONOTONIC in
// 100 ns units, the same on every process of the machine.
int64_t PerformanceCounter()
{
    timespec T{};
    clock_gettime(CLOCK_MONOTONIC, &T);
    // Whole seconds become 10,000,000 units and nanoseconds are divided by 100; for example 3 s
    // and 250,000,000 ns give 30,000,000 + 2,500,000 = 32,500,000.
    return int64_t(T.tv_sec) * 10'000'000 + T.tv_nsec / 100;
}

std::string WallClock(std::chrono::system_clock::time_point At)
{
    // Microseconds are split into whole seconds for gmtime_r and strftime, and a remainder printed
    // as six digits; a remainder of 42 µs ends the text in ".000042Z".
    const auto Micros = std::chrono::duration_cast<std::chrono::microseconds>(At.time_since_epoch()).count();
    const std::time_t Seconds = static_cast<std::time_t>(Micros / 1'000'000);
    std::tm Utc{};
    gmtime_r(&Seconds, &Utc);
    char Text[64];
    const size_t n = std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%S", &Utc);
    // strftime returns the count it wrote, so the fraction lands right after the seconds.
    std::snprintf(Text + n, sizeof(Text) - n, ".%06dZ", static_cast<int>(Micros % 1'000'000));
    return Text;
}

// Keeps the options by reference, so they must outlive the printer, as they do in main.
class Printer {
public:
    Printer(const tshost::tools::TraceOptions& O, int64_t Start) : m_O(O), m_Start(Start) {}

    void Began(const std::string& Wall) const
    {
        if (m_O.Json)
            std::printf("%s\n", nlohmann::ordered_json{{"session_start", Wall}, {"provider", m_O.Provider}}.dump().c_str());
        else
            std::printf("# session began %s; times are seconds since then\n", Wall.c_str());
        std::fflush(stdout);
    }

    void Event(const tshost::TraceEventRecord& E) const
    {
        // An empty event list lets every event through; otherwise only the named ones are printed.
        if (!m_O.Events.empty() && std::find(m_O.Events.begin(), m_O.Events.end(), E.Name) == m_O.Events.end())
            return;
        // The counter runs in 100 ns units, so an event 15,000,000 units after Start prints as
        // 1.500000.
        const double T = double(E.Timestamp - m_Start) / 1e7;
        if (m_O.Json) {
            // The host's line with the raw counter replaced by the session's time.
            nlohmann::ordered_json J = nlohmann::ordered_json::parse(E.Json, nullptr, false);
            if (J.is_discarded() || !J.is_object()) {
                J = nlohmann::ordered_json::object();
                J["event"] = E.Name;
            }
            J.erase("timestamp");
            // ordered_json keeps insertion order, so "t" leads each line, followed by the event's
            // own fields.
            nlohmann::ordered_json Line = {{"t", T}};
            Line.update(J);
            // Invalid UTF-8 in the event's strings is replaced instead of making dump throw.
            std::printf("%s\n", Line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            std::printf("%12.6f %s\n", T, E.Text.c_str());
        }
        std::fflush(stdout);
    }

private:
    const tshost::tools::TraceOptions& m_O;
    const int64_t m_Start;
};

} // namespace

int main(int argc, char** argv)
{
    tshost::tools::TraceOptions O;
    const auto Parsed = tshost::tools::ParseTrace(std::vector<std::string>(argv + 1, argv + argc), O);
    // A status of zero or more means parsing already finished the run (help or a usage error), and
    // it becomes the exit code.
    if (const int Status = tshost::cli::Report("tsrtrace", Parsed); Status >= 0)
        return Status;
    if (O.ListEvents) {
        for (const auto Name : tshost::tools::DriverEvents())
            std::printf("%.*s\n", static_cast<int>(Name.size()), Name.data());
        return ExitOk;
    }
    if (!O.Root.empty())
        standin::store::SetMachineRoot(O.Root);
    else
        standin::store::SetMachineRootFromEnvironment("TESSORA_ROOT");

    tshost::Client Host;
    if (auto R = Host.Connect(standin::store::MachineRoot()); !R.Ok()) {
        std::fprintf(stderr, "tsrtrace: %s\n", R.Message.c_str());
        return ExitFailure;
    }
    struct sigaction Action = {};
    Action.sa_handler = OnSignal;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);

    // The session begins with the request: no event it gets is older.
    const int64_t Start = PerformanceCounter();
    const std::string Wall = WallClock(std::chrono::system_clock::now());
    // Level 5: every event the driver writes.
    if (auto R = Host.TraceStart(O.Provider, 5); !R.Ok()) {
        std::fprintf(stderr, "tsrtrace: the host did not start the trace: %s\n", R.Message.c_str());
        return ExitFailure;
    }
    const Printer Out(O, Start);
    Out.Began(Wall);
    const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(O.Seconds);
    // A duration of zero runs until a signal arrives or the host goes away.
    while (!Interrupted && (O.Seconds == 0 || std::chrono::steady_clock::now() < End)) {
        tshost::TraceEventRecord E;
        // False while still connected only means 100 ms passed without an event.
        if (Host.NextEvent(E, std::chrono::milliseconds(100)))
            Out.Event(E);
        else if (!Host.Connected()) {
            std::fprintf(stderr, "tsrtrace: the host closed the connection.\n");
            return ExitFailure;
        }
    }
    std::vector<tshost::TraceEventRecord> Tail;
    // Events still queued at the host come back in Tail and are printed after the loop, so
    // stopping loses none of them.
    if (auto R = Host.TraceStop(&Tail); !R.Ok()) {
        std::fprintf(stderr, "tsrtrace: %s\n", R.Message.c_str());
        return ExitFailure;
    }
    for (const auto& E : Tail)
        Out.Event(E);
    return ExitOk;
}

// tsrtrace: enables the driver's trace provider on the host and prints each
// event as a readable line or as a JSON line.
#include "options.h"

#include <tshost/client.h>

#include <standin/store.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

std::atomic<bool> Interrupted{false};

void OnSignal(int)
{
    Interrupted = true;
}

void Print(const tshost::tools::TraceOptions& O, const tshost::TraceEventRecord& E)
{
    if (!O.Events.empty() && std::find(O.Events.begin(), O.Events.end(), E.Name) == O.Events.end())
        return;
    if (O.Json)
        std::printf("%s\n", E.Json.c_str());
    else
        std::printf("%14.6f %s\n", double(E.Timestamp) / 1e7, E.Text.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    tshost::tools::TraceOptions O;
    std::string Error;
    bool Help = false;
    if (!tshost::tools::ParseTrace(std::vector<std::string>(argv + 1, argv + argc), O, Error, Help)) {
        std::fprintf(stderr, "tsrtrace: %s\n%s", Error.c_str(), tshost::tools::TraceUsage);
        return ExitUsage;
    }
    if (Help) {
        std::fputs(tshost::tools::TraceUsage, stdout);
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

    // Level 5: every event the driver writes.
    if (auto R = Host.TraceStart(O.Provider, 5); !R.Ok()) {
        std::fprintf(stderr, "tsrtrace: the host did not start the trace: %s\n", R.Message.c_str());
        return ExitFailure;
    }
    const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(O.Seconds);
    while (!Interrupted && (O.Seconds == 0 || std::chrono::steady_clock::now() < End)) {
        tshost::TraceEventRecord E;
        if (Host.NextEvent(E, std::chrono::milliseconds(100)))
            Print(O, E);
        else if (!Host.Connected()) {
            std::fprintf(stderr, "tsrtrace: the host closed the connection.\n");
            return ExitFailure;
        }
    }
    std::vector<tshost::TraceEventRecord> Tail;
    if (auto R = Host.TraceStop(&Tail); !R.Ok()) {
        std::fprintf(stderr, "tsrtrace: %s\n", R.Message.c_str());
        return ExitFailure;
    }
    for (const auto& E : Tail)
        Print(O, E);
    return ExitOk;
}

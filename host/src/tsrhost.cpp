// tsrhost: the machine of one machine root, serving its user-mode programs.
#include "hostlog.h"
#include "hostmachine.h"
#include "server.h"

#include <tshost/cli.h>

#include <standin/kernel.h>
#include <standin/portcls.h>
#include <standin/store.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitLeak = 3;

// Said on the terminal as well as in the log: where the host serves and when
// programs can reach it.
void Say(const std::string& Line)
{
    std::printf("tsrhost: %s\n", Line.c_str());
    std::fflush(stdout);
}

// What shutdown must leave behind: nothing. Each kind left over is an error
// line; returns whether anything was.
bool AccountFor(tshost::HostLog& Log)
{
    bool Leak = false;
    const auto Pool = standin::pool::TotalUsage();
    if (Pool.Blocks != 0) {
        Leak = true;
        Log.Error("pool left allocated at shutdown: " + std::to_string(Pool.Blocks) + " blocks, " +
                  std::to_string(Pool.Bytes) + " bytes");
        Log.Error(standin::pool::LeakReport());
    }
    if (const size_t n = standin::portcls::LiveObjectCount(); n != 0) {
        Leak = true;
        std::string Names;
        for (const auto& [Name, Count] : standin::portcls::LiveObjects())
            Names += " " + Name + "=" + std::to_string(Count);
        Log.Error("COM objects alive at shutdown: " + std::to_string(n) + Names);
    }
    if (const auto n = standin::kernel::LiveSystemThreads(); n != 0) {
        Leak = true;
        Log.Error("system threads alive at shutdown: " + std::to_string(n));
    }
    if (const size_t n = standin::ks::OpenHandles(); n != 0) {
        Leak = true;
        Log.Error("kernel-streaming handles open at shutdown: " + std::to_string(n));
    }
    if (const size_t n = standin::io::LiveDevices(); n != 0) {
        Leak = true;
        Log.Error("device objects alive at shutdown: " + std::to_string(n));
    }
    return Leak;
}

} // namespace

// The machine root's file that names the processor for real-time threads.
constexpr const char* RealTimeProcessorSetting = "realtime-processor";

int main(int argc, char** argv)
{
    // Before any root is set, MachineRoot() is this user's default.
    const std::string DefaultRoot = standin::store::MachineRoot();
    std::string Root;
    std::string LevelName = "info";
    CLI::App App("The machine of one machine root: boots it, loads its installed driver and serves its programs\n"
                 "over the socket tsrhost.sock in the root. SIGTERM or SIGINT shuts the machine down.",
                 "tsrhost");
    tshost::cli::Conventions(App, TESSORA_VERSION);
    tshost::cli::Check(App.add_option("--root", Root,
                   "the machine root (default: $TESSORA_ROOT, else $XDG_RUNTIME_DIR/winroot, else "
                   "$TMPDIR/winroot-UID or /tmp/winroot-UID; for this user " +
                       DefaultRoot + ")")
                           ->type_name("DIR"),
                       [](const std::string& V) { return V.empty() ? std::string("--root needs a folder") : std::string(); });
    tshost::cli::Check(App.add_option("--log-level", LevelName,
                   "what goes to tsrhost.log in the root: error, info (the host's own lines; the default) or "
                   "debug (also every line the drivers print)")
                           ->type_name("LEVEL"),
                       [](const std::string& V) {
            tshost::HostLog::Level L;
            return tshost::HostLog::LevelNamed(V, L) ? std::string()
                                                     : "--log-level must be error, info or debug (got \"" + V + "\")";
        });
    if (const int Status = tshost::cli::ParseMain(App, argc, argv); Status >= 0)
        return Status;
    tshost::HostLog::Level Level = tshost::HostLog::Level::Info;
    tshost::HostLog::LevelNamed(LevelName, Level);

    if (!Root.empty())
        standin::store::SetMachineRoot(Root);
    else
        standin::store::SetMachineRootFromEnvironment("TESSORA_ROOT");
    Root = standin::store::MachineRoot();
    // Another host owns this root: touch nothing of its machine.
    if (tshost::Server::Answers(tshost::SocketPath(Root))) {
        std::fprintf(stderr, "tsrhost: a host is already running on this machine root (%s).\n", Root.c_str());
        return ExitFailure;
    }

    // Signals are taken by sigwait in the main thread; every thread made
    // from here on inherits the mask.
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    // The registry database makes the root folder; the log goes beside it.
    if (!NT_SUCCESS(standin::store::CreateKeyTree(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"))) {
        std::fprintf(stderr, "tsrhost: the machine root %s cannot hold a registry.\n", Root.c_str());
        return ExitFailure;
    }
    tshost::HostLog Log(Root + "/tsrhost.log");
    if (!Log.Ok()) {
        std::fprintf(stderr, "tsrhost: cannot write the log in %s.\n", Root.c_str());
        return ExitFailure;
    }
    Log.SetLevel(Level);
    Log.CaptureDebugPrint();
    Log.Info("machine root " + Root + ", host process " + std::to_string(::getpid()));
    // A machine policy: the timer thread and every real-time thread kept on
    // one processor, when the root's setting names one (by default they go
    // wherever the scheduler puts them).
    if (std::ifstream Setting(Root + "/" + RealTimeProcessorSetting); Setting) {
        int Processor = -1;
        if (Setting >> Processor && standin::kernel::SetRealTimeProcessor(Processor))
            Log.Info("real-time threads kept on processor " + std::to_string(Processor));
        else
            Log.Error("the setting " + std::string(RealTimeProcessorSetting) + " names no processor of this machine");
    }
    Say("machine root " + Root + " (log " + Root + "/tsrhost.log, level " + LevelName + ")");

    char Name[256] = {};
    if (::gethostname(Name, sizeof(Name) - 1) != 0 || Name[0] == 0)
        std::strcpy(Name, "localhost");
    std::wstring Wide(Name, Name + std::strlen(Name));
    standin::store::SetString(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                              L"Hostname", Wide);
    // An interface's state does not outlive the system that set it.
    standin::io::ResetInterfaceStates();

    std::string Error;
    std::unique_ptr<tshost::HostMachine> Machine = tshost::HostMachine::Boot(Log, Error);
    if (!Machine) {
        Log.Error("the machine did not boot: " + Error);
        std::fprintf(stderr, "tsrhost: the machine did not boot: %s\n", Error.c_str());
        return ExitFailure;
    }

    tshost::Server Server({tshost::SocketPath(Root), Machine.get(), &Log});
    if (!Server.Start(Error)) {
        Log.Error(Error);
        std::fprintf(stderr, "tsrhost: %s\n", Error.c_str());
        Machine->Shutdown();
        return ExitFailure;
    }
    Log.Info("serving on " + tshost::SocketPath(Root));
    Say("serving on " + tshost::SocketPath(Root));
    Say("ready, process " + std::to_string(::getpid()) + "; SIGINT or SIGTERM shuts the machine down");

    int Signal = 0;
    sigwait(&Signals, &Signal);
    Log.Info(std::string("shutting down on ") + (Signal == SIGTERM ? "SIGTERM" : "SIGINT"));

    // Clients first (each ends its stream), then the drivers.
    Server.Stop();
    Machine->Shutdown();
    Machine.reset();
    const bool Leak = AccountFor(Log);
    Log.Info(Leak ? "shut down with leaks" : "shut down cleanly");
    Say(Leak ? "shut down with leaks (see the log)" : "shut down cleanly");
    return Leak || Log.Errors() != 0 ? ExitLeak : ExitOk;
}

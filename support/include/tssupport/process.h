#pragma once
// Programs of the product started as real processes by tests: one run to
// its end with both output streams captured, or a long-running child (a
// host, a receiver) stopped at the end of the test.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tsrtest {

struct ProcessOptions {
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> Environment;
    // Run as this user (uid and primary group, no supplementary groups),
    // e.g. "nobody"; empty keeps the test's own.
    std::string User;
};

struct ProcessResult {
    int ExitCode = -1; // -1 when it ended by a signal or was killed at the deadline
    bool TimedOut = false;
    std::string Out; // standard output, bytes as written
    std::string Err; // standard error
};

// Runs Args[0] (a path) with Args[1..] and waits for it to end, at most
// Timeout; a process still running then is killed.
ProcessResult RunProcess(const std::vector<std::string>& Args, const ProcessOptions& Options = {},
                         std::chrono::milliseconds Timeout = std::chrono::seconds(60));

// A process that runs while the object lives; stopped with SIGTERM (then
// SIGKILL after a grace period) when it is destroyed without Stop().
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& Other) noexcept;
    ChildProcess& operator=(ChildProcess&& Other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Standard output is kept readable through NextLine when CaptureOutput
    // is set; otherwise it stays the test's own. False when it cannot start.
    bool Start(const std::vector<std::string>& Args, bool CaptureOutput = false, const ProcessOptions& Options = {});
    bool Running() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    // The next line of its standard output without the line break; empty
    // when none came within Timeout.
    std::string NextLine(std::chrono::milliseconds Timeout);
    // Sends Signal and waits for the end (SIGKILL after Grace); the exit
    // code, or -1 when it ended by a signal.
    int Stop(int Signal, std::chrono::milliseconds Grace = std::chrono::seconds(20));

private:
    pid_t m_Pid = -1;
    int m_Out = -1;
    std::string m_Pending;
};

} // namespace tsrtest

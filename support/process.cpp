/*
 * Runs a program in a forked child, either to completion with its stdout and stderr captured under
 * a deadline (RunProcess) or in the background as a ChildProcess whose stdout is read line by line
 * and which is stopped by a signal. Prepare builds every argument and environment array in the
 * parent, and Exec, running in the child, only redirects descriptors, optionally drops to another
 * user, and calls execve. ChildProcess owns one pid and one pipe end at a time, and moves hand
 * both over by setting the source to -1.
 */
#include "tssupport/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tsrtest {
namespace {

using Clock = std::chrono::steady_clock;

// In the child, between fork and exec: only async-signal-safe calls, and
// everything it needs prepared before the fork.
struct Launch {
    // Argv and Envp point into these strings, so they must not change once the pointer arrays are
    // built.
    std::vector<std::string> Args;
    std::vector<std::string> Environment; // "NAME=value"
    std::vector<char*> Argv;              // into Args and Environment, null-terminated
    std::vector<char*> Envp;
    bool SwitchUser = false;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// Returns false for empty Args or an unknown User, and the caller then starts nothing. A variable
// named in Options.Environment replaces the inherited entry with that name: for NAME it matches
// the prefix "NAME=", so NAMEX=1 is kept.
bool Prepare(const std::vector<std::string>& Args, const ProcessOptions& Options, Launch& Out)
{
    if (Args.empty())
        return false;
    Out.Args = Args;
    for (char** E = environ; *E != nullptr; ++E) {
        const std::string Entry = *E;
        bool Replaced = false;
        for (const auto& [Name, Value] : Options.Environment)
            Replaced = Replaced || Entry.compare(0, Name.size() + 1, Name + "=") == 0;
        if (!Replaced)
            Out.Environment.push_back(Entry);
    }
    for (const auto& [Name, Value] : Options.Environment)
        Out.Environment.push_back(Name + "=" + Value);
    if (!Options.User.empty()) {
        const passwd* User = ::getpwnam(Options.User.c_str());
        if (User == nullptr)
            return false;
        Out.SwitchUser = true;
        Out.Uid = User->pw_uid;
        Out.Gid = User->pw_gid;
    }
    // The pointers are taken only after Args and Environment stop growing; pushing another string
    // later could reallocate and leave them dangling.
    for (auto& A : Out.Args)
        Out.Argv.push_back(A.data());
    Out.Argv.push_back(nullptr);
    for (auto& E : Out.Environment)
        Out.Envp.push_back(E.data());
    Out.Envp.push_back(nullptr);
    return true;
}

// Exit code 126 means the user switch failed and 127 that execve failed. execve does not search
// PATH, so Args[0] must be a path. Groups and gid are dropped before the uid, because after
// setresuid the process may no longer be allowed to change them.
[[noreturn]] void Exec(const Launch& L, int OutFd, int ErrFd)
{
    if (OutFd >= 0)
        ::dup2(OutFd, STDOUT_FILENO);
    if (ErrFd >= 0)
        ::dup2(ErrFd, STDERR_FILENO);
    const int Null = ::open("/dev/null", O_RDONLY);
    if (Null >= 0)
        ::dup2(Null, STDIN_FILENO);
    if (L.SwitchUser &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(L.Gid, L.Gid, L.Gid) != 0 || ::setresuid(L.Uid, L.Uid, L.Uid) != 0))
        ::_exit(126);
    ::execve(L.Argv[0], L.Argv.data(), L.Envp.data());
    ::_exit(127);
}

// -1 when the child did not exit normally, for example when a signal killed it.
int ExitCodeOf(int Status) { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& Args, const ProcessOptions& Options,
                         std::chrono::milliseconds Timeout)
{
    ProcessResult Result;
    Launch L;
    int Out[2] = {-1, -1};
    int Err[2] = {-1, -1};
    // The pipes are O_CLOEXEC; dup2 in the child gives the new stdout and stderr descriptors no
    // such flag, so only they survive execve.
    if (!Prepare(Args, Options, L) || ::pipe2(Out, O_CLOEXEC) != 0)
        return Result;
    if (::pipe2(Err, O_CLOEXEC) != 0) {
        ::close(Out[0]);
        ::close(Out[1]);
        return Result;
    }
    const pid_t Pid = ::fork();
    if (Pid == 0)
        Exec(L, Out[1], Err[1]);
    ::close(Out[1]);
    ::close(Err[1]);
    if (Pid < 0) {
        ::close(Out[0]);
        ::close(Err[0]);
        return Result;
    }

    const auto Deadline = Clock::now() + Timeout;
    pollfd Fds[2] = {{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}};
    std::string* Sinks[2] = {&Result.Out, &Result.Err};
    int Open = 2;
    while (Open > 0) {
        // One deadline covers both pipes. With a 5000 ms Timeout and 4990 ms gone, poll waits at
        // most 10 ms.
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        if (Left <= 0) {
            Result.TimedOut = true;
            break;
        }
        if (::poll(Fds, 2, int(Left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative fd, and a pipe already at end of file is skipped here too.
            if (Fds[i].fd < 0 || Fds[i].revents == 0)
                continue;
            char Buffer[4096];
            const ssize_t Got = ::read(Fds[i].fd, Buffer, sizeof(Buffer));
            if (Got > 0) {
                Sinks[i]->append(Buffer, size_t(Got));
            } else if (Got == 0 || errno != EINTR) {
                ::close(Fds[i].fd);
                Fds[i].fd = -1;
                --Open;
            }
        }
    }
    for (auto& F : Fds)
        if (F.fd >= 0)
            ::close(F.fd);
    // The child is killed only on timeout, but it is reaped in every case so that no zombie
    // remains.
    if (Result.TimedOut)
        ::kill(Pid, SIGKILL);
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    // -1 both for a timeout and for a child killed by a signal.
    Result.ExitCode = Result.TimedOut ? -1 : ExitCodeOf(Status);
    return Result;
}

ChildProcess::~ChildProcess()
{
    if (m_Pid > 0)
        Stop(SIGTERM);
    if (m_Out >= 0)
        ::close(m_Out);
}

ChildProcess::ChildProcess(ChildProcess&& Other) noexcept
    : m_Pid(std::exchange(Other.m_Pid, -1)), m_Out(std::exchange(Other.m_Out, -1)),
      m_Pending(std::move(Other.m_Pending))
{
}

// Tearing down this object first stops its own child and closes its pipe before it takes over
// Other's.
ChildProcess& ChildProcess::operator=(ChildProcess&& Other) noexcept
{
    if (this != &Other) {
        this->~ChildProcess();
        m_Pid = std::exchange(Other.m_Pid, -1);
        m_Out = std::exchange(Other.m_Out, -1);
        m_Pending = std::move(Other.m_Pending);
    }
    return *this;
}

bool ChildProcess::Start(const std::vector<std::string>& Args, bool CaptureOutput, const ProcessOptions& Options)
{
    // One child per object at a time; a second Start fails until Stop has run.
    if (m_Pid > 0)
        return false;
    Launch L;
    int Out[2] = {-1, -1};
    // Without CaptureOutput, Out stays {-1, -1}: the child keeps the inherited stdout and m_Out is
    // -1, so NextLine returns nothing.
    if (!Prepare(Args, Options, L) || (CaptureOutput && ::pipe2(Out, O_CLOEXEC) != 0))
        return false;
    const pid_t Pid = ::fork();
    if (Pid == 0)
        Exec(L, Out[1], -1);
    if (Out[1] >= 0)
        ::close(Out[1]);
    if (Pid < 0) {
        if (Out[0] >= 0)
            ::close(Out[0]);
        return false;
    }
    m_Pid = Pid;
    m_Out = Out[0];
    return true;
}

// Returns a line without its '\n', keeping any partial line in m_Pending for the next call. An
// empty string means a timeout, end of file or an error, and cannot be told apart from an empty
// line.
std::string ChildProcess::NextLine(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        const size_t End = m_Pending.find('\n');
        if (End != std::string::npos) {
            std::string Line = m_Pending.substr(0, End);
            m_Pending.erase(0, End + 1);
            return Line;
        }
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        if (m_Out < 0 || Left <= 0)
            return {};
        pollfd Fd{m_Out, POLLIN, 0};
        // A poll timeout or EINTR loops back, and the deadline check above then ends the wait.
        if (::poll(&Fd, 1, int(Left)) <= 0)
            continue;
        char Buffer[1024];
        const ssize_t Got = ::read(m_Out, Buffer, sizeof(Buffer));
        if (Got <= 0)
            return {};
        m_Pending.append(Buffer, size_t(Got));
    }
}

// Sends Signal, then checks every 5 ms for up to Grace; a child still running after that is killed
// with SIGKILL and reaped. Returns -1 when there is no child, when SIGKILL was needed, or when a
// signal ended the child.
int ChildProcess::Stop(int Signal, std::chrono::milliseconds Grace)
{
    if (m_Pid <= 0)
        return -1;
    ::kill(m_Pid, Signal);
    const auto Deadline = Clock::now() + Grace;
    int Status = 0;
    pid_t Done = 0;
    while ((Done = ::waitpid(m_Pid, &Status, WNOHANG)) == 0 && Clock::now() < Deadline) {
        // Nothing to wait on but the child itself; a short pause between looks.
        pollfd None{-1, 0, 0};
        ::poll(&None, 0, 5);
    }
    if (Done == 0) {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, &Status, 0);
    }
    m_Pid = -1;
    return Done == 0 ? -1 : ExitCodeOf(Status);
}

} // namespace tsrtest

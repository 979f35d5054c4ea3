// A console program's frame: its wide command line, and its output on a
// terminal (the console) or redirected to a pipe.
#include "tssupport/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

TEST(Program, TakesItsCommandLineAsUtf16)
{
    const auto run = tsrtest::RunProcess({WIN32_PROBE, "args", "abc", "\xE6\x97\xA5", "\xF0\x9F\x8E\xB5", "",
                                          "a\xFF\xE6\x97" "b"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "0061 0062 0063\n"
                       "65e5\n"
                       "d83c dfb5\n"
                       "\n"
                       "0061 fffd fffd 0062\n")
        << "bytes that are not UTF-8 become U+FFFD";
}

TEST(Program, RedirectedOutputIsTheUtf8BytesUnchanged)
{
    const auto run = tsrtest::RunProcess({WIN32_PROBE, "print", "接收端 \xF0\x9F\x8E\xB5\n"});
    EXPECT_EQ(run.Out, "接收端 \xF0\x9F\x8E\xB5\n");
    EXPECT_EQ(run.Err, "file") << "GetConsoleMode fails on a pipe with ERROR_INVALID_HANDLE";
}

// The probe with its standard output on a terminal in raw mode; what the
// terminal received, and the probe's standard error.
std::pair<std::string, std::string> PrintOnTerminal(const std::string& Text)
{
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return {};
    int err[2];
    if (::pipe(err) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execl(WIN32_PROBE, WIN32_PROBE, "print", Text.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(slave);
    ::close(err[1]);
    std::string shown, marker;
    const auto drain = [](int Fd, std::string& Into) {
        char buffer[256];
        pollfd p{Fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(Fd, buffer, sizeof(buffer));
            if (n <= 0)
                break; // the terminal's EIO once the child has gone, or the pipe's end
            Into.append(buffer, size_t(n));
        }
    };
    drain(err[0], marker); // ends when the child exits
    drain(master, shown);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    ::close(err[0]);
    return {shown, marker};
}

TEST(Program, AConsoleShowsTheTextThroughItsUtf16Interface)
{
    const auto [shown, marker] = PrintOnTerminal("接收端 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(marker, "console");
    EXPECT_EQ(shown, "接收端 \xF0\x9F\x8E\xB5");
}

} // namespace

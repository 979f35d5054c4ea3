// tsreceiver on the command line: what a user who mistypes is told, and a
// short run that leaves its totals behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripted_sender.h"

namespace receiver::test {
namespace {

// Every test here runs this built binary, and the first test asserts that it exists before running
// it.
const std::string Program = std::string(TESS_BINARY_DIR) + "/receiver/tsreceiver";

// Status is the exit code of a normal exit and -1 otherwise; Err collects what the run printed to
// stderr.
struct Outcome {
    int Status = -1;
    std::string Err;
};

// Runs the program with `args` to its end; stdout is dropped.
Outcome RunTo(const std::string& args)
{
    Outcome r;
    // The order of the redirections matters: 2>&1 first points stderr at the pipe, then >/dev/null
    // sends only stdout away, so the pipe carries stderr alone; stdin from /dev/null means the
    // program never reads the terminal.
    const std::string cmd = Program + " " + args + " 2>&1 >/dev/null </dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr)
        r.Err += buf;
    // pclose returns the shell's wait status, which the WIF macros below decode.
    const int s = pclose(p);
    r.Status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

// Every case is a usage error that must exit with 2 and name its cause; matching a substring lets
// the message carry more text around it.
TEST(ReceiverCli, UsageErrorsExitTwoAndSayWhy)
{
    ASSERT_TRUE(std::filesystem::exists(Program)) << Program;
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--bogus", "unknown option \"--bogus\""},
        {"stray", "takes no argument \"stray\""},
        {"--port=70000", "--port must be a number from 0 to 65535"},
        {"--port -1", "--port must be a number from 0 to 65535"},
        {"--dac-bits 7", "--dac-bits must be 16, 24 or 32"},
        {"--ppm ''", "--ppm must be a number from -1000 to 1000"},
        {"--ppm=1e9", "--ppm must be a number from -1000 to 1000"},
        {"--loop-seconds=0.5", "--loop-seconds must be a number from 1 to 60"},
        {"--buffer-ms 0", "--buffer-ms must be a number from 1 to 10000"},
        {"--state", "--state needs a value"},
        {"--wav-pack24=yes", "--wav-pack24 takes no value"},
        {"--allow-sender 11", "--allow-sender must be 32 hex digits"},
        {"--name 123456789012345678901234567890123", "--name must be at most 32 bytes"},
        {"--address host.invalid", "cannot resolve host.invalid"},
    };
    for (const auto& c : cases) {
        const Outcome r = RunTo(c.args);
        EXPECT_EQ(r.Status, 2) << c.args;
        EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.args << ": " << r.Err;
    }
    // An unwritable record path is a runtime failure, not a usage error, so it exits with 1; the
    // port and address are given so that option checks pass and the run reaches opening the
    // recording.
    const Outcome r = RunTo("--record /proc/self --port 0 --address 127.0.0.1");
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("cannot write to /proc/self"), std::string::npos) << r.Err;
}

TEST(ReceiverCli, HelpAndVersionGoToStandardOutput)
{
    // Both must exit 0 and print to stdout; stderr is discarded, so text printed only there would
    // fail the checks.
    for (const char* args : {"--help", "--version"}) {
        SCOPED_TRACE(args);
        std::FILE* p = popen((Program + " " + args + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof(buf), p) != nullptr)
            out += buf;
        const int s = pclose(p);
        EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;
        if (std::string(args) == "--help") {
            EXPECT_NE(out.find("--wav-pack24"), std::string::npos) << out;
            EXPECT_NE(out.find("libsndfile"), std::string::npos) << out;
        } else {
            // The version output must be exactly one line: the program name, then TESSORA_VERSION.
            EXPECT_EQ(out, std::string("tsreceiver ") + TESSORA_VERSION + "\n");
        }
    }
}

// fork and exec are used instead of popen, so the test can read the bound port while the program
// runs and then end it with a signal.
TEST(ReceiverCli, ARunEndsWithTotalsAndAStatsFile)
{
    TempDir dir;
    const std::string stats = dir.Path() + "/stats.json";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, stdout goes to the pipe's write end and stderr stays inherited.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(Program.c_str(), Program.c_str(), "--address=localhost", "--port=0", "--stats-json", stats.c_str(),
              static_cast<char*>(nullptr));
        // This is reached only if exec fails; _exit leaves the test process's exit handlers and
        // stdio buffers untouched in the child.
        _exit(127);
    }
    // The parent closes its write end so that the fgets loop below sees EOF once the child exits.
    close(out[1]);
    std::FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
    unsigned port = 0;
    // With --port=0 the port is not known in advance, so the first stdout line is parsed for it.
    ASSERT_EQ(std::sscanf(line, "tsreceiver: listening on 127.0.0.1:%u", &port), 1) << line;

    // Audio before HELLO is ignored, a short datagram is bad.
    tsrtest::UdpPeer peer;
    const std::vector<uint8_t> junk = {1, 2, 3};
    peer.SendTo(static_cast<uint16_t>(port), junk.data(), junk.size());
    ScriptedSender sender(static_cast<uint16_t>(port));
    const WireFormat fmt = Pcm(48000, 16, 16);
    const std::vector<uint8_t> payload(40, 0);
    sender.Audio(1, 0, 0, fmt, payload.data(), payload.size());
    sender.Hello();
    // Waiting for CAPS ensures that the junk, the early audio and the HELLO were all handled
    // before SIGTERM is sent.
    ASSERT_TRUE(sender.WaitForThreaded(TessCaps));

    // SIGTERM must end the run with exit 0, with the totals on stdout and the stats file written.
    kill(pid, SIGTERM);
    std::string rest;
    while (std::fgets(line, sizeof(line), f) != nullptr)
        rest += line;
    std::fclose(f);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(rest.find("datagrams 3: hello 1, audio 1, end 0; ignored 1 (no sender 1"), std::string::npos) << rest;
    EXPECT_NE(rest.find("bad 1 (too short 1)"), std::string::npos) << rest;
    std::ifstream in(stats);
    std::stringstream json;
    json << in.rdbuf();
    EXPECT_NE(json.str().find("\"ignored_no_sender\": 1"), std::string::npos) << json.str();
    const auto counters = nlohmann::json::parse(json.str());
    EXPECT_EQ(counters["bad_by_reason"]["too_short"], 1);
    // Reason keys must contain no spaces, unlike the "too short" wording in the printed totals.
    for (const auto& [key, value] : counters["bad_by_reason"].items())
        EXPECT_EQ(key.find(' '), std::string::npos) << key;
}

} // namespace
} // namespace receiver::test

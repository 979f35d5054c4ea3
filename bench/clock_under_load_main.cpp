// Clock recovery on a busy machine: a steady sender (its clock exactly the
// receiver's) streams 48 kHz/16 to two receivers at once, one taking each
// datagram's arrival from the kernel's receive time stamp, the other (the
// yardstick) from the time it reads the datagram. Beside them run two busy
// loops and a compiler in a loop. A steady sender should read as 0 ppm; the
// target is within ±10 ppm from 20 s on.
//
//   clock_under_load_main [--seconds N] [--no-load] [--settle S]
#include "receiver.h"
#include "formats.h"
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Nanoseconds on the monotonic clock, the same clock that clock_nanosleep paces the loop with
// below. Send times and report times therefore share one scale, and the sender has no drift
// against the receivers.
uint64_t MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// Forks and runs argv in the child, looking the program up on PATH. The parent gets the child's
// pid (or -1 if fork fails) and never learns whether the exec worked. _exit(127) stops a failed
// child from returning into the parent's code.
pid_t Spawn(const std::vector<std::string>& argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// A child that spins on a volatile counter to keep one processor busy; volatile keeps the
// increment from being optimized away. Only the SIGKILL at the end of main stops it.
pid_t BusyLoop()
{
    const pid_t pid = fork();
    if (pid == 0) {
        volatile uint64_t x = 0;
        for (;;)
            x = x + 1;
    }
    return pid;
}

// A compiler at work, over and over: a translation unit heavy on templates.
pid_t CompileLoop(const std::string& dir)
{
    // Writes the template-heavy source into the temporary directory, where the shell loop below
    // compiles it again and again. The object goes to /dev/null, and the loop ends at the first
    // failed compile.
    const std::string src = dir + "/heavy.cpp";
    std::ofstream(src) << "#include <regex>\n#include <map>\n#include <string>\n#include <vector>\n"
                          "#include <algorithm>\n#include <sstream>\n"
                          "int main(int c, char** v) { std::map<std::string, std::vector<std::regex>> m;\n"
                          "  m[v[0]].emplace_back(\"(a|b)*c[0-9]+\"); std::ostringstream o; o << m.size();\n"
                          "  std::vector<std::string> s(c, o.str()); std::sort(s.begin(), s.end());\n"
                          "  return std::regex_match(s[0], m[v[0]][0]); }\n";
    return Spawn({"sh", "-c", "while :; do c++ -O2 -c '" + src + "' -o /dev/null || exit 1; done"});
}

// One UDP socket. Each datagram goes to every address in To in turn, so both receivers see the
// identical stream. sendto results are ignored.
struct Sender {
    int Fd = -1;
    std::vector<sockaddr_in> To;

    void Send(const uint8_t* d, size_t n)
    {
        for (const auto& a : To)
            sendto(Fd, d, n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    // Builds a hello record with the running count, a fixed sender ID and the name without its
    // terminating nul ("steady" gives NameLength 6). It encodes the record and sends exactly the
    // encoded length.
    void Hello(ULONG count)
    {
        HelloRecord h{};
        h.HelloCount = count;
        std::memset(h.SenderID, 0x5A, sizeof(h.SenderID));
        const char name[] = "steady";
        h.NameLength = sizeof(name) - 1;
        std::memcpy(h.SenderName, name, sizeof(name) - 1);
        uint8_t buf[TessHelloBytes];
        Send(buf, WireEncodeHello(buf, sizeof(buf), h));
    }
};

// Receivers report trim in parts per billion, so 12345 ppb prints as 12.35 ppm.
double Ppm(int32_t ppb)
{
    return ppb / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 40;
    int settle = 20;
    bool load = true;
    // An unknown option, or a value missing after --seconds or --settle, ends with the usage line
    // and exit 2. atoi reads a non-number as 0.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (a == "--settle" && i + 1 < argc)
            settle = std::atoi(argv[++i]);
        else if (a == "--no-load")
            load = false;
        else {
            std::fprintf(stderr, "usage: clock_under_load_main [--seconds N] [--settle S] [--no-load]\n");
            return 2;
        }
    }
    // Samples are kept from t = settle up to t = seconds. The defaults 20 and 40 therefore give 21
    // samples.
    if (seconds <= settle) {
        std::fprintf(stderr, "clock_under_load_main: --seconds must exceed --settle (%d)\n", settle);
        return 2;
    }

    receiver::ReceiverConfig config;
    config.Address = "127.0.0.1";
    // Port 0 lets each receiver's Open pick a free port, which Port() reads back when the sender's
    // addresses are built.
    config.Port = 0;
    receiver::Receiver stamped(config);
    // The second receiver uses the same settings with kernel time stamps off; it is the yardstick.
    config.KernelTimestamps = false;
    receiver::Receiver reading(config);
    std::string error;
    // If the first Open fails, the second is never tried, and error holds the first one's message.
    if (!stamped.Open(&error) || !reading.Open(&error)) {
        std::fprintf(stderr, "clock_under_load_main: %s\n", error.c_str());
        return 1;
    }
    stamped.Start();
    reading.Start();

    Sender tx;
    tx.Fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (uint16_t port : {stamped.Port(), reading.Port()}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tx.To.push_back(a);
    }

    char dir[] = "/tmp/clockloadXXXXXX";
    std::vector<pid_t> loadPids;
    // If mkdtemp fails, the run goes on without any load processes.
    if (load && mkdtemp(dir) != nullptr) {
        loadPids = {BusyLoop(), BusyLoop(), CompileLoop(dir)};
    }
    std::printf("clock recovery with a steady 48 kHz/16 sender, %s, %d s (target: |trim| <= 10 ppm from %d s on)\n",
                load ? "two busy loops and a compiler in a loop beside it" : "no load", seconds, settle);
    std::printf("%6s %14s %14s %8s\n", "t (s)", "stamped (ppm)", "on read (ppm)", "load1");

    const WireFormat format{48000, 3, 16, 16, 2, WireKindPcm};
    const ULONG per = FramesPerDatagram(format);
    const ULONG frameBytes = FrameBytes(format);
    // A header followed by per frames of zeros. Only the header is re-encoded for each datagram;
    // the payload stays silent.
    std::vector<uint8_t> datagram(TessAudioHeaderBytes + per * frameBytes, 0);
    const uint64_t start = MonotonicNs();
    uint64_t sent = 0;
    ULONG sequence = 0;
    ULONG hellos = 0;
    tx.Hello(hellos++);
    uint64_t nextHelloNs = start + 1'000'000'000;
    uint64_t nextReportNs = start + 1'000'000'000;
    double worstStamped = 0, worstReading = 0, sumStamped = 0, sumReading = 0;
    int samples = 0;
    timespec wake{};
    clock_gettime(CLOCK_MONOTONIC, &wake);
    for (;;) {
        // Every millisecond, what is due by the sender's clock (the same
        // clock as the receivers': no drift to find).
        wake.tv_nsec += 1'000'000;
        // The deadline is absolute and moves by exactly 1 ms per pass, so a late wake does not
        // push later wakes back.
        if (wake.tv_nsec >= 1'000'000'000) {
            wake.tv_nsec -= 1'000'000'000;
            ++wake.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        const uint64_t now = MonotonicNs();
        // Frames due since start at 48000 per second: 2.5 s elapsed gives 120000. Only whole
        // datagrams are sent, so one pass may send several datagrams to catch up after a late
        // wake.
        const uint64_t due = (now - start) * 48000 / 1'000'000'000;
        while (sent + per <= due) {
            // The time stamp is the frame count itself, on the same clock as the receivers.
            AudioHeader h{1, sent, static_cast<LONGLONG>(sent), sequence++, format};
            WireEncodeAudioHeader(datagram.data(), static_cast<ULONG>(datagram.size()), h);
            tx.Send(datagram.data(), datagram.size());
            sent += per;
        }
        if (now >= nextHelloNs) {
            tx.Hello(hellos++);
            nextHelloNs += 1'000'000'000;
        }
        if (now >= nextReportNs) {
            // t comes from the scheduled report time rather than now, so a late pass still reports
            // whole seconds. At most one report is made per pass.
            const int t = int((nextReportNs - start) / 1'000'000'000);
            const double a = Ppm(stamped.TrimPpb()), b = Ppm(reading.TrimPpb());
            double load1 = 0;
            std::ifstream("/proc/loadavg") >> load1;
            std::printf("%6d %14.2f %14.2f %8.2f\n", t, a, b, load1);
            std::fflush(stdout);
            // Worst and mean are taken over absolute trim, so drift of either sign counts.
            if (t >= settle) {
                worstStamped = std::max(worstStamped, std::fabs(a));
                worstReading = std::max(worstReading, std::fabs(b));
                sumStamped += std::fabs(a);
                sumReading += std::fabs(b);
                ++samples;
            }
            nextReportNs += 1'000'000'000;
            if (t >= seconds)
                break;
        }
    }
    // The load processes are killed before they are reaped, so waitpid does not block on the
    // endless loops.
    for (pid_t p : loadPids)
        kill(p, SIGKILL);
    for (pid_t p : loadPids)
        waitpid(p, nullptr, 0);
    if (load)
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    stamped.Stop();
    reading.Stop();

    // max(samples, 1) keeps the means from dividing by zero.
    std::printf("from %d s to %d s: |trim| worst %.2f ppm, mean %.2f ppm with kernel time stamps; "
                "worst %.2f ppm, mean %.2f ppm at read time (yardstick)\n",
                settle, seconds, worstStamped, sumStamped / std::max(samples, 1), worstReading,
                sumReading / std::max(samples, 1));
    // The 0.01 ppm floor keeps the ratio finite when the stamped receiver's worst trim is 0.
    std::printf("ratio read time / kernel time stamps (worst |trim|): %.1f\n",
                worstReading / std::max(worstStamped, 0.01));
    // The exit status is 0 whether the target is met or missed; only the printed line tells them
    // apart.
    std::printf("target |trim| <= 10 ppm from %d s on: %s\n", settle, worstStamped <= 10 ? "met" : "missed");
    return 0;
}

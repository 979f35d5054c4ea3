// tsreceiver: the reference receiver on the command line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "receiver.h"

namespace {

volatile sig_atomic_t g_Stop = 0;
volatile sig_atomic_t g_Approve = 0;

void OnStop(int)
{
    g_Stop = 1;
}

void OnApprove(int)
{
    g_Approve = 1;
}

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: tsreceiver [options]\n"
                 "  --address A         IPv4 address to listen on (default 0.0.0.0)\n"
                 "  --port P            UDP port (default 4020; 0 = any free port)\n"
                 "  --name NAME         DAC name in CAPS (at most 32 bytes)\n"
                 "  --state N           state told to the current sender, 0..4 (default 1)\n"
                 "  --format-map HEX    PCM formats played (default FFFFFFFF)\n"
                 "  --dsd-map HEX       DSD rates played, bits 2..7 (default FC)\n"
                 "  --caps-flags N      CAPS flags, bit 0 = DoP accepted (default 1)\n"
                 "  --caps-word N       CAPS word (default 0)\n"
                 "  --latency NS        target latency in CAPS, nanoseconds (default 0)\n"
                 "  --approve-required  senders wait for approval: type 'a' and Enter,\n"
                 "                      or send SIGUSR1\n"
                 "  --ppm X             the DAC clock runs X ppm fast (negative: slow)\n"
                 "  --buffer-ms N       DAC buffer target in milliseconds (default 50)\n"
                 "  --dac-bits N        DAC container bits (default: the stream's)\n"
                 "  --record DIR        record every stream to DIR (WAV, DSF, JSON)\n");
}

bool ParseUnsigned(const char* text, int base, unsigned long long max, unsigned long long* out)
{
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    receiver::ReceiverConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        bool ok = true;
        bool takesValue = true;
        if (opt == "--help" || opt == "-h") {
            Usage(stdout);
            return 0;
        } else if (opt == "--approve-required") {
            config.ApprovalRequired = true;
            takesValue = false;
        } else if (value == nullptr) {
            ok = false;
        } else if (opt == "--address") {
            config.Address = value;
        } else if (opt == "--port") {
            ok = ParseUnsigned(value, 10, 65535, &n);
            config.Port = static_cast<uint16_t>(n);
        } else if (opt == "--name") {
            config.DacName = value;
        } else if (opt == "--state") {
            ok = ParseUnsigned(value, 10, 4, &n);
            config.State = static_cast<uint8_t>(n);
        } else if (opt == "--format-map") {
            ok = ParseUnsigned(value, 16, 0xFFFFFFFF, &n);
            config.FormatMap = static_cast<uint32_t>(n);
        } else if (opt == "--dsd-map") {
            ok = ParseUnsigned(value, 16, 0xFFFFFFFF, &n);
            config.DsdMap = static_cast<uint32_t>(n);
        } else if (opt == "--caps-flags") {
            ok = ParseUnsigned(value, 0, 255, &n);
            config.CapsFlags = static_cast<uint8_t>(n);
        } else if (opt == "--caps-word") {
            ok = ParseUnsigned(value, 0, 0xFFFFFFFF, &n);
            config.CapsWord = static_cast<uint32_t>(n);
        } else if (opt == "--latency") {
            ok = ParseUnsigned(value, 10, 0xFFFFFFFF, &n);
            config.TargetLatencyNs = static_cast<uint32_t>(n);
        } else if (opt == "--ppm") {
            char* end = nullptr;
            config.DacPpm = std::strtod(value, &end);
            ok = *end == '\0' && config.DacPpm > -1000 && config.DacPpm < 1000;
        } else if (opt == "--buffer-ms") {
            ok = ParseUnsigned(value, 10, 10'000, &n) && n > 0;
            config.BufferTargetNs = n * 1'000'000;
        } else if (opt == "--dac-bits") {
            ok = ParseUnsigned(value, 10, 32, &n);
            config.DacContainerBits = static_cast<uint8_t>(n);
        } else if (opt == "--record") {
            config.RecordDir = value;
        } else {
            std::fprintf(stderr, "tsreceiver: unknown option %s\n", opt.c_str());
            Usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "tsreceiver: bad or missing value for %s\n", opt.c_str());
            return 2;
        }
        if (takesValue)
            ++i;
    }

    receiver::Receiver rx(config);
    std::string error;
    if (!rx.Open(&error)) {
        std::fprintf(stderr, "tsreceiver: %s\n", error.c_str());
        return 1;
    }

    struct sigaction sa{};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnApprove;
    sigaction(SIGUSR1, &sa, nullptr);

    std::printf("tsreceiver: listening on %s:%u as \"%s\"\n", config.Address.c_str(), unsigned(rx.Port()),
                config.DacName.c_str());
    std::fflush(stdout);
    rx.Start();

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const bool readKeys = config.ApprovalRequired && isatty(STDIN_FILENO) != 0;
    size_t lastWidth = 0;
    while (!g_Stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, readKeys ? 1 : 0, 250) > 0 && (p.revents & POLLIN) != 0) {
            char line[64];
            ssize_t n = read(STDIN_FILENO, line, sizeof(line));
            if (n > 0 && std::memchr(line, 'a', static_cast<size_t>(n)) != nullptr)
                g_Approve = 1;
        }
        if (g_Approve) {
            g_Approve = 0;
            if (!rx.Approve())
                std::printf("%s%s\n", terminal ? "\r\033[K" : "", "no sender waits for approval");
        }
        for (const std::string& line : rx.TakeLog())
            std::printf("%s%s\n", terminal ? "\r\033[K" : "", line.c_str());
        if (terminal) {
            std::string status = rx.ProgressLine();
            std::printf("\r%s", status.c_str());
            if (status.size() < lastWidth)
                std::printf("%*s", static_cast<int>(lastWidth - status.size()), "");
            lastWidth = status.size();
        }
        std::fflush(stdout);
    }

    rx.Stop();
    for (const std::string& line : rx.TakeLog())
        std::printf("%s%s\n", terminal ? "\r\033[K" : "", line.c_str());
    const receiver::ReceiverCounters c = rx.Counters();
    std::printf("%sstreams %zu, audio datagrams %llu, gaps %llu, bad datagrams %llu\n", terminal ? "\r\033[K" : "",
                rx.Streams().size(), static_cast<unsigned long long>(c.Audio),
                static_cast<unsigned long long>(c.Gaps), static_cast<unsigned long long>(c.BadTotal()));
    return 0;
}

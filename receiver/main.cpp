// tsreceiver: the reference receiver on the command line.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "announce.h"
#include "receiver.h"
#include "summary.h"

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

constexpr int ExitUsage = 2;

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: tsreceiver [options]   (--option value or --option=value)\n"
                 "\n"
                 "Serves one sender at a time. A sender must say HELLO before its AUDIO and\n"
                 "END are taken, and again at least every 5 s; otherwise it is released and\n"
                 "the next sender to say HELLO is served. Until then, others are told the\n"
                 "receiver is occupied and their AUDIO and END are ignored (and counted).\n"
                 "\n"
                 "  --address A         IPv4 address or host name to listen on (default 0.0.0.0)\n"
                 "  --port P            UDP port, 0..65535 (default 4020; 0 = any free port)\n"
                 "  --name NAME         DAC name in CAPS (at most 32 bytes)\n"
                 "  --state N           state told to the current sender, 0..4 (default 1)\n"
                 "  --format-map HEX    PCM formats played (default FFFFFFFF)\n"
                 "  --dsd-map HEX       DSD rates played, bits 2..7 (default FC)\n"
                 "  --caps-flags N      CAPS flags 0..255, bit 0 = DoP accepted (default 1)\n"
                 "  --caps-word N       CAPS word (default 0)\n"
                 "  --latency NS        target latency in CAPS, nanoseconds (default 0)\n"
                 "  --approve-required  senders wait for approval: type 'a' and Enter,\n"
                 "                      or send SIGUSR1\n"
                 "  --ppm X             the DAC clock runs X ppm fast (negative: slow),\n"
                 "                      -1000..1000 (default 0)\n"
                 "  --buffer-ms N       DAC buffer target, 1..10000 ms (default 50)\n"
                 "  --dac-bits N        DAC container bits: 16, 24 or 32 (default: the stream's)\n"
                 "  --record DIR        record every stream to DIR (WAV, DSF, JSON)\n"
                 "  --wav-pack24        record 24 valid bits in 32 as packed 24-bit WAV\n"
                 "  --stats-json FILE   write every counter to FILE as JSON on exit\n"
                 "  --timeline FILE     write trim, buffer, latency and datagram rate to FILE\n"
                 "                      (CSV, one row per FEEDBACK, every 100 ms)\n"
                 "\n"
                 "Limits (the protocol has no authentication):\n"
                 "  --max-gap-ms N      silence filled for one gap, 0..60000 ms (default 2000);\n"
                 "                      a longer jump realigns to the sender and is counted\n"
                 "  --min-free-mb N     stop recording when less is free (default 64)\n"
                 "  --max-streams N     stream records kept, 1..100000 (default 256)\n"
                 "  --max-recordings N  streams recorded per minute, 1..10000 (default 30)\n"
                 "  --allow-sender HEX  take HELLO only with this 32-digit SenderID (repeatable)\n"
                 "  --allow-address A   take datagrams only from this address (repeatable)\n"
                 "  --announce          announce the receiver by DNS-SD as \"_tessora._udp\",\n"
                 "                      named after --name (the default)\n"
                 "  --no-announce       do not announce it\n"
                 "  --id TEXT           the TXT id (default: from the machine's id and the port)\n"
                 "  --model TEXT        the TXT model (default tsreceiver)\n"
                 "  --mdns-interface I  interface to announce on (repeatable; default lo;\n"
                 "                      * for every multicast interface)\n"
                 "\n"
                 "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start or write its\n"
                 "files, 2 for a usage error.\n");
}

bool ParseUnsigned(const std::string& text, int base, unsigned long long* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Dotted IPv4 for an address or host name.
bool Resolve(const std::string& host, std::string* dotted, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    *dotted = text;
    return true;
}

struct Options {
    receiver::ReceiverConfig Config;
    std::string StatsJsonPath;
    bool Announce = true;
    receiver::AnnounceConfig Announcement;
    bool InterfacesGiven = false;
};

// Fills options from the command line; returns an empty string or the message
// of a usage error.
std::string Parse(int argc, char** argv, Options* o, bool* help)
{
    receiver::ReceiverConfig& c = o->Config;
    using Setter = std::function<std::string(const std::string&)>;
    // An unsigned number within [lo, hi].
    auto number = [](const char* name, int base, unsigned long long lo, unsigned long long hi,
                     std::function<void(unsigned long long)> set) -> Setter {
        return [=](const std::string& v) -> std::string {
            unsigned long long n = 0;
            if (!ParseUnsigned(v, base, &n) || n < lo || n > hi) {
                char range[96];
                if (base == 16)
                    std::snprintf(range, sizeof(range), "a hex number from %llX to %llX", lo, hi);
                else
                    std::snprintf(range, sizeof(range), "a number from %llu to %llu", lo, hi);
                return std::string(name) + " must be " + range + " (got \"" + v + "\")";
            }
            set(n);
            return "";
        };
    };
    struct Option {
        const char* Name;
        bool TakesValue;
        Setter Set;
    };
    const std::vector<Option> table = {
        {"--address", true,
         [&](const std::string& v) {
             std::string error;
             return Resolve(v, &c.Address, &error) ? std::string() : "--address: " + error;
         }},
        {"--port", true, number("--port", 10, 0, 65535, [&](auto n) { c.Port = static_cast<uint16_t>(n); })},
        {"--name", true,
         [&](const std::string& v) {
             if (v.size() > TessNameBytes)
                 return std::string("--name must be at most 32 bytes");
             c.DacName = v;
             return std::string();
         }},
        {"--state", true, number("--state", 10, 0, 4, [&](auto n) { c.State = static_cast<uint8_t>(n); })},
        {"--format-map", true,
         number("--format-map", 16, 0, 0xFFFFFFFF, [&](auto n) { c.FormatMap = static_cast<uint32_t>(n); })},
        {"--dsd-map", true,
         [&](const std::string& v) {
             unsigned long long n = 0;
             if (!ParseUnsigned(v, 16, &n) || n > 0xFF || (n & 3) != 0)
                 return "--dsd-map must be a hex number of bits 2 to 7, at most FC (got \"" + v + "\")";
             c.DsdMap = static_cast<uint32_t>(n);
             return std::string();
         }},
        {"--caps-flags", true,
         number("--caps-flags", 0, 0, 255, [&](auto n) { c.CapsFlags = static_cast<uint8_t>(n); })},
        {"--caps-word", true,
         number("--caps-word", 0, 0, 0xFFFFFFFF, [&](auto n) { c.CapsWord = static_cast<uint32_t>(n); })},
        {"--latency", true,
         number("--latency", 10, 0, 0xFFFFFFFF, [&](auto n) { c.TargetLatencyNs = static_cast<uint32_t>(n); })},
        {"--approve-required", false,
         [&](const std::string&) {
             c.ApprovalRequired = true;
             return std::string();
         }},
        {"--ppm", true,
         [&](const std::string& v) {
             char* end = nullptr;
             errno = 0;
             const double ppm = v.empty() ? NAN : std::strtod(v.c_str(), &end);
             if (v.empty() || errno != 0 || *end != '\0' || !(ppm >= -1000 && ppm <= 1000))
                 return "--ppm must be a number from -1000 to 1000 (got \"" + v + "\")";
             c.DacPpm = ppm;
             return std::string();
         }},
        {"--buffer-ms", true,
         number("--buffer-ms", 10, 1, 10'000, [&](auto n) { c.BufferTargetNs = n * 1'000'000; })},
        {"--dac-bits", true,
         [&](const std::string& v) {
             unsigned long long n = 0;
             if (!ParseUnsigned(v, 10, &n) || (n != 16 && n != 24 && n != 32))
                 return "--dac-bits must be 16, 24 or 32 (got \"" + v + "\")";
             c.DacContainerBits = static_cast<uint8_t>(n);
             return std::string();
         }},
        {"--record", true,
         [&](const std::string& v) {
             if (v.empty())
                 return std::string("--record needs a folder");
             c.RecordDir = v;
             return std::string();
         }},
        {"--wav-pack24", false,
         [&](const std::string&) {
             c.WavPack24 = true;
             return std::string();
         }},
        {"--stats-json", true,
         [&](const std::string& v) {
             o->StatsJsonPath = v;
             return v.empty() ? std::string("--stats-json needs a file") : std::string();
         }},
        {"--timeline", true,
         [&](const std::string& v) {
             c.TimelinePath = v;
             return v.empty() ? std::string("--timeline needs a file") : std::string();
         }},
        {"--max-gap-ms", true,
         number("--max-gap-ms", 10, 0, 60'000, [&](auto n) { c.MaxGapFillNs = n * 1'000'000; })},
        {"--min-free-mb", true,
         number("--min-free-mb", 10, 0, 1ull << 30, [&](auto n) { c.MinFreeDiskBytes = n << 20; })},
        {"--max-streams", true, number("--max-streams", 10, 1, 100'000, [&](auto n) { c.MaxStreamRecords = n; })},
        {"--max-recordings", true,
         number("--max-recordings", 10, 1, 10'000,
                [&](auto n) { c.MaxRecordingsPerMinute = static_cast<uint32_t>(n); })},
        {"--allow-sender", true,
         [&](const std::string& v) {
             std::array<uint8_t, 16> id{};
             bool ok = v.size() == 32;
             for (size_t i = 0; ok && i < 16; ++i) {
                 unsigned long long b = 0;
                 ok = ParseUnsigned(v.substr(2 * i, 2), 16, &b);
                 id[i] = static_cast<uint8_t>(b);
             }
             if (!ok)
                 return "--allow-sender must be 32 hex digits (got \"" + v + "\")";
             c.AllowedSenderIds.push_back(id);
             return std::string();
         }},
        {"--announce", false, [&](const std::string&) { o->Announce = true; return std::string(); }},
        {"--no-announce", false, [&](const std::string&) { o->Announce = false; return std::string(); }},
        {"--id", true,
         [&](const std::string& v) {
             if (v.empty() || v.size() > 200)
                 return std::string("--id must have 1 to 200 bytes");
             o->Announcement.Id = v;
             return std::string();
         }},
        {"--model", true,
         [&](const std::string& v) {
             if (v.empty() || v.size() > 200)
                 return std::string("--model must have 1 to 200 bytes");
             o->Announcement.Model = v;
             return std::string();
         }},
        {"--mdns-interface", true,
         [&](const std::string& v) {
             if (v.empty())
                 return std::string("--mdns-interface needs an interface name");
             if (!o->InterfacesGiven)
                 o->Announcement.Interfaces.clear();
             o->InterfacesGiven = true;
             o->Announcement.Interfaces.push_back(v);
             return std::string();
         }},
        {"--allow-address", true,
         [&](const std::string& v) {
             std::string dotted, error;
             if (!Resolve(v, &dotted, &error))
                 return "--allow-address: " + error;
             in_addr a{};
             inet_pton(AF_INET, dotted.c_str(), &a);
             c.AllowedAddresses.push_back(a.s_addr);
             return std::string();
         }},
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return "";
        }
        std::string name = arg, value;
        const size_t eq = arg.find('=');
        const bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const Option* opt = nullptr;
        for (const Option& candidate : table)
            if (name == candidate.Name)
                opt = &candidate;
        if (opt == nullptr)
            return "unknown option " + arg;
        if (!opt->TakesValue) {
            if (inlineValue)
                return name + " takes no value";
        } else if (!inlineValue) {
            if (i + 1 >= argc)
                return name + " needs a value";
            value = argv[++i];
        }
        std::string error = opt->Set(value);
        if (!error.empty())
            return error;
    }
    return "";
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    const std::string usageError = Parse(argc, argv, &options, &help);
    if (help) {
        Usage(stdout);
        return 0;
    }
    if (!usageError.empty()) {
        std::fprintf(stderr, "tsreceiver: %s\n(tsreceiver --help lists the options)\n", usageError.c_str());
        return ExitUsage;
    }
    const receiver::ReceiverConfig& config = options.Config;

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
                receiver::Printable(config.DacName).c_str());
    std::fflush(stdout);
    rx.Start();

    std::unique_ptr<standin::mdns::Announcement> announcement;
    if (options.Announce) {
        options.Announcement.Name = config.DacName;
        options.Announcement.Port = rx.Port();
        // A receiver that cannot announce itself still serves senders that
        // are given its address.
        announcement = receiver::Announce(options.Announcement, &error);
        if (!announcement)
            std::fprintf(stderr, "tsreceiver: not announced by DNS-SD: %s\n", error.c_str());
    }
    bool announced = false;

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const bool readKeys = config.ApprovalRequired && isatty(STDIN_FILENO) != 0;
    const char* clear = terminal ? "\r\033[K" : "";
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
                std::printf("%s%s\n", clear, "no sender waits for approval");
        }
        if (announcement && !announced && announcement->Established()) {
            announced = true;
            std::printf("%sannounced as \"%s\" (%s)\n", clear, announcement->Name().c_str(), receiver::ServiceType);
        }
        for (const std::string& line : rx.TakeLog())
            std::printf("%s%s\n", clear, line.c_str());
        if (terminal) {
            std::string status = rx.ProgressLine();
            std::printf("\r%s", status.c_str());
            if (status.size() < lastWidth)
                std::printf("%*s", static_cast<int>(lastWidth - status.size()), "");
            lastWidth = status.size();
        }
        std::fflush(stdout);
    }

    announcement.reset(); // withdrawn before the receiver stops answering
    rx.Stop();
    for (const std::string& line : rx.TakeLog())
        std::printf("%s%s\n", clear, line.c_str());
    const receiver::ReceiverCounters c = rx.Counters();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%sdatagrams %llu: hello %llu, audio %llu, end %llu; ignored %llu (no sender %llu, other sender "
                "%llu, unapproved %llu), refused %llu, bad %llu",
                clear, u(c.Datagrams), u(c.Hellos), u(c.AudioDatagrams), u(c.EndDatagrams), u(c.Ignored),
                u(c.IgnoredNoSender), u(c.IgnoredOtherSender), u(c.IgnoredUnapproved), u(c.Refused),
                u(c.BadTotal()));
    const char* sep = " (";
    for (size_t i = 0; i < c.Bad.size(); ++i) {
        if (c.Bad[i] == 0)
            continue;
        std::printf("%s%s %llu", sep, receiver::BadReasonName(static_cast<receiver::BadReason>(i)), u(c.Bad[i]));
        sep = ", ";
    }
    std::printf("%s; streams %llu, gaps %llu, realigns %llu\n", *sep == ',' ? ")" : "", u(c.StreamsOpened),
                u(c.Gaps), u(c.Realigns));
    int status = 0;
    if (!options.StatsJsonPath.empty() && !receiver::WriteTextFile(options.StatsJsonPath, rx.StatsJson())) {
        std::fprintf(stderr, "tsreceiver: cannot write %s: %s\n", options.StatsJsonPath.c_str(), std::strerror(errno));
        status = 1;
    }
    if (c.SummaryErrors > 0) {
        std::fprintf(stderr, "tsreceiver: %llu stream summaries could not be written\n", u(c.SummaryErrors));
        status = 1;
    }
    return status;
}

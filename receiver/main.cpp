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

#include <tshost/cli.h>

#include "announce.h"
#include "receiver.h"
#include "summary.h"

namespace {

// The signal handlers only set these flags; the main loop reads and clears them.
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

// The help text printed above the options.
constexpr const char* About =
    "The reference receiver: serves one sender at a time. A sender must say HELLO before its\n"
    "AUDIO and END are taken, and again at least every 5 s; otherwise it is released and the\n"
    "next sender to say HELLO is served. Until then, others are told the receiver is occupied\n"
    "and their AUDIO and END are ignored (and counted). Options take \"--option value\" or\n"
    "\"--option=value\".";

constexpr const char* Footer =
    "Recordings: a WAV file per PCM stream (RF64 past 4 GiB), a DSF file per DSD stream, and\n"
    "a JSON summary of each. 24 valid bits in 32-bit containers are written as such, the\n"
    "format Windows plays; ffmpeg 5.1 decodes such files as 24-bit float (wrong length,\n"
    "noise) and sox refuses them, whereas libsndfile (sndfile-info, sndfile-convert) reads\n"
    "them right. --wav-pack24 writes packed 24-bit samples instead, which all of them read.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start or write its files,\n"
    "2 for a usage error.";

// strtoull itself would accept a sign or leading space, turning "-1" into a huge value, so those
// are refused first. The whole text must be consumed and no overflow may be reported: "12x", " 5"
// and "" all fail.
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
    // getaddrinfo accepts both dotted addresses and host names; only the first IPv4 result is
    // used.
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
    // The dotted text was copied out before the list is freed.
    freeaddrinfo(found);
    *dotted = text;
    return true;
}

// The receiver's settings, plus the ones main handles itself. InterfacesGiven tells the first
// --mdns-interface to drop the default list.
struct Options {
    receiver::ReceiverConfig Config;
    std::string StatsJsonPath;
    bool Announce = true;
    receiver::AnnounceConfig Announcement;
    bool InterfacesGiven = false;
};

// Declares the options on App; each checks its value as it is taken, when
// the command line is parsed (o outlives that).
void Declare(CLI::App& app, Options& o)
{
    receiver::ReceiverConfig& c = o.Config;
    using Setter = std::function<std::string(const std::string&)>;
    // An unsigned number within [lo, hi].
    auto number = [](const char* name, int base, unsigned long long lo, unsigned long long hi,
                     std::function<void(unsigned long long)> set) -> Setter {
        // Builds a setter that parses in the given base, checks the range and calls set only when
        // the value is valid. It returns the error text, or an empty string when the value was
        // taken: --port 70000 gives "--port must be a number from 0 to 65535 (got "70000")".
        return [=](const std::string& v) -> std::string {
            unsigned long long n = 0;
            if (!ParseUnsigned(v, base, &n) || n < lo || n > hi) {
                char range[96];
                // Hex options show their bounds in hex too.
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
    // An option with a value; Repeat: every occurrence counts.
    auto value = [&](const char* name, const char* type, const char* help, Setter set, bool repeat = false) {
        // Any error text a setter returns is handed to tshost::cli::Refuse.
        auto check = [set](const std::string& v) {
            if (std::string error = set(v); !error.empty())
                tshost::cli::Refuse(error);
        };
        // Repeatable options take one value per occurrence, collect every occurrence and check
        // each value in turn; the others take one string.
        if (repeat)
            app.add_option_function<std::vector<std::string>>(
                   name, [check](const std::vector<std::string>& vs) { for (const auto& v : vs) check(v); }, help)
                ->type_name(type)
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        else
            app.add_option_function<std::string>(name, check, help)->type_name(type);
    };
    auto flag = [&](const char* name, const char* help, std::function<void()> set) {
        tshost::cli::NoValue(app.add_flag_callback(name, set, help));
    };

    // The address is resolved while parsing, so the configuration holds only dotted text.
    value("--address", "A", "IPv4 address or host name to listen on (default 0.0.0.0)", [&](const std::string& v) {
        std::string error;
        return Resolve(v, &c.Address, &error) ? std::string() : "--address: " + error;
    });
    value("--port", "P", "UDP port, 0..65535 (default 4020; 0 = any free port)",
          number("--port", 10, 0, 65535, [&](auto n) { c.Port = static_cast<uint16_t>(n); }));
    value("--name", "NAME", "DAC name in CAPS (at most 32 bytes)", [&](const std::string& v) {
        // The limit counts bytes, not characters.
        if (v.size() > TessNameBytes)
            return std::string("--name must be at most 32 bytes");
        c.DacName = v;
        return std::string();
    });
    value("--state", "N", "state told to the current sender, 0..4 (default 1)",
          number("--state", 10, 0, 4, [&](auto n) { c.State = static_cast<uint8_t>(n); }));
    value("--format-map", "HEX", "PCM formats played (default FFFFFFFF)",
          number("--format-map", 16, 0, 0xFFFFFFFF, [&](auto n) { c.FormatMap = static_cast<uint32_t>(n); }));
    value("--dsd-map", "HEX", "DSD rates played, bits 2..7 (default FC)", [&](const std::string& v) {
        unsigned long long n = 0;
        // Only bits 2 to 7 may be set: FC is taken, FD and 100 are refused.
        if (!ParseUnsigned(v, 16, &n) || n > 0xFF || (n & 3) != 0)
            return "--dsd-map must be a hex number of bits 2 to 7, at most FC (got \"" + v + "\")";
        c.DsdMap = static_cast<uint32_t>(n);
        return std::string();
    });
    // Base 0 lets strtoull pick the base from the prefix: "0x10" is 16, "010" is 8, "10" is 10.
    value("--caps-flags", "N", "CAPS flags 0..255, bit 0 = DoP accepted (default 1)",
          number("--caps-flags", 0, 0, 255, [&](auto n) { c.CapsFlags = static_cast<uint8_t>(n); }));
    value("--caps-word", "N", "CAPS word (default 0)",
          number("--caps-word", 0, 0, 0xFFFFFFFF, [&](auto n) { c.CapsWord = static_cast<uint32_t>(n); }));
    value("--latency", "NS", "target latency in CAPS, nanoseconds (default 0)",
          number("--latency", 10, 0, 0xFFFFFFFF, [&](auto n) { c.TargetLatencyNs = static_cast<uint32_t>(n); }));
    flag("--approve-required", "senders wait for approval: type 'a' and Enter, or send SIGUSR1",
         [&] { c.ApprovalRequired = true; });
    value("--ppm", "X", "the DAC clock runs X ppm fast (negative: slow), -1000..1000 (default 0)",
          [&](const std::string& v) {
              char* end = nullptr;
              errno = 0;
              // An empty value becomes NaN. The negated range test also refuses NaN (for example
              // "nan"), because every comparison with it is false; "1e3" passes as 1000.
              const double ppm = v.empty() ? NAN : std::strtod(v.c_str(), &end);
              if (v.empty() || errno != 0 || *end != '\0' || !(ppm >= -1000 && ppm <= 1000))
                  return "--ppm must be a number from -1000 to 1000 (got \"" + v + "\")";
              c.DacPpm = ppm;
              return std::string();
          });
    value("--loop-seconds", "T",
          "time constant of the clock-recovery loop, 1..60 s (default 20); shorter settles sooner, "
          "with more jitter in the trim",
          [&](const std::string& v) {
              char* end = nullptr;
              const double t = v.empty() ? NAN : std::strtod(v.c_str(), &end);
              if (v.empty() || *end != '\0' || !(t >= 1 && t <= 60))
                  return "--loop-seconds must be a number from 1 to 60 (got \"" + v + "\")";
              // Stored as a rate, the reciprocal of the time constant: 20 s gives 0.05.
              c.LoopOmega = 1 / t;
              return std::string();
          });
    value("--buffer-ms", "N", "DAC buffer target, 1..10000 ms (default 50)",
          number("--buffer-ms", 10, 1, 10'000, [&](auto n) { c.BufferTargetNs = n * 1'000'000; }));
    value("--dac-bits", "N", "DAC container bits: 16, 24 or 32 (default: the stream's)", [&](const std::string& v) {
        unsigned long long n = 0;
        if (!ParseUnsigned(v, 10, &n) || (n != 16 && n != 24 && n != 32))
            return "--dac-bits must be 16, 24 or 32 (got \"" + v + "\")";
        c.DacContainerBits = static_cast<uint8_t>(n);
        return std::string();
    });
    value("--record", "DIR", "record every stream to DIR (WAV, DSF, JSON)", [&](const std::string& v) {
        if (v.empty())
            return std::string("--record needs a folder");
        c.RecordDir = v;
        return std::string();
    });
    flag("--wav-pack24",
         "record 24 valid bits in 32 as packed 24-bit WAV (for ffmpeg and sox, which misread or refuse "
         "24-in-32; libsndfile reads both)",
         [&] { c.WavPack24 = true; });
    value("--stats-json", "FILE", "write every counter to FILE as JSON on exit", [&](const std::string& v) {
        o.StatsJsonPath = v;
        return v.empty() ? std::string("--stats-json needs a file") : std::string();
    });
    value("--timeline", "FILE",
          "write trim, buffer, latency, datagram rate and the open stream to FILE (CSV, one row per "
          "FEEDBACK, every 100 ms)",
          [&](const std::string& v) {
              c.TimelinePath = v;
              return v.empty() ? std::string("--timeline needs a file") : std::string();
          });
    value("--max-gap-ms", "N",
          "limit: silence filled for one gap, 0..60000 ms (default 2000); a longer jump realigns to the sender",
          number("--max-gap-ms", 10, 0, 60'000, [&](auto n) { c.MaxGapFillNs = n * 1'000'000; }));
    value("--min-free-mb", "N", "limit: stop recording when less is free (default 64)",
          number("--min-free-mb", 10, 0, 1ull << 30, [&](auto n) { c.MinFreeDiskBytes = n << 20; }));
    value("--max-streams", "N", "limit: stream records kept, 1..100000 (default 256)",
          number("--max-streams", 10, 1, 100'000, [&](auto n) { c.MaxStreamRecords = n; }));
    value("--max-recordings", "N", "limit: streams recorded per minute, 1..10000 (default 30)",
          number("--max-recordings", 10, 1, 10'000,
                 [&](auto n) { c.MaxRecordingsPerMinute = static_cast<uint32_t>(n); }));
    value(
        "--allow-sender", "HEX", "take HELLO only with this 32-digit SenderID (repeatable)",
        [&](const std::string& v) {
            // Each pair of hex digits becomes one byte, so "00ff" followed by more digits gives
            // id[1] = 0xFF. Any pair that ParseUnsigned refuses, or a length other than 32,
            // refuses the whole value.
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
        },
        true);
    value(
        "--allow-address", "A", "take datagrams only from this address (repeatable)",
        [&](const std::string& v) {
            std::string dotted, error;
            if (!Resolve(v, &dotted, &error))
                return "--allow-address: " + error;
            in_addr a{};
            // The text came from inet_ntop, so it parses; s_addr stays in network byte order.
            inet_pton(AF_INET, dotted.c_str(), &a);
            c.AllowedAddresses.push_back(a.s_addr);
            return std::string();
        },
        true);
    flag("--announce", "announce the receiver by DNS-SD as \"_tessora._udp\", named after --name (the default)",
         [&] { o.Announce = true; });
    flag("--no-announce", "do not announce it", [&] { o.Announce = false; });
    value("--id", "TEXT", "the TXT id (default: from the machine's id and the port)", [&](const std::string& v) {
        if (v.empty() || v.size() > 200)
            return std::string("--id must have 1 to 200 bytes");
        o.Announcement.Id = v;
        return std::string();
    });
    value("--model", "TEXT", "the TXT model (default tsreceiver)", [&](const std::string& v) {
        if (v.empty() || v.size() > 200)
            return std::string("--model must have 1 to 200 bytes");
        o.Announcement.Model = v;
        return std::string();
    });
    value(
        "--mdns-interface", "I", "interface to announce on (repeatable; default lo; * for every multicast interface)",
        [&](const std::string& v) {
            if (v.empty())
                return std::string("--mdns-interface needs an interface name");
            // The first occurrence empties the default list, so the interfaces given replace the
            // default instead of adding to it.
            if (!o.InterfacesGiven)
                o.Announcement.Interfaces.clear();
            o.InterfacesGiven = true;
            o.Announcement.Interfaces.push_back(v);
            return std::string();
        },
        true);
    app.footer(Footer);
}

} // namespace

int main(int argc, char** argv)
{
    // ParseMain returning a non-negative value means parsing ended the run, and that value is the
    // exit status; a negative value means go on.
    Options options;
    CLI::App app(About, "tsreceiver");
    tshost::cli::Conventions(app, TESSORA_VERSION);
    Declare(app, options);
    if (const int status = tshost::cli::ParseMain(app, argc, argv); status >= 0)
        return status;
    const receiver::ReceiverConfig& config = options.Config;

    // The socket is opened before any handler is installed or anything is announced; failing here
    // exits with status 1.
    receiver::Receiver rx(config);
    std::string error;
    if (!rx.Open(&error)) {
        std::fprintf(stderr, "tsreceiver: %s\n", error.c_str());
        return 1;
    }

    // A signal also interrupts the 250 ms poll below, so the flags are seen without waiting it
    // out.
    struct sigaction sa{};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnApprove;
    sigaction(SIGUSR1, &sa, nullptr);

    // The port is printed after Open, since port 0 only becomes a real port once bound; the name
    // goes through Printable before it reaches the terminal.
    std::printf("tsreceiver: listening on %s:%u as \"%s\"\n", config.Address.c_str(), unsigned(rx.Port()),
                receiver::Printable(config.DacName).c_str());
    std::fflush(stdout);
    rx.Start();

    std::unique_ptr<standin::mdns::Announcement> announcement;
    if (options.Announce) {
        // Name and port are filled in only now, because the port is known only after Open.
        options.Announcement.Name = config.DacName;
        options.Announcement.Port = rx.Port();
        // A receiver that cannot announce itself still serves senders that
        // are given its address.
        announcement = receiver::Announce(options.Announcement, &error);
        if (!announcement)
            std::fprintf(stderr, "tsreceiver: not announced by DNS-SD: %s\n", error.c_str());
    }
    // Set once the announcement is confirmed, so the confirmation is printed once.
    bool announced = false;

    // On a terminal, a status line is rewritten in place, and clear returns to column 0 and erases
    // it before each log line. Piped output gets no status line and no escape codes.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    // Keys are read only when approval is required and stdin is a terminal.
    const bool readKeys = config.ApprovalRequired && isatty(STDIN_FILENO) != 0;
    const char* clear = terminal ? "\r\033[K" : "";
    size_t lastWidth = 0;
    while (!g_Stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // With no descriptor to watch, poll only sleeps 250 ms, which sets the loop's pace either
        // way.
        if (poll(&p, readKeys ? 1 : 0, 250) > 0 && (p.revents & POLLIN) != 0) {
            char line[64];
            ssize_t n = read(STDIN_FILENO, line, sizeof(line));
            // Any 'a' among the bytes read counts as approval, the same as SIGUSR1.
            if (n > 0 && std::memchr(line, 'a', static_cast<size_t>(n)) != nullptr)
                g_Approve = 1;
        }
        if (g_Approve) {
            // Cleared before Approve runs, so a request arriving during the call is kept for the
            // next pass.
            g_Approve = 0;
            if (!rx.Approve())
                std::printf("%s%s\n", clear, "no sender waits for approval");
        }
        if (announcement && !announced && announcement->Established()) {
            announced = true;
            std::printf("%sannounced as \"%s\" (%s)\n", clear, announcement->Name().c_str(), receiver::ServiceType);
        }
        // Log lines go above the status line, which is redrawn after them.
        for (const std::string& line : rx.TakeLog())
            std::printf("%s%s\n", clear, line.c_str());
        if (terminal) {
            std::string status = rx.ProgressLine();
            std::printf("\r%s", status.c_str());
            // A shorter status is padded with spaces over the old tail: 40 characters last time
            // and 35 now write 5 spaces.
            if (status.size() < lastWidth)
                std::printf("%*s", static_cast<int>(lastWidth - status.size()), "");
            lastWidth = status.size();
        }
        std::fflush(stdout);
    }

    announcement.reset(); // withdrawn before the receiver stops answering
    rx.Stop();
    // Collects the lines logged while stopping.
    for (const std::string& line : rx.TakeLog())
        std::printf("%s%s\n", clear, line.c_str());
    const receiver::ReceiverCounters c = rx.Counters();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%sdatagrams %llu: hello %llu, audio %llu, end %llu; ignored %llu (no sender %llu, other sender "
                "%llu, unapproved %llu), refused %llu, bad %llu",
                clear, u(c.Datagrams), u(c.Hellos), u(c.AudioDatagrams), u(c.EndDatagrams), u(c.Ignored),
                u(c.IgnoredNoSender), u(c.IgnoredOtherSender), u(c.IgnoredUnapproved), u(c.Refused),
                u(c.BadTotal()));
    // The first non-zero reason opens the parenthesis, and later ones are joined with ", ". When
    // every count is zero, nothing is printed.
    const char* sep = " (";
    for (size_t i = 0; i < c.Bad.size(); ++i) {
        if (c.Bad[i] == 0)
            continue;
        std::printf("%s%s %llu", sep, receiver::BadReasonName(static_cast<receiver::BadReason>(i)), u(c.Bad[i]));
        sep = ", ";
    }
    // The separator has become ", " exactly when some reason was printed, and only then is the
    // parenthesis closed.
    std::printf("%s; streams %llu, gaps %llu, realigns %llu\n", *sep == ',' ? ")" : "", u(c.StreamsOpened),
                u(c.Gaps), u(c.Realigns));
    int status = 0;
    // The counters are written through WriteTextFile, so the file appears complete or not at all;
    // errno is the one left by its failing call.
    if (!options.StatsJsonPath.empty() && !receiver::WriteTextFile(options.StatsJsonPath, rx.StatsJson())) {
        std::fprintf(stderr, "tsreceiver: cannot write %s: %s\n", options.StatsJsonPath.c_str(), std::strerror(errno));
        status = 1;
    }
    // Any summary that failed to be written makes the exit status 1, as the footer promises.
    if (c.SummaryErrors > 0) {
        std::fprintf(stderr, "tsreceiver: %llu stream summaries could not be written\n", u(c.SummaryErrors));
        status = 1;
    }
    // 0 when every file was written.
    return status;
}

// The whole path: an application's audio through the host's audio engine,
// the endpoint and the sender engine onto the wire.
//
// For each format, in the same run of this program:
// 1. CPU per second of audio. The engine alone (the engine harness with its
//    minimal producer in this process, measured as endpoint_tick_main
//    measures it) against tsrhost as a real process on a machine root of its
//    own with the driver image installed, this program its client
//    (AudioOpen exclusive in the format, frames written into the ring it
//    shares with the host as fast as the engine takes them, AudioFinish):
//    the host process's CPU over the audio seconds.
//    tsrhost leaves its real-time threads wherever the scheduler puts them,
//    whereas endpoint_tick_main keeps this process's on one processor, which
//    costs far less on a virtual machine; so the engine alone runs both
//    ways, and the like-for-like ratio (both unpinned) decides. The sides
//    alternate for a few rounds and each one's cheapest round counts, since
//    the machine's other work makes single rounds vary. Target: the whole
//    path costs at most 1.3 times the engine alone.
// 2. Delay, in this process with the endpoint rig: each packet the audio
//    engine's client writes into the WaveRT buffer, from its write and from
//    the moment its first frame is due (the stream's clock reaching it,
//    counted from just before the stream started) to the first datagram
//    carrying that frame, as a relay between the engine
//    and the receiver sees it arrive (the kernel's receive time stamp). The
//    engine alone through the same relay is the yardstick: its producer's
//    frames from their due time to the wire. Target: median due -> wire at
//    most 2 ms. The real-time threads share one processor here, as in
//    endpoint_tick_main.
//
// 3. Mixing, in tsrhost: four programs in shared mode, each a 44.1 kHz/16
//    sine that the engine resamples and mixes, against one program in the
//    mix format (which the engine passes unchanged): the host process's CPU
//    per second of audio, cheapest of the rounds each, alternating. Target:
//    four resampled and mixed cost at most twice one in the mix format.
//
// 4. Both pinned: tsrhost again, with the machine root's setting that keeps
//    its real-time threads on this process's processor, against the engine
//    alone pinned; reported beside the first measurement, which decides.
//
//   host_path_main [--seconds 5] [--rounds 3] [--formats 48k16,384k32]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <standin/kernel.h>
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "engine_endpoint.h"
#include "receiver_thread.h"
#include "reference_loops.h"
#include "round_options.h"
#include "tssupport/endpoint_rig.h"
#include "tssupport/engine_harness.h"
#include "tssupport/machine_root.h"
#include "tssupport/wait.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::MonotonicNs;
using bench::ReceiverThread;
using endpointflow::SpeakerRig;

using bench::FormatChoice;

constexpr double CpuTarget = 1.3;
constexpr double DelayTargetMs = 2.0;
constexpr double MixTarget = 2.0;

// ---------------------------------------------------------------------------
// The relay between the engine and the receiver: forwards both ways and
// notes when each AUDIO datagram arrived.

struct Arrival {
    uint16_t StreamId;
    uint64_t FrameIndex;
    uint32_t Frames;
    uint64_t Ns; // CLOCK_MONOTONIC
};

class AudioRelay {
public:
    explicit AudioRelay(uint16_t ReceiverPort)
    {
        m_In = Bound();
        m_Out = Bound();
        if (m_In < 0 || m_Out < 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ReceiverPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_Out, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
            return;
        const int on = 1;
        m_KernelTime = ::setsockopt(m_In, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ::getsockname(m_In, reinterpret_cast<sockaddr*>(&a), &n);
        m_Port = ntohs(a.sin_port);
        m_Arrivals.reserve(1 << 16);
        MeasureClockOffset();
        m_Thread = std::thread([this] { Run(); });
    }
    ~AudioRelay()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        for (int fd : {m_In, m_Out})
            if (fd >= 0)
                ::close(fd);
    }
    AudioRelay(const AudioRelay&) = delete;
    AudioRelay& operator=(const AudioRelay&) = delete;

    bool Open() const { return m_Port != 0; }
    uint16_t Port() const { return m_Port; }
    int Id() const { return m_Id; }
    bool KernelTime() const { return m_KernelTime; }
    // The stream that began with frame 0 since the last Clear has ended
    // (its END arrived).
    bool StreamEnded()
    {
        std::lock_guard guard(m_Lock);
        auto first = std::find_if(m_Arrivals.begin(), m_Arrivals.end(),
                                  [](const Arrival& a) { return a.FrameIndex == 0; });
        return first != m_Arrivals.end() &&
               std::find(m_Ended.begin(), m_Ended.end(), first->StreamId) != m_Ended.end();
    }

    // Forgets what arrived so far and measures the clocks' offset again.
    void Clear()
    {
        std::lock_guard guard(m_Lock);
        m_Arrivals.clear();
        m_Ended.clear();
        MeasureClockOffset();
    }
    std::vector<Arrival> Take()
    {
        std::lock_guard guard(m_Lock);
        return std::move(m_Arrivals);
    }

private:
    static int Bound()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        const int bytes = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The kernel stamps datagrams with the real-time clock; the offset to
    // the monotonic clock, taken between two monotonic readings.
    void MeasureClockOffset()
    {
        timespec r;
        const uint64_t m0 = MonotonicNs();
        clock_gettime(CLOCK_REALTIME, &r);
        const uint64_t m1 = MonotonicNs();
        const int64_t real = int64_t(r.tv_sec) * 1'000'000'000ll + r.tv_nsec;
        m_RealMinusMono.store(real - int64_t((m0 + m1) / 2));
    }

    void Run()
    {
        m_Id = int(syscall(SYS_gettid));
        std::vector<uint8_t> buffer(65536);
        pollfd fds[2] = {{m_In, POLLIN, 0}, {m_Out, POLLIN, 0}};
        while (!m_Stop) {
            if (::poll(fds, 2, 5) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                FromEngine(buffer);
            if (fds[1].revents & POLLIN)
                FromReceiver(buffer);
        }
    }

    void FromEngine(std::vector<uint8_t>& Buffer)
    {
        for (;;) {
            sockaddr_in from{};
            iovec io{Buffer.data(), Buffer.size()};
            alignas(cmsghdr) char control[128];
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof(from);
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(m_In, &m, MSG_DONTWAIT);
            if (n < 0)
                return;
            uint64_t at = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                    at = uint64_t(int64_t(ts.tv_sec) * 1'000'000'000ll + ts.tv_nsec - m_RealMinusMono.load());
                }
            }
            if (at == 0)
                at = MonotonicNs();
            m_Engine = from;
            m_HaveEngine = true;
            Note(Buffer.data(), ULONG(n), at);
            ::send(m_Out, Buffer.data(), size_t(n), 0);
        }
    }

    void FromReceiver(std::vector<uint8_t>& Buffer)
    {
        for (;;) {
            const ssize_t n = ::recv(m_Out, Buffer.data(), Buffer.size(), MSG_DONTWAIT);
            if (n < 0)
                return;
            if (m_HaveEngine)
                ::sendto(m_In, Buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&m_Engine), sizeof(m_Engine));
        }
    }

    void Note(const uint8_t* Data, ULONG Length, uint64_t At)
    {
        const int type = WirePeekType(Data, Length);
        EndRecord end;
        if (type == TessEnd && WireParseEnd(Data, Length, &end) == ParseOk) {
            std::lock_guard guard(m_Lock);
            m_Ended.push_back(end.StreamId);
            return;
        }
        if (type != TessAudio)
            return;
        AudioHeader h;
        const UCHAR* payload = nullptr;
        ULONG payloadBytes = 0;
        if (WireParseAudio(Data, Length, &h, &payload, &payloadBytes) != ParseOk)
            return;
        const ULONG frameBytes = ULONG(h.Format.ContainerBits / 8) * h.Format.Channels;
        std::lock_guard guard(m_Lock);
        m_Arrivals.push_back({h.StreamId, h.FrameIndex, payloadBytes / frameBytes, At});
    }

    int m_In = -1;
    int m_Out = -1;
    uint16_t m_Port = 0;
    bool m_KernelTime = false;
    sockaddr_in m_Engine{};
    bool m_HaveEngine = false;
    std::atomic<int64_t> m_RealMinusMono{0};
    std::mutex m_Lock;
    std::vector<Arrival> m_Arrivals;
    std::vector<uint16_t> m_Ended; // streams whose END arrived
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Id{0};
};

// ---------------------------------------------------------------------------
// Delays.

struct DelayStats {
    size_t Count = 0;
    size_t Unsent = 0; // frames that never reached the wire (the stop came first)
    double MedianMs = 0;
    double WorstMs = 0;
};

DelayStats Summarize(std::vector<double> Ms, size_t Unsent)
{
    DelayStats s;
    s.Count = Ms.size();
    s.Unsent = Unsent;
    if (Ms.empty())
        return s;
    std::sort(Ms.begin(), Ms.end());
    s.MedianMs = Ms[Ms.size() / 2];
    s.WorstMs = Ms.back();
    return s;
}

// When the first datagram carrying each frame arrived: the arrivals of the
// stream that began with frame 0 after the relay was cleared.
class WireTimes {
public:
    explicit WireTimes(std::vector<Arrival> All)
    {
        auto first = std::find_if(All.begin(), All.end(), [](const Arrival& a) { return a.FrameIndex == 0; });
        if (first == All.end())
            return;
        const uint16_t id = first->StreamId;
        for (auto it = first; it != All.end(); ++it)
            if (it->StreamId == id)
                m_Stream.push_back(*it);
        // A resent or reordered datagram never comes before the first one
        // that carried its frames.
        std::stable_sort(m_Stream.begin(), m_Stream.end(),
                         [](const Arrival& a, const Arrival& b) { return a.FrameIndex < b.FrameIndex; });
    }
    // 0 when no datagram carried Frame.
    uint64_t FirstCarrying(uint64_t Frame) const
    {
        auto it = std::upper_bound(m_Stream.begin(), m_Stream.end(), Frame,
                                   [](uint64_t f, const Arrival& a) { return f < a.FrameIndex; });
        if (it == m_Stream.begin())
            return 0;
        --it;
        return Frame < it->FrameIndex + it->Frames ? it->Ns : 0;
    }
    size_t Datagrams() const { return m_Stream.size(); }

private:
    std::vector<Arrival> m_Stream;
};

uint64_t DueNs(uint64_t StartNs, uint64_t Frame, uint32_t Rate)
{
    return StartNs + uint64_t((unsigned __int128)Frame * 1'000'000'000ull / Rate);
}

// Waits for the END that closes the stream, after its last datagram.
void WaitEnd(AudioRelay& Relay)
{
    tsrtest::WaitUntil([&] { return Relay.StreamEnded(); }, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------
// The host process.

struct HostProcess {
    pid_t Pid = -1;

    static HostProcess Start(const std::string& Root)
    {
        HostProcess p;
        p.Pid = ::fork();
        if (p.Pid == 0) {
            const std::string exe = TSRHOST_PATH;
            ::execl(exe.c_str(), exe.c_str(), "--root", Root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return p;
    }
    // Exit status after SIGTERM, -1 when it did not exit by itself.
    int Stop()
    {
        if (Pid <= 0)
            return -1;
        ::kill(Pid, SIGTERM);
        int status = 0;
        const bool waited = ::waitpid(Pid, &status, 0) == Pid;
        Pid = -1;
        return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Each thread's time on a processor (schedstat, ns) by thread id.
    std::map<int, uint64_t> ThreadCpuNs() const
    {
        std::map<int, uint64_t> threads;
        const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
        if (DIR* d = opendir(tasks.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
                uint64_t ns = 0;
                if (in >> ns)
                    threads[std::atoi(e->d_name)] = ns;
            }
            closedir(d);
        }
        return threads;
    }
    // utime + stime of /proc/PID/stat, in ns (clock-tick resolution).
    uint64_t StatCpuNs() const
    {
        std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) // state .. cmajflt
            fields >> skip;
        uint64_t utime = 0, stime = 0;
        fields >> utime >> stime;
        return (utime + stime) * (1'000'000'000ull / uint64_t(sysconf(_SC_CLK_TCK)));
    }
};

// Seeds the machine root in use (the store's) as an installer would leave
// it: the driver image, the root device with its package, the receiver.
bool SeedMachine(uint16_t ReceiverPort)
{
    const fs::path image = DRIVER_IMAGE;
    std::error_code e;
    fs::create_directories(standin::machine::DriversFolder(), e);
    fs::copy_file(image, standin::machine::DriversFolder() + "/" + image.filename().string(),
                  fs::copy_options::overwrite_existing, e);
    if (e) {
        std::fprintf(stderr, "cannot install %s: %s\n", image.c_str(), e.message().c_str());
        return false;
    }
    const std::wstring imageName = standin::text::WideFromUtf8(image.filename().string());
    if (standin::machine::SeedRootDevice(L"ROOT\\MEDIA\\0000", L"ROOT\\Tessora", {L"oem0.inf", imageName, L"Tessora"}) != 0)
        return false;
    const std::wstring parameters = standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters";
    const std::wstring receiver = standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(ReceiverPort));
    return standin::store::CreateKeyTree(parameters) == 0 &&
           standin::store::SetString(parameters, L"Receiver", receiver) == 0;
}

// WAVEFORMATEXTENSIBLE of stereo integer PCM, as an application passes it.
std::vector<uint8_t> WaveFormatBytes(const FormatChoice& f)
{
    std::vector<uint8_t> b;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    const uint16_t blockAlign = uint16_t(2 * f.Container / 8);
    put(0xFFFE, 2);
    put(2, 2);
    put(f.Rate, 4);
    put(f.Rate * blockAlign, 4);
    put(blockAlign, 2);
    put(f.Container, 2);
    put(22, 2);
    put(f.Valid, 2);
    put(3, 4); // front left, front right
    const uint8_t pcm[16] = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    b.insert(b.end(), pcm, pcm + 16);
    return b;
}

// One second of a 1 kHz sine at -6 dB on both channels, left-justified.
std::vector<uint8_t> SineSecond(const FormatChoice& f)
{
    const int bytes = f.Container / 8;
    std::vector<uint8_t> out(size_t(f.Rate) * 2 * bytes);
    const double amplitude = 0.5 * double((1ull << (f.Valid - 1)) - 1);
    for (uint32_t i = 0; i < f.Rate; ++i) {
        const int64_t v = std::llround(amplitude * std::sin(2 * M_PI * 1000.0 * i / f.Rate));
        const uint32_t sample = uint32_t(v) << (f.Container - f.Valid);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < bytes; ++k)
                out[(size_t(i) * 2 + c) * bytes + k] = uint8_t(sample >> (8 * k));
    }
    return out;
}

struct HostRound {
    double MsPerSecond = 0;
    double StatMsPerSecond = 0;
    double AudioSeconds = 0;
    uint32_t Underruns = 0;
    std::vector<double> ThreadMsPerSecond; // the busiest threads first
    std::string Error;
};

// One stream from this program through the host: pushes as fast as the host
// takes the frames; the host's CPU counts between two progress replies once
// the stream plays.
HostRound PlayThroughHost(const std::string& Root, const HostProcess& Host, const FormatChoice& f, double Seconds)
{
    HostRound out;
    tshost::Client c;
    if (auto r = c.Connect(Root); !r.Ok()) {
        out.Error = r.Message;
        return out;
    }
    std::vector<uint8_t> streamFormat;
    if (auto r = c.AudioOpen(true, WaveFormatBytes(f), 0, streamFormat); !r.Ok()) {
        out.Error = "AudioOpen: " + r.Message;
        return out;
    }
    const std::vector<uint8_t> content = SineSecond(f);
    // 10 ms pushes, as an application's engine period.
    const size_t chunk = content.size() / 100;
    size_t offset = 0;
    auto push = [&] {
        const bool ok = c.AudioWrite(content.data() + offset, chunk);
        offset = (offset + chunk) % content.size();
        return ok;
    };
    tshost::AudioProgressRecord p0, p1;
    const uint64_t warmDeadline = MonotonicNs() + 30'000'000'000ull;
    for (;;) {
        for (int i = 0; i < 10; ++i)
            if (!push()) {
                out.Error = "the host closed the connection";
                return out;
            }
        if (auto r = c.AudioProgress(p0); !r.Ok()) {
            out.Error = "AudioProgress: " + r.Message;
            return out;
        }
        if (p0.Running && p0.FramesPlayed > 0)
            break;
        if (MonotonicNs() > warmDeadline) {
            out.Error = "the stream did not start within 30 s";
            return out;
        }
    }
    const auto cpu0 = Host.ThreadCpuNs();
    const uint64_t stat0 = Host.StatCpuNs();
    const uint64_t end = MonotonicNs() + uint64_t(Seconds * 1e9);
    while (MonotonicNs() < end)
        if (!push()) {
            out.Error = "the host closed the connection";
            return out;
        }
    if (auto r = c.AudioProgress(p1); !r.Ok()) {
        out.Error = "AudioProgress: " + r.Message;
        return out;
    }
    const auto cpu1 = Host.ThreadCpuNs();
    const uint64_t stat1 = Host.StatCpuNs();
    out.AudioSeconds = double(p1.FramesPlayed - p0.FramesPlayed) / f.Rate;
    // Threads alive at both ends; one that came or went in between would
    // show in the utime+stime figure, which counts every thread.
    uint64_t used = 0;
    for (const auto& [id, ns] : cpu1) {
        const auto before = cpu0.find(id);
        const uint64_t d = before == cpu0.end() ? ns : ns - before->second;
        used += d;
        out.ThreadMsPerSecond.push_back(double(d) / 1e6 / out.AudioSeconds);
    }
    std::sort(out.ThreadMsPerSecond.rbegin(), out.ThreadMsPerSecond.rend());
    out.MsPerSecond = double(used) / 1e6 / out.AudioSeconds;
    out.StatMsPerSecond = double(stat1 - stat0) / 1e6 / out.AudioSeconds;
    out.Underruns = p1.Underruns - p0.Underruns;

    if (auto r = c.AudioFinish(); !r.Ok()) {
        out.Error = "AudioFinish: " + r.Message;
        return out;
    }
    const bool drained = tsrtest::WaitUntil(
        [&] {
            tshost::AudioProgressRecord p;
            return !c.AudioProgress(p).Ok() || p.Drained;
        },
        std::chrono::seconds(10));
    if (!drained)
        out.Error = "the stream did not drain";
    c.AudioClose();
    return out;
}

// Shared programs through the host at once, each on its own connection and
// thread, pushing a sine as fast as the host takes it: Own names their
// format, or none plays the mix format. The host's CPU over Seconds once
// every one of them plays.
struct MixRound {
    double MsPerSecond = 0;
    std::string Error;
};

MixRound PlaySharedThroughHost(const std::string& Root, const HostProcess& Host, int Programs,
                               const FormatChoice* Own, double Seconds)
{
    MixRound out;
    std::atomic<int> playing{0};
    std::atomic<bool> stop{false};
    std::mutex errorLock;
    std::vector<std::thread> threads;
    for (int i = 0; i < Programs; ++i) {
        threads.emplace_back([&] {
            const auto fail = [&](const std::string& why) {
                std::lock_guard guard(errorLock);
                out.Error = why;
                stop = true;
            };
            tshost::Client c;
            if (auto r = c.Connect(Root); !r.Ok())
                return fail(r.Message);
            std::vector<uint8_t> sf;
            if (auto r = c.AudioOpen(false, Own ? WaveFormatBytes(*Own) : std::vector<uint8_t>{}, 0, sf); !r.Ok())
                return fail("AudioOpen: " + r.Message);
            if (sf.size() < 16)
                return fail("AudioOpen gave no format");
            FormatChoice f{"stream", uint32_t(sf[4] | sf[5] << 8 | sf[6] << 16 | sf[7] << 24),
                           uint16_t(sf[14] | sf[15] << 8), uint16_t(sf[14] | sf[15] << 8)};
            if (sf.size() >= 20 && sf[0] == 0xFE && sf[1] == 0xFF)
                f.Valid = uint16_t(sf[18] | sf[19] << 8);
            const std::vector<uint8_t> content = SineSecond(f);
            const size_t chunk = content.size() / 100;
            size_t offset = 0, pushes = 0;
            bool counted = false;
            while (!stop) {
                if (!c.AudioWrite(content.data() + offset, chunk, [&] { return !stop.load(); })) {
                    if (stop)
                        break;
                    return fail("the host closed the connection");
                }
                offset = (offset + chunk) % content.size();
                if (!counted && ++pushes % 10 == 0) {
                    tshost::AudioProgressRecord p;
                    if (auto r = c.AudioProgress(p); !r.Ok())
                        return fail("AudioProgress: " + r.Message);
                    if (p.Running && p.FramesPlayed > 0) {
                        counted = true;
                        ++playing;
                    }
                }
            }
            c.AudioClose();
        });
    }
    const bool started = tsrtest::WaitUntil([&] { return playing == Programs || stop; }, std::chrono::seconds(30));
    if (started && !stop) {
        const auto cpu0 = Host.ThreadCpuNs();
        const uint64_t t0 = MonotonicNs();
        bench::SleepUntilNs(t0 + uint64_t(Seconds * 1e9));
        const auto cpu1 = Host.ThreadCpuNs();
        const double audio = double(MonotonicNs() - t0) / 1e9;
        uint64_t used = 0;
        for (const auto& [id, ns] : cpu1) {
            const auto before = cpu0.find(id);
            used += before == cpu0.end() ? ns : ns - before->second;
        }
        out.MsPerSecond = double(used) / 1e6 / audio;
    } else if (out.Error.empty()) {
        out.Error = "the programs did not all play within 30 s";
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    return out;
}

// The stream's clock starts somewhere between two readings taken around
// the start; a run whose readings lie far apart (the thread lost the
// processor in between) is tried again, up to three times, and the
// narrowest counts.
constexpr double StartKnownMs = 0.5;

template <typename Measure>
auto Attempts(const Measure& Once)
{
    auto best = Once();
    for (int i = 1; i < 3 && best.Error.empty() && best.StartKnownMs > StartKnownMs; ++i) {
        auto next = Once();
        if (!next.Error.empty() || next.StartKnownMs < best.StartKnownMs)
            best = std::move(next);
    }
    return best;
}

// The yardstick: the engine's minimal producer, whose frames are due on its
// clock from its start; one frame per 10 ms counts.
struct EngineDelay {
    DelayStats DueWire;
    double StartKnownMs = 0;
    std::string Error;
};

EngineDelay MeasureEngineDelay(tsrtest::EngineHarness& Engine, AudioRelay& Relay, const tsrtest::RunSpec& Wanted,
                               double Seconds)
{
    EngineDelay out;
    Relay.Clear();
    auto run = Engine.MakePlayback(Wanted);
    const uint64_t starting = MonotonicNs();
    run->Start();
    out.StartKnownMs = double(MonotonicNs() - starting) / 1e6;
    bench::SleepUntilNs(MonotonicNs() + uint64_t(Seconds * 1e9));
    const uint64_t produced = run->Stop();
    Engine.WaitPass();
    WaitEnd(Relay);
    const WireTimes wire(Relay.Take());
    std::vector<double> due;
    size_t unsent = 0;
    for (uint64_t frame = 0; frame < produced; frame += Wanted.Rate / 100) {
        const uint64_t at = wire.FirstCarrying(frame);
        if (at == 0)
            ++unsent;
        else
            due.push_back(double(int64_t(at - DueNs(starting, frame, Wanted.Rate))) / 1e6);
    }
    out.DueWire = Summarize(due, unsent);
    return out;
}

// The endpoint played by the audio engine's client: each packet it writes,
// from the write and from its first frame's due time to the wire.
struct PathDelay {
    DelayStats WriteWire;
    DelayStats DueWire;
    double StartKnownMs = 0;
    int32_t TrimPpb = 0;
    std::string Error;
};

PathDelay MeasurePathDelay(tsrtest::EngineHarness& Engine, AudioRelay& Relay, SpeakerRig& Rig, const FormatChoice& f,
                           double Seconds)
{
    PathDelay out;
    struct Packet {
        uint64_t First;
        uint64_t WriteNs;
    };
    std::vector<Packet> packets;
    packets.reserve(size_t(Seconds * 100) + 1000);
    Relay.Clear();
    endpointflow::PlaySpec play{.Kind = endpointflow::PlaySpec::Content::Sine, .Rate = f.Rate,
                                .ContainerBits = f.Container, .ValidBits = f.Valid};
    play.OnRead = [&](uint64_t first, uint32_t, uint64_t ns) { packets.push_back({first, ns}); };
    const endpointflow::RealTimeRun r = Rig.PlayRealTime(play, Seconds, [] {}, [] {});
    if (r.Status != 0) {
        out.Error = "the endpoint did not play: " + r.Message;
        return out;
    }
    Engine.WaitPass();
    WaitEnd(Relay);
    out.TrimPpb = Engine.TrimPpb();
    out.StartKnownMs = double(r.RunningNs - r.StartingNs) / 1e6;
    const WireTimes wire(Relay.Take());
    std::vector<double> writeWire, dueWire;
    size_t unsent = 0;
    for (const Packet& p : packets) {
        const uint64_t at = wire.FirstCarrying(p.First);
        if (at == 0) {
            ++unsent;
            continue;
        }
        writeWire.push_back(double(int64_t(at - p.WriteNs)) / 1e6);
        dueWire.push_back(double(int64_t(at - DueNs(r.StartingNs, p.First, f.Rate))) / 1e6);
    }
    out.WriteWire = Summarize(writeWire, unsent);
    out.DueWire = Summarize(dueWire, unsent);
    return out;
}

const char* Verdict(bool Met) { return Met ? "met" : "missed"; }

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    int rounds = 3;
    std::vector<FormatChoice> formats;
    if (!bench::ParseRoundOptions(argc, argv, seconds, rounds, formats)) {
        std::fprintf(stderr, "usage: host_path_main [--seconds 5] [--rounds 3] [--formats 48k16,384k32]\n");
        return 2;
    }
    const int processor = sched_getcpu();

    // The host's machine, with its own receiver.
    ReceiverThread hostRx;
    if (!hostRx.Open())
        return 1;
    tsrtest::TempMachineRoot hostRoot("tessora-hostpath");
    if (!SeedMachine(hostRx.Port())) {
        std::fprintf(stderr, "the machine root could not be seeded\n");
        return 1;
    }
    HostProcess host = HostProcess::Start(hostRoot.Path());
    struct StopHost {
        HostProcess& Host;
        ~StopHost()
        {
            if (Host.Pid > 0) {
                const int status = Host.Stop();
                if (status != 0)
                    std::fprintf(stderr, "tsrhost exited with status %d\n", status);
            }
        }
    } stopHost{host};
    {
        tshost::Client probe;
        if (!tsrtest::WaitUntil([&] { return probe.Connect(hostRoot.Path()).Ok(); }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "tsrhost did not answer on %s within 30 s\n", hostRoot.Path().c_str());
            return 1;
        }
    }

    // The engine in this process, its receiver behind the relay.
    ReceiverThread engineRx;
    if (!engineRx.Open())
        return 1;
    AudioRelay relay(engineRx.Port());
    if (!relay.Open()) {
        std::fprintf(stderr, "the relay could not open its sockets\n");
        return 1;
    }
    bench::EngineAndEndpoint parts;
    if (!parts.Start(relay.Port()))
        return 1;
    tsrtest::EngineHarness& engine = *parts.Engine;
    SpeakerRig& rig = *parts.Rig;

    std::printf("host_path_main: %.1f s per run, %d CPU rounds per format; pinned runs keep this process's "
                "real-time threads on processor %d; tsrhost (pid %d) leaves its own unpinned; arrival times from %s\n",
                seconds, rounds, processor, int(host.Pid),
                relay.KernelTime() ? "the kernel's receive time stamps" : "the relay's clock");

    // Everything in this process but the engine's own threads.
    const auto working = [&] {
        return bench::ProcessCpuNs() - bench::ThreadCpuNs() - SpeakerRig::ThreadCpuNs(engineRx.Id()) -
               SpeakerRig::ThreadCpuNs(hostRx.Id()) - SpeakerRig::ThreadCpuNs(relay.Id());
    };

    // The engine alone for a few seconds: its CPU per second of audio.
    const auto engineRound = [&](const tsrtest::RunSpec& wanted, bool pinned) {
        standin::kernel::SetRealTimeProcessor(pinned ? processor : standin::kernel::NoProcessor);
        auto run = engine.MakePlayback(wanted);
        run->Start();
        const uint64_t w0 = working();
        const uint64_t ticks0 = run->Ticks();
        bench::SleepUntilNs(MonotonicNs() + uint64_t(seconds * 1e9));
        const uint64_t w1 = working();
        const uint64_t ticks = run->Ticks() - ticks0;
        run->Stop();
        engine.WaitPass();
        return double(w1 - w0) / 1e6 / (double(ticks) / 1000.0);
    };
    const auto specOf = [](const FormatChoice& f) {
        return tsrtest::RunSpec{.Rate = f.Rate, .ContainerBits = f.Container, .ValidBits = f.Valid,
                                .Content = tsrtest::ContentKind::Sine, .Loop = true};
    };

    bool pass = true;
    for (const auto& f : formats) {
        const tsrtest::RunSpec wanted = specOf(f);
        // 1. CPU.
        double bestPinned = 1e18, bestFree = 1e18;
        HostRound bestHost;
        bestHost.MsPerSecond = 1e18;
        for (int round = 0; round < rounds; ++round) {
            const double pinned = engineRound(wanted, true);
            const double free = engineRound(wanted, false);
            const HostRound p = PlayThroughHost(hostRoot.Path(), host, f, seconds);
            if (!p.Error.empty()) {
                std::fprintf(stderr, "[%s] playing through tsrhost failed: %s\n", f.Name.c_str(), p.Error.c_str());
                return 1;
            }
            std::printf("[%s] round %d: engine alone %.3f ms/s pinned, %.3f ms/s unpinned; whole path %.3f ms/s "
                        "(%.2f s of audio, %u underruns)\n",
                        f.Name.c_str(), round + 1, pinned, free, p.MsPerSecond, p.AudioSeconds, p.Underruns);
            bestPinned = std::min(bestPinned, pinned);
            bestFree = std::min(bestFree, free);
            if (p.MsPerSecond < bestHost.MsPerSecond)
                bestHost = p;
        }
        const double ratio = bestHost.MsPerSecond / bestFree;
        const double ratioPinned = bestHost.MsPerSecond / bestPinned;
        std::printf("\n[%s] %u Hz, %u-bit container, %u valid bits\n", f.Name.c_str(), f.Rate, f.Container, f.Valid);
        std::printf("  CPU per second of audio (cheapest of %d rounds each): engine alone %.3f ms pinned, %.3f ms "
                    "unpinned; whole path (the tsrhost process, unpinned) %.3f ms (utime+stime: %.1f ms)\n",
                    rounds, bestPinned, bestFree, bestHost.MsPerSecond, bestHost.StatMsPerSecond);
        std::string threads;
        for (size_t i = 0; i < bestHost.ThreadMsPerSecond.size() && i < 6; ++i) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%.1f", i ? ", " : "", bestHost.ThreadMsPerSecond[i]);
            threads += one;
        }
        std::printf("  tsrhost's busiest threads, ms per second of audio: %s\n", threads.c_str());
        std::printf("  ratio whole path / engine alone, both unpinned: %.2f (target at most %.1f): %s\n", ratio,
                    CpuTarget, Verdict(ratio <= CpuTarget));
        std::printf("  ratio whole path / engine alone pinned: %.2f (target at most %.1f): %s\n", ratioPinned,
                    CpuTarget, Verdict(ratioPinned <= CpuTarget));
        pass = pass && ratio <= CpuTarget;

        // 2. Delay, with the real-time threads on one processor again.
        standin::kernel::SetRealTimeProcessor(processor);
        const EngineDelay ed = Attempts([&] { return MeasureEngineDelay(engine, relay, wanted, seconds); });
        PathDelay pd = Attempts([&] { return MeasurePathDelay(engine, relay, rig, f, seconds); });
        if (!pd.Error.empty()) {
            std::fprintf(stderr, "[%s] %s\n", f.Name.c_str(), pd.Error.c_str());
            return 1;
        }
        const DelayStats& ww = pd.WriteWire;
        const DelayStats& dw = pd.DueWire;
        const DelayStats& ew = ed.DueWire;
        std::printf("  delay of %zu packets (%zu written but not sent before the stop; due times count from just "
                    "before the start, which the stream's clock followed within %.3f ms, the producer's within "
                    "%.3f ms; trim at the end %d ppb):\n",
                    ww.Count, ww.Unsent, pd.StartKnownMs, ed.StartKnownMs, pd.TrimPpb);
        std::printf("    written -> wire: median %.3f ms, worst %.3f ms\n", ww.MedianMs, ww.WorstMs);
        std::printf("    due -> wire:     median %.3f ms, worst %.3f ms (target: median at most %.1f ms): %s\n",
                    dw.MedianMs, dw.WorstMs, DelayTargetMs, Verdict(dw.Count > 0 && dw.MedianMs <= DelayTargetMs));
        std::printf("    engine alone, due -> wire (%zu frames, one per 10 ms): median %.3f ms, worst %.3f ms; "
                    "the path's median is %+.3f ms on it (ratio %.2f)\n",
                    ew.Count, ew.MedianMs, ew.WorstMs, dw.MedianMs - ew.MedianMs,
                    ew.MedianMs > 0 ? dw.MedianMs / ew.MedianMs : 0.0);
        pass = pass && dw.Count > 0 && dw.MedianMs <= DelayTargetMs;
        std::printf("\n");
    }
    // 3. Mixing.
    {
        const FormatChoice cd{"44k16", 44100, 16, 16};
        double bestOne = 1e18, bestFour = 1e18;
        for (int round = 0; round < rounds; ++round) {
            const MixRound one = PlaySharedThroughHost(hostRoot.Path(), host, 1, nullptr, seconds);
            const MixRound four = PlaySharedThroughHost(hostRoot.Path(), host, 4, &cd, seconds);
            if (!one.Error.empty() || !four.Error.empty()) {
                std::fprintf(stderr, "[mix] playing shared through tsrhost failed: %s\n",
                             (one.Error.empty() ? four.Error : one.Error).c_str());
                return 1;
            }
            std::printf("[mix] round %d: one program in the mix format %.3f ms/s; four at 44.1 kHz/16, resampled "
                        "and mixed, %.3f ms/s\n",
                        round + 1, one.MsPerSecond, four.MsPerSecond);
            bestOne = std::min(bestOne, one.MsPerSecond);
            bestFour = std::min(bestFour, four.MsPerSecond);
        }
        const double ratio = bestFour / bestOne;
        std::printf("  CPU per second of audio (cheapest of %d rounds each): one program in the mix format %.3f ms; "
                    "four resampled and mixed %.3f ms\n",
                    rounds, bestOne, bestFour);
        std::printf("  ratio four mixed / one in the mix format: %.2f (target at most %.1f): %s\n\n", ratio,
                    MixTarget, Verdict(ratio <= MixTarget));
        pass = pass && ratio <= MixTarget;
    }
    // 4. The host with the machine policy that keeps its real-time threads
    // on this process's processor, as the pinned engine alone runs: the
    // like-for-like figure beside the pinned ratio of the first measurement.
    {
        host.Stop();
        std::ofstream(hostRoot.Path() + "/realtime-processor") << processor << "\n";
        host = HostProcess::Start(hostRoot.Path());
        tshost::Client probe;
        if (!tsrtest::WaitUntil([&] { return probe.Connect(hostRoot.Path()).Ok(); }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "tsrhost did not answer again within 30 s\n");
            return 1;
        }
        for (const auto& f : formats) {
            double bestEngine = 1e18, bestHost = 1e18;
            for (int round = 0; round < rounds; ++round) {
                const double pinned = engineRound(specOf(f), true);
                const HostRound p = PlayThroughHost(hostRoot.Path(), host, f, seconds);
                if (!p.Error.empty()) {
                    std::fprintf(stderr, "[%s] playing through the pinned tsrhost failed: %s\n", f.Name.c_str(),
                                 p.Error.c_str());
                    return 1;
                }
                std::printf("[%s pinned] round %d: engine alone %.3f ms/s; whole path, tsrhost pinned, %.3f ms/s\n",
                            f.Name.c_str(), round + 1, pinned, p.MsPerSecond);
                bestEngine = std::min(bestEngine, pinned);
                bestHost = std::min(bestHost, p.MsPerSecond);
            }
            const double ratio = bestHost / bestEngine;
            std::printf("  [%s] both pinned (cheapest of %d rounds each): engine alone %.3f ms, whole path %.3f ms; "
                        "ratio %.2f (target at most %.1f): %s\n\n",
                        f.Name.c_str(), rounds, bestEngine, bestHost, ratio, CpuTarget, Verdict(ratio <= CpuTarget));
        }
    }
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

// The host under attack by an unprivileged user, as processes: tsrhost on a
// machine root of its own with the driver image installed and its
// descriptors limited to 1024, a child that has become nobody, and root's
// programs.
//
// 1. Connections: nobody opens --connections (2000) connections and holds
//    every one the host keeps. Meanwhile root runs `tsrctl status` and a
//    1 s `tsrplay` tone, --rounds times each. Target: every one of root's
//    runs succeeds, and tsrhost's resident memory stays under 64 MiB.
// 2. Stalled messages: --stalled (300) connections each send a header
//    announcing the largest request the host takes (an I/O control) and
//    100 bytes of it, from nobody and from root.
//    Target: tsrhost's resident memory stays under 64 MiB.
// The yardstick is the same host idle and root's same runs without the
// attack, in the same run of this program: their times and the idle
// memory, with the ratios.
//
//   host_abuse_main [--connections 2000] [--stalled 300] [--rounds 3]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "receiver_thread.h"
#include "tssupport/machine_root.h"
#include "tssupport/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t Nobody = 65534;
constexpr double RssTargetMiB = 64;


bool SeedMachine(uint16_t ReceiverPort)
{
    const fs::path image = DRIVER_IMAGE;
    std::error_code e;
    fs::create_directories(standin::machine::DriversFolder(), e);
    fs::copy_file(image, standin::machine::DriversFolder() + "/" + image.filename().string(),
                  fs::copy_options::overwrite_existing, e);
    if (e)
        return false;
    if (standin::machine::SeedRootDevice(L"ROOT\\MEDIA\\0000", L"ROOT\\Tessora",
                                         {L"oem0.inf", standin::text::WideFromUtf8(image.filename().string()), L"Tessora"}) != 0)
        return false;
    const std::wstring parameters = standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters";
    return standin::store::CreateKeyTree(parameters) == 0 &&
           standin::store::SetString(parameters, L"Receiver", standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(ReceiverPort))) ==
               0;
}

pid_t StartHost(const std::string& Root)
{
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        rlimit L{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &L);
        const std::string Exe = TSRHOST_PATH;
        ::execl(Exe.c_str(), Exe.c_str(), "--root", Root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return Pid;
}

double RssMiB(pid_t Pid)
{
    std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::atof(Line.c_str() + 6) / 1024.0;
    return 0;
}

// The largest resident size seen while it runs, every 5 ms.
class RssSampler {
public:
    explicit RssSampler(pid_t Pid) : m_Pid(Pid)
    {
        m_Thread = std::thread([this] {
            while (!m_Stop) {
                const double R = RssMiB(m_Pid);
                double Seen = m_Max.load();
                while (R > Seen && !m_Max.compare_exchange_weak(Seen, R)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~RssSampler() { Stop(); }
    double Stop()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Max;
    }

private:
    pid_t m_Pid;
    std::atomic<bool> m_Stop{false};
    std::atomic<double> m_Max{0};
    std::thread m_Thread;
};

struct Run {
    int Exit = -1;
    double Ms = 0;
};

Run RunProgram(const std::vector<std::string>& Args, const std::string& Root)
{
    const auto Start = Clock::now();
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::setenv("TESSORA_ROOT", Root.c_str(), 1);
        const int Null = ::open("/dev/null", O_WRONLY);
        ::dup2(Null, 1);
        ::dup2(Null, 2);
        std::vector<char*> Argv;
        for (const auto& A : Args)
            Argv.push_back(const_cast<char*>(A.c_str()));
        Argv.push_back(nullptr);
        ::execv(Argv[0], Argv.data());
        ::_exit(127);
    }
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1,
            std::chrono::duration<double, std::milli>(Clock::now() - Start).count()};
}

int Connect(const std::string& Path)
{
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::snprintf(A.sun_path, sizeof(A.sun_path), "%s", Path.c_str());
    if (Fd >= 0 && ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// A child that does Attack as Uid and holds what it opened until released;
// it writes its counts (attempts, connected) to a pipe when it is done.
class Attacker {
public:
    Attacker(uint32_t Uid, const std::function<void(int& Attempts, int& Connected)>& Attack)
    {
        int Report[2], Release[2];
        if (::pipe(Report) != 0 || ::pipe(Release) != 0)
            return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            // Nothing of the parent's (another attacker's pipes above all)
            // stays open here.
            for (int Fd = 3; Fd < 4096; ++Fd)
                if (Fd != Report[1] && Fd != Release[0])
                    ::close(Fd);
            rlimit L{};
            ::getrlimit(RLIMIT_NOFILE, &L);
            L.rlim_cur = L.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &L);
            if (Uid != 0 && (::setgid(Uid) != 0 || ::setuid(Uid) != 0))
                ::_exit(10);
            int Counts[2] = {0, 0};
            Attack(Counts[0], Counts[1]);
            (void)!::write(Report[1], Counts, sizeof(Counts));
            uint8_t b;
            (void)!::read(Release[0], &b, 1);
            ::_exit(0);
        }
        ::close(Report[1]);
        ::close(Release[0]);
        m_Report = Report[0];
        m_Release = Release[1];
    }
    // Whether it has made every attempt (non-blocking), with its counts.
    bool Done(int& Attempts, int& Connected)
    {
        if (!m_Done) {
            pollfd P{m_Report, POLLIN, 0};
            if (::poll(&P, 1, 0) == 1 && ::read(m_Report, m_Counts, sizeof(m_Counts)) == sizeof(m_Counts))
                m_Done = true;
        }
        Attempts = m_Counts[0];
        Connected = m_Counts[1];
        return m_Done;
    }
    void Release()
    {
        if (m_Pid <= 0)
            return;
        ::close(m_Release);
        ::close(m_Report);
        ::waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }
    ~Attacker() { Release(); }

private:
    pid_t m_Pid = -1;
    int m_Report = -1, m_Release = -1;
    int m_Counts[2] = {0, 0};
    bool m_Done = false;
};

struct Rounds {
    int Runs = 0, Failed = 0;
    double WorstMs = 0, TotalMs = 0;
    void Add(const Run& R)
    {
        ++Runs;
        Failed += R.Exit == 0 ? 0 : 1;
        WorstMs = std::max(WorstMs, R.Ms);
        TotalMs += R.Ms;
    }
    double MeanMs() const { return Runs ? TotalMs / Runs : 0; }
};

int Option(int argc, char** argv, const char* Name, int Default)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], Name) == 0)
            return std::atoi(argv[i + 1]);
    return Default;
}

} // namespace

int main(int argc, char** argv)
{
    const int Connections = Option(argc, argv, "--connections", 2000);
    const int Stalled = Option(argc, argv, "--stalled", 300);
    const int RoundsWanted = std::max(1, Option(argc, argv, "--rounds", 3));
    std::signal(SIGPIPE, SIG_IGN);

    bench::ReceiverThread Rx;
    if (!Rx.Open())
        return 1;
    tsrtest::TempMachineRoot Root("tessora-hostabuse");
    if (!SeedMachine(Rx.Port())) {
        std::fprintf(stderr, "the machine root could not be seeded\n");
        return 1;
    }
    // Nobody reaches the socket through the root's folder.
    ::chmod(Root.Path().c_str(), 0755);
    const pid_t Host = StartHost(Root.Path());
    {
        tshost::Client Probe;
        if (!tsrtest::WaitUntil([&] { return Probe.Connect(Root.Path()).Ok(); }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "tsrhost did not answer within 30 s\n");
            ::kill(Host, SIGTERM);
            ::waitpid(Host, nullptr, 0);
            return 1;
        }
    }
    const std::string Socket = tshost::SocketPath(Root.Path());
    const std::vector<std::string> Status = {TSRCTL_PATH, "status"};
    const std::vector<std::string> Play = {TSRPLAY_PATH, "--tone", "440", "--seconds", "1", "--quiet",
                                           "--root", Root.Path()};

    // The yardstick: root's runs on the idle host.
    Rounds IdleStatus, IdlePlay;
    double IdleRss = 0;
    {
        RssSampler Rss(Host);
        for (int i = 0; i < RoundsWanted; ++i) {
            IdleStatus.Add(RunProgram(Status, Root.Path()));
            IdlePlay.Add(RunProgram(Play, Root.Path()));
        }
        IdleRss = Rss.Stop();
    }

    // 1. Nobody's connections, root's runs meanwhile.
    Rounds AttackStatus, AttackPlay;
    double AttackRss = 0;
    int Attempts = 0, Connected = 0;
    {
        RssSampler Rss(Host);
        Attacker Nobodys(Nobody, [&](int& Tried, int& Kept) {
            std::vector<int> Held;
            for (Tried = 0; Tried < Connections; ++Tried) {
                const int Fd = Connect(Socket);
                if (Fd >= 0)
                    Held.push_back(Fd);
            }
            // What the host kept is what still answers a hello.
            Kept = 0;
            for (const int Fd : Held) {
                tshost::Writer W;
                W.U16(tshost::ProtocolVersion);
                (void)tshost::SendMessage(Fd, uint16_t(tshost::MessageType::Hello), W.Data());
                pollfd P{Fd, POLLIN, 0};
                tshost::Header H;
                std::vector<uint8_t> Payload;
                if (::poll(&P, 1, 5000) == 1 && tshost::ReceiveMessage(Fd, H, Payload) == tshost::ReceiveResult::Ok &&
                    H.Type == (uint16_t(tshost::MessageType::Hello) | tshost::ReplyFlag))
                    ++Kept;
            }
        });
        // Root's runs while nobody connects, and after, while it holds.
        bool Finished = false;
        for (int i = 0; i < RoundsWanted || !Finished; ++i) {
            AttackStatus.Add(RunProgram(Status, Root.Path()));
            AttackPlay.Add(RunProgram(Play, Root.Path()));
            Finished = Nobodys.Done(Attempts, Connected);
            if (i > 100 * RoundsWanted)
                break;
        }
        for (int i = 0; i < RoundsWanted; ++i) {
            AttackStatus.Add(RunProgram(Status, Root.Path()));
            AttackPlay.Add(RunProgram(Play, Root.Path()));
        }
        AttackRss = Rss.Stop();
        Nobodys.Release();
    }

    // 2. Stalled messages of the largest size the host takes, announced by
    // nobody and by root.
    double StalledRss = 0;
    int StalledSent[2] = {0, 0};
    {
        RssSampler Rss(Host);
        std::vector<std::unique_ptr<Attacker>> Both;
        for (const uint32_t Uid : {Nobody, 0u}) {
            Both.push_back(std::make_unique<Attacker>(Uid, [&](int& Tried, int& Sent) {
                std::vector<int> Held;
                uint8_t H[tshost::HeaderBytes];
                const uint16_t Ioctl = uint16_t(tshost::MessageType::Ioctl);
                tshost::EncodeHeader({standin::syscall::SystemCallEntry::MaxRequestBytes(Ioctl), tshost::ProtocolVersion, Ioctl},
                                     H);
                std::vector<uint8_t> Bytes(H, H + tshost::HeaderBytes);
                Bytes.resize(Bytes.size() + 100, 0x55);
                for (Tried = 0; Tried < Stalled; ++Tried) {
                    const int Fd = Connect(Socket);
                    if (Fd < 0)
                        continue;
                    if (::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == ssize_t(Bytes.size()))
                        ++Sent;
                    Held.push_back(Fd);
                }
            }));
        }
        int Tried = 0;
        for (size_t i = 0; i < Both.size(); ++i)
            tsrtest::WaitUntil([&] { return Both[i]->Done(Tried, StalledSent[i]); }, std::chrono::seconds(60));
        // The host holds the stalled messages until its stall timeout.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        StalledRss = Rss.Stop();
    }

    ::kill(Host, SIGTERM);
    int HostStatus = 0;
    ::waitpid(Host, &HostStatus, 0);
    std::error_code e;
    const auto LogBytes = fs::file_size(Root.Path() + "/tsrhost.log", e);

    const bool RootServed = AttackStatus.Failed == 0 && AttackPlay.Failed == 0;
    const bool AttackRssMet = AttackRss < RssTargetMiB;
    const bool StalledRssMet = StalledRss < RssTargetMiB;
    std::printf("host_abuse: tsrhost with 1024 descriptors, the attacker uid %u\n", Nobody);
    std::printf("  without attack: RSS %.1f MiB; root's tsrctl status %.0f ms, 1 s tsrplay %.0f ms (mean of %d)\n",
                IdleRss, IdleStatus.MeanMs(), IdlePlay.MeanMs(), IdleStatus.Runs);
    std::printf("  1. nobody made %d connection attempts, the host kept %d\n", Attempts, Connected);
    std::printf("     root's tsrctl status: %d/%d succeeded, mean %.0f ms (%.2fx idle), worst %.0f ms\n",
                AttackStatus.Runs - AttackStatus.Failed, AttackStatus.Runs, AttackStatus.MeanMs(),
                IdleStatus.MeanMs() > 0 ? AttackStatus.MeanMs() / IdleStatus.MeanMs() : 0, AttackStatus.WorstMs);
    std::printf("     root's 1 s tsrplay:   %d/%d succeeded, mean %.0f ms (%.2fx idle), worst %.0f ms\n",
                AttackPlay.Runs - AttackPlay.Failed, AttackPlay.Runs, AttackPlay.MeanMs(),
                IdlePlay.MeanMs() > 0 ? AttackPlay.MeanMs() / IdlePlay.MeanMs() : 0, AttackPlay.WorstMs);
    std::printf("     tsrhost RSS max %.1f MiB (%.2fx idle); target < %.0f MiB: %s; root served throughout: %s\n",
                AttackRss, IdleRss > 0 ? AttackRss / IdleRss : 0, RssTargetMiB, AttackRssMet ? "met" : "missed",
                RootServed ? "met" : "missed");
    std::printf("  2. stalled 1 MiB messages sent: nobody %d, root %d of %d each\n", StalledSent[0], StalledSent[1],
                Stalled);
    std::printf("     tsrhost RSS max %.1f MiB (%.2fx idle); target < %.0f MiB: %s\n", StalledRss,
                IdleRss > 0 ? StalledRss / IdleRss : 0, RssTargetMiB, StalledRssMet ? "met" : "missed");
    std::printf("  tsrhost.log after it all: %llu bytes; tsrhost exit status %d\n",
                static_cast<unsigned long long>(e ? 0 : LogBytes), WIFEXITED(HostStatus) ? WEXITSTATUS(HostStatus) : -1);
    return RootServed && AttackRssMet && StalledRssMet ? 0 : 1;
}

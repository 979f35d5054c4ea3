// What an unprivileged user can do to the host through its socket, and
// what it cannot: exhaust its descriptors, connections or memory, stall it,
// or forge its log. The attacker is a child process that has become nobody.
#include "server.h"

#include <tshost/client.h>

#include "test_text.h"
#include "tssupport/machine_root.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <ntstatus.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tshost::test {
namespace {

using tsrtest::WaitUntil;
constexpr uint32_t Nobody = 65534;

int RawConnect(const std::string& Path)
{
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        return -1;
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::snprintf(A.sun_path, sizeof(A.sun_path), "%s", Path.c_str());
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// A reply read within a deadline: a host that does not answer cannot hang
// the test.
struct Answer {
    bool Got = false;
    uint16_t Type = 0;
    int32_t Status = 0;
    std::string Message;
};

Answer ReadAnswer(int Fd, std::chrono::milliseconds Deadline = std::chrono::seconds(10))
{
    Answer A;
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, static_cast<int>(Deadline.count())) <= 0)
        return A;
    Header H;
    std::vector<uint8_t> Payload;
    if (ReceiveMessage(Fd, H, Payload, {{}, std::chrono::milliseconds(Deadline)}) != ReceiveResult::Ok)
        return A;
    Reader R(Payload);
    A.Got = R.I32(A.Status) && R.Text(A.Message);
    A.Type = H.Type;
    return A;
}

Answer Hello(int Fd)
{
    Writer W;
    W.U16(ProtocolVersion);
    // A refusal may be waiting already, sent before the hello could go.
    (void)SendMessage(Fd, uint16_t(MessageType::Hello), W.Data());
    return ReadAnswer(Fd);
}

// Whether the host ends the connection (a refusal may come first) within
// the deadline.
bool ClosedWithin(int Fd, std::chrono::milliseconds Deadline)
{
    const auto End = std::chrono::steady_clock::now() + Deadline;
    for (;;) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
        if (Left.count() <= 0)
            return false;
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, static_cast<int>(Left.count())) <= 0)
            continue;
        uint8_t Buf[4096];
        const ssize_t n = ::recv(Fd, Buf, sizeof(Buf), 0);
        if (n <= 0)
            return true;
    }
}

// A child that becomes nobody and runs Attack; it reports bytes on Report
// and ends when the parent closes Release (or when Attack returns false).
class NobodyChild {
public:
    explicit NobodyChild(const std::function<bool(int Report)>& Attack)
    {
        int ReportPipe[2], ReleasePipe[2];
        if (::pipe(ReportPipe) != 0 || ::pipe(ReleasePipe) != 0)
            return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::close(ReportPipe[0]);
            ::close(ReleasePipe[1]);
            // Room for its own connections, whatever the parent's limit.
            rlimit L{};
            ::getrlimit(RLIMIT_NOFILE, &L);
            L.rlim_cur = L.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &L);
            if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(10);
            if (Attack(ReportPipe[1])) {
                uint8_t b;
                (void)!::read(ReleasePipe[0], &b, 1);
            }
            ::_exit(0);
        }
        ::close(ReportPipe[1]);
        ::close(ReleasePipe[0]);
        m_Report = ReportPipe[0];
        m_Release = ReleasePipe[1];
    }
    ~NobodyChild() { Release(); }

    bool Started() const { return m_Pid > 0; }
    // Reads N report bytes (within a deadline).
    std::vector<uint8_t> Read(size_t N)
    {
        std::vector<uint8_t> Out;
        while (Out.size() < N) {
            pollfd P{m_Report, POLLIN, 0};
            if (::poll(&P, 1, 30000) <= 0)
                break;
            uint8_t Buf[256];
            const ssize_t n = ::read(m_Report, Buf, std::min(sizeof(Buf), N - Out.size()));
            if (n <= 0)
                break;
            Out.insert(Out.end(), Buf, Buf + n);
        }
        return Out;
    }
    // Lets the child end (with everything it holds) and waits for it.
    int Release()
    {
        if (m_Pid <= 0)
            return -1;
        ::close(m_Release);
        ::close(m_Report);
        int Status = 0;
        ::waitpid(m_Pid, &Status, 0);
        m_Pid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }

private:
    pid_t m_Pid = -1;
    int m_Report = -1;
    int m_Release = -1;
};

class HostLimits : public ::testing::Test {
protected:
    void Start(Server::Options O)
    {
        O.SocketPath = Socket();
        O.Log = &m_Log;
        m_Server = std::make_unique<Server>(O);
        std::string Error;
        ASSERT_TRUE(m_Server->Start(Error)) << Error;
    }
    void TearDown() override
    {
        if (m_Server)
            m_Server->Stop();
    }
    std::string Socket() const { return SocketPath(m_Root.Path()); }
    std::string LogText() const { return ReadAll(m_Root.Path() + "/test.log"); }

    tsrtest::TempMachineRoot m_Root{"tessora-host-limits"};
    HostLog m_Log{m_Root.Path() + "/test.log"};
    std::unique_ptr<Server> m_Server;
};

// Restores the process's descriptor limit however the test ends.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t Soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_Saved);
        rlimit L = m_Saved;
        L.rlim_cur = Soft;
        ::setrlimit(RLIMIT_NOFILE, &L);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_Saved); }

private:
    rlimit m_Saved{};
};

size_t OpenDescriptors()
{
    size_t N = 0;
    for (int Fd = 0; Fd < 4096; ++Fd)
        N += ::fcntl(Fd, F_GETFD) != -1 ? 1 : 0;
    return N;
}

TEST_F(HostLimits, RunningOutOfDescriptorsOnlyPausesAccepting)
{
    // Caps above the descriptor limit, so that the limit is what runs out.
    Server::Options O;
    O.MaxConnectionsPerUser = 1000;
    O.MaxConnections = 1000;
    Start(O);
    // One connection served while descriptors are plenty: the sanitizers'
    // type check of a connection's thread probes memory through a pipe the
    // first time it meets a type (and remembers it), which it cannot open
    // once the process is out of descriptors.
    {
        const int Fd = RawConnect(Socket());
        ASSERT_EQ(Hello(Fd).Status, STATUS_SUCCESS);
        ::close(Fd);
    }
    std::optional<NobodyChild> Attacker;
    {
        DescriptorLimit Limit(OpenDescriptors() + 16);
        Attacker.emplace([&](int Report) {
            std::vector<int> Held;
            for (int i = 0; i < 64; ++i)
                Held.push_back(RawConnect(Socket()));
            const uint8_t Done = 1;
            return ::write(Report, &Done, 1) == 1;
        });
        ASSERT_TRUE(Attacker->Started());
        ASSERT_EQ(Attacker->Read(1).size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return m_Server->AcceptEpisodes() >= 1; }, std::chrono::seconds(30)))
            << "the host never ran out of descriptors";
    }
    EXPECT_EQ(Attacker->Release(), 0);
    // Its connections gone, nobody's descriptors come back and the host
    // serves root again.
    int Fd = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (Fd >= 0)
                ::close(Fd);
            Fd = RawConnect(Socket());
            return Fd >= 0 && Hello(Fd).Status == STATUS_SUCCESS;
        },
        std::chrono::seconds(30)))
        << "the host stopped accepting for good";
    ::close(Fd);
    // The pending attempts that failed over and over made one error line.
    const std::string Log = LogText();
    EXPECT_EQ(m_Server->AcceptEpisodes(), 1u);
    EXPECT_EQ(Count(Log, "cannot accept connections"), 1u) << Log;
    EXPECT_EQ(Count(Log, "accepts connections again"), 1u) << Log;
}

TEST_F(HostLimits, ConnectionsStayWithinTheDescriptorsItHas)
{
    // Caps far above what the process's descriptors allow: the host lowers
    // them to fit, so that nobody's connections are refused before the
    // descriptors run out, and root still has its reserve.
    DescriptorLimit Limit(OpenDescriptors() + 128);
    Server::Options O;
    O.MaxConnectionsPerUser = 1000;
    O.MaxConnections = 1000;
    Start(O);
    NobodyChild Attacker([&](int Report) {
        std::vector<int> Held;
        uint8_t Refused = 0;
        for (int i = 0; i < 200; ++i) {
            Held.push_back(RawConnect(Socket()));
            const Answer A = Hello(Held.back());
            Refused = A.Status == STATUS_CONNECTION_REFUSED &&
                              A.Message.find("as many connections as it can") != std::string::npos
                          ? 1
                          : Refused;
        }
        return ::write(Report, &Refused, 1) == 1;
    });
    ASSERT_TRUE(Attacker.Started());
    EXPECT_EQ(Attacker.Read(1), std::vector<uint8_t>{1});
    const int Fd = RawConnect(Socket());
    EXPECT_EQ(Hello(Fd).Status, STATUS_SUCCESS);
    ::close(Fd);
    EXPECT_EQ(m_Server->AcceptEpisodes(), 0u);
    EXPECT_EQ(Attacker.Release(), 0);
}

TEST_F(HostLimits, ConnectionsAreCappedPerUserAndInTotalWithRoomForRoot)
{
    Server::Options O;
    O.MaxConnectionsPerUser = 4;
    O.MaxConnections = 6;
    O.AdministratorReserve = 2;
    Start(O);
    // Nobody asks for ten: four are served, six refused at once, saying why.
    NobodyChild Attacker([&](int Report) {
        std::vector<int> Held;
        for (int i = 0; i < 10; ++i) {
            const int Fd = RawConnect(Socket());
            const Answer A = Fd >= 0 ? Hello(Fd) : Answer{};
            uint8_t R = A.Got && A.Status == STATUS_SUCCESS ? 1
                        : A.Got && A.Status == STATUS_CONNECTION_REFUSED &&
                                A.Message.find("as many as the host allows") != std::string::npos
                            ? 2
                            : 0;
            if (R == 2 && !ClosedWithin(Fd, std::chrono::seconds(10)))
                R = 0;
            Held.push_back(Fd);
            if (::write(Report, &R, 1) != 1)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(Attacker.Started());
    const auto Got = Attacker.Read(10);
    ASSERT_EQ(Got.size(), 10u);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), 1), 4);
    EXPECT_EQ(std::count(Got.begin(), Got.end(), 2), 6);

    // While nobody holds all it may, root is served: up to the total and
    // the administrators' reserve beyond it (4 + 4 = 6 + 2).
    std::vector<int> Root;
    for (int i = 0; i < 4; ++i) {
        Root.push_back(RawConnect(Socket()));
        EXPECT_EQ(Hello(Root.back()).Status, STATUS_SUCCESS) << "root connection " << i;
    }
    Root.push_back(RawConnect(Socket()));
    const Answer Over = Hello(Root.back());
    EXPECT_EQ(Over.Status, STATUS_CONNECTION_REFUSED);
    EXPECT_NE(Over.Message.find("as many connections as it can"), std::string::npos) << Over.Message;
    // The client library reads the refusal as the hello's reply.
    Client Late;
    const ClientResult R = Late.ConnectSocket(Socket());
    EXPECT_EQ(R.Status, STATUS_CONNECTION_REFUSED);
    EXPECT_FALSE(Late.Connected());
    for (int Fd : Root)
        ::close(Fd);
    EXPECT_EQ(Attacker.Release(), 0);
}

TEST_F(HostLimits, AMessageThatStallsEndsItsConnectionAnIdleOneStays)
{
    Server::Options O;
    O.StallTimeout = std::chrono::milliseconds(200);
    Start(O);
    uint8_t Big[HeaderBytes];
    const uint16_t Ioctl = uint16_t(MessageType::Ioctl);
    EncodeHeader({standin::syscall::SystemCallEntry::MaxRequestBytes(Ioctl), ProtocolVersion, Ioctl}, Big);
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
    } Cases[] = {
        {"half a header", {1, 0, 0}},
        {"a header announcing the largest request and a few bytes of it", [&] {
             std::vector<uint8_t> V(Big, Big + HeaderBytes);
             V.resize(V.size() + 100, 0x55);
             return V;
         }()},
    };
    const int Idle = RawConnect(Socket());
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const int Fd = RawConnect(Socket());
        ASSERT_EQ(::send(Fd, C.Bytes.data(), C.Bytes.size(), MSG_NOSIGNAL), ssize_t(C.Bytes.size()));
        EXPECT_TRUE(ClosedWithin(Fd, std::chrono::seconds(20)));
        ::close(Fd);
    }
    // A connection between messages waits as long as it likes.
    EXPECT_EQ(Hello(Idle).Status, STATUS_SUCCESS);
    ::close(Idle);
    EXPECT_GE(m_Server->Refusals(), 2u);
}

TEST_F(HostLimits, AMessageLongerThanItsTypeAllowsEndsTheConnectionAtOnce)
{
    Start({});
    for (const auto Type : {MessageType::Hello, MessageType::CloseHandle, MessageType::TraceStart,
                            MessageType::AudioOpen, MessageType::Machine}) {
        SCOPED_TRACE(uint16_t(Type));
        const int Fd = RawConnect(Socket());
        uint8_t H[HeaderBytes];
        // Well under the largest payload of all, over the type's own.
        EncodeHeader({64 * 1024, ProtocolVersion, uint16_t(Type)}, H);
        ASSERT_EQ(::send(Fd, H, sizeof(H), MSG_NOSIGNAL), ssize_t(sizeof(H)));
        const Answer A = ReadAnswer(Fd);
        EXPECT_TRUE(A.Got);
        EXPECT_EQ(A.Status, STATUS_INVALID_PARAMETER);
        EXPECT_NE(A.Message.find("longer"), std::string::npos) << A.Message;
        EXPECT_TRUE(ClosedWithin(Fd, std::chrono::seconds(10)));
        ::close(Fd);
    }
}

TEST(HostFraming, ABodyIsReadAsItArrivesNotAllocatedFromItsLength)
{
    int Pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    uint8_t H[HeaderBytes];
    EncodeHeader({MaxPayload, ProtocolVersion, uint16_t(MessageType::Ioctl)}, H);
    std::vector<uint8_t> Bytes(H, H + HeaderBytes);
    Bytes.resize(Bytes.size() + 1000, 0x55);
    ASSERT_EQ(::send(Pair[0], Bytes.data(), Bytes.size(), MSG_NOSIGNAL), ssize_t(Bytes.size()));
    Header Got;
    std::vector<uint8_t> Payload;
    EXPECT_EQ(ReceiveMessage(Pair[1], Got, Payload, {{}, std::chrono::milliseconds(50)}), ReceiveResult::Stalled);
    EXPECT_EQ(Payload.size(), 1000u);
    EXPECT_LT(Payload.capacity(), 64u * 1024) << "the buffer was sized from the announced length";
    ::close(Pair[0]);
    ::close(Pair[1]);
}

TEST_F(HostLimits, TraceSessionsAreForAdministratorsAndWhatClientsNameIsEscaped)
{
    Start({});
    const std::string Forged = "Some.Provider\n  0.000000 error forged by a client";
    // Nobody's session is refused; root's is served. Both name the
    // provider in the log, neither can start a line there.
    NobodyChild Attacker([&](int Report) {
        Client C;
        uint8_t R = 0;
        if (C.ConnectSocket(Socket()).Ok()) {
            const ClientResult Res = C.TraceStart(Forged, 5);
            R = Res.Status == STATUS_ACCESS_DENIED && C.Connected() ? 1 : 0;
        }
        return ::write(Report, &R, 1) == 1;
    });
    ASSERT_TRUE(Attacker.Started());
    EXPECT_EQ(Attacker.Read(1), std::vector<uint8_t>{1});
    EXPECT_EQ(Attacker.Release(), 0);

    Client Root;
    ASSERT_TRUE(Root.ConnectSocket(Socket()).Ok());
    ASSERT_TRUE(Root.TraceStart(Forged, 5).Ok());
    ASSERT_TRUE(Root.TraceStop().Ok());

    const std::string Log = LogText();
    EXPECT_EQ(Log.find("\n  0.000000 error forged"), std::string::npos) << Log;
    EXPECT_EQ(Count(Log, "Some.Provider\\x0A  0.000000 error forged by a client"), 2u) << Log;
}

} // namespace
} // namespace tshost::test

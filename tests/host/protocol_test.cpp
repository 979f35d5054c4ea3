// What the host does with requests it cannot trust: every malformed,
// lying or unknown message gets a refusal (or, when the stream cannot be
// framed any longer, the connection ends), and the host goes on serving.
#include "host_fixture.h"

#include <ks.h>
#include <ntstatus.h>

#include <cstring>
#include <sys/wait.h>

namespace tshost::test {
namespace {

std::vector<uint8_t> Frame(uint32_t Length, uint16_t Version, uint16_t Type, const std::vector<uint8_t>& Payload)
{
    uint8_t H[HeaderBytes];
    EncodeHeader({Length, Version, Type}, H);
    std::vector<uint8_t> All(HeaderBytes + Payload.size());
    std::memcpy(All.data(), H, HeaderBytes);
    std::copy(Payload.begin(), Payload.end(), All.begin() + HeaderBytes);
    return All;
}

struct ReplyRead {
    bool Got = false;
    uint16_t Type = 0;
    int32_t Status = 0;
    std::string Message;
};

ReplyRead ReadReply(int Fd)
{
    ReplyRead R;
    Header H;
    std::vector<uint8_t> P;
    if (ReceiveMessage(Fd, H, P) != ReceiveResult::Ok)
        return R;
    Reader Rd(P);
    R.Got = Rd.I32(R.Status) && Rd.Text(R.Message);
    R.Type = H.Type;
    return R;
}

// The connection is still served: a hello gets its answer.
bool StillServed(int Fd)
{
    Writer W;
    W.U16(ProtocolVersion);
    if (!SendMessage(Fd, uint16_t(MessageType::Hello), W.Data()))
        return false;
    const ReplyRead R = ReadReply(Fd);
    return R.Got && R.Status == 0 && R.Type == (uint16_t(MessageType::Hello) | ReplyFlag);
}

bool ClosedByHost(int Fd)
{
    uint8_t b;
    return ::recv(Fd, &b, 1, 0) == 0;
}

using HostProtocol = HostFixture;

TEST_F(HostProtocol, MalformedRequestsAreRefusedAndTheConnectionGoesOn)
{
    Writer LyingText; // a reference whose length says more than is there
    LyingText.Raw(std::vector<uint8_t>(16).data(), 16).U32(1000).U32(0);
    Writer Trailing; // a complete hello and a byte more
    Trailing.U16(ProtocolVersion).U8(7);
    Writer HugeLength; // a byte string that claims 4 GiB
    HugeLength.U32(1).U32(IOCTL_KS_PROPERTY).U32(0xFFFFFFFF);
    Writer LongOutput; // an output buffer of 4 bytes that carries 8
    LongOutput.U32(1).U32(IOCTL_KS_PROPERTY).U32(0).U32(4).Bytes(std::vector<uint8_t>(8).data(), 8);
    Writer BadShare;
    BadShare.U8(9).U32(0).U64(0);
    Writer BadMachineOp;
    BadMachineOp.U8(0).U32(0);

    const struct {
        const char* Name;
        MessageType Type;
        std::vector<uint8_t> Payload;
        NTSTATUS Expected;
    } Cases[] = {
        {"empty open", MessageType::OpenInterface, {}, STATUS_INVALID_PARAMETER},
        {"short open", MessageType::OpenInterface, {1, 2, 3}, STATUS_INVALID_PARAMETER},
        {"lying text length", MessageType::OpenInterface, LyingText.Data(), STATUS_INVALID_PARAMETER},
        {"empty link open", MessageType::OpenLink, {}, STATUS_INVALID_PARAMETER},
        {"trailing bytes", MessageType::Hello, Trailing.Data(), STATUS_INVALID_PARAMETER},
        {"lying bytes length", MessageType::Ioctl, HugeLength.Data(), STATUS_INVALID_PARAMETER},
        {"output buffer longer than its length", MessageType::Ioctl, LongOutput.Data(), STATUS_INVALID_PARAMETER},
        {"share mode out of range", MessageType::AudioOpen, BadShare.Data(), STATUS_INVALID_PARAMETER},
        {"machine request out of range", MessageType::Machine, BadMachineOp.Data(), STATUS_INVALID_PARAMETER},
        {"unknown request", static_cast<MessageType>(999), {}, STATUS_NOT_SUPPORTED},
        {"a reply sent as a request", static_cast<MessageType>(ReplyFlag | 1), {}, STATUS_NOT_SUPPORTED},
        {"audio request without a stream", MessageType::AudioProgress, {}, STATUS_INVALID_DEVICE_STATE},
    };
    const int Fd = RawConnect();
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_TRUE(SendMessage(Fd, static_cast<uint16_t>(C.Type), C.Payload));
        const ReplyRead R = ReadReply(Fd);
        ASSERT_TRUE(R.Got);
        EXPECT_EQ(R.Type, static_cast<uint16_t>(C.Type) | ReplyFlag);
        EXPECT_EQ(R.Status, C.Expected);
        EXPECT_FALSE(R.Message.empty());
        EXPECT_TRUE(StillServed(Fd));
    }
    EXPECT_GE(m_Server.Refusals(), 10u);
    EXPECT_TRUE(m_Machine.Requests().empty());
    ::close(Fd);
}

TEST_F(HostProtocol, AnUnframeableStreamEndsOnlyThatConnection)
{
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
    } Cases[] = {
        {"length over the limit", Frame(MaxPayload + 1, ProtocolVersion, 1, {})},
        {"length of 4 GiB", Frame(0xFFFFFFFF, ProtocolVersion, 1, {})},
        {"another protocol version", Frame(2, ProtocolVersion + 1, 1, {1, 0})},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const int Fd = RawConnect();
        ASSERT_EQ(::send(Fd, C.Bytes.data(), C.Bytes.size(), MSG_NOSIGNAL), ssize_t(C.Bytes.size()));
        const ReplyRead R = ReadReply(Fd);
        ASSERT_TRUE(R.Got);
        EXPECT_EQ(R.Status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(ClosedByHost(Fd));
        ::close(Fd);
    }
    // Half a header, half a payload, then gone: nothing to answer, nothing broken.
    for (const auto& Partial : {std::vector<uint8_t>{1, 0, 0}, Frame(100, ProtocolVersion, 2, {1, 2, 3})}) {
        const int Fd = RawConnect();
        ASSERT_EQ(::send(Fd, Partial.data(), Partial.size(), MSG_NOSIGNAL), ssize_t(Partial.size()));
        ::close(Fd);
    }
    Client C;
    ASSERT_TRUE(C.ConnectSocket(Socket()).Ok());
    EXPECT_TRUE(C.Administrator());
}

TEST_F(HostProtocol, HandlesAreTheConnectionsOwn)
{
    Client C;
    ASSERT_TRUE(C.ConnectSocket(Socket()).Ok());
    std::vector<uint8_t> Out;
    // No handle was opened: any number is refused, closing one too.
    EXPECT_EQ(C.Ioctl(1, IOCTL_KS_PROPERTY, {}, 8, Out).Status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(C.CloseHandle(0).Status, STATUS_INVALID_HANDLE);
    // An interface nobody registered is not there.
    uint8_t Class[16];
    std::memcpy(Class, &KSCATEGORY_AUDIO, 16);
    uint32_t Handle = 0;
    const ClientResult R = C.OpenInterface(Class, "NoSuchFilter", Handle);
    EXPECT_EQ(R.Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_NE(R.Message.find("NoSuchFilter"), std::string::npos);
    // Nor is a link that names nothing, or is no link at all.
    for (const char* Link : {"", "\\??\\", "\\??\\ROOT#MEDIA#0000#{not a class guid, though 38 long....}",
                             "\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave", "C:\\x"}) {
        SCOPED_TRACE(Link);
        EXPECT_EQ(C.OpenLink(Link, Handle).Status, STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

TEST_F(HostProtocol, MachineRequestsAreForAdministratorsOnly)
{
    // Root is an administrator: the request reaches the machine.
    Client Admin;
    ASSERT_TRUE(Admin.ConnectSocket(Socket()).Ok());
    ASSERT_TRUE(Admin.Administrator()) << "the tests run as root";
    EXPECT_TRUE(Admin.Machine(MachineRequest::PowerD3, "ROOT\\MEDIA\\0000").Ok());
    EXPECT_TRUE(Admin.Machine(MachineRequest::Reboot).Ok());
    const auto Asked = m_Machine.Requests();
    ASSERT_EQ(Asked.size(), 2u);
    EXPECT_EQ(Asked[0].first, MachineRequest::PowerD3);
    EXPECT_EQ(Asked[0].second, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(Asked[1].first, MachineRequest::Reboot);

    // Another user is not: a child process that has become nobody asks for
    // every kind of request and reports what it got (one byte per request:
    // 1 = refused with access denied, and not an administrator at hello).
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::close(Pipe[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        Client User;
        uint8_t Report[8] = {};
        if (User.ConnectSocket(Socket()).Ok()) {
            Report[0] = User.Administrator() ? 0 : 1;
            for (uint8_t Op = 1; Op <= 7; ++Op)
                Report[Op] = User.Machine(static_cast<MachineRequest>(Op)).Status == STATUS_ACCESS_DENIED ? 1 : 0;
        }
        (void)!::write(Pipe[1], Report, sizeof(Report));
        ::_exit(0);
    }
    ::close(Pipe[1]);
    uint8_t Report[8] = {};
    EXPECT_EQ(::read(Pipe[0], Report, sizeof(Report)), ssize_t(sizeof(Report)));
    ::close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the child could not become another user";
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Report[i], 1) << "request " << i;
    EXPECT_EQ(m_Machine.Requests().size(), 2u);
}

TEST_F(HostProtocol, ASecondHostOnTheSameRootIsRefused)
{
    HostLog Log{m_Root.Path() + "/second.log"};
    Server Second({Socket(), nullptr, &Log});
    std::string Error;
    EXPECT_FALSE(Second.Start(Error));
    EXPECT_NE(Error.find("already running"), std::string::npos) << Error;
    // The first one still answers.
    Client C;
    EXPECT_TRUE(C.ConnectSocket(Socket()).Ok());
}

} // namespace
} // namespace tshost::test

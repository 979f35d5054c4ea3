// The caller's side of the machine's system calls: the requests encoded
// once, carried over a socket or handed to an entry in process.
#include <standin/syscall.h>

#include <ntstatus.h>
#include <standin/store.h>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace standin::syscall {

namespace {

// Marks a lost connection. Every path that returns it has either had no socket or has already
// closed it, so ConnectSocket does not disconnect again for this status.
constexpr int32_t StatusGone = static_cast<int32_t>(STATUS_CONNECTION_DISCONNECTED);

CallResult MalformedReply()
{
    return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The machine's reply is malformed."};
}

// The connector is a function-local static built on first use. ConnectorLock guards every read and
// write of it, because SetConnector may replace it while ConnectToMachine copies it.
std::mutex ConnectorLock;
Connector& TheConnector()
{
    static Connector C;
    return C;
}

} // namespace

// A reply payload opens with a 32-bit status and a length-framed message, and whatever follows is
// the call's own result. Head assumes the message was framed as a 4-byte length followed by its
// bytes: for the message "ok", Head is 4+4+2 = 10, and Rest takes the bytes from offset 10 on. It
// returns false when either field cannot be read.
bool SplitReply(const std::vector<uint8_t>& P, CallResult& Res, std::vector<uint8_t>& Rest)
{
    Reader R(P);
    if (!R.I32(Res.Status) || !R.Text(Res.Message, MaxPayload))
        return false;
    const size_t Head = 4 + 4 + Res.Message.size();
    Rest.assign(P.begin() + static_cast<std::ptrdiff_t>(Head), P.end());
    return true;
}

// ---- The calls, encoded once ----

CallResult SystemCalls::Greet()
{
    // The hello carries only the protocol version. The reply body must be exactly a 16-bit version
    // and one admin byte; any trailing byte fails Done and the hello counts as malformed.
    Writer W;
    W.U16(ProtocolVersion);
    std::vector<uint8_t> Rest;
    CallResult Res = Call(static_cast<uint16_t>(CallType::Hello), W.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    uint16_t Version;
    uint8_t Admin;
    if (!R.U16(Version) || !R.U8(Admin) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The machine's hello is malformed."};
    // m_Administrator changes only after a successful, well-formed hello.
    m_Administrator = Admin != 0;
    return {};
}

CallResult SystemCalls::OpenInterface(const uint8_t InterfaceClass[16], const std::string& Reference,
                                      uint32_t& Handle, std::string* SymbolicLink)
{
    // The request is the 16 raw class bytes followed by the reference text. Reply decoding is
    // shared with OpenLink through Open.
    Writer W;
    W.Raw(InterfaceClass, 16).Text(Reference);
    return Open(CallType::OpenInterface, W, Handle, SymbolicLink);
}

CallResult SystemCalls::OpenLink(const std::string& Link, uint32_t& Handle)
{
    Writer W;
    W.Text(Link);
    return Open(CallType::OpenLink, W, Handle, nullptr);
}

CallResult SystemCalls::Open(CallType Type, const Writer& Request, uint32_t& Handle, std::string* SymbolicLink)
{
    // The reply body must be exactly a handle and a link. Handle is written as soon as it is read,
    // so a reply that turns out malformed may still have changed it.
    std::vector<uint8_t> Rest;
    CallResult Res = Call(static_cast<uint16_t>(Type), Request.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    std::string Link;
    if (!R.U32(Handle) || !R.Text(Link) || !R.Done())
        return MalformedReply();
    if (SymbolicLink)
        *SymbolicLink = Link;
    return Res;
}

CallResult SystemCalls::CloseHandle(uint32_t Handle)
{
    // Only the status matters here; any reply body is discarded.
    Writer W;
    W.U32(Handle);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(CallType::CloseHandle), W.Data(), Rest);
}

CallResult SystemCalls::Ioctl(uint32_t Handle, uint32_t Code, const std::vector<uint8_t>& Input, uint32_t OutputBytes,
                              std::vector<uint8_t>& Output, uint32_t* Returned)
{
    // The request carries the current contents of Output, cut to OutputBytes: with Output holding
    // 8 bytes and OutputBytes at 4, only the first 4 bytes go.
    Writer W;
    W.U32(Handle).U32(Code).Bytes(Input.data(), Input.size()).U32(OutputBytes);
    W.Bytes(Output.data(), std::min<size_t>(Output.size(), OutputBytes));
    std::vector<uint8_t> Rest;
    CallResult Res = Call(static_cast<uint16_t>(CallType::Ioctl), W.Data(), Rest);
    // A reply with no body returns the status as it is, successful or not, and leaves Output and
    // Returned untouched.
    if (Rest.empty())
        return Res;
    Reader R(Rest);
    uint32_t Ret;
    // A body is decoded whatever the status, so a failing call can still replace Output. The
    // received output is capped at MaxIoctlOutput.
    if (!R.U32(Ret) || !R.Bytes(Output, MaxIoctlOutput) || !R.Done())
        return MalformedReply();
    if (Returned)
        *Returned = Ret;
    return Res;
}

CallResult SystemCalls::Machine(MachineRequest Request, const std::string& InstanceId, bool* RebootNeeded)
{
    Writer W;
    W.U8(static_cast<uint8_t>(Request)).Text(InstanceId);
    std::vector<uint8_t> Rest;
    CallResult Res = Call(static_cast<uint16_t>(CallType::Machine), W.Data(), Rest);
    // RebootNeeded starts at false and becomes true only from a successful reply whose body is
    // exactly one nonzero byte.
    if (RebootNeeded != nullptr) {
        *RebootNeeded = false;
        Reader R(Rest);
        uint8_t Flag = 0;
        if (Res.Ok() && R.U8(Flag) && R.Done())
            *RebootNeeded = Flag != 0;
    }
    return Res;
}

// ---- Over a socket ----

SocketCalls::~SocketCalls()
{
    Disconnect();
}

void SocketCalls::Disconnect()
{
    // Disconnect can be repeated; -1 in m_Fd is what marks there being no connection.
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

CallResult SocketCalls::Gone()
{
    Disconnect();
    return {StatusGone, "The machine closed the connection."};
}

CallResult SocketCalls::ConnectSocket(const std::string& Path)
{
    Disconnect();
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the memcpy copies too. A path one byte
    // shorter than sun_path still fits.
    if (Path.size() >= sizeof(Addr.sun_path))
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The machine's socket path is too long: " + Path + "."};
    std::memcpy(Addr.sun_path, Path.c_str(), Path.size() + 1);
    m_Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0 || ::connect(m_Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) {
        Disconnect();
        return {static_cast<int32_t>(STATUS_OBJECT_NAME_NOT_FOUND),
                "No host is running on this machine (nothing answers at " + Path + ")."};
    }
    // The hello is the first exchange on a new socket. A hello that fails closes the socket,
    // unless it failed because the connection was already gone.
    CallResult Res = Greet();
    if (!Res.Ok() && Res.Status != StatusGone)
        Disconnect();
    return Res;
}

CallResult SocketCalls::Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest)
{
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the machine."};
    if (!SendMessage(m_Fd, Type, Payload)) {
        // The owner may have refused the connection, saying why, and closed
        // it before the request went: the reason is still there to read.
        pollfd In{m_Fd, POLLIN, 0};
        Header H;
        std::vector<uint8_t> P;
        CallResult Res;
        if (::poll(&In, 1, 0) == 1 && ReceiveMessage(m_Fd, H, P) == ReceiveResult::Ok && H.Type == ReplyFlag &&
            SplitReply(P, Res, Rest)) {
            Disconnect();
            return Res;
        }
        return Gone();
    }
    // Unasked messages are skipped until a reply arrives. A receive failure ends the loop through
    // Gone.
    for (;;) {
        Header H;
        std::vector<uint8_t> P;
        if (ReceiveMessage(m_Fd, H, P) != ReceiveResult::Ok)
            return Gone();
        // What the owner sends unasked (a trace's events) is not the reply.
        if ((H.Type & ReplyFlag) == 0)
            continue;
        CallResult Res;
        if (!SplitReply(P, Res, Rest)) {
            Disconnect();
            return MalformedReply();
        }
        // Once a reply no longer matches its request, the stream is out of step, so the connection
        // is closed rather than reused.
        if (H.Type != (Type | ReplyFlag) && H.Type != ReplyFlag) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The machine answered another request."};
        }
        // A bare reply flag: the owner refused the connection or ended it
        // after a message it could not frame.
        if (H.Type == ReplyFlag)
            Disconnect();
        return Res;
    }
}

// ---- How a process reaches its machine ----

void SetConnector(Connector C)
{
    std::lock_guard Guard(ConnectorLock);
    TheConnector() = std::move(C);
}

std::unique_ptr<SystemCalls> ConnectToMachine()
{
    // The connector is copied under the lock and called outside it, so a slow connect does not
    // block SetConnector. With no connector set, the result is nullptr.
    Connector C;
    {
        std::lock_guard Guard(ConnectorLock);
        C = TheConnector();
    }
    return C ? C() : nullptr;
}

Connector SocketInMachineRoot(std::string SocketName)
{
    // MachineRoot is read each time the connector runs, not when it is made. A failed connect or
    // hello yields nullptr, and its status is dropped.
    return [SocketName = std::move(SocketName)]() -> std::unique_ptr<SystemCalls> {
        auto S = std::make_unique<SocketCalls>();
        if (!S->ConnectSocket(store::MachineRoot() + "/" + SocketName).Ok())
            return nullptr;
        return S;
    };
}

} // namespace standin::syscall

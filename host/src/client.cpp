#include <tshost/client.h>

#include <ntstatus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshost {

namespace {
constexpr int32_t StatusGone = static_cast<int32_t>(0xC000020C); // STATUS_CONNECTION_DISCONNECTED

bool ParseEvent(const std::vector<uint8_t>& P, TraceEventRecord& E)
{
    Reader R(P);
    return R.Text(E.Name) && R.I64(E.Timestamp) && R.Text(E.Text, MaxPayload) && R.Text(E.Json, MaxPayload) &&
           R.Done();
}
} // namespace

Client::~Client()
{
    Disconnect();
}

void Client::Disconnect()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

ClientResult Client::Gone()
{
    Disconnect();
    return {StatusGone, "The host closed the connection."};
}

ClientResult Client::Connect(const std::string& MachineRoot)
{
    return ConnectSocket(SocketPath(MachineRoot));
}

ClientResult Client::ConnectSocket(const std::string& Path)
{
    Disconnect();
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    if (Path.size() >= sizeof(Addr.sun_path))
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's socket path is too long: " + Path + "."};
    std::memcpy(Addr.sun_path, Path.c_str(), Path.size() + 1);
    m_Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0 || ::connect(m_Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) {
        Disconnect();
        return {static_cast<int32_t>(STATUS_OBJECT_NAME_NOT_FOUND),
                "No host is running on this machine (nothing answers at " + Path + ")."};
    }
    Writer W;
    W.U16(ProtocolVersion);
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::Hello), W.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    uint16_t Version;
    uint8_t Admin;
    if (!R.U16(Version) || !R.U8(Admin) || !R.Done()) {
        Disconnect();
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's hello is malformed."};
    }
    m_Administrator = Admin != 0;
    return {};
}

ClientResult Client::Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest)
{
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the host."};
    if (!SendMessage(m_Fd, Type, Payload))
        return Gone();
    for (;;) {
        Header H;
        std::vector<uint8_t> P;
        if (ReceiveMessage(m_Fd, H, P) != ReceiveResult::Ok)
            return Gone();
        // Trace events still in flight ahead of the reply are skipped here.
        if (H.Type == static_cast<uint16_t>(MessageType::TraceEvent))
            continue;
        Reader R(P);
        ClientResult Res;
        if (!R.I32(Res.Status) || !R.Text(Res.Message, MaxPayload)) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
        }
        const size_t Head = 4 + 4 + Res.Message.size();
        Rest.assign(P.begin() + static_cast<std::ptrdiff_t>(Head), P.end());
        if (H.Type != (Type | ReplyFlag) && H.Type != ReplyFlag) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host answered another request."};
        }
        if (H.Type == ReplyFlag)
            Disconnect(); // the host ended the connection after a broken header
        return Res;
    }
}

ClientResult Client::OpenInterface(const uint8_t InterfaceClass[16], const std::string& Reference, uint32_t& Handle,
                                   std::string* SymbolicLink)
{
    Writer W;
    W.Raw(InterfaceClass, 16).Text(Reference);
    return Open(MessageType::OpenInterface, W, Handle, SymbolicLink);
}

ClientResult Client::OpenLink(const std::string& Link, uint32_t& Handle)
{
    Writer W;
    W.Text(Link);
    return Open(MessageType::OpenLink, W, Handle, nullptr);
}

ClientResult Client::Open(MessageType Type, const Writer& Request, uint32_t& Handle, std::string* SymbolicLink)
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(Type), Request.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    std::string Link;
    if (!R.U32(Handle) || !R.Text(Link) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    if (SymbolicLink)
        *SymbolicLink = Link;
    return Res;
}

ClientResult Client::CloseHandle(uint32_t Handle)
{
    Writer W;
    W.U32(Handle);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::CloseHandle), W.Data(), Rest);
}

ClientResult Client::Ioctl(uint32_t Handle, uint32_t Code, const std::vector<uint8_t>& Input, uint32_t OutputBytes,
                           std::vector<uint8_t>& Output, uint32_t* Returned)
{
    Writer W;
    W.U32(Handle).U32(Code).Bytes(Input.data(), Input.size()).U32(OutputBytes);
    W.Bytes(Output.data(), std::min<size_t>(Output.size(), OutputBytes));
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::Ioctl), W.Data(), Rest);
    if (Rest.empty())
        return Res;
    Reader R(Rest);
    uint32_t Ret;
    if (!R.U32(Ret) || !R.Bytes(Output, MaxIoctlOutput) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    if (Returned)
        *Returned = Ret;
    return Res;
}

ClientResult Client::AudioOpen(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                               std::vector<uint8_t>& StreamFormat, std::string* Link)
{
    Writer W;
    W.U8(Exclusive ? 1 : 0).Bytes(WaveFormatEx.data(), WaveFormatEx.size()).U64(TotalFrames);
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioOpen), W.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    std::string L;
    if (!R.Bytes(StreamFormat, 4096) || !R.Text(L) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    if (Link)
        *Link = L;
    return Res;
}

bool Client::AudioData(const void* Data, size_t Bytes)
{
    if (m_Fd < 0)
        return false;
    Writer W;
    W.Bytes(Data, Bytes);
    if (!SendMessage(m_Fd, static_cast<uint16_t>(MessageType::AudioData), W.Data())) {
        Disconnect();
        return false;
    }
    return true;
}

ClientResult Client::AudioFinish()
{
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::AudioFinish), {}, Rest);
}

ClientResult Client::AudioProgress(AudioProgressRecord& Progress)
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioProgress), {}, Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    if (!DecodeProgress(R, Progress) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    return Res;
}

ClientResult Client::AudioClose()
{
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::AudioClose), {}, Rest);
}

ClientResult Client::TraceStart(const std::string& Provider, uint8_t Level)
{
    Writer W;
    W.Text(Provider).U8(Level);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::TraceStart), W.Data(), Rest);
}

bool Client::NextEvent(TraceEventRecord& Event, std::chrono::milliseconds Timeout)
{
    if (m_Fd < 0)
        return false;
    pollfd P{m_Fd, POLLIN, 0};
    const int r = ::poll(&P, 1, static_cast<int>(Timeout.count()));
    if (r <= 0)
        return false;
    Header H;
    std::vector<uint8_t> Payload;
    if (ReceiveMessage(m_Fd, H, Payload) != ReceiveResult::Ok ||
        H.Type != static_cast<uint16_t>(MessageType::TraceEvent) || !ParseEvent(Payload, Event)) {
        Disconnect();
        return false;
    }
    return true;
}

ClientResult Client::TraceStop(std::vector<TraceEventRecord>* Tail)
{
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the host."};
    const uint16_t Type = static_cast<uint16_t>(MessageType::TraceStop);
    if (!SendMessage(m_Fd, Type, {}))
        return Gone();
    for (;;) {
        Header H;
        std::vector<uint8_t> P;
        if (ReceiveMessage(m_Fd, H, P) != ReceiveResult::Ok)
            return Gone();
        if (H.Type == static_cast<uint16_t>(MessageType::TraceEvent)) {
            TraceEventRecord E;
            if (Tail && ParseEvent(P, E))
                Tail->push_back(std::move(E));
            continue;
        }
        Reader R(P);
        ClientResult Res;
        if (H.Type != (Type | ReplyFlag) || !R.I32(Res.Status) || !R.Text(Res.Message, MaxPayload)) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
        }
        return Res;
    }
}

ClientResult Client::Machine(MachineRequest Request, const std::string& InstanceId)
{
    Writer W;
    W.U8(static_cast<uint8_t>(Request)).Text(InstanceId);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::Machine), W.Data(), Rest);
}

} // namespace tshost

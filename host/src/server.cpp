#include "server.h"

#include "audiosession.h"
#include "text.h"
#include "tracesession.h"

#include <standin/kernel.h>
#include <standin/portcls.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshost {

struct Server::Connection {
    int Fd = -1;
    bool Administrator = false;
    uint32_t Uid = 0;
    standin::kernel::CallerToken Token() const { return {Uid, Administrator}; }
    std::atomic<bool> Done{false};
    std::thread Thread;
};

namespace {

std::vector<uint8_t> ReplyHead(NTSTATUS Status, std::string_view Message, Writer& Rest)
{
    Writer W;
    W.I32(Status).Text(Message);
    W.Raw(Rest.Data().data(), Rest.Data().size());
    return W.Data();
}

bool Reply(int Fd, uint16_t Type, NTSTATUS Status, std::string_view Message, Writer Rest = {})
{
    return SendMessage(Fd, static_cast<uint16_t>(Type | ReplyFlag), ReplyHead(Status, Message, Rest));
}

std::string StatusLine(NTSTATUS S)
{
    return standin::audioengine::StatusText(S);
}

// Per connection: the handles it opened and its audio stream, both ended
// with it.
struct Session {
    std::map<uint32_t, HANDLE> Handles;
    uint32_t NextHandle = 1;
    std::unique_ptr<AudioSession> Audio;
    std::string AudioError; // a failed push, told with the next reply

    ~Session()
    {
        if (Audio)
            Audio->Close();
        for (auto& [Id, H] : Handles)
            standin::ks::Close(H);
    }
};

// Opens the filter behind an interface for the session and answers with its
// handle and link.
bool OpenFound(int Fd, uint16_t Type, Session& S, const standin::io::DeviceInterface& Found,
               const standin::kernel::CallerToken& Token)
{
    HANDLE Filter = nullptr;
    // The driver sees the open coming from this client, with its rights.
    const standin::kernel::UserCaller Caller(Token);
    const NTSTATUS St = standin::ks::OpenFilter(Found.SymbolicLink, &Filter);
    if (!NT_SUCCESS(St))
        return Reply(Fd, Type, St, "The device interface cannot be opened (" + StatusLine(St) + ").");
    const uint32_t Id = S.NextHandle++;
    S.Handles[Id] = Filter;
    Writer W;
    W.U32(Id).Text(ToUtf8(Found.SymbolicLink));
    return Reply(Fd, Type, STATUS_SUCCESS, "", W);
}

wchar_t FoldAscii(wchar_t C)
{
    return C >= L'a' && C <= L'z' ? wchar_t(C - L'a' + L'A') : C;
}

// The enabled interface with this link, ignoring case as the object
// manager does: \??\<instance>#{class}[\<reference>].
std::optional<standin::io::DeviceInterface> EnabledInterfaceOfLink(const std::wstring& Link)
{
    const std::wstring Head = Link.substr(0, Link.find(L'\\', 4));
    uint8_t Class[16];
    if (Link.rfind(L"\\??\\", 0) != 0 || Head.size() < 4 + 38 ||
        !ParseGuid(ToUtf8(Head.substr(Head.size() - 38)), Class))
        return std::nullopt;
    GUID ClassGuid;
    std::memcpy(&ClassGuid, Class, sizeof(ClassGuid));
    for (auto& I : standin::io::InterfacesOfClass(ClassGuid)) {
        if (I.SymbolicLink.size() == Link.size() &&
            std::equal(Link.begin(), Link.end(), I.SymbolicLink.begin(),
                       [](wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); }))
            return I;
    }
    return std::nullopt;
}

} // namespace

Server::Server(Options O) : m_Options(std::move(O)) {}

Server::~Server()
{
    Stop();
}

void Server::LogInfo(const std::string& Line)
{
    if (m_Options.Log)
        m_Options.Log->Info(Line);
}

bool Server::Answers(const std::string& SocketPath)
{
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    if (SocketPath.size() >= sizeof(Addr.sun_path))
        return false;
    std::memcpy(Addr.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
    const int Probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Probe < 0)
        return false;
    const bool Live = ::connect(Probe, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) == 0;
    ::close(Probe);
    return Live;
}

bool Server::Start(std::string& Error)
{
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    if (m_Options.SocketPath.size() >= sizeof(Addr.sun_path)) {
        Error = "The machine root's path is too long for the host's socket (" + m_Options.SocketPath + ").";
        return false;
    }
    std::memcpy(Addr.sun_path, m_Options.SocketPath.c_str(), m_Options.SocketPath.size() + 1);

    // A socket that still answers belongs to a running host.
    if (Answers(m_Options.SocketPath)) {
        Error = "A host is already running on this machine root (" + m_Options.SocketPath + ").";
        return false;
    }
    ::unlink(m_Options.SocketPath.c_str());

    m_Listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Listen < 0 || ::bind(m_Listen, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 ||
        ::listen(m_Listen, 16) != 0) {
        Error = "The host cannot listen on " + m_Options.SocketPath + ": " + std::strerror(errno) + ".";
        if (m_Listen >= 0)
            ::close(m_Listen);
        m_Listen = -1;
        return false;
    }
    // Every user of the machine may connect, so the socket and the way to
    // it are open to all; the credentials decide what each may do.
    ::chmod(m_Options.SocketPath.c_str(), 0666);
    const std::string Folder = m_Options.SocketPath.substr(0, m_Options.SocketPath.rfind('/'));
    struct stat St{};
    if (!Folder.empty() && ::stat(Folder.c_str(), &St) == 0)
        ::chmod(Folder.c_str(), (St.st_mode & 07777) | S_IXGRP | S_IXOTH);
    m_Stopping = false;
    m_Acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::Stop()
{
    if (m_Listen < 0)
        return;
    m_Stopping = true;
    ::shutdown(m_Listen, SHUT_RDWR);
    if (m_Acceptor.joinable())
        m_Acceptor.join();
    ::close(m_Listen);
    m_Listen = -1;
    ::unlink(m_Options.SocketPath.c_str());
    {
        std::lock_guard Guard(m_Lock);
        for (auto& C : m_Connections)
            ::shutdown(C->Fd, SHUT_RDWR);
    }
    Reap(true);
}

size_t Server::Connections() const
{
    std::lock_guard Guard(m_Lock);
    size_t n = 0;
    for (auto& C : m_Connections)
        n += C->Done ? 0 : 1;
    return n;
}

void Server::Reap(bool All)
{
    std::list<std::unique_ptr<Connection>> Ended;
    {
        std::lock_guard Guard(m_Lock);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            if (All || (*it)->Done) {
                Ended.push_back(std::move(*it));
                it = m_Connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& C : Ended) {
        if (C->Thread.joinable())
            C->Thread.join();
        ::close(C->Fd);
    }
}

void Server::AcceptLoop()
{
    while (!m_Stopping) {
        const int Fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        Reap(false);
        auto C = std::make_unique<Connection>();
        C->Fd = Fd;
        ucred Cred{};
        socklen_t Len = sizeof(Cred);
        if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) == 0) {
            C->Uid = Cred.uid;
            C->Administrator = Cred.uid == 0;
        }
        Connection* Raw = C.get();
        std::lock_guard Guard(m_Lock);
        if (m_Stopping) {
            ::close(Fd);
            break;
        }
        m_Connections.push_back(std::move(C));
        Raw->Thread = std::thread([this, Raw] {
            Serve(*Raw);
            // The peer sees the end at once; the descriptor is closed when
            // the connection is reaped.
            ::shutdown(Raw->Fd, SHUT_RDWR);
            Raw->Done = true;
        });
    }
}

void Server::Serve(Connection& C)
{
    const int Fd = C.Fd;
    Session S;
    Header H;
    std::vector<uint8_t> Payload;
    for (;;) {
        const ReceiveResult RR = ReceiveMessage(Fd, H, Payload);
        if (RR == ReceiveResult::Closed)
            break;
        if (RR != ReceiveResult::Ok) {
            // The rest of the stream cannot be framed any more: say why and
            // end the connection.
            ++m_Refusals;
            Reply(Fd, 0, STATUS_INVALID_PARAMETER,
                  RR == ReceiveResult::TooLong ? "The message is longer than the host accepts."
                                               : "The host speaks another protocol version.");
            break;
        }
        Reader R(Payload);
        const auto Malformed = [&] {
            ++m_Refusals;
            return Reply(Fd, H.Type, STATUS_INVALID_PARAMETER, "The request is malformed.");
        };
        bool Alive = true;
        switch (static_cast<MessageType>(H.Type)) {
        case MessageType::Hello: {
            uint16_t Version;
            if (!R.U16(Version) || !R.Done()) {
                Alive = Malformed();
                break;
            }
            Writer W;
            W.U16(ProtocolVersion).U8(C.Administrator ? 1 : 0);
            Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "", W);
            break;
        }
        case MessageType::OpenInterface: {
            GUID Class;
            std::string Reference;
            if (!R.Raw(&Class, sizeof(Class)) || !R.Text(Reference) || !R.Done()) {
                Alive = Malformed();
                break;
            }
            const std::wstring Ref = ToUtf16(Reference);
            const standin::io::DeviceInterface* Found = nullptr;
            const auto List = standin::io::InterfacesOfClass(Class);
            for (const auto& I : List) {
                if (I.ReferenceString == Ref) {
                    Found = &I;
                    break;
                }
            }
            if (!Found) {
                Alive = Reply(Fd, H.Type, STATUS_OBJECT_NAME_NOT_FOUND,
                              "No enabled device interface of that class has the reference \"" + Reference + "\".");
                break;
            }
            Alive = OpenFound(Fd, H.Type, S, *Found, C.Token());
            break;
        }
        case MessageType::OpenLink: {
            std::string Link;
            if (!R.Text(Link) || !R.Done()) {
                Alive = Malformed();
                break;
            }
            const auto Found = EnabledInterfaceOfLink(ToUtf16(Link));
            if (!Found) {
                Alive = Reply(Fd, H.Type, STATUS_OBJECT_NAME_NOT_FOUND,
                              "No enabled device interface has the link \"" + Link + "\".");
                break;
            }
            Alive = OpenFound(Fd, H.Type, S, *Found, C.Token());
            break;
        }
        case MessageType::CloseHandle: {
            uint32_t Id;
            if (!R.U32(Id) || !R.Done()) {
                Alive = Malformed();
                break;
            }
            auto it = S.Handles.find(Id);
            if (it == S.Handles.end()) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_HANDLE, "No such handle.");
                break;
            }
            standin::ks::Close(it->second);
            S.Handles.erase(it);
            Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "");
            break;
        }
        case MessageType::Ioctl: {
            uint32_t Id, Code, OutBytes;
            std::vector<uint8_t> Input, Output;
            if (!R.U32(Id) || !R.U32(Code) || !R.Bytes(Input) || !R.U32(OutBytes) ||
                !R.Bytes(Output, MaxIoctlOutput) || !R.Done() || Output.size() > OutBytes) {
                Alive = Malformed();
                break;
            }
            auto it = S.Handles.find(Id);
            if (it == S.Handles.end()) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_HANDLE, "No such handle.");
                break;
            }
            if (Code != IOCTL_KS_PROPERTY) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_DEVICE_REQUEST, "Only property requests are served.");
                break;
            }
            if (OutBytes > MaxIoctlOutput) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_PARAMETER, "The output buffer is larger than the host allows.");
                break;
            }
            // Property handlers read the request where the client's bytes
            // end, so the buffers are exactly as long as the client said.
            Output.resize(OutBytes);
            ULONG Returned = 0;
            // The driver sees the request coming from this client, from
            // user mode, with the client's rights.
            const standin::kernel::UserCaller Caller(C.Token());
            const NTSTATUS St =
                standin::ks::DeviceIoControl(it->second, Code, Input.empty() ? nullptr : Input.data(),
                                             static_cast<ULONG>(Input.size()),
                                             Output.empty() ? nullptr : Output.data(), OutBytes, &Returned);
            Writer W;
            const uint32_t Copy = std::min<uint32_t>(Returned, OutBytes);
            W.U32(Returned).Bytes(Output.data(), NT_SUCCESS(St) ? Copy : 0);
            Alive = Reply(Fd, H.Type, St, "", W);
            break;
        }
        case MessageType::AudioOpen: {
            uint8_t Share;
            std::vector<uint8_t> Format;
            uint64_t Total;
            if (!R.U8(Share) || !R.Bytes(Format, 4096) || !R.U64(Total) || !R.Done() || Share > 1) {
                Alive = Malformed();
                break;
            }
            if (S.Audio) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_DEVICE_STATE, "This connection already has an audio stream.");
                break;
            }
            const auto Res = AudioSession::Open(Share == 1, Format, Total, S.Audio);
            if (!Res.Ok()) {
                S.Audio.reset();
                Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
                break;
            }
            S.AudioError.clear();
            const auto& Ext = S.Audio->Format().Data().WaveFormatExt;
            const size_t Bytes = S.Audio->Format().Extensible() ? sizeof(Ext) : sizeof(Ext.Format);
            Writer W;
            W.Bytes(&Ext, Bytes).Text(ToUtf8(S.Audio->Link()));
            LogInfo("audio stream opened for uid " + std::to_string(C.Uid) + ": " + S.Audio->Format().Describe() +
                    (Share ? " (exclusive)" : " (shared)"));
            Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "", W);
            break;
        }
        case MessageType::AudioData: {
            std::vector<uint8_t> Data;
            if (!R.Bytes(Data) || !R.Done()) {
                // No reply for data: the fault is told with the next reply.
                ++m_Refusals;
                S.AudioError = "Malformed audio data.";
                break;
            }
            if (!S.Audio) {
                S.AudioError = "Audio data arrived without an open stream.";
                break;
            }
            if (!S.AudioError.empty())
                break;
            const auto Res = S.Audio->Push(Data.data(), Data.size(), [this] { return !m_Stopping.load(); });
            if (!Res.Ok())
                S.AudioError = Res.Message;
            break;
        }
        case MessageType::AudioFinish:
        case MessageType::AudioProgress:
        case MessageType::AudioClose: {
            if (!R.Done()) {
                Alive = Malformed();
                break;
            }
            if (!S.Audio) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_DEVICE_STATE, "No audio stream is open.");
                break;
            }
            if (!S.AudioError.empty()) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_PARAMETER, S.AudioError);
                if (static_cast<MessageType>(H.Type) == MessageType::AudioClose) {
                    S.Audio.reset();
                    S.AudioError.clear();
                }
                break;
            }
            const auto Type = static_cast<MessageType>(H.Type);
            if (Type == MessageType::AudioFinish) {
                const auto Res = S.Audio->Finish();
                Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
            } else if (Type == MessageType::AudioProgress) {
                if (const auto Res = S.Audio->Health(); !Res.Ok()) {
                    Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
                    break;
                }
                Writer W;
                EncodeProgress(W, S.Audio->Progress());
                Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "", W);
            } else {
                S.Audio->Close();
                S.Audio.reset();
                LogInfo("audio stream closed for uid " + std::to_string(C.Uid));
                Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "");
            }
            break;
        }
        case MessageType::TraceStart: {
            std::string Provider;
            uint8_t Level;
            if (!R.Text(Provider, 256) || !R.U8(Level) || !R.Done() || Provider.empty()) {
                Alive = Malformed();
                break;
            }
            ForwardingSession Trace;
            uint8_t Id[16];
            if (ParseGuid(Provider, Id)) {
                GUID G;
                std::memcpy(&G, Id, sizeof(G));
                Trace.Enable(G, Level);
            } else {
                Trace.Enable(Provider, Level);
            }
            LogInfo("trace session for uid " + std::to_string(C.Uid) + " enables " + Provider);
            if (!Reply(Fd, H.Type, STATUS_SUCCESS, "")) {
                Alive = false;
                break;
            }
            const auto SendAll = [&](std::deque<TraceLine> Lines) {
                for (auto& L : Lines) {
                    Writer W;
                    W.Text(L.Name).I64(L.Timestamp).Text(L.Text).Text(L.Json);
                    if (!SendMessage(Fd, static_cast<uint16_t>(MessageType::TraceEvent), W.Data()))
                        return false;
                }
                return true;
            };
            // Events flow until the client stops the session or goes.
            for (;;) {
                if (!SendAll(Trace.Take(std::chrono::milliseconds(50)))) {
                    Alive = false;
                    break;
                }
                pollfd P{Fd, POLLIN, 0};
                if (::poll(&P, 1, 0) <= 0)
                    continue;
                Header H2;
                std::vector<uint8_t> P2;
                if (ReceiveMessage(Fd, H2, P2) != ReceiveResult::Ok) {
                    Alive = false;
                    break;
                }
                if (static_cast<MessageType>(H2.Type) == MessageType::TraceStop) {
                    Trace.Stop();
                    Alive = SendAll(Trace.Take(std::chrono::milliseconds(0)));
                    Writer W;
                    W.U64(Trace.Dropped());
                    Alive = Alive && Reply(Fd, H2.Type, STATUS_SUCCESS, "", W);
                    break;
                }
                ++m_Refusals;
                if (!Reply(Fd, H2.Type, STATUS_INVALID_DEVICE_STATE, "Only TraceStop is taken while a trace runs.")) {
                    Alive = false;
                    break;
                }
            }
            break;
        }
        case MessageType::Machine: {
            uint8_t Op;
            std::string Instance;
            if (!R.U8(Op) || !R.Text(Instance, 512) || !R.Done() || Op < uint8_t(MachineRequest::PowerD3) ||
                Op > uint8_t(MachineRequest::UninstallDevice)) {
                Alive = Malformed();
                break;
            }
            if (!C.Administrator) {
                LogInfo("machine request " + std::to_string(Op) + " refused for uid " + std::to_string(C.Uid));
                Alive = Reply(Fd, H.Type, STATUS_ACCESS_DENIED, "Machine requests need an administrator.");
                break;
            }
            if (!m_Options.Machine) {
                Alive = Reply(Fd, H.Type, STATUS_NOT_SUPPORTED, "This host has no machine to ask.");
                break;
            }
            LogInfo("machine request " + std::to_string(Op) + (Instance.empty() ? "" : " for " + Instance));
            const auto Res = m_Options.Machine->Request(static_cast<MachineRequest>(Op), Instance);
            Writer W;
            W.U8(Res.RebootNeeded ? 1 : 0);
            Alive = Reply(Fd, H.Type, Res.Status, Res.Message, W);
            break;
        }
        default:
            ++m_Refusals;
            Alive = Reply(Fd, H.Type, STATUS_NOT_SUPPORTED, "Unknown request " + std::to_string(H.Type) + ".");
            break;
        }
        if (!Alive)
            break;
    }
    if (S.Audio)
        LogInfo("client uid " + std::to_string(C.Uid) + " went with its audio stream open; the stream is ended");
}

} // namespace tshost

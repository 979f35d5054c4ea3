/*
 * Serves the host's Unix socket. One thread accepts connections, checks each peer's uid against
 * the connection limits and gives every admitted connection its own thread, which reads framed
 * requests until the peer goes. Each request is first offered to the platform's system-call entry;
 * what the entry does not take is handled here as an audio stream or a trace session. m_Lock
 * guards the connection list, the per-user audio counts and m_Stopping. A connection thread marks
 * itself Done under that lock and signals m_Ended, and Reap joins and closes finished connections
 * outside it.
 */
#include "server.h"

#include "audiosession.h"
#include "text.h"
#include "tracesession.h"

#include <ntstatus.h>
#include <standin/kernel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshost {

// Owned by m_Connections. Fd is closed only by Reap after Thread is joined, so the serving thread
// can use it until it returns.
struct Server::Connection {
    int Fd = -1;
    bool Administrator = false;
    uint32_t Uid = 0;
    // Set by the connection's own thread under m_Lock when Serve returns; counting skips Done
    // connections and Reap takes them.
    std::atomic<bool> Done{false};
    std::thread Thread;
};

namespace {

// Descriptors the machine keeps for itself beside its connections.
constexpr size_t DescriptorsOfTheMachine = 64;

// The largest request of a type: the machine's own, the host's services,
// and a small one for anything else (it is read, then refused).
uint32_t MaxRequestOf(uint16_t Type)
{
    // System calls are tested first, then the host's service types, which form a contiguous range
    // from AudioOpen to TraceStop. Any other type may still be up to 4096 bytes, so it is read
    // whole and then answered as unknown.
    if (standin::syscall::SystemCallEntry::IsSystemCall(Type))
        return standin::syscall::SystemCallEntry::MaxRequestBytes(Type);
    if (Type >= uint16_t(MessageType::AudioOpen) && Type <= uint16_t(MessageType::TraceStop))
        return MaxServiceRequestBytes(Type);
    return 4096;
}

// A message whose first byte carries a descriptor (SCM_RIGHTS); the rest
// of it, if the socket takes less at once, follows as any message does.
bool SendWithDescriptor(int To, uint16_t Type, const std::vector<uint8_t>& Payload, int Descriptor,
                        std::chrono::milliseconds Stall)
{
    uint8_t H[HeaderBytes];
    // Header and payload go in one buffer so the descriptor rides with the first bytes sent.
    EncodeHeader({static_cast<uint32_t>(Payload.size()), ProtocolVersion, Type}, H);
    std::vector<uint8_t> All(H, H + HeaderBytes);
    All.insert(All.end(), Payload.begin(), Payload.end());
    iovec Io{All.data(), All.size()};
    // The control buffer is aligned for cmsghdr and sized for one int, as CMSG_FIRSTHDR and
    // CMSG_DATA require.
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
    msghdr M{};
    M.msg_iov = &Io;
    M.msg_iovlen = 1;
    M.msg_control = Control;
    M.msg_controllen = sizeof(Control);
    cmsghdr* Cm = CMSG_FIRSTHDR(&M);
    Cm->cmsg_level = SOL_SOCKET;
    Cm->cmsg_type = SCM_RIGHTS;
    Cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(Cm), &Descriptor, sizeof(int));
    ssize_t Sent;
    for (;;) {
        // The send is non-blocking, and an interrupted call is retried at once.
        Sent = ::sendmsg(To, &M, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent >= 0 || errno != EINTR)
            break;
    }
    // If no bytes went or the buffer was full, the send waits once, for at most Stall; any other
    // error fails it.
    if (Sent <= 0) {
        if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Not even the first byte fitted: wait for room once, within the stall time.
        pollfd P{To, POLLOUT, 0};
        if (::poll(&P, 1, int(Stall.count())) <= 0)
            return false;
        Sent = ::sendmsg(To, &M, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent <= 0)
            return false;
    }
    if (size_t(Sent) == All.size())
        return true;
    // The descriptor went with the first bytes; the rest is plain.
    const auto Deadline = std::chrono::steady_clock::now() + Stall;
    size_t Done = size_t(Sent);
    while (Done < All.size()) {
        const ssize_t n = ::send(To, All.data() + Done, All.size() - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            Done += size_t(n);
            continue;
        }
        // Interruptions and a full buffer wait for room; any other error ends the send.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        pollfd P{To, POLLOUT, 0};
        if (Left.count() <= 0 || ::poll(&P, 1, int(Left.count())) <= 0)
            return false;
    }
    return true;
}

} // namespace

// Per connection: its audio stream, ended with it (the handles are the
// platform's caller session's).
struct Server::Session {
    std::unique_ptr<AudioSession> Audio;
    std::string AudioError; // a failed push, told with the next reply
    Server* AudioOwner = nullptr; // set while a slot of the user's audio sessions is taken
    uint32_t Uid = 0;

    // Closes and drops the stream, then returns the user's slot. AudioOwner is cleared afterwards,
    // so a second call returns nothing.
    void EndAudio()
    {
        if (Audio)
            Audio->Close();
        Audio.reset();
        if (AudioOwner)
            AudioOwner->ReturnAudioSession(Uid);
        AudioOwner = nullptr;
    }
    // The slot comes back when the connection's Session goes out of scope at the end of Serve.
    ~Session() { EndAudio(); }
};

Server::Server(Options O)
    : m_Options(std::move(O)), m_Entry(standin::syscall::SystemCallEntry::Options{
                                   m_Options.Machine,
                                   [this](const standin::syscall::Caller& Who, std::string_view Line) {
                                       // The entry's log lines can carry caller text, so they are
                                       // escaped before they reach the log. Refusals go through
                                       // the rate-limited Refusal path instead.
                                       LogInfo("uid " + std::to_string(Who.Uid) + ": " + HostLog::Escape(Line));
                                   },
                                   [this](const standin::syscall::Caller& Who, std::string_view Line) {
                                       Refused(Who.Uid, "uid " + std::to_string(Who.Uid) + ": " + HostLog::Escape(Line));
                                   },
                                   m_Options.MaxHandlesPerUser})
{
}

Server::~Server()
{
    Stop();
}

// Without a log, nothing is written.
void Server::LogInfo(const std::string& Line)
{
    if (m_Options.Log)
        m_Options.Log->Info(Line);
}

void Server::Refused(uint32_t Uid, const std::string& Line)
{
    if (m_Options.Log)
        m_Options.Log->Refusal(Uid, Line);
}

bool Server::TakeAudioSession(uint32_t Uid)
{
    std::lock_guard Guard(m_Lock);
    // operator[] starts an unseen uid at zero. Example: with a limit of 2, a user's third open is
    // refused until one of the first two is returned.
    size_t& N = m_AudioSessions[Uid];
    if (N >= m_Options.MaxAudioSessionsPerUser)
        return false;
    ++N;
    return true;
}

void Server::ReturnAudioSession(uint32_t Uid)
{
    std::lock_guard Guard(m_Lock);
    const auto It = m_AudioSessions.find(Uid);
    // An entry that drops to zero is erased, so the map holds only users with open streams.
    if (It != m_AudioSessions.end() && --It->second == 0)
        m_AudioSessions.erase(It);
}

bool Server::Answers(const std::string& SocketPath)
{
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    // The path must leave room in sun_path for its terminating zero, which is copied along with
    // it.
    if (SocketPath.size() >= sizeof(Addr.sun_path))
        return false;
    std::memcpy(Addr.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
    const int Probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Probe < 0)
        return false;
    // Only a listening socket accepts the connect; a file left behind by a host that died refuses
    // it.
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

    // The stale file was unlinked just before, because bind fails on an existing path. The
    // listener is non-blocking, so accept4 never blocks the loop.
    m_Listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_Listen < 0 || ::bind(m_Listen, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 ||
        ::listen(m_Listen, 128) != 0) {
        Error = "The host cannot listen on " + m_Options.SocketPath + ": " + std::strerror(errno) + ".";
        if (m_Listen >= 0)
            ::close(m_Listen);
        m_Listen = -1;
        return false;
    }
    // Every user of the machine may connect, so the socket and the way to
    // it are open to all; the credentials decide what each may do.
    ::chmod(m_Options.SocketPath.c_str(), 0666);
    // Group and others get search permission on the folder, with its other bits kept, so they can
    // reach the socket.
    const std::string Folder = m_Options.SocketPath.substr(0, m_Options.SocketPath.rfind('/'));
    struct stat St{};
    if (!Folder.empty() && ::stat(Folder.c_str(), &St) == 0)
        ::chmod(Folder.c_str(), (St.st_mode & 07777) | S_IXGRP | S_IXOTH);
    // Connections stay within the process's descriptors, with room for
    // the machine's own (store, sockets, log): running out is what stops a
    // process from working at all (even a sanitizer's checks need a
    // descriptor, and fail as if memory were corrupt without one).
    rlimit Files{};
    if (::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur != RLIM_INFINITY) {
        // Example: a limit of 1024 leaves 960, and a limit of 128 or less keeps half of it. If
        // connections plus the administrator reserve exceed that room, the reserve is held to a
        // quarter of it and connections get the rest: 1000 plus 64 against 960 gives 896 plus 64.
        const size_t Room = Files.rlim_cur > 2 * DescriptorsOfTheMachine ? Files.rlim_cur - DescriptorsOfTheMachine
                                                                         : Files.rlim_cur / 2;
        if (m_Options.MaxConnections + m_Options.AdministratorReserve > Room) {
            m_Options.AdministratorReserve = std::min(m_Options.AdministratorReserve, Room / 4);
            m_Options.MaxConnections = Room - m_Options.AdministratorReserve;
            LogInfo("connections capped at " + std::to_string(m_Options.MaxConnections) + " (and " +
                    std::to_string(m_Options.AdministratorReserve) + " more for administrators) by the limit of " +
                    std::to_string(Files.rlim_cur) + " descriptors");
        }
    }
    // Cleared before the thread starts, since AcceptLoop runs only while it is false.
    m_Stopping = false;
    m_Acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::Stop()
{
    // Without a started listener there is nothing to stop, so a second Stop, such as the
    // destructor's, returns here.
    if (m_Listen < 0)
        return;
    {
        std::lock_guard Guard(m_Lock);
        // Set under m_Lock so that a back-off wait in AcceptLoop, which checks it under the same
        // lock, cannot miss the notify.
        m_Stopping = true;
    }
    m_Ended.notify_all();
    ::shutdown(m_Listen, SHUT_RDWR);
    // The acceptor sees m_Stopping within one 200 ms poll, or at once if it is in a back-off wait.
    if (m_Acceptor.joinable())
        m_Acceptor.join();
    ::close(m_Listen);
    m_Listen = -1;
    ::unlink(m_Options.SocketPath.c_str());
    {
        std::lock_guard Guard(m_Lock);
        // Shutting down each connection's socket ends its thread's read, so the joins in Reap
        // finish.
        for (auto& C : m_Connections)
            ::shutdown(C->Fd, SHUT_RDWR);
    }
    Reap(true);
}

size_t Server::Connections() const
{
    std::lock_guard Guard(m_Lock);
    size_t n = 0;
    // Finished connections that are not yet reaped are not counted.
    for (auto& C : m_Connections)
        n += C->Done ? 0 : 1;
    return n;
}

void Server::Reap(bool All)
{
    // Ended connections are moved out under m_Lock and joined after it is released; an ending
    // thread takes m_Lock to set Done, so a join made while holding it could wait for ever.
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
    // Out of descriptors or memory, accepting again at once would only
    // spin: the loop waits until a connection ends or the back-off passes,
    // doubling it up to a bound, and says so once per episode.
    constexpr auto FirstBackoff = std::chrono::milliseconds(5);
    constexpr auto LastBackoff = std::chrono::milliseconds(500);
    auto Backoff = FirstBackoff;
    bool Short = false;
    uint64_t Failed = 0;
    while (!m_Stopping) {
        // Ended connections give their descriptors back before the next
        // accept, not only when another client comes.
        Reap(false);
        pollfd P{m_Listen, POLLIN, 0};
        // The 200 ms timeout bounds how long a stop or a finished connection waits to be noticed.
        const int Ready = ::poll(&P, 1, 200);
        if (m_Stopping)
            break;
        if (Ready <= 0)
            continue;
        const int Fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) {
            const int Error = errno;
            // These errors concern one connection or an interrupted call, not a shortage, so they
            // are retried without back-off.
            if (Error == EINTR || Error == ECONNABORTED || Error == EAGAIN || Error == EWOULDBLOCK ||
                Error == EPROTO)
                continue;
            ++Failed;
            if (!Short) {
                Short = true;
                ++m_AcceptEpisodes;
                if (m_Options.Log)
                    m_Options.Log->Error(std::string("the host cannot accept connections (") + std::strerror(Error) +
                                         "); it backs off and goes on serving the connections it has");
            }
            std::unique_lock Guard(m_Lock);
            // The wait ends early when a connection ends or Stop is called. The back-off runs 5,
            // 10, 20 and on to 320 ms, then stays at 500 ms until an accept succeeds.
            m_Ended.wait_for(Guard, Backoff, [&] { return m_Stopping.load(); });
            Backoff = std::min(Backoff * 2, LastBackoff);
            continue;
        }
        // The first success after a shortage logs how many attempts failed and ends the episode.
        if (Short) {
            LogInfo("the host accepts connections again (" + std::to_string(Failed) + " attempts failed)");
            Short = false;
            Failed = 0;
        }
        Backoff = FirstBackoff;
        Admit(Fd);
    }
}

void Server::Admit(int Fd)
{
    ucred Cred{};
    socklen_t Len = sizeof(Cred);
    // The peer's uid comes from the kernel's credentials; a socket without them is closed
    // unanswered.
    if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) != 0) {
        ::close(Fd);
        return;
    }
    const uint32_t Uid = Cred.uid;
    // Uid 0 counts as the administrator: it is exempt from the per-user limit and may use the
    // reserve.
    const bool Administrator = Cred.uid == 0;
    // Refuses at once with a reason the client reads as its hello's reply.
    const auto Refuse = [&](const std::string& Why) {
        ++m_Refusals;
        Refused(Uid, "connection refused for uid " + std::to_string(Uid) + ": " + Why);
        const auto Payload = standin::syscall::ReplyPayload(STATUS_CONNECTION_REFUSED, Why);
        uint8_t H[HeaderBytes];
        EncodeHeader({static_cast<uint32_t>(Payload.size()), ProtocolVersion, ReplyFlag}, H);
        std::vector<uint8_t> All(H, H + HeaderBytes);
        All.insert(All.end(), Payload.begin(), Payload.end());
        // A new socket's buffer has room; never wait for a client here.
        (void)!::send(Fd, All.data(), All.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(Fd);
    };

    std::unique_lock Guard(m_Lock);
    if (m_Stopping) {
        ::close(Fd);
        return;
    }
    // Ended connections still awaiting Reap hold descriptors but are not counted.
    size_t Total = 0, OfUser = 0;
    for (const auto& C : m_Connections) {
        if (C->Done)
            continue;
        ++Total;
        OfUser += C->Uid == Uid ? 1 : 0;
    }
    // Example: with 100 connections and a reserve of 4, other users are refused at 100 live
    // connections and an administrator at 104.
    const size_t Limit = m_Options.MaxConnections + (Administrator ? m_Options.AdministratorReserve : 0);
    if (!Administrator && OfUser >= m_Options.MaxConnectionsPerUser) {
        Guard.unlock();
        return Refuse("this user has " + std::to_string(OfUser) + " connections open, as many as the host allows");
    }
    if (Total >= Limit) {
        Guard.unlock();
        return Refuse("the host serves as many connections as it can (" + std::to_string(Total) + ")");
    }
    auto C = std::make_unique<Connection>();
    C->Fd = Fd;
    C->Uid = Uid;
    C->Administrator = Administrator;
    Connection* Raw = C.get();
    try {
        // The thread gets a raw pointer, which stays valid because a Connection leaves
        // m_Connections only in Reap, and Reap joins the thread first. m_Lock is still held here,
        // so the thread cannot set Done before the connection is in the list.
        Raw->Thread = std::thread([this, Raw] {
            Serve(*Raw);
            // The peer sees the end at once; the descriptor is closed when
            // the connection is reaped.
            ::shutdown(Raw->Fd, SHUT_RDWR);
            {
                std::lock_guard Ending(m_Lock);
                Raw->Done = true;
            }
            m_Ended.notify_all();
        });
    } catch (const std::system_error&) {
        Guard.unlock();
        return Refuse("the host cannot start another connection now");
    }
    m_Connections.push_back(std::move(C));
}

void Server::Serve(Connection& C)
{
    const int Fd = C.Fd;
    // Every system call from this connection is made under its uid and administrator flag.
    standin::syscall::CallerSession Calls(m_Entry, {C.Uid, C.Administrator});
    // Destroyed when Serve returns, which ends any open stream and returns its slot.
    Session S;
    Header H;
    std::vector<uint8_t> Payload;
    // ReceiveMessage caps each payload by its type and gives up on a message that stalls longer
    // than StallTimeout.
    standin::syscall::ReceiveLimits Limits{MaxRequestOf, m_Options.StallTimeout};
    // A client that does not read what it is sent must not hold this
    // thread for ever either.
    const auto Stall = m_Options.StallTimeout;
    const auto SendMessage = [Stall](int To, uint16_t Type, const std::vector<uint8_t>& Payload) {
        return standin::syscall::SendMessage(To, Type, Payload, Stall);
    };
    const auto Reply = [&](int To, uint16_t Type, NTSTATUS Status, std::string_view Message,
                           const Writer& Rest = {}) {
        return SendMessage(To, static_cast<uint16_t>(Type | ReplyFlag),
                           standin::syscall::ReplyPayload(Status, Message, Rest));
    };
    for (;;) {
        const ReceiveResult RR = ReceiveMessage(Fd, H, Payload, Limits);
        if (RR == ReceiveResult::Closed)
            break;
        // A message that is too long, stalls or carries another version leaves the stream
        // unframed; the reply goes out with type 0 plus ReplyFlag.
        if (RR != ReceiveResult::Ok) {
            // The rest of the stream cannot be framed any more: say why and
            // end the connection.
            ++m_Refusals;
            const char* Why = RR == ReceiveResult::TooLong    ? "The message is longer than the host accepts."
                              : RR == ReceiveResult::Stalled ? "The message did not arrive in time."
                                                             : "The host speaks another protocol version.";
            Refused(C.Uid, "connection of uid " + std::to_string(C.Uid) + " ended: " + Why);
            Reply(Fd, 0, STATUS_INVALID_PARAMETER, Why);
            break;
        }
        // Requests the system-call entry takes are answered with its payload; only the types it
        // declines reach the switch.
        if (auto Answer = m_Entry.Dispatch(Calls, H.Type, Payload)) {
            if (!SendMessage(Fd, static_cast<uint16_t>(H.Type | ReplyFlag), *Answer))
                break;
            continue;
        }
        Reader R(Payload);
        const auto Malformed = [&] {
            ++m_Refusals;
            Refused(C.Uid, "malformed request " + std::to_string(H.Type) + " from uid " + std::to_string(C.Uid));
            return Reply(Fd, H.Type, STATUS_INVALID_PARAMETER, "The request is malformed.");
        };
        bool Alive = true;
        switch (static_cast<MessageType>(H.Type)) {
        case MessageType::AudioOpen: {
            uint8_t Share;
            std::vector<uint8_t> Format;
            uint64_t Total;
            // Share must be 0 or 1, and nothing may follow the total.
            if (!R.U8(Share) || !R.Bytes(Format, 4096) || !R.U64(Total) || !R.Done() || Share > 1) {
                Alive = Malformed();
                break;
            }
            if (S.Audio) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_DEVICE_STATE, "This connection already has an audio stream.");
                break;
            }
            // The slot is taken before the stream is opened; a failed open gives it back through
            // EndAudio.
            if (!TakeAudioSession(C.Uid)) {
                Refused(C.Uid, "audio stream refused for uid " + std::to_string(C.Uid) + ": as many open as allowed");
                Alive = Reply(Fd, H.Type, STATUS_INSUFFICIENT_RESOURCES,
                              "This user has as many audio streams open as the host allows (" +
                                  std::to_string(m_Options.MaxAudioSessionsPerUser) + ").");
                break;
            }
            // AudioOwner is set only once the slot is held, so EndAudio returns exactly the slot
            // that was taken.
            S.AudioOwner = this;
            S.Uid = C.Uid;
            const auto Res = AudioSession::Open(Share == 1, Format, Total, S.Audio);
            if (!Res.Ok()) {
                S.EndAudio();
                Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
                break;
            }
            S.AudioError.clear();
            const auto& Ext = S.Audio->Format().Data().WaveFormatExt;
            // Only the base format is sent unless the format is extensible.
            const size_t Bytes = S.Audio->Format().Extensible() ? sizeof(Ext) : sizeof(Ext.Format);
            RingSource& Ring = S.Audio->Ring();
            Writer W;
            W.Bytes(&Ext, Bytes).Text(ToUtf8(S.Audio->Link())).U32(Ring.DataOffset()).U32(Ring.CapacityFrames());
            LogInfo("audio stream opened for uid " + std::to_string(C.Uid) + ": " + S.Audio->Format().Describe() +
                    (Share ? " (exclusive)" : " (shared)") + ", ring of " + std::to_string(Ring.CapacityFrames()) +
                    " frames");
            // The ring goes with the reply; the host keeps only its mapping.
            Alive = SendWithDescriptor(Fd, uint16_t(H.Type | ReplyFlag),
                                       standin::syscall::ReplyPayload(STATUS_SUCCESS, "", W), Ring.Descriptor(),
                                       Stall);
            // Whether or not the send succeeded, the host's copy of the descriptor is closed; the
            // ring stays mapped in the host.
            Ring.CloseDescriptor();
            break;
        }
        case MessageType::AudioStart:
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
            // A failed push recorded earlier answers the next audio request in place of its
            // action; a close also ends the stream and clears the error.
            if (!S.AudioError.empty()) {
                Alive = Reply(Fd, H.Type, STATUS_INVALID_PARAMETER, S.AudioError);
                if (static_cast<MessageType>(H.Type) == MessageType::AudioClose) {
                    S.EndAudio();
                    S.AudioError.clear();
                }
                break;
            }
            const auto Type = static_cast<MessageType>(H.Type);
            if (Type == MessageType::AudioStart) {
                const auto Res = S.Audio->Start();
                Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
            } else if (Type == MessageType::AudioFinish) {
                const auto Res = S.Audio->Finish();
                Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
            } else if (Type == MessageType::AudioProgress) {
                // Progress is sent only while the stream is healthy; otherwise its status and
                // message are sent instead.
                if (const auto Res = S.Audio->Health(); !Res.Ok()) {
                    Alive = Reply(Fd, H.Type, Res.Status, Res.Message);
                    break;
                }
                Writer W;
                EncodeProgress(W, S.Audio->Progress());
                Alive = Reply(Fd, H.Type, STATUS_SUCCESS, "", W);
            } else {
                S.EndAudio();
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
            // As on Windows, where a session on a kernel provider needs an
            // administrator: the driver's events show what others play.
            if (!C.Administrator) {
                Refused(C.Uid, "trace session refused for uid " + std::to_string(C.Uid) + " (" +
                                   HostLog::Escape(Provider) + ")");
                Alive = Reply(Fd, H.Type, STATUS_ACCESS_DENIED, "Trace sessions need an administrator.");
                break;
            }
            ForwardingSession Trace;
            uint8_t Id[16];
            // A provider that parses as a GUID is enabled by id, and any other text by name.
            if (ParseGuid(Provider, Id)) {
                GUID G;
                std::memcpy(&G, Id, sizeof(G));
                Trace.Enable(G, Level);
            } else {
                Trace.Enable(Provider, Level);
            }
            LogInfo("trace session for uid " + std::to_string(C.Uid) + " enables " + HostLog::Escape(Provider));
            // The session's start is acknowledged before any event is sent.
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
                // Take waits up to 50 ms for events, then the socket is checked without waiting.
                // Events go out as TraceEvent messages, not replies.
                if (!SendAll(Trace.Take(std::chrono::milliseconds(50)))) {
                    Alive = false;
                    break;
                }
                pollfd P{Fd, POLLIN, 0};
                if (::poll(&P, 1, 0) <= 0)
                    continue;
                Header H2;
                std::vector<uint8_t> P2;
                // A message that cannot be framed ends the connection, as in the main loop.
                if (ReceiveMessage(Fd, H2, P2, Limits) != ReceiveResult::Ok) {
                    Alive = false;
                    break;
                }
                if (static_cast<MessageType>(H2.Type) == MessageType::TraceStop) {
                    // After Stop, the remaining events are drained without waiting, then the reply
                    // carries the count of dropped events.
                    Trace.Stop();
                    Alive = SendAll(Trace.Take(std::chrono::milliseconds(0)));
                    Writer W;
                    W.U64(Trace.Dropped());
                    Alive = Alive && Reply(Fd, H2.Type, STATUS_SUCCESS, "", W);
                    break;
                }
                ++m_Refusals;
                Refused(C.Uid, "request " + std::to_string(H2.Type) + " refused during a trace for uid " +
                                   std::to_string(C.Uid));
                // Any other request is refused, but the trace goes on.
                if (!Reply(Fd, H2.Type, STATUS_INVALID_DEVICE_STATE, "Only TraceStop is taken while a trace runs.")) {
                    Alive = false;
                    break;
                }
            }
            break;
        }
        default:
            ++m_Refusals;
            Refused(C.Uid, "unknown request " + std::to_string(H.Type) + " from uid " + std::to_string(C.Uid));
            Alive = Reply(Fd, H.Type, STATUS_NOT_SUPPORTED, "Unknown request " + std::to_string(H.Type) + ".");
            break;
        }
        if (!Alive)
            break;
    }
    // Session's destructor ends the stream once Serve returns.
    if (S.Audio)
        LogInfo("client uid " + std::to_string(C.Uid) + " went with its audio stream open; the stream is ended");
}

} // namespace tshost

#pragma once
// The host's socket: accepts user-mode programs of the machine and serves
// their requests, one thread per connection. The machine's system calls go
// to the platform's entry; the host serves its own (audio and trace
// sessions). Who is an administrator comes from the peer's credentials:
// root is, everyone else is not.
//
// Whatever a user sends must not stop the host, exhaust it or forge its log:
// connections are capped per user and in total (administrators keep a
// reserve beyond the total), a message must arrive in full within a time
// once it has begun, each message type has its largest size, and audio
// sessions and handles are capped per user. An audio session's frames come
// through a ring of at most AudioSession::RingBytesLimit that the host makes
// and shares with the program (so a user holds at most that many rings);
// nothing the program writes there is trusted.
#include "hostlog.h"
#include "machinecontrol.h"

#include <standin/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tshost {

class Server {
public:
    struct Options {
        std::string SocketPath;
        MachineControl* Machine = nullptr; // machine requests refused without one
        HostLog* Log = nullptr;
        // Connections one user other than an administrator may hold.
        size_t MaxConnectionsPerUser = 32;
        // Connections of all users together; administrators may open
        // AdministratorReserve more beyond it.
        size_t MaxConnections = 256;
        size_t AdministratorReserve = 16;
        // A message that has begun must be complete within this time, and a
        // reply must leave within it.
        std::chrono::milliseconds StallTimeout{5000};
        size_t MaxAudioSessionsPerUser = 4;
        size_t MaxHandlesPerUser = 64;
    };
    explicit Server(Options O);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with a sentence in Error. A socket left by a
    // host that is gone is replaced; one that answers is not.
    bool Start(std::string& Error);
    // Whether a host answers at the socket path.
    static bool Answers(const std::string& SocketPath);
    // Ends every connection (each ends its audio stream and trace session)
    // and stops listening.
    void Stop();

    // Connections being served now.
    size_t Connections() const;
    // Requests refused as malformed or unknown, connections ended for a
    // broken or stalled message, and connections refused for a cap, since
    // the start.
    uint64_t Refusals() const { return m_Refusals + m_Entry.Refusals(); }
    // Times the accept loop ran out of a resource (descriptors, memory) and
    // backed off, counted once per episode.
    uint64_t AcceptEpisodes() const { return m_AcceptEpisodes; }

private:
    struct Connection;
    struct Session;
    void AcceptLoop();
    void Admit(int Fd);
    void Serve(Connection& C);
    void Reap(bool All);
    void LogInfo(const std::string& Line);
    void Refused(uint32_t Uid, const std::string& Line);
    bool TakeAudioSession(uint32_t Uid);
    void ReturnAudioSession(uint32_t Uid);

    Options m_Options;
    standin::syscall::SystemCallEntry m_Entry;
    int m_Listen = -1;
    std::thread m_Acceptor;
    std::atomic<bool> m_Stopping{false};
    mutable std::mutex m_Lock;
    std::condition_variable m_Ended; // a connection ended: a descriptor may be free
    std::list<std::unique_ptr<Connection>> m_Connections;
    std::map<uint32_t, size_t> m_AudioSessions; // by user
    std::atomic<uint64_t> m_Refusals{0};
    std::atomic<uint64_t> m_AcceptEpisodes{0};
};

} // namespace tshost

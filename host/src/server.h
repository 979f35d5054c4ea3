#pragma once
// The host's socket: accepts user-mode programs of the machine and serves
// their requests, one thread per connection. Who is an administrator comes
// from the peer's credentials: root is, everyone else is not.
#include "hostlog.h"
#include "machinecontrol.h"

#include <atomic>
#include <list>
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
    // Requests refused as malformed or unknown, and connections ended for a
    // broken header, since the start.
    uint64_t Refusals() const { return m_Refusals; }

private:
    struct Connection;
    void AcceptLoop();
    void Serve(Connection& C);
    void Reap(bool All);
    void LogInfo(const std::string& Line);

    Options m_Options;
    int m_Listen = -1;
    std::thread m_Acceptor;
    std::atomic<bool> m_Stopping{false};
    mutable std::mutex m_Lock;
    std::list<std::unique_ptr<Connection>> m_Connections;
    std::atomic<uint64_t> m_Refusals{0};
};

} // namespace tshost

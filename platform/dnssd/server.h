#pragma once
// An embedded avahi-core responder on a threaded poll: the one place that
// configures it. Callbacks of avahi objects run on the poll's thread with
// the poll lock held; everyone else takes the lock first.
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace standin::mdns {

class Server {
public:
    struct Options {
        std::vector<std::string> Interfaces; // empty: none
        bool Publish = false;
        bool PublishHostAddresses = true; // the host's A records and their reverse PTRs
        std::string HostName; // when publishing; empty: the machine's
        AvahiServerCallback StateCallback = nullptr;
        void* Context = nullptr;
    };
    Server() = default;
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the responder in the calling thread's network namespace and
    // starts its thread. False with Error set on failure.
    bool Start(const Options& O, std::string* Error);
    // Stops the thread and frees the responder (withdrawing what it announced).
    void Stop();

    void Lock() { avahi_threaded_poll_lock(m_Poll); }
    void Unlock() { avahi_threaded_poll_unlock(m_Poll); }
    AvahiServer* Get() const { return m_Server; }

private:
    AvahiThreadedPoll* m_Poll = nullptr;
    AvahiServer* m_Server = nullptr;
};

} // namespace standin::mdns

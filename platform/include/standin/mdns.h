#pragma once
// Multicast DNS on this machine (a machine matter, not Windows): which interfaces it
// uses, a service announced by a program that is not on Windows (a network
// peer), and the controls tests use on the DNS-SD client of windns.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standin::mdns {

// The machine root's setting: the file "mdns-interfaces" in the root names
// the interfaces multicast DNS uses, separated by white space; "#" starts a
// comment; "*" means every multicast interface. Without the file: "lo".
// An empty list means none.
inline constexpr const char* InterfacesSettingFile = "mdns-interfaces";
std::vector<std::string> MachineInterfaces();

// Service instances announced on the given interfaces while the object
// lives, withdrawn (goodbye packets) when it ends. Runs an embedded mDNS
// responder of its own in the network namespace of the creating thread.
struct ServiceDescription {
    std::string Name;             // instance name, UTF-8, at most 63 bytes
    std::string Type;             // "_name._udp"
    uint16_t Port = 0;
    std::vector<std::string> Txt; // "key=value" strings, each 1 to 255 bytes
    std::string Host;             // target host; empty: the responder's own
};

struct ResponderOptions {
    std::vector<std::string> Interfaces; // as in the machine setting
    std::string HostName;                // empty: the machine's host name
};

class Announcement {
public:
    // Null with Error set when the responder cannot start or a service is
    // refused (bad name, type or TXT).
    static std::unique_ptr<Announcement> Start(const std::vector<ServiceDescription>& Services,
                                               const ResponderOptions& Options, std::string* Error);
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    // The instance name in use for the Index-th service: another
    // responder's claim on the name makes it "Name #2" and so on.
    std::string Name(size_t Index = 0) const;
    // True once every name is probed and announced.
    bool Established() const;

    struct State;

private:
    explicit Announcement(std::unique_ptr<State> S);
    std::unique_ptr<State> m_State;
};

// Ends the DNS-SD client's engine of this process now (its threads and
// sockets) after delivering the callbacks already due; the next request
// starts a new one in the network namespace of the calling thread. Requests
// still running end without a callback.
void ResetClient();

} // namespace standin::mdns

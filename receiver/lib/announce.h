#pragma once
// The receiver's DNS-SD announcement: one instance of "_tessora._udp" named
// after the receiver, with the TXT keys a sender checks (txtvers, pv) and
// shows (id, model).
#include <standin/mdns.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace receiver {

struct AnnounceConfig {
    std::string Name;                    // instance name; empty: the host name
    std::string Id;                      // empty: derived from the machine and the port
    std::string Model = "tsreceiver";
    std::vector<std::string> Interfaces = {"lo"};
    uint16_t Port = 0;
};

inline constexpr const char* ServiceType = "_tessora._udp";

// The TXT strings of the announcement, in the order they are sent.
std::vector<std::string> AnnounceTxt(const AnnounceConfig& Config);
// Starts announcing; null with Error set when it cannot.
std::unique_ptr<standin::mdns::Announcement> Announce(const AnnounceConfig& Config, std::string* Error);

} // namespace receiver

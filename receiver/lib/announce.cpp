/*
 * Builds and starts the receiver's DNS-SD announcement. AnnounceTxt assembles the TXT strings and
 * fills in a derived id when the config gives none. Announce wraps them with the instance name,
 * service type, port and interfaces into one service description and hands it to the mDNS
 * responder.
 */
#include "announce.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace receiver {

namespace {

std::string HostName()
{
    char Name[256] = {};
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the name
    // always ends in a zero byte even if it was cut. A failing call or an empty name falls back to
    // "receiver".
    if (gethostname(Name, sizeof(Name) - 1) != 0 || Name[0] == '\0')
        return "receiver";
    return Name;
}

// Stable across restarts of the same receiver: the machine's id (or host
// name) and the port, hashed (FNV-1a, 64 bits).
std::string DefaultId(uint16_t Port)
{
    std::string Seed;
    // Reads only the file's first whitespace-separated word. A missing or unreadable file leaves
    // Seed empty, and the host name is used instead.
    std::ifstream("/etc/machine-id") >> Seed;
    if (Seed.empty())
        Seed = HostName();
    // The port is appended after a colon, so two receivers on one machine with different ports get
    // different ids.
    Seed += ":" + std::to_string(Port);
    uint64_t H = 0xcbf29ce484222325ull;
    for (unsigned char c : Seed)
        H = (H ^ c) * 0x100000001b3ull;
    char Text[17];
    // The 64-bit hash is printed as exactly 16 zero-padded lowercase hex digits; Text holds those
    // 16 digits and the closing zero.
    std::snprintf(Text, sizeof(Text), "%016llx", static_cast<unsigned long long>(H));
    return Text;
}

} // namespace

std::vector<std::string> AnnounceTxt(const AnnounceConfig& Config)
{
    // The strings are returned in this fixed order: txtvers, pv, id, model.
    return {"txtvers=1", "pv=1", "id=" + (Config.Id.empty() ? DefaultId(Config.Port) : Config.Id),
            "model=" + Config.Model};
}

std::unique_ptr<standin::mdns::Announcement> Announce(const AnnounceConfig& Config, std::string* Error)
{
    standin::mdns::ServiceDescription S;
    // An empty instance name takes the host name, or "receiver" if the host name cannot be read.
    S.Name = Config.Name.empty() ? HostName() : Config.Name;
    S.Type = ServiceType;
    S.Port = Config.Port;
    S.Txt = AnnounceTxt(Config);
    standin::mdns::ResponderOptions O;
    O.Interfaces = Config.Interfaces;
    return standin::mdns::Announcement::Start({S}, O, Error);
}

} // namespace receiver

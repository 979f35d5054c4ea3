// Services announced by an embedded responder of their own: the network
// peer's side of DNS-SD.
#include "server.h"

#include <standin/mdns.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/publish.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace standin::mdns {

namespace {

// One service in its own entry group, so that a collision renames only it.
struct Entry {
    // Copied from the description at Start. Name starts as the description's instance name and
    // changes on each collision.
    ServiceDescription Service;
    std::string Name; // guarded by the state's lock
    // Created on first registration and reused after each reset.
    AvahiSEntryGroup* Group = nullptr;
    // Set by the group callback and read by Established without taking any lock.
    std::atomic<bool> Established{false};
    // Back pointer, used for the name lock and for the host name the services point at.
    struct Announcement::State* Owner = nullptr;
};

} // namespace

struct Announcement::State {
    std::vector<std::unique_ptr<Entry>> Entries;
    Server Responder;
    mutable std::mutex NameLock;
    // Names of the interfaces whose addresses are published; "*" allows every interface.
    std::vector<std::string> Interfaces;
    // The host the services point at, with A records of its own and no
    // reverse PTR: another responder on the same machine (a system daemon)
    // owns the reverse mapping of the shared address, and claiming it
    // would be an endless conflict.
    std::string Host; // "name.local"
    // Null until the server first runs; OnServer relies on this to register only once.
    AvahiSEntryGroup* HostGroup = nullptr;

    bool Allowed(const char* Interface) const
    {
        for (const auto& I : Interfaces)
            if (I == "*" || I == Interface)
                return true;
        return false;
    }

    // Adds an A record for each allowed, up interface's IPv4 address to one group, then commits
    // it. If the group cannot be made or getifaddrs fails, nothing is committed and the host has
    // no address.
    void RegisterHost(AvahiServer* S)
    {
        if (!HostGroup)
            HostGroup = avahi_s_entry_group_new(S, &State::OnHostGroup, this);
        if (!HostGroup)
            return;
        ifaddrs* List = nullptr;
        if (getifaddrs(&List) != 0)
            return;
        for (ifaddrs* A = List; A; A = A->ifa_next) {
            if (!A->ifa_addr || A->ifa_addr->sa_family != AF_INET || !(A->ifa_flags & IFF_UP) || !Allowed(A->ifa_name))
                continue;
            AvahiAddress Address{};
            Address.proto = AVAHI_PROTO_INET;
            Address.data.ipv4.address = reinterpret_cast<sockaddr_in*>(A->ifa_addr)->sin_addr.s_addr;
            avahi_server_add_address(S, HostGroup, AvahiIfIndex(if_nametoindex(A->ifa_name)), AVAHI_PROTO_INET,
                                     AVAHI_PUBLISH_NO_REVERSE, Host.c_str(), &Address);
        }
        freeifaddrs(List);
        avahi_s_entry_group_commit(HostGroup);
    }

    // Handles only a collision; every other state of the host group is ignored.
    static void OnHostGroup(AvahiServer* S, AvahiSEntryGroup* G, AvahiEntryGroupState St, void* Ctx)
    {
        auto* Self = static_cast<State*>(Ctx);
        if (St != AVAHI_ENTRY_GROUP_COLLISION)
            return;
        // Another host answers to this name: take the next one, and point
        // the services at it.
        const std::string Label = Self->Host.substr(0, Self->Host.rfind(".local"));
        char* Alt = avahi_alternative_host_name(Label.c_str());
        Self->Host = std::string(Alt) + ".local";
        avahi_free(Alt);
        avahi_s_entry_group_reset(G);
        Self->RegisterHost(S);
        // Each service is reset and registered again so its SRV record names the new host. A
        // service with a Host of its own is re-registered as well, unchanged.
        for (auto& E : Self->Entries) {
            if (E->Group)
                avahi_s_entry_group_reset(E->Group);
            E->Established = false;
            Register(S, *E);
        }
    }

    std::string NameOf(const Entry& E) const
    {
        std::lock_guard<std::mutex> L(NameLock);
        // Returns a copy, because a collision callback may change Name meanwhile.
        return E.Name;
    }

    // On the poll thread (or inside avahi_server_new), poll lock held.
    static void Register(AvahiServer* S, Entry& E)
    {
        // Builds the TXT list and adds the service under its current name, on IPv4 only, targeting
        // the service's own Host or else the shared one. The group is committed only when the add
        // succeeds; otherwise it stays uncommitted and Established stays false.
        if (!E.Group)
            E.Group = avahi_s_entry_group_new(S, &State::OnGroup, &E);
        if (!E.Group)
            return;
        AvahiStringList* Txt = nullptr;
        for (const auto& T : E.Service.Txt)
            Txt = avahi_string_list_add_arbitrary(Txt, reinterpret_cast<const uint8_t*>(T.data()), T.size());
        const std::string N = E.Owner->NameOf(E);
        if (avahi_server_add_service_strlst(S, E.Group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                            N.c_str(), E.Service.Type.c_str(), nullptr,
                                            E.Service.Host.empty() ? E.Owner->Host.c_str() : E.Service.Host.c_str(),
                                            E.Service.Port,
                                            Txt) == 0)
            avahi_s_entry_group_commit(E.Group);
        avahi_string_list_free(Txt);
    }

    // Registers the host and all services the first time the server reports running. Later running
    // states find HostGroup set and do nothing.
    static void OnServer(AvahiServer* S, AvahiServerState St, void* Ctx)
    {
        auto* Self = static_cast<State*>(Ctx);
        if (St == AVAHI_SERVER_RUNNING && !Self->HostGroup) {
            Self->RegisterHost(S);
            for (auto& E : Self->Entries)
                Register(S, *E);
        }
    }

    // A collision renames only this entry: avahi proposes an alternative to the current name, then
    // the group is emptied and filled again.
    static void OnGroup(AvahiServer* S, AvahiSEntryGroup* G, AvahiEntryGroupState St, void* Ctx)
    {
        auto* E = static_cast<Entry*>(Ctx);
        if (St == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            E->Established = true;
        } else if (St == AVAHI_ENTRY_GROUP_COLLISION) {
            E->Established = false;
            // NameOf takes and releases the lock before it is taken again to store the new name;
            // std::mutex is not recursive, so nesting the two would deadlock.
            char* Alt = avahi_alternative_service_name(E->Owner->NameOf(*E).c_str());
            {
                std::lock_guard<std::mutex> L(E->Owner->NameLock);
                E->Name = Alt;
            }
            avahi_free(Alt);
            avahi_s_entry_group_reset(G);
            Register(S, *E);
        }
    }
};

// Validates every description before anything starts, so one invalid description returns null with
// Error set and nothing announced. Error must be non-null.
std::unique_ptr<Announcement> Announcement::Start(const std::vector<ServiceDescription>& Services,
                                                  const ResponderOptions& Options, std::string* Error)
{
    auto S = std::make_unique<State>();
    for (const auto& Service : Services) {
        if (!avahi_is_valid_service_name(Service.Name.c_str())) {
            *Error = "not a valid instance name: \"" + Service.Name + "\"";
            return nullptr;
        }
        if (!avahi_is_valid_service_type_strict(Service.Type.c_str())) {
            *Error = "not a valid service type: \"" + Service.Type + "\"";
            return nullptr;
        }
        // Each TXT string takes one length byte in DNS, hence the limit of 1 to 255 bytes.
        for (const auto& T : Service.Txt)
            if (T.empty() || T.size() > 255) {
                *Error = "a TXT string must have 1 to 255 bytes";
                return nullptr;
            }
        auto E = std::make_unique<Entry>();
        E->Service = Service;
        E->Name = Service.Name;
        E->Owner = S.get();
        S->Entries.push_back(std::move(E));
    }
    Server::Options O;
    O.Interfaces = Options.Interfaces;
    O.Publish = true;
    // Host addresses are left out of the responder's options; RegisterHost publishes them itself,
    // without the reverse PTR.
    O.PublishHostAddresses = false;
    O.HostName = Options.HostName;
    S->Interfaces = Options.Interfaces;
    if (Options.HostName.empty()) {
        char Name[256] = {};
        // Passing the size less one keeps a terminating zero even if the name is truncated; an
        // empty result falls back to "peer".
        gethostname(Name, sizeof(Name) - 1);
        S->Host = std::string(Name[0] ? Name : "peer") + ".local";
    } else {
        S->Host = Options.HostName + ".local";
    }
    O.StateCallback = &State::OnServer;
    // The context stays valid after S is moved into the Announcement, since moving a unique_ptr
    // does not move the State it owns.
    O.Context = S.get();
    if (!S->Responder.Start(O, Error))
        return nullptr;
    return std::unique_ptr<Announcement>(new Announcement(std::move(S)));
}

Announcement::Announcement(std::unique_ptr<State> S) : m_State(std::move(S)) {}

Announcement::~Announcement()
{
    // Freeing the responder sends the goodbyes for its records.
    m_State->Responder.Stop();
}

std::string Announcement::Name(size_t Index) const
{
    // Index follows the order of the Services given to Start; an index out of range gives an empty
    // string.
    return Index < m_State->Entries.size() ? m_State->NameOf(*m_State->Entries[Index]) : std::string();
}

bool Announcement::Established() const
{
    // True only when every service's group is established, and so also true when there are no
    // services.
    for (const auto& E : m_State->Entries)
        if (!E->Established)
            return false;
    return true;
}

} // namespace standin::mdns

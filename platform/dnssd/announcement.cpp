// A service announced by an embedded responder of its own: the network
// peer's side of DNS-SD.
#include "server.h"

#include <standin/mdns.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/publish.h>

#include <atomic>
#include <mutex>

namespace standin::mdns {

struct Announcement::State {
    ServiceDescription Service;
    Server Responder;
    AvahiSEntryGroup* Group = nullptr;
    mutable std::mutex NameLock;
    std::string Name;
    std::atomic<bool> Established{false};

    void SetName(std::string N)
    {
        std::lock_guard<std::mutex> L(NameLock);
        Name = std::move(N);
    }
    std::string CurrentName() const
    {
        std::lock_guard<std::mutex> L(NameLock);
        return Name;
    }

    // On the poll thread (or inside avahi_server_new), lock held.
    void Register(AvahiServer* S)
    {
        if (!Group)
            Group = avahi_s_entry_group_new(S, &State::OnGroup, this);
        if (!Group)
            return;
        AvahiStringList* Txt = nullptr;
        for (auto It = Service.Txt.begin(); It != Service.Txt.end(); ++It)
            Txt = avahi_string_list_add_arbitrary(Txt, reinterpret_cast<const uint8_t*>(It->data()), It->size());
        const std::string N = CurrentName();
        if (avahi_server_add_service_strlst(S, Group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), N.c_str(),
                                            Service.Type.c_str(), nullptr, nullptr, Service.Port, Txt) == 0)
            avahi_s_entry_group_commit(Group);
        avahi_string_list_free(Txt);
    }

    static void OnServer(AvahiServer* S, AvahiServerState St, void* Ctx)
    {
        auto* Self = static_cast<State*>(Ctx);
        if (St == AVAHI_SERVER_RUNNING) {
            Self->Register(S);
        } else if (St == AVAHI_SERVER_COLLISION) {
            // Another host answers to our host name: take the next one.
            if (Self->Group)
                avahi_s_entry_group_reset(Self->Group);
            Self->Established = false;
            char* Alt = avahi_alternative_host_name(avahi_server_get_host_name(S));
            avahi_server_set_host_name(S, Alt);
            avahi_free(Alt);
        }
    }

    static void OnGroup(AvahiServer* S, AvahiSEntryGroup* G, AvahiEntryGroupState St, void* Ctx)
    {
        auto* Self = static_cast<State*>(Ctx);
        if (St == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            Self->Established = true;
        } else if (St == AVAHI_ENTRY_GROUP_COLLISION) {
            Self->Established = false;
            char* Alt = avahi_alternative_service_name(Self->CurrentName().c_str());
            Self->SetName(Alt);
            avahi_free(Alt);
            avahi_s_entry_group_reset(G);
            Self->Register(S);
        }
    }
};

std::unique_ptr<Announcement> Announcement::Start(const ServiceDescription& Service, std::string* Error)
{
    if (!avahi_is_valid_service_name(Service.Name.c_str())) {
        *Error = "not a valid instance name: \"" + Service.Name + "\"";
        return nullptr;
    }
    if (!avahi_is_valid_service_type_strict(Service.Type.c_str())) {
        *Error = "not a valid service type: \"" + Service.Type + "\"";
        return nullptr;
    }
    for (const auto& T : Service.Txt)
        if (T.empty() || T.size() > 255) {
            *Error = "a TXT string must have 1 to 255 bytes";
            return nullptr;
        }
    auto S = std::make_unique<State>();
    S->Service = Service;
    S->Name = Service.Name;
    Server::Options O;
    O.Interfaces = Service.Interfaces;
    O.Publish = true;
    O.HostName = Service.HostName;
    O.StateCallback = &State::OnServer;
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

std::string Announcement::Name() const
{
    return m_State->CurrentName();
}

bool Announcement::Established() const
{
    return m_State->Established;
}

} // namespace standin::mdns

/*
 * Reads the machine's list of allowed interfaces and runs the avahi-core responder on its own poll
 * thread. Start configures the responder for IPv4 with no host info, workstation, domain or
 * wide-area records, and publishes only when the options ask for it. It then creates the poll, the
 * server and finally the poll thread, undoing earlier steps when a later one fails. Stop halts the
 * thread before freeing the server, so no callback runs during teardown.
 */
#include "server.h"

#include <standin/mdns.h>
#include <standin/store.h>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace standin::mdns {

namespace {

// avahi-core logs every interface it joins; a console program must stay
// quiet, so the log is dropped unless STANDIN_MDNS_LOG is set.
void Log(AvahiLogLevel Level, const char* Text)
{
    // Read once, on the first message.
    static const bool Enabled = std::getenv("STANDIN_MDNS_LOG") != nullptr;
    if (Enabled)
        std::fprintf(stderr, "mdns[%d]: %s\n", int(Level), Text);
}

} // namespace

std::vector<std::string> MachineInterfaces()
{
    // A missing file means loopback only. Otherwise each whitespace-separated word outside "#"
    // comments is an interface name. A file with no names yields an empty list, which Start turns
    // into no interface at all.
    std::ifstream In(standin::store::MachineRoot() + "/" + InterfacesSettingFile);
    if (!In)
        return {"lo"};
    std::vector<std::string> Out;
    std::string Line;
    while (std::getline(In, Line)) {
        Line = Line.substr(0, Line.find('#'));
        std::istringstream Words(Line);
        std::string W;
        while (Words >> W)
            Out.push_back(W);
    }
    return Out;
}

bool Server::Start(const Options& O, std::string* Error)
{
    static std::once_flag LogOnce;
    // The log function is process-wide, so it is installed once however many servers start.
    std::call_once(LogOnce, [] { avahi_set_log_function(Log); });

    AvahiServerConfig C;
    avahi_server_config_init(&C);
    C.use_ipv6 = 0;
    C.publish_hinfo = 0;
    C.publish_workstation = 0;
    C.publish_domain = 0;
    C.enable_wide_area = 0;
    C.publish_aaaa_on_ipv4 = 0;
    if (!O.Publish)
        C.disable_publishing = 1;
    if (!O.Publish || !O.PublishHostAddresses)
        C.publish_addresses = 0;
    if (!O.HostName.empty())
        C.host_name = avahi_strdup(O.HostName.c_str());
    // An empty allow list would mean every interface; no interface at all is
    // a name that none has (interface names have no spaces).
    const bool All = std::find(O.Interfaces.begin(), O.Interfaces.end(), "*") != O.Interfaces.end();
    if (!All) {
        if (O.Interfaces.empty())
            C.allow_interfaces = avahi_string_list_add(C.allow_interfaces, " none");
        for (const auto& I : O.Interfaces)
            C.allow_interfaces = avahi_string_list_add(C.allow_interfaces, I.c_str());
    }

    m_Poll = avahi_threaded_poll_new();
    if (!m_Poll) {
        avahi_server_config_free(&C);
        *Error = "cannot create the mDNS poll";
        return false;
    }
    int Status = 0;
    m_Server = avahi_server_new(avahi_threaded_poll_get(m_Poll), &C, O.StateCallback, O.Context, &Status);
    // The config is freed whether or not the server was created.
    avahi_server_config_free(&C);
    if (!m_Server) {
        *Error = std::string("mDNS responder: ") + avahi_strerror(Status);
        avahi_threaded_poll_free(m_Poll);
        m_Poll = nullptr;
        return false;
    }
    if (avahi_threaded_poll_start(m_Poll) < 0) {
        *Error = "cannot start the mDNS thread";
        avahi_server_free(m_Server);
        avahi_threaded_poll_free(m_Poll);
        m_Server = nullptr;
        m_Poll = nullptr;
        return false;
    }
    return true;
}

void Server::Stop()
{
    if (!m_Poll)
        return;
    // The poll thread is stopped first, so no avahi callback runs while the server is freed.
    avahi_threaded_poll_stop(m_Poll);
    if (m_Server)
        avahi_server_free(m_Server);
    avahi_threaded_poll_free(m_Poll);
    m_Server = nullptr;
    m_Poll = nullptr;
}

} // namespace standin::mdns

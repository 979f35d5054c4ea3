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
    static const bool Enabled = std::getenv("STANDIN_MDNS_LOG") != nullptr;
    if (Enabled)
        std::fprintf(stderr, "mdns[%d]: %s\n", int(Level), Text);
}

} // namespace

std::vector<std::string> MachineInterfaces()
{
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
    avahi_threaded_poll_stop(m_Poll);
    if (m_Server)
        avahi_server_free(m_Server);
    avahi_threaded_poll_free(m_Poll);
    m_Server = nullptr;
    m_Poll = nullptr;
}

std::u16string Utf8To16(std::string_view Text)
{
    std::u16string Out;
    Out.reserve(Text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    const auto* end = p + Text.size();
    while (p < end) {
        const unsigned char c = *p;
        char32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 3;
        } else {
            Out.push_back(u'\uFFFD');
            ++p;
            continue;
        }
        int k = 1;
        for (; k <= n; ++k) {
            if (p + k >= end || (p[k] & 0xC0) != 0x80)
                break;
            cp = cp << 6 | (p[k] & 0x3F);
        }
        const bool Overlong = (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
        if (k <= n || Overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            Out.push_back(u'\uFFFD');
            p += k; // the lead byte and the continuation bytes that fitted
            continue;
        }
        p += n + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Out.push_back(char16_t(0xD800 + (cp >> 10)));
            Out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            Out.push_back(char16_t(cp));
        }
    }
    return Out;
}

std::string Utf16To8(std::u16string_view Text)
{
    std::string Out;
    Out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        char32_t cp = Text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            Out.push_back(char(cp));
        } else if (cp < 0x800) {
            Out.push_back(char(0xC0 | cp >> 6));
            Out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            Out.push_back(char(0xE0 | cp >> 12));
            Out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            Out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            Out.push_back(char(0xF0 | cp >> 18));
            Out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
            Out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            Out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return Out;
}

} // namespace standin::mdns

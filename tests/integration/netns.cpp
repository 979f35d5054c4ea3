// Network namespace and loopback routes for PrivateNetwork (Linux only).
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tsrtest {
namespace {

// Each helper below returns an empty string on success and this "what: reason" text on failure.
std::string Failure(const std::string& What, int Errno)
{
    return What + ": " + std::strerror(Errno);
}

// A new network namespace's loopback starts down. The flags are read first and IFF_UP is ORed in,
// so the interface's other flags are written back unchanged.
std::string BringLoopbackUp()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Failure("socket", errno);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(s, SIOCGIFFLAGS, &r) < 0) {
        error = Failure("SIOCGIFFLAGS lo", errno);
    } else {
        r.ifr_flags = short(r.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &r) < 0)
            error = Failure("SIOCSIFFLAGS lo", errno);
    }
    ::close(s);
    return error;
}

// Appends one attribute at the aligned end of the message and grows nlmsg_len to cover it. The
// caller's buffer must have room: rtmsg plus three 4-byte attributes take NLMSG_LENGTH(12) = 28
// bytes, then 8 bytes each, so 52 of 256.
void AddAttribute(nlmsghdr* H, unsigned short Type, const void* Data, size_t Length)
{
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(H) + NLMSG_ALIGN(H->nlmsg_len));
    a->rta_type = Type;
    a->rta_len = (unsigned short)RTA_LENGTH(Length);
    std::memcpy(RTA_DATA(a), Data, Length);
    H->nlmsg_len = NLMSG_ALIGN(H->nlmsg_len) + RTA_ALIGN(a->rta_len);
}

// One local route to 127.0.0.0/Prefix in the local table, as the kernel
// makes it for the loopback's address: scope host, source 127.0.0.1.
std::string ChangeLocalRoute(bool Add, unsigned char Prefix)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return Failure("netlink socket", errno);

    alignas(nlmsghdr) char request[256] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(request);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h->nlmsg_type = Add ? RTM_NEWROUTE : RTM_DELROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (Add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    h->nlmsg_seq = 1;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = Prefix;
    r->rtm_table = RT_TABLE_LOCAL;
    r->rtm_protocol = RTPROT_KERNEL;
    r->rtm_scope = RT_SCOPE_HOST;
    r->rtm_type = RTN_LOCAL;
    const in_addr_t destination = htonl(Prefix == 32 ? INADDR_LOOPBACK : 0x7F000000u);
    AddAttribute(h, RTA_DST, &destination, sizeof destination);
    // Only an add names the preferred source and the output interface; a delete matches the route
    // by destination, prefix, table and type.
    if (Add) {
        const in_addr_t source = htonl(INADDR_LOOPBACK);
        const int lo = int(::if_nametoindex("lo"));
        AddAttribute(h, RTA_PREFSRC, &source, sizeof source);
        AddAttribute(h, RTA_OIF, &lo, sizeof lo);
    }

    const std::string what = std::string(Add ? "add" : "delete") + " route 127.0.0.0/" + std::to_string(Prefix);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::string error;
    // NLM_F_ACK makes the kernel answer with NLMSG_ERROR. Its error field is 0 on success or a
    // negated errno, which is negated back for strerror.
    if (::sendto(fd, request, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = Failure(what, errno);
    } else {
        alignas(nlmsghdr) char reply[1024];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        const auto* a = reinterpret_cast<const nlmsghdr*>(reply);
        if (n < 0)
            error = Failure(what + " (reply)", errno);
        else if (!NLMSG_OK(a, size_t(n)) || a->nlmsg_type != NLMSG_ERROR)
            error = what + ": no acknowledgement";
        else if (const int e = static_cast<const nlmsgerr*>(NLMSG_DATA(a))->error; e != 0)
            error = Failure(what, -e);
    }
    ::close(fd);
    return error;
}

} // namespace

PrivateNetwork::PrivateNetwork()
{
    // The descriptor of the current namespace is kept so that Leave can return to it with setns.
    m_Original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_Original < 0) {
        m_Error = Failure("open /proc/self/ns/net", errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        // EPERM is recorded apart from other errors, so callers can tell a denied unshare from a
        // broken one.
        m_Denied = errno == EPERM;
        m_Error = Failure("unshare(CLONE_NEWNET)", errno);
        return;
    }
    m_Entered = true;
    // m_Entered is already true here, so a failure to raise the loopback still leaves the
    // namespace through the destructor.
    m_Error = BringLoopbackUp();
}

PrivateNetwork::~PrivateNetwork()
{
    (void)Leave();
    if (m_Original >= 0)
        ::close(m_Original);
}

std::string PrivateNetwork::Leave()
{
    // Leaving drops the last reference to the namespace, routes and all.
    if (!m_Entered)
        return "";
    // If setns fails, m_Entered stays true, so the destructor tries again.
    if (::setns(m_Original, CLONE_NEWNET) != 0)
        return Failure("setns back", errno);
    m_Entered = false;
    return "";
}

std::string PrivateNetwork::RemoveLoopbackRoutes()
{
    // The /8 route is removed only after the host route is gone; the first failure stops the
    // sequence.
    std::string error = ChangeLocalRoute(false, 32);
    return error.empty() ? ChangeLocalRoute(false, 8) : error;
}

std::string PrivateNetwork::AddLoopbackRoutes()
{
    // The host route first: the wider one names 127.0.0.1 as its source,
    // which must already be local.
    std::string error = ChangeLocalRoute(true, 32);
    return error.empty() ? ChangeLocalRoute(true, 8) : error;
}

} // namespace tsrtest

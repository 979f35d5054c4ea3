#include "own_network.h"

#include <standin/mdns.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tsrtest {

OwnNetwork::OwnNetwork()
{
    m_Previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_Previous < 0) {
        m_Failure = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
        return;
    }
    // The client of an earlier test lives in another namespace.
    standin::mdns::ResetClient();
    if (::unshare(CLONE_NEWNET) != 0) {
        m_Failure = std::string("needs a network namespace of its own (root or CAP_SYS_ADMIN): ") + std::strerror(errno);
        ::close(m_Previous);
        m_Previous = -1;
        return;
    }
    const int S = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq R{};
    std::strncpy(R.ifr_name, "lo", IFNAMSIZ - 1);
    // The comma expression ORs IFF_UP into the flags just read and writes them back. errno then
    // comes from whichever call failed.
    if (S < 0 || ::ioctl(S, SIOCGIFFLAGS, &R) != 0 || (R.ifr_flags |= IFF_UP, ::ioctl(S, SIOCSIFFLAGS, &R) != 0))
        m_Failure = std::string("cannot bring up the namespace's loopback: ") + std::strerror(errno);
    if (S >= 0)
        ::close(S);
}

OwnNetwork::~OwnNetwork()
{
    if (m_Previous < 0)
        return;
    // The client is reset before going back because it was made inside the namespace being left.
    standin::mdns::ResetClient();
    ::setns(m_Previous, CLONE_NEWNET);
    ::close(m_Previous);
}

} // namespace tsrtest

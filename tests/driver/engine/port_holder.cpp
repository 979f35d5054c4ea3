/*
 * Binds a UDP socket on every local address at the given port and keeps it open until destruction,
 * so a test can occupy that port; failure leaves the descriptor at -1.
 */
#include "port_holder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

PortHolder::PortHolder(uint16_t Port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(Port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    m_Fd = fd;
}

PortHolder::~PortHolder()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

} // namespace enginetest

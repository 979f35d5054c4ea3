#pragma once
// A plain UDP socket bound to 0.0.0.0 on a given port, so that nothing else
// can bind that port while it lives. Kept free of system headers for the
// same reason as udp_peer.h.
#include <cstdint>

namespace enginetest {

class PortHolder {
public:
    explicit PortHolder(uint16_t Port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool Holds() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

} // namespace enginetest

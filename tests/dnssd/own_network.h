#pragma once
// The calling thread in a network namespace of its own with only the
// loopback interface up: multicast DNS that no other test and no real
// network sees. Programs started from this thread run in it too. At the
// end the DNS-SD client of the process is reset and the thread goes back.
#include <string>

namespace tsrtest {

class OwnNetwork {
public:
    OwnNetwork();
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Empty when the namespace is in use; otherwise why it could not be made
    // (a test then skips).
    const std::string& Failure() const { return m_Failure; }

private:
    int m_Previous = -1;
    std::string m_Failure;
};

} // namespace tsrtest

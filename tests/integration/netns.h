#pragma once
// A network of the test's own: the calling thread (and every thread it
// starts afterwards) moves into a fresh network namespace whose loopback is
// up, so a test can take the route to 127.0.0.1 away and give it back
// without touching the machine's network. Linux headers stay in netns.cpp.
#include <string>

namespace tsrtest {

class PrivateNetwork {
public:
    // Enters a new network namespace and brings its loopback up. Error()
    // says why not; Denied() when the process may not (not root).
    PrivateNetwork();
    // Leave() unless done.
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool Ok() const { return m_Error.empty(); }
    bool Denied() const { return m_Denied; }
    const std::string& Error() const { return m_Error; }

    // Deletes the local routes 127.0.0.1/32 and 127.0.0.0/8, after which a
    // send to 127.0.0.1 finds no route; AddLoopbackRoutes puts them back.
    // Each returns "" or what failed.
    std::string RemoveLoopbackRoutes();
    std::string AddLoopbackRoutes();

    // Returns the calling thread to the namespace it came from; "" or what
    // failed. Call it on the thread that constructed this, once every thread
    // and socket made in the namespace is gone.
    std::string Leave();

private:
    int m_Original = -1; // the namespace this thread came from
    bool m_Entered = false;
    bool m_Denied = false;
    std::string m_Error;
};

} // namespace tsrtest

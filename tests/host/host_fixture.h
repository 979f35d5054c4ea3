#pragma once
// An in-process host: the server on a socket in a test's own machine root,
// with a machine that records what it is asked.
#include "server.h"

#include <tshost/client.h>

#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tshost::test {

class RecordingMachine final : public MachineControl {
public:
    MachineResult Request(MachineRequest R, const std::string& Instance) override
    {
        std::lock_guard Guard(m_Lock);
        m_Requests.emplace_back(R, Instance);
        return {};
    }
    std::vector<std::pair<MachineRequest, std::string>> Requests() const
    {
        std::lock_guard Guard(m_Lock);
        return m_Requests;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<std::pair<MachineRequest, std::string>> m_Requests;
};

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string Error;
        ASSERT_TRUE(m_Server.Start(Error)) << Error;
    }
    void TearDown() override { m_Server.Stop(); }

    std::string Socket() const { return SocketPath(m_Root.Path()); }

    // A bare connection for bytes no client library would send.
    int RawConnect() const
    {
        const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        std::snprintf(A.sun_path, sizeof(A.sun_path), "%s", Socket().c_str());
        EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)), 0);
        return Fd;
    }

    tsrtest::TempMachineRoot m_Root{"tessora-host"};
    HostLog m_Log{m_Root.Path() + "/test.log"};
    RecordingMachine m_Machine;
    Server m_Server{{SocketPath(m_Root.Path()), &m_Machine, &m_Log}};
};

} // namespace tshost::test

// What one user may hold of the machine: handles (over all its
// connections, in process as over the socket) and audio sessions, each
// capped per user, and given back when closed or when the holder goes.
#include "server.h"

#include <tshost/client.h>

#include "../integration/loopback.h"
#include "tssupport/endpoint_rig.h"
#include "tssupport/machine_root.h"

#include <standin/syscall.h>

#include <ks.h>
#include <ntstatus.h>

namespace tshost::test {
namespace {

namespace sc = standin::syscall;

class UserCaps : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Receiver = std::make_unique<tsrtest::LoopbackReceiver>(tsrtest::LoopbackConfig());
        m_Engine = std::make_unique<tsrtest::EngineHarness>(
            tsrtest::HarnessOptions{.ReceiverPort = m_Receiver->Port(), .DriverRunsEngine = true});
        // The driver's start installs the speaker and starts the engine.
        m_Rig = std::make_unique<endpointflow::SpeakerRig>();
        ASSERT_EQ(m_Rig->Status(), 0);
        ASSERT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) { return s.CapsReceived >= 1 && s.Online; }));
        const std::wstring Wide = endpointflow::SpeakerRig::FilterLink(true);
        m_Link.assign(Wide.begin(), Wide.end());
        ASSERT_FALSE(m_Link.empty());
    }
    void TearDown() override
    {
        m_Rig.reset();
        m_Engine.reset();
        m_Receiver.reset();
    }

    std::string m_Link;
    std::unique_ptr<tsrtest::LoopbackReceiver> m_Receiver;
    std::unique_ptr<tsrtest::EngineHarness> m_Engine;
    std::unique_ptr<endpointflow::SpeakerRig> m_Rig;
};

TEST_F(UserCaps, HandlesAreCappedPerUserOverAllItsSessions)
{
    sc::SystemCallEntry Entry({nullptr, {}, {}, 2});
    auto First = std::make_unique<sc::InProcessCalls>(Entry, 1000, false);
    sc::InProcessCalls Second(Entry, 1000, false);
    sc::InProcessCalls Other(Entry, 1001, false);
    EXPECT_FALSE(First->Administrator());
    uint32_t A = 0, B = 0, C = 0;
    ASSERT_TRUE(First->OpenLink(m_Link, A).Ok());
    ASSERT_TRUE(Second.OpenLink(m_Link, B).Ok());
    // A third for the same user, on either session, is refused.
    const sc::CallResult Over = Second.OpenLink(m_Link, C);
    EXPECT_EQ(Over.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(Over.Message.find("as many handles"), std::string::npos) << Over.Message;
    EXPECT_EQ(Entry.HandlesOf(1000), 2u);
    // Another user is not held back by the first.
    EXPECT_TRUE(Other.OpenLink(m_Link, C).Ok());
    // A closed handle, or a session that ends with its handles, gives room.
    ASSERT_TRUE(Second.CloseHandle(B).Ok());
    EXPECT_TRUE(Second.OpenLink(m_Link, B).Ok());
    First.reset();
    EXPECT_EQ(Entry.HandlesOf(1000), 1u);
    EXPECT_TRUE(Second.OpenLink(m_Link, C).Ok());
    // The handle works: a property request reaches the filter.
    std::vector<uint8_t> Out;
    uint32_t Returned = 0;
    KSPROPERTY Request{};
    Request.Set = KSPROPSETID_Pin;
    Request.Id = KSPROPERTY_PIN_CTYPES;
    Request.Flags = KSPROPERTY_TYPE_GET;
    std::vector<uint8_t> In(reinterpret_cast<uint8_t*>(&Request), reinterpret_cast<uint8_t*>(&Request + 1));
    EXPECT_TRUE(Second.Ioctl(C, IOCTL_KS_PROPERTY, In, sizeof(ULONG), Out, &Returned).Ok());
    EXPECT_EQ(Returned, sizeof(ULONG));
}

TEST_F(UserCaps, AudioSessionsAreCappedPerUser)
{
    tsrtest::TempFolder Folder{"tessora-host-caps"};
    HostLog Log{Folder.Path() + "/host.log"};
    Server::Options O;
    O.SocketPath = SocketPath(Folder.Path());
    O.Log = &Log;
    O.MaxAudioSessionsPerUser = 1;
    Server S(O);
    std::string Error;
    ASSERT_TRUE(S.Start(Error)) << Error;
    Client First, Second;
    ASSERT_TRUE(First.ConnectSocket(O.SocketPath).Ok());
    ASSERT_TRUE(Second.ConnectSocket(O.SocketPath).Ok());
    std::vector<uint8_t> Format;
    const ClientResult Opened = First.AudioOpen(false, {}, 0, Format);
    ASSERT_TRUE(Opened.Ok()) << Opened.Message;
    const ClientResult Over = Second.AudioOpen(false, {}, 0, Format);
    EXPECT_EQ(Over.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(Over.Message.find("as many audio streams"), std::string::npos) << Over.Message;
    // Closed, the session gives its place back.
    ASSERT_TRUE(First.AudioClose().Ok());
    const ClientResult Again = Second.AudioOpen(false, {}, 0, Format);
    EXPECT_TRUE(Again.Ok()) << Again.Message;
    EXPECT_TRUE(Second.AudioClose().Ok());
    S.Stop();
}

} // namespace
} // namespace tshost::test

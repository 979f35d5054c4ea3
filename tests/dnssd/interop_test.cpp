// Other mDNS implementations on the test's own network: avahi-daemon (with
// avahi-browse and avahi-publish on a D-Bus of the test's own) and
// python3-zeroconf see our receiver's announcement with its exact TXT, and
// `tsrctl list` finds what they publish.
#include "discovery.h"
#include "own_network.h"

#include "tssupport/machine_root.h"
#include "tssupport/output_capture.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The receiver binary and the Python peer script are found through paths fixed at build time, so
// the test runs them from the build and source trees.
const std::string Receiver = std::string(TESS_BINARY_DIR) + "/receiver/tsreceiver";
const std::string Peer = std::string(TESS_SOURCE_DIR) + "/tests/dnssd/zeroconf_peer.py";
const std::string Python = "/usr/bin/python3";

// Splits on '\n' with getline, so a trailing newline adds no empty last element and an empty text
// gives an empty vector; a '\r' would stay in its line.
std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);)
        Out.push_back(L);
    return Out;
}

// Waits for a line of the child's output that contains Text.
bool WaitForLine(tsrtest::ChildProcess& Child, const std::string& Text, std::string* Line = nullptr)
{
    // The 30 s deadline covers the whole wait. Each NextLine waits up to 1 s, so the deadline is
    // checked between lines. Lines that do not match are read and dropped, so a later wait cannot
    // see them again.
    const auto End = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < End) {
        const std::string L = Child.NextLine(1s);
        // The whole matching line is handed back because callers parse it, for example the port at
        // the end of "listening on".
        if (L.find(Text) != std::string::npos) {
            if (Line)
                *Line = L;
            return true;
        }
    }
    return false;
}

// Members are built in declaration order and destroyed in reverse. m_Network is built before
// m_Receiver, so the receiver a test starts runs in the test's own namespace. The receiver object
// is destroyed before the thread leaves that namespace.
class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Network.Failure().empty())
            GTEST_SKIP() << m_Network.Failure();
        // Throws away anything captured before the test, so the test's first Next returns only
        // what its own CommandList printed.
        m_Output.Next();
    }
    // Our receiver announcing itself; returns its port.
    unsigned StartReceiver(const std::string& Name)
    {
        // With "--port 0" the receiver picks its own port, and the test learns it from the
        // "listening on" line.
        EXPECT_TRUE(m_Receiver.Start({Receiver, "--port", "0", "--name", Name, "--id", "abc", "--model", "M1"}, true));
        std::string Line;
        EXPECT_TRUE(WaitForLine(m_Receiver, "listening on", &Line));
        // The port is the digits after the last ':' in the line. A line ending "...:40123" gives
        // 40123. stoul throws if nothing numeric follows the colon.
        const unsigned Port = unsigned(std::stoul(Line.substr(Line.rfind(':') + 1)));
        // Waiting for the announcement line means browsers started after this can find the
        // service.
        EXPECT_TRUE(WaitForLine(m_Receiver, "announced as \"" + Name + "\""));
        return Port;
    }
    tsrtest::OutputCapture m_Output; // what the tool prints
    tsrtest::TempMachineRoot m_Root;
    tsrtest::OwnNetwork m_Network;
    tsrtest::ChildProcess m_Receiver;
};

// Runs a private dbus-daemon and avahi-daemon inside the test's namespace. avahi-browse and
// avahi-publish reach that daemon through Env().
class AvahiDaemonInterop : public Interop {
protected:
    void SetUp() override
    {
        Interop::SetUp();
        // GTEST_SKIP in the base SetUp only returns from that function, so the derived SetUp must
        // check IsSkipped itself.
        if (IsSkipped())
            return;
        for (const char* Tool : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse",
                                 "/usr/bin/avahi-publish", "/usr/bin/unshare"})
            if (!fs::exists(Tool))
                GTEST_SKIP() << Tool << " is not installed (scripts/install-deps.sh installs it)";
        const std::string Dir = m_Files.Path();
        // The bus socket lives in the temp folder. Env() passes this address as
        // DBUS_SYSTEM_BUS_ADDRESS, so avahi and its tools use this bus and not the machine's.
        m_Bus = "unix:path=" + Dir + "/bus";
        // The bus listens only on that socket, uses EXTERNAL auth, and allows any user to own
        // names and send or receive anything, so avahi can claim its name without a system policy.
        std::ofstream(Dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>"
            << m_Bus
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        // avahi is limited to IPv4 on lo, with a fixed host name. HINFO and workstation records
        // are turned off, so a browse shows only the services the test publishes.
        std::ofstream(Dir + "/avahi.conf") << "[server]\nhost-name=avahid\nuse-ipv4=yes\nuse-ipv6=no\n"
                                              "allow-interfaces=lo\nenable-dbus=yes\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        ASSERT_TRUE(m_DBus.Start({"/usr/bin/dbus-daemon", "--config-file=" + Dir + "/bus.conf", "--nofork",
                                  "--nopidfile"}));
        // avahi is started only once the bus socket exists. Started sooner, it would find no bus
        // to connect to.
        ASSERT_TRUE(tsrtest::WaitUntil([&] { return fs::exists(Dir + "/bus"); }, 30s));
        // The daemon in a mount namespace of its own too, so that its pid
        // file and runtime folder are not the machine's.
        ASSERT_TRUE(m_Avahi.Start({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec "
                                   "/usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-proc-title --no-rlimits "
                                   "-f " + Dir + "/avahi.conf 2>&1"},
                                  true, Env()));
        // The sh command ends in 2>&1, so avahi's stderr is captured with its stdout and this
        // startup line can be waited for.
        ASSERT_TRUE(WaitForLine(m_Avahi, "Server startup complete"));
    }
    tsrtest::ProcessOptions Env() const { return {{{"DBUS_SYSTEM_BUS_ADDRESS", m_Bus}}, {}}; }

    tsrtest::TempFolder m_Files{"dnssd-interop"};
    std::string m_Bus;
    tsrtest::ChildProcess m_DBus, m_Avahi, m_Publish;
};

TEST_F(AvahiDaemonInterop, AvahiBrowseSeesOurReceiverAndListFindsAvahiPublish)
{
    const unsigned Port = StartReceiver("Living Room");

    // "=;lo;IPv4;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT" for a resolved one.
    std::string Resolved;
    // avahi-browse is run repeatedly for up to 60 s. The flags are -r to resolve, -t to exit after
    // the cached results, -p for parsable output and -k to print type names unlooked-up. avahi
    // escapes the space in the name as \032. The last matching line is kept.
    ASSERT_TRUE(tsrtest::WaitUntil(
        [&] {
            const auto R = tsrtest::RunProcess({"/usr/bin/avahi-browse", "-r", "-t", "-p", "-k", "_tessora._udp"},
                                               Env(), 30s);
            for (const auto& L : Lines(R.Out))
                if (L.rfind("=;lo;IPv4;Living\\032Room;_tessora._udp;local;", 0) == 0)
                    Resolved = L;
            return !Resolved.empty();
        },
        60s));
    // The line is split on ';', and a resolved line has 10 fields: field 7 is the address, 8 the
    // port, 9 the TXT strings.
    std::vector<std::string> Fields;
    std::istringstream In(Resolved);
    for (std::string F; std::getline(In, F, ';');)
        Fields.push_back(F);
    ASSERT_EQ(Fields.size(), 10u) << Resolved;
    EXPECT_EQ(Fields[7], "127.0.0.1");
    EXPECT_EQ(Fields[8], std::to_string(Port));
    // avahi-browse prints the TXT strings last first.
    EXPECT_EQ(Fields[9], "\"model=M1\" \"id=abc\" \"pv=1\" \"txtvers=1\"");

    // The sh -c exec with 2>&1 merges avahi-publish's stderr into the captured output, so its
    // "Established" line can be read from it.
    ASSERT_TRUE(m_Publish.Start({"/bin/sh", "-c",
                                 "exec /usr/bin/avahi-publish -s 'Pub Box' _tessora._udp 4100 txtvers=1 pv=1 "
                                 "model=Pub 2>&1"},
                                true, Env()));
    ASSERT_TRUE(WaitForLine(m_Publish, "Established under name 'Pub Box'"));

    // CommandList runs the list command inside this process. Its output is taken from m_Output,
    // not from a child process.
    ASSERT_EQ(CommandList(), 0);
    std::vector<std::string> Got = Lines(m_Output.Next().Out);
    // Two rows plus the closing hint. Only the two rows are sorted, because the browse order of
    // names is not fixed; "Living Room" sorts before "Pub Box".
    ASSERT_EQ(Got.size(), 3u);
    std::sort(Got.begin(), Got.begin() + 2);
    char Ours[128];
    // Same column widths the tool uses: name padded to 32, address to 21, model to 24, then "pv
    // 1". The 128-byte buffer holds the padded row.
    std::snprintf(Ours, sizeof(Ours), "%-32s %-21s %-24s pv 1", "Living Room", ("127.0.0.1:" + std::to_string(Port)).c_str(),
                  "M1");
    EXPECT_EQ(Got[0], Ours);
    EXPECT_EQ(Got[1], "Pub Box                          127.0.0.1:4100        Pub                      pv 1");
    // The closing hint says how to choose one: run `tsrctl receiver <name>` as administrator, and
    // quote names that contain spaces.
    EXPECT_EQ(Got[2], "选定：以管理员身份运行 tsrctl receiver <名字>（名字含空格时加引号）");
}

class ZeroconfInterop : public Interop {
protected:
    void SetUp() override
    {
        Interop::SetUp();
        if (IsSkipped())
            return;
        // Skips when the zeroconf module cannot be imported, which is judged by the exit code of a
        // one-line import.
        if (tsrtest::RunProcess({Python, "-c", "import zeroconf"}).ExitCode != 0)
            GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh installs it)";
    }
};

TEST_F(ZeroconfInterop, ZeroconfSeesOurReceiverWithItsExactTxt)
{
    const unsigned Port = StartReceiver("Den");
    // The peer prints the address and port, then one "txt" line per string. The expected lines
    // keep the announced order txtvers, pv, id, model, unlike avahi-browse's reversed list.
    const auto R = tsrtest::RunProcess({Python, Peer, "show", "Den"}, {}, 60s);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(Lines(R.Out), (std::vector<std::string>{"127.0.0.1 " + std::to_string(Port), "txt txtvers=1", "txt pv=1",
                                                      "txt id=abc", "txt model=M1"}));
}

TEST_F(ZeroconfInterop, ListFindsWhatZeroconfPublishesAndCountsAnotherVersion)
{
    // Two peers: "Zc Box" speaks pv 1 and is listed. "Zc Next" speaks pv 2, so it only shows up in
    // the count of other versions.
    tsrtest::ChildProcess Current, Newer;
    ASSERT_TRUE(Current.Start({Python, Peer, "publish", "Zc Box", "4200", "txtvers=1", "pv=1", "model=Zc"}, true));
    ASSERT_TRUE(Newer.Start({Python, Peer, "publish", "Zc Next", "4201", "txtvers=1", "pv=2"}, true));
    ASSERT_TRUE(WaitForLine(Current, "registered"));
    ASSERT_TRUE(WaitForLine(Newer, "registered"));

    ASSERT_EQ(CommandList(), 0);
    // Only "Zc Box" gets a row. The middle line says one more receiver has a different protocol
    // version and is not listed.
    EXPECT_EQ(m_Output.Next().Out,
              "Zc Box                           127.0.0.1:4200        Zc                       pv 1\n"
              "另有 1 台协议版本与本机不同，没有列出\n"
              "选定：以管理员身份运行 tsrctl receiver <名字>（名字含空格时加引号）\n");
}

} // namespace

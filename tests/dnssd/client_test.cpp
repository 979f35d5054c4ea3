// The DNS-SD client over real multicast DNS, in a network namespace of the
// test's own: announcements of the receiver's kind found, resolved and seen
// leaving; what a careless or hostile responder announces arrives intact;
// cancels end a request with exactly one callback; bad requests are refused.
#include "dns_calls.h"
#include "own_network.h"

#include "announce.h"

#include <standin/mdns.h>

#include "tssupport/machine_root.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using tsrtest::WaitUntil;
using Properties = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;

// These are the statuses compared against: Cancelled is what a cancelled request's callback
// reports, and InvalidParameter is what refused calls return.
constexpr DWORD Cancelled = 1223;
constexpr DWORD InvalidParameter = 87;

class DnssdClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When the test's own network namespace could not be set up, the test is skipped and the
        // reason is reported.
        if (!m_Network.Failure().empty())
            GTEST_SKIP() << m_Network.Failure();
    }
    std::unique_ptr<standin::mdns::Announcement> Announce(const std::vector<standin::mdns::ServiceDescription>& S)
    {
        std::string Error;
        // The services are announced on "lo" only. On failure a non-fatal failure is recorded and
        // null is returned, so callers assert on the result.
        auto A = standin::mdns::Announcement::Start(S, {{"lo"}, "peer"}, &Error);
        EXPECT_TRUE(A) << Error;
        return A;
    }
    tsrtest::TempMachineRoot m_Root;
    tsrtest::OwnNetwork m_Network;
};

TEST_F(DnssdClient, FindsResolvesAndSeesTheReceiverLeave)
{
    receiver::AnnounceConfig Config;
    Config.Name = "Living Room";
    Config.Id = "4f2a";
    Config.Model = "Model One";
    Config.Port = 4321;
    std::string Error;
    auto Receiver = receiver::Announce(Config, &Error);
    ASSERT_TRUE(Receiver) << Error;

    tsrtest::BrowseCall Browse;
    // A pending status means results arrive later through BrowseCall's callback.
    ASSERT_EQ(Browse.Start(L"_tessora._udp.local"), DNS_REQUEST_PENDING);
    const std::wstring Full = L"Living Room._tessora._udp.local";
    // Saw without its second argument matches only records with a non-zero TTL, that is, the
    // arrival of the instance.
    ASSERT_TRUE(WaitUntil([&] { return Browse.Saw(Full); }, 20s));
    // The browse record's owner is the service type without a trailing dot.
    EXPECT_EQ(Browse.Records.front().Owner, L"_tessora._udp.local");

    tsrtest::ResolveCall Resolve;
    ASSERT_EQ(Resolve.Start(Full), DNS_REQUEST_PENDING);
    ASSERT_TRUE(WaitUntil([&] { return Resolve.CallCount() == 1; }, 20s));
    {
        // The lock is taken because the callback writes these fields on the client's threads.
        std::lock_guard<std::mutex> L(Resolve.Lock);
        EXPECT_EQ(Resolve.Status, 0u);
        EXPECT_EQ(Resolve.InstanceName, Full);
        ASSERT_TRUE(Resolve.Ip4);
        // The address is kept exactly as delivered, so loopback is compared in network byte order.
        EXPECT_EQ(*Resolve.Ip4, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(Resolve.Port, 4321);
        // The TXT properties come in the announcer's order, and the name is not among them.
        EXPECT_EQ(Resolve.Properties, (Properties{{L"txtvers", L"1"}, {L"pv", L"1"}, {L"id", L"4f2a"},
                                                  {L"model", L"Model One"}}));
    }
    // A completed resolution has had its one callback: cancelling it adds none.
    EXPECT_EQ(DnsServiceResolveCancel(&Resolve.Cancel), 0);

    // Ending the announcement must produce a goodbye, which Saw(Full, true) detects as a record
    // with TTL 0.
    Receiver.reset();
    EXPECT_TRUE(WaitUntil([&] { return Browse.Saw(Full, true); }, 20s)) << "no goodbye";

    EXPECT_EQ(DnsServiceBrowseCancel(&Browse.Cancel), 0);
    standin::mdns::ResetClient(); // delivers what is due
    // Cancelling the browse yields exactly one failure callback, with Cancelled.
    EXPECT_EQ(Browse.FailuresSeen(), std::vector<DWORD>{Cancelled});
    EXPECT_EQ(Resolve.CallCount(), 1);
}

TEST_F(DnssdClient, CarelessAnnouncementsArriveAsTheyWereSent)
{
    standin::mdns::ServiceDescription S;
    // The instance name contains a dot, a space and a non-ASCII letter, and the port is 0. The TXT
    // entries cover a missing '=', an empty key, an empty value, a 250-byte key, bytes that are
    // not UTF-8, a two-byte UTF-8 letter and a repeated key.
    S.Name = "Küche. 2";
    S.Type = "_tessora._udp";
    S.Port = 0;
    S.Txt = {"novalue", "=no key", "k=", std::string(250, 'k') + "=v", "bad=\xff\xfe", "Upper=\xc3\x9c", "k=second"};
    auto Peer = Announce({S});
    ASSERT_TRUE(Peer);

    tsrtest::BrowseCall Browse;
    // The query may end in a dot, but the names reported back never do.
    ASSERT_EQ(Browse.Start(L"_tessora._udp.local."), DNS_REQUEST_PENDING);
    const std::wstring Full = L"Küche. 2._tessora._udp.local";
    ASSERT_TRUE(WaitUntil([&] { return Browse.Saw(Full); }, 20s));

    tsrtest::ResolveCall Resolve;
    ASSERT_EQ(Resolve.Start(Full + L"."), DNS_REQUEST_PENDING);
    ASSERT_TRUE(WaitUntil([&] { return Resolve.CallCount() == 1; }, 20s));
    std::lock_guard<std::mutex> L(Resolve.Lock);
    EXPECT_EQ(Resolve.Status, 0u);
    EXPECT_EQ(Resolve.InstanceName, Full);
    EXPECT_EQ(Resolve.Port, 0);
    // A missing '=' gives no value, while "k=" gives an empty one. Each invalid byte becomes one
    // U+FFFD, and the repeated key "k" is kept twice in its original order.
    EXPECT_EQ(Resolve.Properties,
              (Properties{{L"novalue", std::nullopt},
                          {L"", L"no key"},
                          {L"k", L""},
                          {std::wstring(250, L'k'), L"v"},
                          {L"bad", L"\uFFFD\uFFFD"},
                          {L"Upper", L"Ü"},
                          {L"k", L"second"}}));
}

TEST_F(DnssdClient, ManyInstancesAreAllReported)
{
    std::vector<standin::mdns::ServiceDescription> Many;
    // The ports run from 5000 to 5199. All 200 instances must be reported within 60 s; the 16-name
    // limit belongs to the discovery collector, not to the client.
    for (int i = 0; i < 200; ++i)
        Many.push_back({"Receiver " + std::to_string(i), "_tessora._udp", uint16_t(5000 + i), {"txtvers=1", "pv=1"}, ""});
    auto Peer = Announce(Many);
    ASSERT_TRUE(Peer);

    tsrtest::BrowseCall Browse;
    ASSERT_EQ(Browse.Start(L"_tessora._udp.local"), DNS_REQUEST_PENDING);
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < 200; ++i) {
                if (!Browse.Saw(L"Receiver " + std::to_wstring(i) + L"._tessora._udp.local"))
                    return false;
            }
            return true;
        },
        60s));
}

TEST_F(DnssdClient, AnUnansweredResolutionEndsWithItsCancel)
{
    tsrtest::ResolveCall Resolve;
    ASSERT_EQ(Resolve.Start(L"Nobody._tessora._udp.local"), DNS_REQUEST_PENDING);
    // The request is cancelled at once, before any answer can arrive.
    EXPECT_EQ(DnsServiceResolveCancel(&Resolve.Cancel), 0);
    ASSERT_TRUE(WaitUntil([&] { return Resolve.CallCount() == 1; }, 20s));
    // A second cancel on a completed request is refused.
    EXPECT_EQ(DnsServiceResolveCancel(&Resolve.Cancel), InvalidParameter); // the handle is spent
    // ResetClient delivers anything still due, so a late extra callback would show up as Calls ==
    // 2.
    standin::mdns::ResetClient();
    std::lock_guard<std::mutex> L(Resolve.Lock);
    EXPECT_EQ(Resolve.Calls, 1);
    EXPECT_EQ(Resolve.Status, Cancelled);
    EXPECT_FALSE(Resolve.HadInstance);
}

TEST_F(DnssdClient, MalformedRequestsAreRefusedWithoutACallback)
{
    DNS_SERVICE_CANCEL Cancel{};
    tsrtest::BrowseCall Browse;
    // The queries tested are empty, missing the protocol, labels without underscores, one with an
    // instance label and one with nothing after _udp. Each is refused at once, and the query's
    // length identifies the case in the failure message.
    for (const wchar_t* Query : {L"", L"_tessora", L"tessora.udp.local", L"x._tessora._udp.local", L"_tessora._udp."})
        EXPECT_EQ(Browse.Start(Query), InvalidParameter) << std::wstring(Query).size();
    tsrtest::ResolveCall Resolve;
    DNS_SERVICE_RESOLVE_REQUEST Bad{};
    Bad.Version = DNS_QUERY_REQUEST_VERSION1;
    Bad.QueryName = const_cast<PWSTR>(L"Box._tessora._udp.local");
    // The resolve is refused first without a callback and then without a cancel handle. The browse
    // after it is refused for version 2, a null cancel, a null request and a null callback.
    EXPECT_EQ(DnsServiceResolve(&Bad, &Cancel), InvalidParameter); // no callback to call
    Bad.pResolveCompletionCallback = &tsrtest::ResolveCall::Callback;
    EXPECT_EQ(DnsServiceResolve(&Bad, nullptr), InvalidParameter);

    DNS_SERVICE_BROWSE_REQUEST B{};
    B.Version = 2;
    B.QueryName = L"_tessora._udp.local";
    B.pBrowseCallback = &tsrtest::BrowseCall::Callback;
    B.pQueryContext = &Browse;
    EXPECT_EQ(DnsServiceBrowse(&B, &Cancel), InvalidParameter);
    B.Version = DNS_QUERY_REQUEST_VERSION1;
    EXPECT_EQ(DnsServiceBrowse(&B, nullptr), InvalidParameter);
    EXPECT_EQ(DnsServiceBrowse(nullptr, &Cancel), InvalidParameter);
    B.pBrowseCallback = nullptr;
    EXPECT_EQ(DnsServiceBrowse(&B, &Cancel), InvalidParameter);

    // After pending deliveries are flushed, none of the refused calls has produced a callback or a
    // record.
    standin::mdns::ResetClient();
    EXPECT_TRUE(Browse.FailuresSeen().empty());
    EXPECT_TRUE(Browse.Records.empty());
    EXPECT_EQ(Resolve.CallCount(), 0);
}

TEST_F(DnssdClient, NamesNoInstanceCanHaveAreAnsweredAsNotExisting)
{
    for (const std::wstring& Query :
         {std::wstring(L""), std::wstring(L"Box"), std::wstring(L"._tessora._udp.local"),
          std::wstring(L"Box._tessora._udp"), std::wstring(64, L'x') + L"._tessora._udp.local"}) {
        tsrtest::ResolveCall Resolve;
        ASSERT_EQ(Resolve.Start(Query), DNS_REQUEST_PENDING) << Query.size();
        ASSERT_TRUE(WaitUntil([&] { return Resolve.CallCount() == 1; }, 20s));
        // As with a completed resolution, cancelling after the answer returns 0 and adds no
        // callback.
        EXPECT_EQ(DnsServiceResolveCancel(&Resolve.Cancel), 0);
        standin::mdns::ResetClient();
        std::lock_guard<std::mutex> L(Resolve.Lock);
        EXPECT_EQ(Resolve.Calls, 1);
        EXPECT_EQ(Resolve.Status, DWORD(DNS_ERROR_RCODE_NAME_ERROR));
        EXPECT_FALSE(Resolve.HadInstance);
    }
}

TEST(MdnsInterfaces, ComeFromTheMachineRootsSetting)
{
    tsrtest::TempMachineRoot Root;
    // With no setting file, only "lo" is used.
    EXPECT_EQ(standin::mdns::MachineInterfaces(), std::vector<std::string>{"lo"});
    const struct {
        const char* Text;
        std::vector<std::string> Interfaces;
    } Cases[] = {
        {"", {}},
        {"veth0\n", {"veth0"}},
        {"  eth1 veth0 # the lab\n# lo\nwlan0", {"eth1", "veth0", "wlan0"}},
        {"* # every one\n", {"*"}},
    };
    for (const auto& C : Cases) {
        // The temporary stream truncates the file, and it is closed at the end of this statement,
        // so MachineInterfaces reads only this case's text.
        std::ofstream(Root.Path() + "/" + standin::mdns::InterfacesSettingFile) << C.Text;
        EXPECT_EQ(standin::mdns::MachineInterfaces(), C.Interfaces) << C.Text;
    }
}

} // namespace

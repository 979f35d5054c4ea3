// The wave filter's control property set as a program reaches it: KS
// property requests on the filter handle, from user mode with and without
// an administrator's token, and from kernel mode.
#include "controlset.h"
#include "filter_fixture.h"
#include "minwavert.h"

#include <standin/store.h>
#include <standin/text.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace filtertest {
namespace {

using standin::kernel::CallerToken;
using standin::kernel::UserCaller;

// Tokens the tests impersonate through UserCaller. Admin is expected to pass the administrator
// check and User to fail it.
const CallerToken Admin{0, true};
const CallerToken User{1000, false};
// Where the driver saves the receiver as text, read back by SavedReceiver.
const std::wstring Parameters = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tessora\\Parameters";

// Builds the 8-byte NetControlReceiver value by copying the struct's bytes: four address bytes,
// then port and Reserved in host byte order. Reserved lets a test send a nonzero value.
std::vector<uint8_t> ReceiverValue(std::array<uint8_t, 4> Address, uint16_t Port, uint16_t Reserved = 0)
{
    NetControlReceiver r = {};
    std::memcpy(r.ReceiverAddress, Address.data(), 4);
    r.ReceiverPort = Port;
    r.Reserved = Reserved;
    std::vector<uint8_t> v(sizeof(r));
    std::memcpy(v.data(), &r, sizeof(r));
    return v;
}

// The ULONG's four bytes in host order, used as a SET value and to compare basic-support replies.
std::vector<uint8_t> U32Value(ULONG Value)
{
    std::vector<uint8_t> v(sizeof(Value));
    std::memcpy(v.data(), &Value, sizeof(Value));
    return v;
}

// A SET's value and what it gets from an administrator and from a user.
struct SetCase {
    const char* What;
    std::vector<uint8_t> Value;
    NTSTATUS Admin;
    NTSTATUS User;
};

// Returned is the byte count the request reported. Bytes is the caller's buffer after the call, so
// a test can see what was written into it.
struct Reply {
    NTSTATUS Status;
    ULONG Returned;
    std::vector<uint8_t> Bytes;
};

class ControlSet : public FilterFixture {
protected:
    void TearDown() override
    {
        // Every subject context the handler captured was released.
        EXPECT_EQ(standin::kernel::CapturedSubjectContexts(), 0u);
        FilterFixture::TearDown();
    }

    // A request on the wave filter's handle; Value is the output buffer as
    // the caller hands it in (a SET's value).
    Reply Request(ULONG Id, ULONG Verb, std::vector<uint8_t> Value)
    {
        Reply r{};
        r.Status = Property(m_Wave, KSPROPSETID_NetControl, Id, Verb, {}, Value.empty() ? nullptr : Value.data(),
                            ULONG(Value.size()), &r.Returned);
        r.Bytes = std::move(Value);
        return r;
    }
    // The buffer is pre-filled with 0x5A, so any byte still 0x5A afterwards was not written by the
    // handler.
    Reply Get(ULONG Id, size_t Bytes, uint8_t Fill = 0x5A)
    {
        return Request(Id, KSPROPERTY_TYPE_GET, std::vector<uint8_t>(Bytes, Fill));
    }

    // Reads the Receiver value as UTF-16, cuts it at the first NUL and converts it to UTF-8.
    // Returns "" when the value is missing or shorter than one WCHAR.
    std::string SavedReceiver()
    {
        standin::store::Value v;
        if (!NT_SUCCESS(standin::store::QueryValue(Parameters, L"Receiver", v)) || v.Data.size() < sizeof(WCHAR))
            return {};
        std::wstring units(v.Data.size() / sizeof(WCHAR), L'\0');
        std::memcpy(units.data(), v.Data.data(), units.size() * sizeof(WCHAR));
        return standin::text::Utf8FromWide(units.substr(0, units.find(L'\0')));
    }
    // The engine's configured receiver as text, "" for none.
    static std::string ConfiguredReceiver()
    {
        NetControlReceiver r;
        NetReadReceiver(NetEngine(), &r);
        if (r.ReceiverPort == 0)
            return {};
        return std::to_string(r.ReceiverAddress[0]) + "." + std::to_string(r.ReceiverAddress[1]) + "." +
               std::to_string(r.ReceiverAddress[2]) + "." + std::to_string(r.ReceiverAddress[3]) + ":" +
               std::to_string(r.ReceiverPort);
    }
};

TEST_F(ControlSet, ItemsFollowThePinFormatItemsWithOneHandler)
{
    const PCAUTOMATION_TABLE* table = SpeakerWaveMiniportFilterDescriptor.AutomationTable;
    // Five properties in the table. The three NetControl items sit at indices 2 to 4, with ids 0
    // to 2 in order.
    ASSERT_EQ(table->PropertyCount, 5u);
    // By id: status is get-only, receiver is get and set, and reload is set-only. All three answer
    // basic support.
    const ULONG flags[] = {KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT,
                           KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                           KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT};
    for (ULONG id = 0; id < 3; ++id) {
        const PCPROPERTY_ITEM& item = table->Properties[2 + id];
        EXPECT_TRUE(IsEqualGUID(*item.Set, KSPROPSETID_NetControl)) << id;
        EXPECT_EQ(item.Id, id);
        EXPECT_EQ(item.Flags, flags[id]) << id;
        EXPECT_EQ(item.Handler, PropertyHandler_NetControl) << id;
    }
    const GUID expected = {0xF7F3ACA6, 0x8DB5, 0x45AE, {0xB5, 0x0D, 0xEC, 0xBC, 0x5A, 0x3C, 0x1C, 0xB1}};
    EXPECT_TRUE(IsEqualGUID(KSPROPSETID_NetControl, expected));
}

// A GET needs the whole record, 264 bytes for status and 8 for the receiver. A zero-length buffer
// gets BUFFER_OVERFLOW with the needed size. A short one gets BUFFER_TOO_SMALL, reports 0 and
// leaves the buffer untouched.
TEST_F(ControlSet, ReadsCopyOutWholeRecordsOrSayWhatIsNeeded)
{
    const struct {
        const char* What;
        ULONG Id;
        size_t Bytes;
        NTSTATUS Status;
        ULONG Returned;
    } cases[] = {
        {"status, larger buffer", KSPROPERTY_NETCONTROL_STATUS, 300, STATUS_SUCCESS, 264},
        {"status, exact buffer", KSPROPERTY_NETCONTROL_STATUS, 264, STATUS_SUCCESS, 264},
        {"status, one byte short", KSPROPERTY_NETCONTROL_STATUS, 263, STATUS_BUFFER_TOO_SMALL, 0},
        {"status, size query", KSPROPERTY_NETCONTROL_STATUS, 0, STATUS_BUFFER_OVERFLOW, 264},
        {"receiver, larger buffer", KSPROPERTY_NETCONTROL_RECEIVER, 16, STATUS_SUCCESS, 8},
        {"receiver, one byte short", KSPROPERTY_NETCONTROL_RECEIVER, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"receiver, size query", KSPROPERTY_NETCONTROL_RECEIVER, 0, STATUS_BUFFER_OVERFLOW, 8},
    };
    // The impersonation lasts for the whole loop, so every case is read as a plain user.
    UserCaller caller(User); // reads are open to everyone
    for (const auto& c : cases) {
        const Reply r = Get(c.Id, c.Bytes);
        EXPECT_EQ(r.Status, c.Status) << c.What;
        EXPECT_EQ(r.Returned, c.Returned) << c.What;
        if (r.Status != STATUS_SUCCESS) {
            EXPECT_EQ(r.Bytes, std::vector<uint8_t>(c.Bytes, 0x5A)) << c.What << ": nothing copied";
            continue;
        }
        // Only the record is written.
        EXPECT_EQ(std::vector<uint8_t>(r.Bytes.begin() + c.Returned, r.Bytes.end()),
                  std::vector<uint8_t>(c.Bytes - c.Returned, 0x5A))
            << c.What;
    }

    // The status record is the engine's snapshot; the receiver the one the
    // engine was started with.
    const Reply status = Get(KSPROPERTY_NETCONTROL_STATUS, 264);
    NetControlStatus s;
    std::memcpy(&s, status.Bytes.data(), sizeof(s));
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.Size, 264u);
    EXPECT_EQ(s.ReceiverPort, m_Receiver->Port());
    EXPECT_EQ(ConfiguredReceiver(), "127.0.0.1:" + std::to_string(m_Receiver->Port()));
    const Reply receiver = Get(KSPROPERTY_NETCONTROL_RECEIVER, 8);
    EXPECT_EQ(receiver.Bytes, ReceiverValue({127, 0, 0, 1}, m_Receiver->Port()));

    // With no receiver configured: eight zero bytes, and success.
    NetSetReceiver(NetEngine(), nullptr, FALSE);
    const Reply none = Get(KSPROPERTY_NETCONTROL_RECEIVER, 8);
    EXPECT_EQ(none.Status, STATUS_SUCCESS);
    EXPECT_EQ(none.Bytes, std::vector<uint8_t>(8, 0));
}

TEST_F(ControlSet, BasicSupportAnswersEachItemsAccessFlags)
{
    const struct {
        ULONG Id;
        ULONG Flags;
    } items[] = {{0, 0x201}, {1, 0x203}, {2, 0x202}};
    UserCaller caller(User);
    for (const auto& item : items) {
        // A 4-byte buffer receives only the access flags.
        Reply r = Request(item.Id, KSPROPERTY_TYPE_BASICSUPPORT, std::vector<uint8_t>(4));
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        EXPECT_EQ(r.Returned, 4u);
        EXPECT_EQ(r.Bytes, U32Value(item.Flags)) << item.Id;

        // A 40-byte buffer, the size of KSPROPERTY_DESCRIPTION, receives the full description,
        // with no type set and no member lists.
        r = Request(item.Id, KSPROPERTY_TYPE_BASICSUPPORT, std::vector<uint8_t>(40, 0x5A));
        ASSERT_EQ(r.Status, STATUS_SUCCESS);
        EXPECT_EQ(r.Returned, 40u);
        KSPROPERTY_DESCRIPTION d;
        std::memcpy(&d, r.Bytes.data(), sizeof(d));
        EXPECT_EQ(d.AccessFlags, item.Flags);
        EXPECT_EQ(d.DescriptionSize, 40u);
        EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, GUID_NULL));
        EXPECT_EQ(d.MembersListCount, 0u);

        // Fewer than 4 bytes holds neither form, so the request is refused.
        r = Request(item.Id, KSPROPERTY_TYPE_BASICSUPPORT, std::vector<uint8_t>(3));
        EXPECT_EQ(r.Status, STATUS_BUFFER_TOO_SMALL);
    }
}

// Each value is checked before the caller. A user gets the same errors as an administrator for a
// bad value, and ACCESS_DENIED only for the valid one, and nothing changes.
TEST_F(ControlSet, ReceiverSetChecksTheValueThenTheCaller)
{
    const std::string before = "127.0.0.1:" + std::to_string(m_Receiver->Port());
    ASSERT_EQ(ConfiguredReceiver(), before);
    const SetCase cases[] = {
        {"seven bytes", std::vector<uint8_t>(7, 1), STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL},
        {"port 0", ReceiverValue({127, 0, 0, 2}, 0), STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"address 0.0.0.0", ReceiverValue({0, 0, 0, 0}, 4020), STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"reserved 1", ReceiverValue({127, 0, 0, 2}, 4020, 1), STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"valid", ReceiverValue({127, 0, 0, 2}, 4020), STATUS_SUCCESS, STATUS_ACCESS_DENIED},
    };
    // The user first: nothing a user sends changes anything.
    for (const auto& c : cases) {
        UserCaller caller(User);
        const Reply r = Request(KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, c.Value);
        EXPECT_EQ(r.Status, c.User) << c.What;
        EXPECT_EQ(ConfiguredReceiver(), before) << c.What;
        EXPECT_EQ(SavedReceiver(), before) << c.What;
    }
    // An administrator impersonated by nobody is an administrator; a user
    // impersonated by an administrator's program is not.
    {
        UserCaller caller(Admin, User);
        EXPECT_EQ(Request(KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, cases[4].Value).Status,
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(SavedReceiver(), before);
    }
    for (const auto& c : cases) {
        UserCaller caller(Admin);
        const Reply r = Request(KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, c.Value);
        EXPECT_EQ(r.Status, c.Admin) << c.What;
        if (r.Status == STATUS_SUCCESS) {
            // A successful SET reports its input's 8 bytes as Returned.
            EXPECT_EQ(r.Returned, 8u) << "a set reports its value's size";
            EXPECT_EQ(r.Bytes, c.Value) << "a set writes nothing back";
        }
    }
    // Saved as text and handed to the engine as the socket address it is:
    // family 2, port bytes 0F B4, the address bytes unchanged.
    EXPECT_EQ(SavedReceiver(), "127.0.0.2:4020");
    SOCKADDR_IN configured;
    const std::vector<uint8_t> saved = tsrtest::EngineHarness::ConfiguredReceiver();
    ASSERT_EQ(saved.size(), sizeof(configured));
    std::memcpy(&configured, saved.data(), sizeof(configured));
    EXPECT_EQ(configured.sin_family, AF_INET);
    const auto* port = reinterpret_cast<const uint8_t*>(&configured.sin_port);
    EXPECT_EQ(port[0], 0x0F);
    EXPECT_EQ(port[1], 0xB4);
    const auto* address = reinterpret_cast<const uint8_t*>(&configured.sin_addr);
    EXPECT_EQ((std::array<uint8_t, 4>{address[0], address[1], address[2], address[3]}),
              (std::array<uint8_t, 4>{127, 0, 0, 2}));
    // A GET afterwards returns the new receiver in the same 8-byte layout the SET used.
    EXPECT_EQ(Get(KSPROPERTY_NETCONTROL_RECEIVER, 8).Bytes, ReceiverValue({127, 0, 0, 2}, 4020));

}

// A request from kernel mode needs no token. The engine moves to the new
// receiver, which starts again without the old one's CAPS.
TEST_F(ControlSet, AReceiverSetFromKernelModeMovesTheEngine)
{
    // The caps are made valid first, so the reset after the move can be observed.
    SendCaps(PcmBitOf(48000, 16, 16), 0);
    ASSERT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) { return s.CapsValid == 1; }));
    // No UserCaller is active, so the request is made from kernel mode, aimed at a fresh peer on
    // its own port.
    tsrtest::UdpPeer next;
    const Reply r =
        Request(KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, ReceiverValue({127, 0, 0, 1}, next.Port()));
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    tsrtest::UdpDatagram hello;
    ASSERT_TRUE(next.Receive(hello));
    ASSERT_GE(hello.Bytes.size(), 8u);
    // The byte at offset 5 of the first datagram the new receiver gets is compared with TessHello.
    EXPECT_EQ(hello.Bytes[5], TessHello);
    EXPECT_EQ(SavedReceiver(), "127.0.0.1:" + std::to_string(next.Port()));
    EXPECT_TRUE(m_Engine->WaitStatus([&](const NetControlStatus& s) {
        const NetControlStatus zero = {};
        return s.ReceiverPort == next.Port() && s.CapsValid == 0 && s.Online == 0 &&
               std::memcmp(&s.CapsWord, &zero.CapsWord, 84 - 32) == 0;
    }));
}

TEST_F(ControlSet, IdentityReloadIsForAdministratorsAndAlwaysSucceeds)
{
    // The reload accepts only a 4-byte value of 0. Length and value are checked before the caller,
    // as with the receiver SET.
    const SetCase cases[] = {
        {"three bytes", std::vector<uint8_t>(3), STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL},
        {"value 1", U32Value(1), STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"value 0", U32Value(0), STATUS_SUCCESS, STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        {
            UserCaller caller(User);
            EXPECT_EQ(Request(KSPROPERTY_NETCONTROL_RELOAD_IDENTITY, KSPROPERTY_TYPE_SET, c.Value).Status, c.User)
                << c.What;
        }
        UserCaller caller(Admin);
        EXPECT_EQ(Request(KSPROPERTY_NETCONTROL_RELOAD_IDENTITY, KSPROPERTY_TYPE_SET, c.Value).Status, c.Admin)
            << c.What;
    }
    // The identity has been loaded once the sender name length is nonzero, before the test removes
    // it.
    ASSERT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) { return s.SenderNameLength != 0; }));

    // With no identity in the registry the reload succeeds and removes it.
    ASSERT_EQ(standin::store::DeleteValue(L"\\Registry\\Machine\\SOFTWARE\\Tessora", L"SenderID"), STATUS_SUCCESS);
    UserCaller caller(Admin);
    EXPECT_EQ(Request(KSPROPERTY_NETCONTROL_RELOAD_IDENTITY, KSPROPERTY_TYPE_SET, U32Value(0)).Status,
              STATUS_SUCCESS);
    EXPECT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) {
        const uint8_t zero[16] = {};
        return s.SenderNameLength == 0 && std::memcmp(s.SenderID, zero, 16) == 0;
    }));
}

// What the port lets through to the handler is only what the items allow;
// the handler's own verb and id checks, asked directly.
TEST_F(ControlSet, HandlerRefusesVerbsAndIdsItDoesNotServe)
{
    // Calls the handler directly, without the port's filtering by item flags. Only a verb the item
    // serves is accepted, and GET together with SET counts as a GET.
    const struct {
        const char* What;
        ULONG Id;
        ULONG Verb;
        size_t Bytes;
        NTSTATUS Status;
    } cases[] = {
        {"set of the status", 0, KSPROPERTY_TYPE_SET, 264, STATUS_INVALID_DEVICE_REQUEST},
        {"get of the reload", 2, KSPROPERTY_TYPE_GET, 4, STATUS_INVALID_DEVICE_REQUEST},
        {"receiver, no verb", 1, 0, 8, STATUS_INVALID_DEVICE_REQUEST},
        {"unknown id", 3, KSPROPERTY_TYPE_GET, 8, STATUS_INVALID_DEVICE_REQUEST},
        {"receiver, get and set is a get", 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 8, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        DirectPropertyRequest request(m_WaveMiniport, KSPROPSETID_NetControl, c.Id, c.Verb, 0,
                                      std::vector<uint8_t>(c.Bytes));
        EXPECT_EQ(PropertyHandler_NetControl(&request.Request), c.Status) << c.What;
    }
    // Through the handle, a set of the status is refused for anyone.
    for (const CallerToken& who : {Admin, User}) {
        UserCaller caller(who);
        EXPECT_EQ(Request(KSPROPERTY_NETCONTROL_STATUS, KSPROPERTY_TYPE_SET, std::vector<uint8_t>(264)).Status,
                  STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(ConfiguredReceiver(), "127.0.0.1:" + std::to_string(m_Receiver->Port()));
}

// Two SETs at once: whichever finishes last, the saved receiver and the
// engine's configured one are the same.
TEST_F(ControlSet, ConcurrentReceiverSetsLeaveRegistryAndEngineAgreeing)
{
    const std::string ports[2] = {"127.0.0.2:5001", "127.0.0.3:5002"};
    const std::vector<uint8_t> values[2] = {ReceiverValue({127, 0, 0, 2}, 5001), ReceiverValue({127, 0, 0, 3}, 5002)};
    int disagreements = 0;
    // Runs 200 rounds to give the two SETs many chances to overlap. A round fails if the saved
    // text and the engine's receiver differ.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ready{0};
        auto set = [&](int which) {
            UserCaller caller(Admin);
            // Each thread counts itself in and spins until both have, so the two requests start as
            // close together as possible.
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            Request(KSPROPERTY_NETCONTROL_RECEIVER, KSPROPERTY_TYPE_SET, values[which]);
        };
        std::thread a(set, 0), b(set, 1);
        a.join();
        b.join();
        const std::string saved = SavedReceiver();
        // The saved value must be one of the two whole values, never a mix of them.
        EXPECT_TRUE(saved == ports[0] || saved == ports[1]) << saved;
        disagreements += saved != ConfiguredReceiver() ? 1 : 0;
    }
    EXPECT_EQ(disagreements, 0);
}

} // namespace
} // namespace filtertest

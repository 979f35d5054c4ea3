// The registry settings: the receiver text, the identity and its name, and
// the operations that hand them to the engine.
#include "engine_fixture.h"

namespace enginetest {
namespace {

class ConfigTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // The engine's registry path is pointed at the fixture's service key, so the receiver is
        // saved under Parameters.
        g_NetSender.m_RegistryPath = &m_Path; // as NetStart keeps it
    }
    const std::wstring Parameters = ServiceKey + L"\\Parameters";
};

TEST_F(ConfigTest, ReceiverText)
{
    struct Case {
        std::wstring Text;
        NTSTATUS Status;
        uint8_t Address[4];
        USHORT Port;
    } cases[] = {
        {L"192.168.0.194", STATUS_SUCCESS, {192, 168, 0, 194}, 4020},
        {L"192.168.0.194:0", STATUS_SUCCESS, {192, 168, 0, 194}, 4020},
        {L"192.168.0.194:5000", STATUS_SUCCESS, {192, 168, 0, 194}, 5000},
        {L"192.168.000.194", STATUS_INVALID_PARAMETER, {}, 0},
        {L"192.168.0", STATUS_INVALID_PARAMETER, {}, 0},
        {std::wstring(33, L'1'), STATUS_OBJECT_TYPE_MISMATCH, {}, 0}, // more than the 32 units the value holds
    };
    // Each case rewrites the same value and reloads it; address and port are compared only when
    // the load should succeed.
    for (const Case& c : cases) {
        standin::store::SetString(Parameters, L"Receiver", c.Text);
        SOCKADDR_IN a = {};
        EXPECT_EQ(LoadReceiverSetting(&m_Path, &a), c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(std::memcmp(&a.sin_addr, c.Address, 4), 0);
            // sin_port is stored in network byte order, so it is swapped before being compared
            // with the host-order port.
            EXPECT_EQ(RtlUshortByteSwap(a.sin_port), c.Port);
        }
    }
    // The right text stored with the REG_EXPAND_SZ type is still refused; only REG_SZ is accepted.
    standin::store::SetValue(Parameters, L"Receiver", REG_EXPAND_SZ, L"10.0.0.1", 9 * sizeof(WCHAR));
    SOCKADDR_IN a = {};
    EXPECT_EQ(LoadReceiverSetting(&m_Path, &a), STATUS_OBJECT_TYPE_MISMATCH);
    standin::store::DeleteValue(Parameters, L"Receiver");
    EXPECT_EQ(LoadReceiverSetting(&m_Path, &a), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ConfigTest, SetReceiverSavesThenHandsOver)
{
    SOCKADDR_IN a = {};
    a.sin_family = AF_INET;
    a.sin_port = 0xB40F; // 4020, bytes 0x0F 0xB4
    a.sin_addr.S_un.S_un_b = {10, 0, 0, 5};
    ASSERT_EQ(SetReceiver(&g_NetSender, &a), STATUS_SUCCESS);
    standin::store::Value v;
    ASSERT_EQ(standin::store::QueryValue(Parameters, L"Receiver", v), STATUS_SUCCESS);
    EXPECT_EQ(v.Type, ULONG(REG_SZ));
    const std::wstring text = L"10.0.0.5:4020";
    // The saved value includes its terminating nul, hence one more WCHAR than the text.
    ASSERT_EQ(v.Data.size(), (text.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(std::memcmp(v.Data.data(), text.c_str(), v.Data.size()), 0);
    NetControlReceiver r;
    // The receiver read back from the engine shows the save was also handed over, with the apply
    // flag set.
    NetReadReceiver(&g_NetSender, &r);
    EXPECT_EQ(r.ReceiverPort, 4020);
    EXPECT_EQ(r.ReceiverAddress[0], 10);
    EXPECT_EQ(r.ReceiverAddress[3], 5);
    EXPECT_EQ(g_NetSender.m_Config.m_ReceiverApply, 1);

    // Without a service key path nothing is saved and nothing applied.
    g_NetSender.m_RegistryPath = nullptr;
    g_NetSender.m_Config.m_ReceiverApply = 0;
    a.sin_addr.S_un.S_un_b = {10, 0, 0, 6};
    // With no registry path, SetReceiver reports STATUS_DEVICE_NOT_READY and the apply flag stays
    // zero.
    EXPECT_EQ(SetReceiver(&g_NetSender, &a), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(g_NetSender.m_Config.m_ReceiverApply, 0);
    auto set = Events("NetReceiverSet");
    ASSERT_EQ(set.size(), 2u);
    // The set event is still emitted for the refused call. It carries the new address as a 32-bit
    // value with the first octet in the high byte, and the port in host order.
    EXPECT_EQ(set[1].Find("Address")->Unsigned(), 0x0A000006u);
    EXPECT_EQ(set[1].Find("Port")->Unsigned(), 4020u);
}

TEST_F(ConfigTest, SenderNameIsCutAtWholeCharacters)
{
    struct Case {
        std::wstring Name;
        std::string Utf8;
    } cases[] = {
        {L"DESKTOP-1", "DESKTOP-1"},
        {std::wstring(40, L'a'), std::string(32, 'a')},
        {std::wstring(11, L'\u4e2d'), std::string("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
                                                    "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad")},
        // 2 + 16 two-byte characters: the 16th would end at byte 34.
        {L"ab" + std::wstring(16, L'\u00e9'), "ab" + std::string(15 * 2, '\0')},
    };
    // The placeholder from the initializer is replaced with "ab" and fifteen two-byte sequences,
    // 32 bytes in all.
    cases[3].Utf8 = "ab";
    for (int i = 0; i < 15; ++i)
        cases[3].Utf8 += "\xc3\xa9";
    for (const Case& c : cases) {
        SenderIdentity id = {};
        // The text is passed with its terminating nul counted in the byte length, as a registry
        // string would be.
        std::wstring text = c.Name + L'\0';
        EXPECT_TRUE(ConvertSenderName(&id, text.c_str(), ULONG(text.size() * sizeof(WCHAR))));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(id.Name), id.NameLength), c.Utf8);
        // Every byte past the converted length must be zero.
        for (size_t b = id.NameLength; b < sizeof id.Name; ++b)
            EXPECT_EQ(id.Name[b], 0);
    }
    SenderIdentity id = {};
    const WCHAR nuls[3] = {0, 0, 0};
    // A name made only of nuls yields no name, and the conversion reports false.
    EXPECT_FALSE(ConvertSenderName(&id, nuls, sizeof nuls));
}

TEST_F(ConfigTest, IdentityAndItsFallbacks)
{
    standin::store::SetString(TcpipKey, L"Hostname", L"DESKTOP-1");
    SenderIdentity id;
    ASSERT_EQ(LoadSenderIdentity(&id), STATUS_SUCCESS);
    // The stored SenderName takes precedence over the host name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.Name), id.NameLength), "Unit");

    const WCHAR nuls[2] = {0, 0};
    standin::store::SetValue(SoftwareKey, L"SenderName", REG_SZ, nuls, sizeof nuls);
    ASSERT_EQ(LoadSenderIdentity(&id), STATUS_SUCCESS);
    // A SenderName value holding only nuls falls back to the host name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.Name), id.NameLength), "DESKTOP-1");
    standin::store::DeleteValue(SoftwareKey, L"SenderName");
    ASSERT_EQ(LoadSenderIdentity(&id), STATUS_SUCCESS);
    // With SenderName deleted, the host name is used again: 9 bytes.
    EXPECT_EQ(id.NameLength, 9);

    // No valid SenderID: no identity at all, not even a name.
    const SenderIdentity none = {};
    UCHAR zero[16] = {};
    UCHAR shortId[15] = {1};
    standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, zero, sizeof zero);
    EXPECT_EQ(LoadSenderIdentity(&id), STATUS_OBJECT_TYPE_MISMATCH);
    // A rejected SenderID leaves the whole identity zeroed, including the name that would
    // otherwise load.
    EXPECT_EQ(std::memcmp(&id, &none, sizeof id), 0);
    standin::store::SetValue(SoftwareKey, L"SenderID", REG_BINARY, shortId, sizeof shortId);
    EXPECT_EQ(LoadSenderIdentity(&id), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(std::memcmp(&id, &none, sizeof id), 0);

    // A reload hands the empty identity over and still succeeds.
    standin::store::DeleteValue(SoftwareKey, L"SenderID");
    // The missing ID is reported in the event's status, yet the reload returns success and still
    // hands the empty identity to the engine.
    EXPECT_EQ(ReloadSenderIdentity(&g_NetSender), STATUS_SUCCESS);
    EXPECT_EQ(g_NetSender.m_Config.m_IdentityApply, 1);
    EXPECT_EQ(std::memcmp(&g_NetSender.m_Config.m_Identity, &none, sizeof none), 0);
    auto reload = Events("NetIdentityReload");
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_EQ(uint32_t(reload[0].Find("Status")->Unsigned()), uint32_t(STATUS_OBJECT_NAME_NOT_FOUND));
    EXPECT_EQ(reload[0].Find("NameBytes")->Unsigned(), 0u);
}

// With the SOFTWARE hive missing at start, the identity arrives within a
// second of the hive appearing, without any request.
TEST_F(ConfigTest, IdentityWaitsForTheHive)
{
    // The manual clock lets the test step the sender thread's one-second retry without waiting in
    // real time.
    standin::clock::UseManual();
    standin::store::SetSoftwareHiveLoaded(false);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The start succeeds without the hive, flags the engine as waiting, and publishes no name.
    EXPECT_EQ(g_NetSender.m_WaitsForHive, 1);
    auto identity = Events("NetIdentity");
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].Find("WaitsForHive")->Unsigned(), 1u);
    EXPECT_EQ(Status().SenderNameLength, 0);

    standin::store::SetSoftwareHiveLoaded(true);
    // The clock is moved only once the sender thread is inside its wait, so the one-second advance
    // ends that wait exactly.
    ASSERT_TRUE(WaitSenderWaiting());
    standin::clock::Advance(1000 * Ms);
    // Four bytes is the stored name, so it arrived after the single retry the event count
    // confirms.
    ASSERT_TRUE(WaitFor([] { return Status().SenderNameLength == 4; }));
    EXPECT_EQ(g_NetSender.m_WaitsForHive, 0);
    EXPECT_EQ(EventCount("NetIdentityRetried"), 1u);
}

} // namespace
} // namespace enginetest

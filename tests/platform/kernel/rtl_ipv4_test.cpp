// IPv4 text conversions.
#include <ip2string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row per input: the text, the Strict flag, the expected status, and on success the four
// address bytes and the port.
struct ParseCase {
    const wchar_t* Text;
    BOOLEAN Strict;
    NTSTATUS Status;
    UCHAR Bytes[4];
    uint32_t Port; // host order
};

TEST(RtlIpv4Test, StringToAddressFollowsTheParsingRules)
{
    const ParseCase cases[] = {
        {L"192.168.0.194", TRUE, STATUS_SUCCESS, {192, 168, 0, 194}, 0},
        {L"192.168.0.194:4020", TRUE, STATUS_SUCCESS, {192, 168, 0, 194}, 4020},
        {L"192.168.0.194:0", TRUE, STATUS_SUCCESS, {192, 168, 0, 194}, 0},
        {L"0.0.0.0:65535", TRUE, STATUS_SUCCESS, {0, 0, 0, 0}, 65535},
        {L"255.255.255.255", TRUE, STATUS_SUCCESS, {255, 255, 255, 255}, 0},
        {L"192.168.000.194", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"01.2.3.4", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"192.168.0", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1.2.3.4.5", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"256.1.1.1", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"0x1.2.3.4", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1.2.3.4:", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1.2.3.4:65536", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1.2.3.4:04020", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1.2.3.4 ", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L" 1.2.3.4", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"1..3.4", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"-1.2.3.4", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        {L"", TRUE, STATUS_INVALID_PARAMETER, {}, 0},
        // The classic forms pass only without Strict.
        {L"192.168.000.194", FALSE, STATUS_SUCCESS, {192, 168, 0, 194}, 0},
        {L"0x7f.1", FALSE, STATUS_SUCCESS, {127, 0, 0, 1}, 0},
        {L"010.0.0.1:80", FALSE, STATUS_SUCCESS, {8, 0, 0, 1}, 80},
        {L"08.0.0.1", FALSE, STATUS_INVALID_PARAMETER, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.Text).size());
        IN_ADDR address{};
        // Starting at 0xFFFF proves that a success without a port actually writes 0.
        USHORT port = 0xFFFF;
        ASSERT_EQ(RtlIpv4StringToAddressExW(c.Text, c.Strict, &address, &port), c.Status)
            << "case " << (&c - cases);
        if (c.Status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(memcmp(&address, c.Bytes, 4), 0) << "case " << (&c - cases);
        const auto* p = reinterpret_cast<const UCHAR*>(&port); // network order: high byte first
        // Rebuilds the port high byte first, so 4020 must be stored as 0x0F, 0xB4.
        EXPECT_EQ((uint32_t{p[0]} << 8) | p[1], c.Port) << "case " << (&c - cases);
    }
}

TEST(RtlIpv4Test, AddressToStringWritesPortOnlyWhenGiven)
{
    IN_ADDR address{};
    const UCHAR bytes[4] = {10, 0, 0, 5};
    memcpy(&address, bytes, 4);
    // Built from bytes, so port is in network order on any host.
    const UCHAR portBytes[2] = {0x0F, 0xB4}; // 4020
    USHORT port;
    memcpy(&port, portBytes, 2);

    WCHAR text[32];
    ULONG length = 32;
    ASSERT_EQ(RtlIpv4AddressToStringExW(&address, port, text, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"10.0.0.5:4020");
    EXPECT_EQ(length, 14u); // characters with the NUL

    length = 32;
    ASSERT_EQ(RtlIpv4AddressToStringExW(&address, 0, text, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"10.0.0.5");

    // Too short: nothing written, the length needed comes back.
    WCHAR shortText[13];
    // The sentinel shows the buffer was left untouched when 13 characters cannot hold 13 plus the
    // NUL.
    shortText[0] = L'#';
    length = 13;
    EXPECT_EQ(RtlIpv4AddressToStringExW(&address, port, shortText, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 14u);
    EXPECT_EQ(shortText[0], L'#');

    // And it reads back.
    IN_ADDR parsed{};
    USHORT parsedPort = 0;
    length = 32;
    ASSERT_EQ(RtlIpv4AddressToStringExW(&address, port, text, &length), STATUS_SUCCESS);
    // Strict parsing of the written text must give back the same address and the same
    // network-order port.
    ASSERT_EQ(RtlIpv4StringToAddressExW(text, TRUE, &parsed, &parsedPort), STATUS_SUCCESS);
    EXPECT_EQ(parsed.s_addr, address.s_addr);
    EXPECT_EQ(parsedPort, port);
}

} // namespace

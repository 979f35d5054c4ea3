// IPv4 addresses as text. Strict parsing accepts only the canonical form
// "a.b.c.d[:port]": four decimal parts 0-255 and a decimal port 0-65535,
// none with a leading zero (a lone "0" is fine), nothing before or after.
#include <ip2string.h>

#include <cstring>
#include <string>

namespace {

bool IsDigit(WCHAR c) { return c >= L'0' && c <= L'9'; }

// Decimal number without leading zeros, at most Max; advances Text.
bool ParseStrictDecimal(PCWSTR& Text, uint32_t Max, uint32_t& Value)
{
    // Digits are checked against Max one at a time, so the value never overflows. For example,
    // "256" with Max 255 fails at its third digit. "0" alone is accepted, but "01" is not. Value
    // is set only on success, though Text may already have moved on.
    if (!IsDigit(*Text))
        return false;
    if (*Text == L'0' && IsDigit(Text[1]))
        return false;
    uint32_t v = 0;
    while (IsDigit(*Text)) {
        v = v * 10 + static_cast<uint32_t>(*Text - L'0');
        if (v > Max)
            return false;
        ++Text;
    }
    Value = v;
    return true;
}

// The value 99 is not a digit in any base used here, so it ends the digit loop.
int DigitValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return 99;
}

// The classic forms: decimal, octal with a leading 0, hex with 0x.
bool ParseLooseNumber(PCWSTR& Text, uint32_t& Value)
{
    // A "0x" with no hex digit after it fails. A leading 0 selects octal, so "0" alone is octal
    // zero. For "08", the parse stops at '8', and the caller's check for the end of the string
    // then rejects it.
    int base = 10;
    if (Text[0] == L'0' && (Text[1] == L'x' || Text[1] == L'X')) {
        base = 16;
        Text += 2;
        if (DigitValue(*Text) >= 16)
            return false;
    } else if (Text[0] == L'0') {
        base = 8;
    } else if (!IsDigit(*Text)) {
        return false;
    }
    // The value is held in 64 bits so that passing 0xFFFFFFFF is caught after each digit, before
    // it could wrap.
    uint64_t v = 0;
    for (int d; (d = DigitValue(*Text)) < base; ++Text) {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu)
            return false;
    }
    Value = static_cast<uint32_t>(v);
    return true;
}

// Parses the address part; Host receives it with the first part in the most
// significant byte.
bool ParseAddress(PCWSTR& Text, bool Strict, uint32_t& Host)
{
    // The parse stops after four parts or at the first part not followed by '.'. Only strict mode
    // demands exactly four parts.
    uint32_t parts[4] = {};
    int count = 0;
    for (;;) {
        bool ok = Strict ? ParseStrictDecimal(Text, 255, parts[count]) : ParseLooseNumber(Text, parts[count]);
        if (!ok)
            return false;
        ++count;
        if (*Text != L'.' || count == 4)
            break;
        ++Text;
    }
    if (Strict && count != 4)
        return false;
    // The last part fills the bytes the earlier ones leave.
    uint32_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 255)
            return false;
        value |= parts[i] << (24 - 8 * i);
    }
    // The last part may fill all the bits the earlier parts leave. With one part it can use 32
    // bits, with two 24 bits, with three 16 bits, and with four 8 bits. For example, "10.1" gives
    // 0x0A000001, which is 10.0.0.1.
    uint32_t lastMax = count == 1 ? 0xFFFFFFFFu : (1u << (8 * (5 - count))) - 1;
    if (parts[count - 1] > lastMax)
        return false;
    Host = value | parts[count - 1];
    return true;
}

// The bytes are stored most significant first, so memory holds network order whatever the host's
// byte order.
void StoreNetworkOrder(uint32_t Host, IN_ADDR* Address)
{
    Address->S_un.S_un_b.s_b1 = static_cast<UCHAR>(Host >> 24);
    Address->S_un.S_un_b.s_b2 = static_cast<UCHAR>(Host >> 16);
    Address->S_un.S_un_b.s_b3 = static_cast<UCHAR>(Host >> 8);
    Address->S_un.S_un_b.s_b4 = static_cast<UCHAR>(Host);
}

// The bytes are copied high byte first, so the USHORT holds the port in network order on any host.
USHORT NetworkPort(uint32_t Port)
{
    UCHAR bytes[2] = {static_cast<UCHAR>(Port >> 8), static_cast<UCHAR>(Port)};
    USHORT out;
    memcpy(&out, bytes, sizeof(out));
    return out;
}

// This reverses NetworkPort.
uint32_t HostPort(USHORT NetworkPortValue)
{
    UCHAR bytes[2];
    memcpy(bytes, &NetworkPortValue, sizeof(bytes));
    return (uint32_t{bytes[0]} << 8) | bytes[1];
}

} // namespace

// A port is allowed only after ':', and it is always parsed strictly, whatever Strict says.
// Without a port, *Port becomes 0. Address and Port are written only on success.
NTSTATUS NTAPI RtlIpv4StringToAddressExW(PCWSTR AddressString, BOOLEAN Strict, IN_ADDR* Address, PUSHORT Port)
{
    if (!AddressString || !Address || !Port)
        return STATUS_INVALID_PARAMETER;
    PCWSTR text = AddressString;
    uint32_t host = 0;
    if (!ParseAddress(text, Strict != FALSE, host))
        return STATUS_INVALID_PARAMETER;
    uint32_t port = 0;
    if (*text == L':') {
        ++text;
        if (!ParseStrictDecimal(text, 65535, port))
            return STATUS_INVALID_PARAMETER;
    }
    // Any character left after the address and port makes the whole string invalid.
    if (*text != L'\0')
        return STATUS_INVALID_PARAMETER;
    StoreNetworkOrder(host, Address);
    *Port = NetworkPort(port);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlIpv4AddressToStringExW(const IN_ADDR* Address, USHORT Port, PWSTR AddressString,
                                         PULONG AddressStringLength)
{
    if (!Address || !AddressStringLength)
        return STATUS_INVALID_PARAMETER;
    const auto& b = Address->S_un.S_un_b;
    std::string text = std::to_string(b.s_b1) + "." + std::to_string(b.s_b2) + "." + std::to_string(b.s_b3) + "." +
                       std::to_string(b.s_b4);
    if (Port != 0)
        text += ":" + std::to_string(HostPort(Port));
    const ULONG needed = static_cast<ULONG>(text.size() + 1);
    if (!AddressString || *AddressStringLength < needed) {
        *AddressStringLength = needed;
        return STATUS_INVALID_PARAMETER;
    }
    // The text holds only digits, dots and a colon, so widening each char gives the same
    // character.
    for (size_t i = 0; i < text.size(); ++i)
        AddressString[i] = static_cast<WCHAR>(text[i]);
    AddressString[text.size()] = L'\0';
    *AddressStringLength = needed;
    return STATUS_SUCCESS;
}

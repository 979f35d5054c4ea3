// Text the commands share: UTF-16 to UTF-8, cutting UTF-8 at a character
// boundary, and a receiver's address.
#include "tsrctl.h"

#include <cstdio>

std::string Utf8(const WCHAR* Text, size_t Units)
{
    size_t Length = 0;
    while (Length < Units && Text[Length] != L'\0')
        ++Length;
    if (Length == 0)
        return {};
    const int Bytes = WideCharToMultiByte(CP_UTF8, 0, Text, int(Length), nullptr, 0, nullptr, nullptr);
    if (Bytes <= 0)
        return {};
    std::string Out(size_t(Bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, int(Length), Out.data(), Bytes, nullptr, nullptr);
    return Out;
}

std::string Utf8(const std::wstring& Text) { return Utf8(Text.data(), Text.size()); }

size_t Utf8CutLength(const std::string& Text, size_t Limit)
{
    if (Text.size() <= Limit)
        return Text.size();
    // Step back from the limit over continuation bytes to the start of the
    // character that straddles it.
    size_t Length = Limit;
    while (Length > 0 && (static_cast<unsigned char>(Text[Length]) & 0xC0) == 0x80)
        --Length;
    return Length;
}

AddressText FormatAddress(const uint8_t (&Address)[4], uint16_t Port)
{
    AddressText Out;
    std::snprintf(Out.Text, sizeof(Out.Text), "%u.%u.%u.%u:%d", unsigned(Address[0]), unsigned(Address[1]),
                  unsigned(Address[2]), unsigned(Address[3]), int(Port));
    return Out;
}

bool AddressIsSet(const uint8_t (&Address)[4]) { return (Address[0] | Address[1] | Address[2] | Address[3]) != 0; }

// UTF-16 units in WCHARs, UTF-8 and UTF-16LE bytes.
#include <standin/text.h>

namespace standin::text {

// Size must be at least 1, since Text[0] is always read. A valid pair combines into one character:
// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate gives U+FFFD with
// Used 1.
char32_t DecodeUtf16(const WCHAR* Text, size_t Size, size_t& Used, bool& Valid)
{
    // Compared as unsigned values, so a signed wchar_t cannot pass as a unit.
    const char32_t c = char32_t(Text[0]);
    Used = 1;
    Valid = true;
    if (IsHighSurrogate(c) && Size > 1 && IsLowSurrogate(char32_t(Text[1]))) {
        Used = 2;
        return 0x10000 + ((c - 0xD800) << 10) + (char32_t(Text[1]) - 0xDC00);
    }
    // The test against 0xFFFF catches values that a wider wchar_t can hold but no UTF-16 unit can.
    if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0xFFFF) {
        Valid = false;
        return Replacement;
    }
    return c;
}

// On a bad continuation byte, Used covers only the bytes accepted before it, so the next call
// starts at that byte. For example, E2 82 41 yields U+FFFD with Used 2, then 'A'.
char32_t DecodeUtf8(const unsigned char* Text, size_t Size, size_t& Used, bool& Valid)
{
    const unsigned char b = Text[0];
    Used = 1;
    Valid = true;
    if (b < 0x80)
        return b;
    size_t length = 0;
    char32_t c = 0;
    // Only the second byte has a narrowed range; the later ones must be 80 to BF. Lead bytes C0,
    // C1 and F5 to FF, and stray continuation bytes, fall to the invalid branch.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, c = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0; // no overlong forms
        if (b == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, c = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F; // nothing past U+10FFFF
    } else {
        Valid = false;
        return Replacement;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= Size) {
            Valid = false;
            return Replacement;
        }
        const unsigned char next = Text[i];
        if (next < (i == 1 ? lo : 0x80) || next > (i == 1 ? hi : 0xBF)) {
            Valid = false;
            return Replacement;
        }
        c = (c << 6) | (next & 0x3F);
        Used = i + 1;
    }
    return c;
}

// This returns the number of bytes written, up to 4, so Out needs room for 4.
size_t EncodeUtf8(char32_t C, char* Out)
{
    if (C < 0x80) {
        Out[0] = char(C);
        return 1;
    }
    if (C < 0x800) {
        Out[0] = char(0xC0 | (C >> 6));
        Out[1] = char(0x80 | (C & 0x3F));
        return 2;
    }
    if (C < 0x10000) {
        Out[0] = char(0xE0 | (C >> 12));
        Out[1] = char(0x80 | ((C >> 6) & 0x3F));
        Out[2] = char(0x80 | (C & 0x3F));
        return 3;
    }
    Out[0] = char(0xF0 | (C >> 18));
    Out[1] = char(0x80 | ((C >> 12) & 0x3F));
    Out[2] = char(0x80 | ((C >> 6) & 0x3F));
    Out[3] = char(0x80 | (C & 0x3F));
    return 4;
}

// A character at or above 0x10000 becomes a surrogate pair, so Out needs room for 2 units.
size_t EncodeUtf16(char32_t C, WCHAR* Out)
{
    if (C < 0x10000) {
        Out[0] = WCHAR(C);
        return 1;
    }
    Out[0] = WCHAR(0xD800 + ((C - 0x10000) >> 10));
    Out[1] = WCHAR(0xDC00 + ((C - 0x10000) & 0x3FF));
    return 2;
}

// Each invalid sequence becomes one U+FFFD, and Invalid, if given, reports whether any occurred.
std::wstring WideFromUtf8(std::string_view Text, bool* Invalid)
{
    std::wstring out;
    out.reserve(Text.size());
    bool bad = false;
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    for (size_t i = 0; i < Text.size();) {
        size_t used = 0;
        bool valid = true;
        const char32_t c = DecodeUtf8(p + i, Text.size() - i, used, valid);
        bad = bad || !valid;
        WCHAR units[2];
        out.append(units, EncodeUtf16(c, units));
        i += used;
    }
    if (Invalid)
        *Invalid = bad;
    return out;
}

// Each unpaired surrogate becomes U+FFFD, written as 3 bytes, and Invalid, if given, reports
// whether any occurred.
std::string Utf8FromWide(std::wstring_view Text, bool* Invalid)
{
    std::string out;
    out.reserve(Text.size());
    bool bad = false;
    for (size_t i = 0; i < Text.size();) {
        size_t used = 0;
        bool valid = true;
        const char32_t c = DecodeUtf16(Text.data() + i, Text.size() - i, used, valid);
        bad = bad || !valid;
        char bytes[4];
        out.append(bytes, EncodeUtf8(c, bytes));
        i += used;
    }
    if (Invalid)
        *Invalid = bad;
    return out;
}

// Each unit is stored low byte first, two bytes per unit.
std::string Utf16LeFromWide(std::wstring_view Text)
{
    std::string out(Text.size() * 2, '\0');
    for (size_t i = 0; i < Text.size(); ++i) {
        // A value no unit can have is stored as U+FFFD, never cut to 16 bits
        // (which could turn it into another character, a backslash say).
        const auto unit = uint32_t(Text[i]) > 0xFFFF ? uint32_t(Replacement) : uint32_t(Text[i]);
        out[2 * i] = char(unit & 0xFF);
        out[2 * i + 1] = char((unit >> 8) & 0xFF);
    }
    return out;
}

// The bytes are read low byte first. An odd final byte is ignored, and the units are not checked.
std::wstring WideFromUtf16Le(const void* Bytes, size_t Size)
{
    const auto* p = static_cast<const unsigned char*>(Bytes);
    std::wstring out(Size / 2, L'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = WCHAR(p[2 * i] | (p[2 * i + 1] << 8));
    return out;
}

} // namespace standin::text

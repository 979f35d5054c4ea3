// UTF-8 and UTF-16, and the code-page conversions programs call on them.
#include "win32_private.h"

#include <cstring>

namespace standin::win32 {
namespace {

constexpr char16_t Replacement = 0xFFFD;

void AppendUtf8(std::string& Out, char32_t C)
{
    if (C < 0x80) {
        Out.push_back(char(C));
    } else if (C < 0x800) {
        Out.push_back(char(0xC0 | (C >> 6)));
        Out.push_back(char(0x80 | (C & 0x3F)));
    } else if (C < 0x10000) {
        Out.push_back(char(0xE0 | (C >> 12)));
        Out.push_back(char(0x80 | ((C >> 6) & 0x3F)));
        Out.push_back(char(0x80 | (C & 0x3F)));
    } else {
        Out.push_back(char(0xF0 | (C >> 18)));
        Out.push_back(char(0x80 | ((C >> 12) & 0x3F)));
        Out.push_back(char(0x80 | ((C >> 6) & 0x3F)));
        Out.push_back(char(0x80 | (C & 0x3F)));
    }
}

} // namespace

bool EqualNoCase(std::u16string_view A, std::u16string_view B)
{
    const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (fold(A[i]) != fold(B[i]))
            return false;
    return true;
}

std::u16string Utf16FromUtf8(std::string_view Text, bool* Invalid)
{
    std::u16string out;
    out.reserve(Text.size());
    bool bad = false;
    size_t i = 0;
    while (i < Text.size()) {
        const uint8_t b = uint8_t(Text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must fall
        // in (which excludes overlong forms, surrogates and values past
        // U+10FFFF).
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out.push_back(Replacement);
            bad = true;
            ++i;
            continue;
        }
        char32_t c = b & (0xFF >> (length + 1));
        size_t n = 1;
        for (; n < length && i + n < Text.size(); ++n) {
            const uint8_t t = uint8_t(Text[i + n]);
            if (t < (n == 1 ? low : 0x80) || t > (n == 1 ? high : 0xBF))
                break;
            c = (c << 6) | (t & 0x3F);
        }
        if (n < length) {
            // One replacement for the maximal ill-formed subsequence.
            out.push_back(Replacement);
            bad = true;
            i += n;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += length;
    }
    if (Invalid)
        *Invalid = bad;
    return out;
}

std::string Utf8FromUtf16(std::u16string_view Text, bool* Invalid)
{
    std::string out;
    out.reserve(Text.size() * 3);
    bool bad = false;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char16_t u = Text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (Text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, Replacement);
            bad = true;
        } else {
            AppendUtf8(out, u);
        }
    }
    if (Invalid)
        *Invalid = bad;
    return out;
}

} // namespace standin::win32

using standin::win32::Fail;

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (CodePage != CP_UTF8)
        return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~DWORD(MB_ERR_INVALID_CHARS)) != 0)
        return Fail(ERROR_INVALID_FLAGS);
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    // -1: the text and its terminating NUL.
    const size_t bytes = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    bool invalid = false;
    const std::u16string wide = standin::win32::Utf16FromUtf8({lpMultiByteStr, bytes}, &invalid);
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cchWideChar == 0)
        return int(wide.size());
    if (wide.size() > size_t(cchWideChar)) {
        // What fits is written, without half a surrogate pair.
        size_t fits = size_t(cchWideChar);
        if (wide[fits - 1] >= 0xD800 && wide[fits - 1] <= 0xDBFF)
            --fits;
        std::memcpy(lpWideCharStr, wide.data(), fits * sizeof(WCHAR));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return int(wide.size());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (CodePage != CP_UTF8)
        return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~DWORD(WC_ERR_INVALID_CHARS)) != 0)
        return Fail(ERROR_INVALID_FLAGS);
    // UTF-8 can say everything: no default character.
    if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    size_t units = size_t(cchWideChar);
    if (cchWideChar == -1) {
        units = 0;
        while (lpWideCharStr[units] != 0)
            ++units;
        ++units;
    }
    bool invalid = false;
    const std::string narrow = standin::win32::Utf8FromUtf16({lpWideCharStr, units}, &invalid);
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cbMultiByte == 0)
        return int(narrow.size());
    if (narrow.size() > size_t(cbMultiByte)) {
        // What fits is written, in whole characters.
        size_t fits = size_t(cbMultiByte);
        while (fits > 0 && (uint8_t(narrow[fits]) & 0xC0) == 0x80)
            --fits;
        std::memcpy(lpMultiByteStr, narrow.data(), fits);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return int(narrow.size());
}

// The code-page conversions programs call, and names compared as Windows
// compares them.
#include "win32_private.h"

#include <standin/text.h>

#include <cstring>

namespace standin::win32 {
// Lengths must match first; only ASCII a to z are folded, so names differing only in the case of
// non-ASCII letters compare unequal.
bool EqualNoCase(std::wstring_view A, std::wstring_view B)
{
    const auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? wchar_t(c - L'a' + L'A') : c; };
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (fold(A[i]) != fold(B[i]))
            return false;
    return true;
}

} // namespace standin::win32

using standin::win32::Fail;

// Only CP_UTF8 and the MB_ERR_INVALID_CHARS flag are accepted. The whole input is decoded once,
// then either the needed count is returned (cchWideChar 0), the text is copied, or a prefix is
// copied and the call fails; without the flag invalid input still converts. With -1 the count
// includes the terminating NUL, so "ab" gives 3.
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
    const std::wstring wide = standin::text::WideFromUtf8({lpMultiByteStr, bytes}, &invalid);
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cchWideChar == 0)
        return int(wide.size());
    if (wide.size() > size_t(cchWideChar)) {
        // What fits is written, without half a surrogate pair.
        size_t fits = size_t(cchWideChar);
        // For a, b and a surrogate pair (four units) with room for three, unit 2 is the high half,
        // so only a and b are written.
        if (standin::text::IsHighSurrogate(char32_t(wide[fits - 1])))
            --fits;
        std::memcpy(lpWideCharStr, wide.data(), fits * sizeof(WCHAR));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return int(wide.size());
}

// Mirrors MultiByteToWideChar: only CP_UTF8, only WC_ERR_INVALID_CHARS, and any default-character
// argument is refused. With -1 the units are counted up to and including the terminating NUL.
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
    const std::string narrow = standin::text::Utf8FromWide({lpWideCharStr, units}, &invalid);
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cbMultiByte == 0)
        return int(narrow.size());
    if (narrow.size() > size_t(cbMultiByte)) {
        // What fits is written, in whole characters.
        size_t fits = size_t(cbMultiByte);
        // narrow[fits] is the first byte that does not fit; while it is a continuation byte the
        // cut moves back to the split character's lead byte. With room for 2 and "aé" (61 C3 A9),
        // narrow[2] is A9, so fits becomes 1 and only a is written.
        while (fits > 0 && (uint8_t(narrow[fits]) & 0xC0) == 0x80)
            --fits;
        std::memcpy(lpMultiByteStr, narrow.data(), fits);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return int(narrow.size());
}

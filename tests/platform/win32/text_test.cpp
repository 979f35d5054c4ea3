// UTF-8 and UTF-16 conversions: what MultiByteToWideChar and
// WideCharToMultiByte give for well-formed and ill-formed text, and their
// size rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One decoding case: UTF-8 input and MB_ flags. The result is either the expected UTF-16 output
// or, when Error is nonzero, the last error that must follow a zero return.
struct DecodeCase {
    const char* Name;
    std::string In;
    DWORD Flags;
    std::wstring Out;
    DWORD Error; // 0: success
};

TEST(MultiByteToWideChar, DecodesAndReplacesIllFormedSequences)
{
    // Ill-formed input becomes U+FFFD. A truncated but valid prefix such as E4 B8 gives one
    // replacement. An overlong form, an encoded surrogate, a value past U+10FFFF or an unused lead
    // byte gives one replacement per byte: C0 AF gives two and F4 90 80 80 gives four.
    const DecodeCase cases[] = {
        {"ascii", "abc", 0, L"abc", 0},
        // U+1F3B5 spelled as its two units, as every compiler makes them.
        {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xB5", 0, L"\u00E9\u4E2D\xD83C\xDFB5", 0},
        {"lone continuation byte", "a\x80" "b", 0, L"a\uFFFDb", 0},
        {"sequence cut at the end", "a\xE4\xB8", 0, L"a\uFFFD", 0},
        {"sequence cut by ascii", "\xE4\xB8z", 0, L"\uFFFDz", 0},
        {"overlong two bytes", "\xC0\xAF", 0, L"\uFFFD\uFFFD", 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0, L"\uFFFD\uFFFD\uFFFD", 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, L"\uFFFD\uFFFD\uFFFD", 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, L"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
        {"byte never used", "\xF5z", 0, L"\uFFFDz", 0},
        {"strict refuses ill-formed", "a\x80", MB_ERR_INVALID_CHARS, L"", ERROR_NO_UNICODE_TRANSLATION},
        {"strict takes well-formed", "\xC3\xA9", MB_ERR_INVALID_CHARS, L"\u00E9", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WCHAR out[16] = {};
        // Clearing the last error first lets a failing case show that this call set it.
        SetLastError(0);
        // The 16-unit buffer holds every expected result, so a short buffer cannot hide a decoding
        // difference.
        const int n = MultiByteToWideChar(CP_UTF8, c.Flags, c.In.data(), int(c.In.size()), out, 16);
        if (c.Error != 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(GetLastError(), c.Error);
        } else {
            // n is the number of UTF-16 units written, and the whole of it is compared. An extra
            // or missing replacement fails the case.
            EXPECT_EQ(std::wstring(out, size_t(n)), c.Out);
        }
    }
}

TEST(MultiByteToWideChar, SizeQueriesShortBuffersAndBadArguments)
{
    // h, then é as the two bytes C3 A9, then !: four bytes that decode to three UTF-16 units.
    const char* text = "h\xC3\xA9!";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 4); // the NUL counts with -1
    // With the explicit length of 4 the NUL is not read, so the count is three.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 4, nullptr, 0), 3);

    WCHAR out[2] = {L'x', L'x'};
    SetLastError(0);
    // Two units of room cannot hold the three units, so the call returns 0 with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 4, out, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    // Each bad argument is tried as a size query that must return 0 with the listed error. A zero
    // length and a negative length other than -1 are parameter errors. MB_PRECOMPOSED is refused
    // as a flag with CP_UTF8. Code page 1252 is refused because only CP_UTF8 is handled.
    const struct {
        const char* Name;
        UINT CodePage;
        DWORD Flags;
        int Bytes;
        DWORD Error;
    } bad[] = {
        {"empty input", CP_UTF8, 0, 0, ERROR_INVALID_PARAMETER},
        {"negative length", CP_UTF8, 0, -2, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_UTF8, MB_PRECOMPOSED, 4, ERROR_INVALID_FLAGS},
        {"another code page", 1252, 0, 4, ERROR_INVALID_PARAMETER},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Name);
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(b.CodePage, b.Flags, text, b.Bytes, nullptr, 0), 0);
        EXPECT_EQ(GetLastError(), b.Error);
    }
}

TEST(WideCharToMultiByte, EncodesAndReplacesUnpairedSurrogates)
{
    // Unpaired surrogates, wherever they stand, become EF BF BD, the UTF-8 form of U+FFFD. With
    // WC_ERR_INVALID_CHARS the call fails with ERROR_NO_UNICODE_TRANSLATION instead.
    const struct {
        const char* Name;
        std::wstring In;
        DWORD Flags;
        std::string Out;
        DWORD Error;
    } cases[] = {
        {"pair", L"\xD83C\xDFB5", 0, "\xF0\x9F\x8E\xB5", 0},
        // A WCHAR holds a UTF-16 unit; a wider value (a whole code point) is none.
        {"no UTF-16 unit", std::wstring(1, wchar_t(0x1F3B5)), 0, "\xEF\xBF\xBD", 0},
        {"high surrogate at the end", std::wstring(L"a") + wchar_t(0xD83C), 0, "a\xEF\xBF\xBD", 0},
        {"high surrogate before ascii", std::wstring(1, wchar_t(0xD83C)) + L"a", 0, "\xEF\xBF\xBD" "a", 0},
        {"low surrogate alone", std::wstring(1, wchar_t(0xDFB5)), 0, "\xEF\xBF\xBD", 0},
        {"strict refuses", std::wstring(1, wchar_t(0xDFB5)), WC_ERR_INVALID_CHARS, "",
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        char out[16] = {};
        SetLastError(0);
        const int n =
            WideCharToMultiByte(CP_UTF8, c.Flags, c.In.data(), int(c.In.size()), out, 16, nullptr, nullptr);
        if (c.Error != 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(GetLastError(), c.Error);
        } else {
            EXPECT_EQ(std::string(out, size_t(n)), c.Out);
        }
    }
}

TEST(WideCharToMultiByte, WritesOnlyWholeCharactersAndRefusesADefaultCharacter)
{
    const WCHAR* text = L"a\u00E9";
    // a takes 1 byte and é takes 2, plus the NUL that -1 includes, for 4 in all.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 4);
    char out[3] = {'x', 'x', 'x'};
    SetLastError(0);
    // Two bytes of room fit a and only the first byte of é. The call fails, keeps the a it wrote
    // and leaves the second byte untouched rather than writing part of é.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'x') << "half of a character was written";

    BOOL used = FALSE;
    SetLastError(0);
    // With CP_UTF8 a non-null used-default pointer is refused with ERROR_INVALID_PARAMETER, even
    // in a size query.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, nullptr, 0, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// Builds every scalar value from U+0001 to U+10FFFF in UTF-16, leaving out the surrogate range. It
// then converts to UTF-8 and back with strict flags on both sides, so a single replaced or dropped
// value makes a call fail or the comparison differ.
TEST(Utf8AndUtf16, EveryScalarValueMakesTheRoundTrip)
{
    std::wstring all;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        if (c >= 0x10000) {
            // For a supplementary value, take c minus 0x10000. The top ten bits go into the high
            // unit and the low ten into the low unit. For U+1F3B5 that is 0xF3B5: 0xF3B5 >> 10 is
            // 0x3C, giving 0xD83C, and 0xF3B5 & 0x3FF is 0x3B5, giving 0xDFB5.
            all.push_back(wchar_t(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            all.push_back(wchar_t(c));
        }
    }
    // A size query with no buffer comes first. The real conversion then writes into a string of
    // exactly that size and must fill all of it.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, all.data(), int(all.size()), nullptr, 0, nullptr, nullptr);
    ASSERT_GT(bytes, 0);
    std::string narrow(size_t(bytes), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, all.data(), int(all.size()), narrow.data(), bytes,
                                  nullptr, nullptr),
              bytes);
    // The result gets as many units as the input, since a lossless round trip must give the same
    // count.
    std::wstring back(all.size(), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), bytes, back.data(), int(back.size())),
              int(all.size()));
    EXPECT_TRUE(back == all);
}

} // namespace

// Counted strings and UTF-8 conversion.
#include <ntrtl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// One conversion case: the UTF-16 input, the exact UTF-8 bytes expected, and the status that both
// the size query and the real conversion must return.
struct Utf8Case {
    std::wstring Text;
    std::string Utf8;
    NTSTATUS Status;
};

TEST(RtlStringTest, UnicodeToUtf8)
{
    const Utf8Case cases[] = {
        {L"DESKTOP-1", "DESKTOP-1", STATUS_SUCCESS},
        {L"Küche €", "K\xC3\xBC" "che \xE2\x82\xAC", STATUS_SUCCESS},
        {L"\xD83C\xDFB5", "\xF0\x9F\x8E\xB5", STATUS_SUCCESS},           // surrogate pair
        {std::wstring(1, L'\xD83C') + L"x", "\xEF\xBF\xBDx", STATUS_SOME_NOT_MAPPED}, // lone high
        {std::wstring(1, L'\xDFB5'), "\xEF\xBF\xBD", STATUS_SOME_NOT_MAPPED},          // lone low
        {L"", "", STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Utf8);
        // Source lengths are in bytes, not characters. The surrogate pair case is 2 WCHARs, so it
        // passes 4 bytes.
        const ULONG bytes = static_cast<ULONG>(c.Text.size() * sizeof(WCHAR));
        ULONG needed = 0;
        // A null destination with zero size asks only for the needed byte count. That count must
        // equal the expected UTF-8 length even when characters are replaced.
        ASSERT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &needed, c.Text.data(), bytes), c.Status);
        EXPECT_EQ(needed, c.Utf8.size());
        // 32 bytes is more than the longest expected output in the table, so the conversion never
        // stops early for lack of room.
        char out[32];
        ULONG written = 0;
        ASSERT_EQ(RtlUnicodeToUTF8N(out, sizeof(out), &written, c.Text.data(), bytes), c.Status);
        EXPECT_EQ(std::string(out, written), c.Utf8);

        // And back, when nothing was replaced.
        if (c.Status == STATUS_SUCCESS) {
            // Only cases with nothing replaced can round-trip, since a replacement does not
            // convert back to the lone surrogate it stood for.
            WCHAR back[32];
            ASSERT_EQ(RtlUTF8ToUnicodeN(back, sizeof(back), &written, c.Utf8.data(),
                                        static_cast<ULONG>(c.Utf8.size())),
                      STATUS_SUCCESS);
            // written is a byte count, so dividing by sizeof(WCHAR) gives the character count.
            EXPECT_EQ(std::wstring(back, written / sizeof(WCHAR)), c.Text);
        }
    }
}

TEST(RtlStringTest, Utf8ShortBufferTakesWholeCharactersOnly)
{
    const std::wstring text = L"ab€"; // 1 + 1 + 3 bytes
    char out[4] = {'#', '#', '#', '#'};
    ULONG written = 99;
    // Three WCHARs need 5 UTF-8 bytes but the buffer holds 4. 'a' and 'b' take 2 bytes and the
    // euro sign's 3 would not fit, so 2 bytes are written and out[2] keeps its fill byte.
    const ULONG bytes = 3 * sizeof(WCHAR);
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 4, &written, text.data(), bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(out[2], '#');
    // An odd byte count cannot be a whole number of WCHARs, so it is refused as a bad fifth
    // argument.
    EXPECT_EQ(RtlUnicodeToUTF8N(out, 4, &written, text.data(), bytes - 1), STATUS_INVALID_PARAMETER_5);
    // A call with neither a destination nor a place for the result count is refused outright.
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, nullptr, text.data(), bytes), STATUS_INVALID_PARAMETER);
}

TEST(RtlStringTest, Utf8ToUnicodeReplacesMalformedSequences)
{
    // Overlong '/', an encoded surrogate, a truncated sequence at the end.
    const std::string bad = "a\xC0\xAF" "b\xED\xA0\x80" "c\xE2\x82";
    WCHAR out[32];
    ULONG written = 0;
    // Each malformed sequence is replaced instead of failing the whole call, so the status reports
    // partial mapping and the valid letters around them survive.
    ASSERT_EQ(RtlUTF8ToUnicodeN(out, sizeof(out), &written, bad.data(), static_cast<ULONG>(bad.size())),
              STATUS_SOME_NOT_MAPPED);
    std::wstring got(out, written / sizeof(WCHAR));
    EXPECT_EQ(got.substr(0, 1), L"a");
    EXPECT_NE(got.find(L'b'), std::wstring::npos);
    // The truncated sequence at the end becomes one final replacement character.
    EXPECT_EQ(got.back(), L'\xFFFD');
    // The overlong form must not decode to the character it imitates.
    EXPECT_EQ(got.find(L'/'), std::wstring::npos);
}

TEST(RtlStringTest, AppendRespectsMaximumLength)
{
    WCHAR buffer[12];
    // Length starts at 0 and MaximumLength is the buffer's 24 bytes, so at most 12 WCHARs fit. An
    // append that would go past that changes nothing: 9 + 4 = 13 is refused.
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    ASSERT_EQ(RtlAppendUnicodeToString(&s, L"\\Services"), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 9 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(buffer), L"\\Services"); // NUL-terminated while there is room
    EXPECT_EQ(RtlAppendUnicodeToString(&s, L"\\Xyz"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Length, 9 * sizeof(WCHAR));
    ASSERT_EQ(RtlAppendUnicodeToString(&s, L"\\X"), STATUS_SUCCESS); // exactly full, no room for a NUL
    EXPECT_EQ(s.Length, 11 * sizeof(WCHAR));
    // A null source appends nothing and still reports success.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, nullptr), STATUS_SUCCESS);

    UNICODE_STRING init;
    RtlInitUnicodeString(&init, L"Tcpip");
    EXPECT_EQ(init.Length, 5 * sizeof(WCHAR));
    // MaximumLength counts the terminating NUL and Length does not, hence 5 against 6 characters.
    EXPECT_EQ(init.MaximumLength, 6 * sizeof(WCHAR));
    RtlInitUnicodeString(&init, nullptr);
    EXPECT_EQ(init.Length, 0);
    EXPECT_EQ(init.Buffer, nullptr);
}

TEST(RtlStringTest, RandomExIsDeterministicAndInRange)
{
    // Both seeds start equal, and RtlRandomEx advances the seed it is given in place, so the two
    // loops must produce identical sequences.
    ULONG a = 0x12345678, b = 0x12345678;
    std::vector<ULONG> first;
    for (int i = 0; i < 1000; ++i) {
        ULONG value = RtlRandomEx(&a);
        EXPECT_LT(value, ULONG{MAXLONG});
        first.push_back(value);
    }
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(RtlRandomEx(&b), first[i]);
    // Low 16 bits vary from call to call (they seed stream identifiers).
    std::set<ULONG> low;
    for (ULONG v : first)
        low.insert(v & 0xFFFF);
    // More than 900 distinct low halves in 1000 draws shows they are neither stuck nor cycling on
    // a short period.
    EXPECT_GT(low.size(), 900u);
    // Each call rewrites the seed, so two calls on the same zero seed still give different values.
    ULONG zero = 0;
    EXPECT_NE(RtlRandomEx(&zero), RtlRandomEx(&zero));
}

} // namespace

// What a receiver argument is taken for, how a name is cut to what the
// driver announces, and the limits of one line of output.
#include "tssupport/output_capture.h"
#include "tsrctl.h"

#include <gtest/gtest.h>

namespace {

TEST(ReceiverArgumentTest, AddressesBadAddressesAndNames)
{
    using K = ReceiverArgument;
    // Each row gives the input, the kind expected and, for an address, the bytes and port
    // expected. A missing port or port 0 gives 4020, and leading zeros, a zero address, a port
    // above 65535 or a stray colon make a bad address. Text that does not start out as an address,
    // trailing space included, is taken as a name, and so is the empty string.
    const struct {
        const wchar_t* Text;
        K Kind;
        uint8_t Address[4];
        uint16_t Port;
    } Cases[] = {
        {L"192.168.0.194", K::Address, {192, 168, 0, 194}, 4020},
        {L"192.168.0.194:5000", K::Address, {192, 168, 0, 194}, 5000},
        {L"192.168.0.194:0", K::Address, {192, 168, 0, 194}, 4020},
        {L"127.0.0.1:65535", K::Address, {127, 0, 0, 1}, 65535},
        {L"0.0.0.1:1", K::Address, {0, 0, 0, 1}, 1},
        {L"192.168.0.300", K::BadAddress, {}, 0},
        {L"256.1.1.1", K::BadAddress, {}, 0},
        {L"1.2.3", K::BadAddress, {}, 0},
        {L"1.2.3.4.5", K::BadAddress, {}, 0},
        {L"192.168.000.194", K::BadAddress, {}, 0},
        {L"192.168.0.01", K::BadAddress, {}, 0},
        {L"192.168.0.194:65536", K::BadAddress, {}, 0},
        {L"192.168.0.194:70000", K::BadAddress, {}, 0},
        {L"192.168.0.194:", K::BadAddress, {}, 0},
        {L"192.168.0.194::5", K::BadAddress, {}, 0},
        {L"0.0.0.0", K::BadAddress, {}, 0},
        {L"0.0.0.0:4020", K::BadAddress, {}, 0},
        {L"...", K::BadAddress, {}, 0},
        {L"192.168.0.194x", K::Name, {}, 0},
        {L"192.168.0.194 ", K::Name, {}, 0},
        {L"Living Room", K::Name, {}, 0},
        {L"书房", K::Name, {}, 0},
        {L"", K::Name, {}, 0},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(Utf8(C.Text));
        // The 9s are placeholders, so a field the parser leaves unwritten fails the checks;
        // Reserved must come back as 0.
        NetControlReceiver R = {{9, 9, 9, 9}, 9, 9};
        // ASSERT rather than EXPECT, so a wrong kind does not go on to compare address fields.
        ASSERT_EQ(ParseReceiverArgument(C.Text, &R), C.Kind);
        if (C.Kind != K::Address)
            continue;
        EXPECT_EQ(std::vector<uint8_t>(R.ReceiverAddress, R.ReceiverAddress + 4),
                  std::vector<uint8_t>(C.Address, C.Address + 4));
        EXPECT_EQ(R.ReceiverPort, C.Port);
        EXPECT_EQ(R.Reserved, 0);
    }
}

TEST(NameCutTest, WholeCharactersWithinThirtyTwoBytes)
{
    // Forty bytes: the cut stops at exactly 32.
    const std::string Ascii40(40, 'a');
    std::string Eleven;
    for (int i = 0; i < 11; ++i)
        Eleven += "书"; // three bytes each
    const std::string Clef = "\xF0\x9D\x84\x9E"; // four bytes
    const struct {
        std::string Text;
        size_t Kept;
    } Cases[] = {
        {"", 0},
        {"Study", 5},
        {std::string(32, 'x'), 32},
        {Ascii40, 32},
        {Eleven, 30},
        {std::string(28, 'x') + Clef, 32},       // ends exactly at byte 32
        {std::string(29, 'x') + Clef + "y", 29}, // the character crosses byte 32
        {std::string(31, 'x') + Clef, 31},
        {std::string(32, 'x') + Clef, 32},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        // Kept is a byte count that never splits a character: 29 bytes plus a four-byte character
        // reaches 33, so the cut falls back to 29.
        EXPECT_EQ(Utf8CutLength(C.Text, 32), C.Kept);
    }
}

TEST(OutputTest, OneCallWritesAtMost1023BytesAndNothingWhenEmpty)
{
    // PrintErr is given 2001 bytes, so the 1023-byte limit drops the trailing '|' along with 977
    // of the z's.
    const std::string Long(2000, 'z');
    tsrtest::OutputCapture Capture;
    // An empty result writes nothing, so stdout holds only the multi-byte text written next.
    PrintOut("%s", "");
    PrintErr("%s|", Long.c_str());
    PrintOut("书%s\n", "房");
    EXPECT_EQ(Capture.Out(), "书房\n");
    EXPECT_EQ(Capture.Err(), std::string(1023, 'z'));
}

} // namespace

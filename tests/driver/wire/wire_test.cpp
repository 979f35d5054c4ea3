// The datagram codec: exact byte layouts, the header check order, the CAPS
// field checks and the receiver-side parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "formats.h"
#include "wire.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Returns size zero bytes that start with "TESS", version 1, the type, and the stream id low byte
// first. Under 8 bytes, only that many header bytes are copied.
Bytes Header(UCHAR type, USHORT streamId, size_t size)
{
    Bytes b(size, 0);
    UCHAR h[8] = {'T', 'E', 'S', 'S', 1, type, static_cast<UCHAR>(streamId), static_cast<UCHAR>(streamId >> 8)};
    std::memcpy(b.data(), h, size < 8 ? size : 8);
    return b;
}

// Writes each value as one byte, truncated, starting at the given offset.
void Put(Bytes& b, size_t at, std::initializer_list<int> v)
{
    for (int x : v)
        b[at++] = static_cast<UCHAR>(x);
}

// Every parser behind one signature, so the header checks run as one table.
struct Parser {
    const char* Name;
    // The type code the parser accepts and the exact total length it requires.
    UCHAR Type;
    ULONG Size;
    std::function<int(const Bytes&, size_t)> Parse;
};

std::vector<Parser> AllParsers()
{
    // Each lambda parses into a throwaway record, so only the return code is compared.
    return {
        {"FEEDBACK", TessFeedback, TessFeedbackBytes,
         [](const Bytes& b, size_t n) { FeedbackRecord r{}; return WireParseFeedback(b.data(), ULONG(n), &r); }},
        {"CAPS", TessCaps, TessCapsBytes,
         [](const Bytes& b, size_t n) { CapsRecord r{}; return WireParseCaps(b.data(), ULONG(n), &r); }},
        {"STATUS", TessStatus, TessStatusBytes,
         [](const Bytes& b, size_t n) { StatusRecord r{}; return WireParseStatus(b.data(), ULONG(n), &r); }},
        {"END", TessEnd, TessEndBytes,
         [](const Bytes& b, size_t n) { EndRecord r{}; return WireParseEnd(b.data(), ULONG(n), &r); }},
        {"HELLO", TessHello, TessHelloBytes,
         [](const Bytes& b, size_t n) { HelloRecord r{}; return WireParseHello(b.data(), ULONG(n), &r); }},
        // A 16-bit stereo AUDIO with one frame.
        {"AUDIO", TessAudio, TessAudioHeaderBytes + 4,
         [](const Bytes& b, size_t n) {
             AudioHeader h{};
             const UCHAR* p = nullptr;
             ULONG pb = 0;
             return WireParseAudio(b.data(), ULONG(n), &h, &p, &pb);
         }},
    };
}

// Gives a header of the parser's type and length with a zero body. AUDIO also needs a format at
// 28..39: rate 44100 (0xAC44 little-endian), code 3, 16/16, two channels. Its 4-byte frame then
// matches the 4-byte payload.
Bytes ValidFor(const Parser& p)
{
    Bytes b = Header(p.Type, 7, p.Size);
    if (p.Type == TessAudio)
        Put(b, 28, {0x44, 0xAC, 0, 0, 3, 0, 0, 0, 16, 16, 2, 0});
    return b;
}

TEST(WireHeader, ChecksRunInOrderForEveryParser)
{
    struct Case {
        const char* What;
        std::function<void(Bytes&)> Mutate;
        std::function<size_t(const Parser&)> Length;
        int Expected;
    };
    auto same = [](const Parser& p) { return size_t(p.Size); };
    // Returns a type other than the parser's own; CAPS is swapped for FEEDBACK.
    auto otherType = [](UCHAR t) -> UCHAR { return t == TessCaps ? TessFeedback : TessCaps; };
    // The checks run in this order: length under 8, then magic, then version, then type, then
    // exact size. Each row with two faults expects the earlier one, for example bad magic with a
    // bad version gives ParseBadMagic.
    const Case cases[] = {
        {"valid", [](Bytes&) {}, same, ParseOk},
        {"7 bytes, not even the magic", [](Bytes& b) { b[0] = 'X'; }, [](const Parser&) { return size_t(7); },
         ParseTooShort},
        {"empty", [](Bytes&) {}, [](const Parser&) { return size_t(0); }, ParseTooShort},
        {"bad magic and bad version", [](Bytes& b) { b[3] = 'Z'; b[4] = 2; }, same, ParseBadMagic},
        {"bad magic, lower case", [](Bytes& b) { b[0] = 't'; }, same, ParseBadMagic},
        {"bad version", [](Bytes& b) { b[4] = 0; }, same, ParseBadVersion},
        {"bad version and wrong type", [&](Bytes& b) { b[4] = 2; b[5] = otherType(b[5]); }, same, ParseBadVersion},
        {"another type", [&](Bytes& b) { b[5] = otherType(b[5]); }, same, ParseWrongType},
        {"another type and wrong size", [&](Bytes& b) { b[5] = otherType(b[5]); },
         [](const Parser& p) { return size_t(p.Size - 1); }, ParseWrongType},
        {"header only", [](Bytes&) {}, [](const Parser&) { return size_t(8); }, ParseWrongSize},
        {"one byte short", [](Bytes&) {}, [](const Parser& p) { return size_t(p.Size - 1); }, ParseWrongSize},
        {"one byte long", [](Bytes& b) { b.push_back(0); }, [](const Parser& p) { return size_t(p.Size + 1); },
         ParseWrongSize},
    };
    for (const Parser& p : AllParsers()) {
        for (const Case& c : cases) {
            Bytes b = ValidFor(p);
            c.Mutate(b);
            size_t n = c.Length(p);
            // Grows the buffer to the stated length so a parser never reads past it. When the
            // length is shorter, the buffer keeps its bytes and only n is passed.
            b.resize(std::max(b.size(), n));
            EXPECT_EQ(p.Parse(b, n), c.Expected) << p.Name << ": " << c.What;
        }
    }
}

TEST(WireHeader, FixedSizesOfOtherMessagesAreWrongSize)
{
    // FEEDBACK is 32 bytes and CAPS is 64, so each given the other's size is refused as the wrong
    // size.
    Bytes b = Header(TessFeedback, 0, 64);
    FeedbackRecord f{};
    EXPECT_EQ(WireParseFeedback(b.data(), 64, &f), ParseWrongSize);
    b = Header(TessCaps, 0, 32);
    CapsRecord c{};
    EXPECT_EQ(WireParseCaps(b.data(), 32, &c), ParseWrongSize);
}

TEST(WireHeader, PeekType)
{
    // WirePeekType returns any type byte, 0 and 0xFF included, once the header checks pass. It
    // keeps the same order: damaged magic outranks a damaged version, and a null pointer with
    // length 0 is too short.
    Bytes b = Header(0xFF, 0, 8);
    EXPECT_EQ(WirePeekType(b.data(), 8), 0xFF);
    b[5] = 0;
    EXPECT_EQ(WirePeekType(b.data(), 8), 0);
    EXPECT_EQ(WirePeekType(b.data(), 7), ParseTooShort);
    b[4] = 9;
    EXPECT_EQ(WirePeekType(b.data(), 8), ParseBadVersion);
    b[1] = 'e';
    EXPECT_EQ(WirePeekType(b.data(), 8), ParseBadMagic);
    EXPECT_EQ(WirePeekType(nullptr, 0), ParseTooShort);
}

// Encoders write the exact layouts. Buffers start filled with 0xEE so that a
// byte left unwritten (reserved, padding) shows.
TEST(WireEncode, ExactBytes)
{
    std::array<UCHAR, 80> buf;

    buf.fill(0xEE);
    // The AUDIO layout: stream id at 6..7, 64-bit frame index at 8..15, clock frames at 16..23 (-2
    // as two's complement), sequence at 24..27, and the format at 28..39 (rate, code, container,
    // valid, channels, kind).
    AudioHeader a{0x1234, 0x0102030405060708ull, -2, 0xA1B2C3D4, {176400, 3, 32, 24, 2, 0}};
    ASSERT_EQ(WireEncodeAudioHeader(buf.data(), 40, a), 40u);
    Bytes audio = {'T', 'E', 'S', 'S', 1, 1, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1,
                   0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1,
                   0x10, 0xB1, 0x02, 0x00, 3, 0, 0, 0, 32, 24, 2, 0};
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), audio);
    EXPECT_EQ(buf[40], 0xEE) << "the header writes 40 bytes and no more";

    buf.fill(0xEE);
    // END puts the total frames at 8..15 and the last sequence at 16..19. Bytes 20..23 must be
    // written as zeros, not left at 0xEE.
    EndRecord e{0xBEEF, 0x1122334455667788ull, 41};
    ASSERT_EQ(WireEncodeEnd(buf.data(), 24, e), 24u);
    Bytes end = {'T', 'E', 'S', 'S', 1, 2, 0xEF, 0xBE, 0x88, 0x77, 0x66, 0x55,
                 0x44, 0x33, 0x22, 0x11, 41, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), end);

    buf.fill(0xEE);
    // HELLO: count at 8..11, sender id at 12..27, name length at 28..31, and name at 32..63,
    // zero-filled after the length.
    HelloRecord h{};
    h.HelloCount = 0x01020304;
    for (int i = 0; i < 16; ++i)
        h.SenderID[i] = UCHAR(0xA0 + i);
    h.NameLength = 3;
    std::memcpy(h.SenderName, "PCxJUNK", 7); // bytes past NameLength must not travel
    ASSERT_EQ(WireEncodeHello(buf.data(), 64, h), 64u);
    Bytes hello = Header(TessHello, 0, 64);
    Put(hello, 8, {4, 3, 2, 1});
    for (int i = 0; i < 16; ++i)
        hello[12 + i] = UCHAR(0xA0 + i);
    Put(hello, 28, {3, 0, 0, 0, 'P', 'C', 'x'});
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), hello);

    buf.fill(0xEE);
    // FEEDBACK: word at 8..15 and sequence at 16..19. Trim -200 becomes 0xFFFFFF38 at 20..23,
    // latency 2 500 000 becomes 0x2625A0 at 24..27, and 28..31 stay zero.
    FeedbackRecord f{0x0A0B, 0x8877665544332211ull, 0xFFFFFFFE, -200, 2500000};
    ASSERT_EQ(WireEncodeFeedback(buf.data(), 32, f), 32u);
    Bytes feedback = Header(TessFeedback, 0x0A0B, 32);
    Put(feedback, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xFE, 0xFF, 0xFF, 0xFF, 0x38, 0xFF, 0xFF, 0xFF,
                      0xA0, 0x25, 0x26, 0x00});
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), feedback);

    buf.fill(0xEE);
    // CAPS: word at 8..11, state at 12, flags at 13, zeros at 14..15, format map at 16..19,
    // latency at 20..23 (20 000 000 is 0x01312D00), DSD map at 24..27, name length at 28..31, and
    // name from 32. The header's stream id is 0.
    CapsRecord c{};
    c.CapsWord = 0xCAFEF00D;
    c.State = 2;
    c.CapsFlags = 0x81;
    c.FormatMap = 0x00F0000F;
    c.TargetLatencyNs = 20000000;
    c.DsdMap = 0xFC;
    c.NameLength = 2;
    std::memcpy(c.DacName, "D7ZZ", 4);
    ASSERT_EQ(WireEncodeCaps(buf.data(), 64, c), 64u);
    Bytes caps = Header(TessCaps, 0, 64);
    Put(caps, 8, {0x0D, 0xF0, 0xFE, 0xCA, 2, 0x81, 0, 0, 0x0F, 0, 0xF0, 0, 0x00, 0x2D, 0x31, 0x01, 0xFC, 0, 0, 0,
                  2, 0, 0, 0, 'D', '7'});
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), caps);

    buf.fill(0xEE);
    // STATUS: word at 8..11, flags at 12, DAC container bits at 13, zeros at 14..15, concealed
    // frames at 16..19, late packets at 20..23, 16-bit realigns at 24..25, 16-bit xruns at 26..27,
    // and zeros at 28..31.
    StatusRecord s{9, 0x01020304, 0x03, 32, 100000, 7, 0x1234, 0xFFFF};
    ASSERT_EQ(WireEncodeStatus(buf.data(), 32, s), 32u);
    Bytes status = Header(TessStatus, 9, 32);
    Put(status, 8, {4, 3, 2, 1, 3, 32, 0, 0, 0xA0, 0x86, 0x01, 0, 7, 0, 0, 0, 0x34, 0x12, 0xFF, 0xFF});
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), status);
}

TEST(WireEncode, RefusesWhatDoesNotFit)
{
    std::array<UCHAR, 80> buf;
    buf.fill(0xEE);
    HelloRecord h{};
    CapsRecord c{};
    struct Case {
        const char* What;
        std::function<ULONG()> Encode;
    };
    // Each row is one byte short or has a name longer than 32. The lambdas share buf, h and c by
    // reference, so a NameLength of 33 set in one row stays set for later calls.
    const Case cases[] = {
        {"AUDIO in 39", [&] { return WireEncodeAudioHeader(buf.data(), 39, AudioHeader{}); }},
        {"END in 23", [&] { return WireEncodeEnd(buf.data(), 23, EndRecord{}); }},
        {"HELLO in 63", [&] { return WireEncodeHello(buf.data(), 63, h); }},
        {"HELLO with a 33-byte name", [&] { h.NameLength = 33; return WireEncodeHello(buf.data(), 80, h); }},
        {"FEEDBACK in 31", [&] { return WireEncodeFeedback(buf.data(), 31, FeedbackRecord{}); }},
        {"CAPS in 63", [&] { return WireEncodeCaps(buf.data(), 63, c); }},
        {"CAPS with a 33-byte name", [&] { c.NameLength = 33; return WireEncodeCaps(buf.data(), 80, c); }},
        {"STATUS in 31", [&] { return WireEncodeStatus(buf.data(), 31, StatusRecord{}); }},
        {"header in 7", [&] { return WireWriteHeader(buf.data(), 7, TessEnd, 1); }},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.Encode(), 0u) << k.What;
        // The buffer is never refilled, so this checks that no refused call up to this row wrote
        // anything.
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](UCHAR x) { return x == 0xEE; }))
            << k.What << " wrote into the buffer";
    }
    // A successful header is exactly 8 bytes, with the stream id low byte first; byte 8 is
    // untouched.
    EXPECT_EQ(WireWriteHeader(buf.data(), 8, TessEnd, 0x0102), 8u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 9), (Bytes{'T', 'E', 'S', 'S', 1, 2, 2, 1, 0xEE}));
}

TEST(WireParse, FeedbackFieldsAndTrimSign)
{
    Bytes b = Header(TessFeedback, 0x0305, 32);
    // Sequence 0xFFFFFFFF, trim 0xFFFFFF38, latency 0x000F4240 (1 000 000), then nonzero bytes at
    // 28..31. These last bytes do not stop the parse.
    Put(b, 8, {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x38, 0xFF, 0xFF, 0xFF, 0x40, 0x42, 0x0F, 0x00,
               0xDE, 0xAD, 0xBE, 0xEF});
    FeedbackRecord f{};
    ASSERT_EQ(WireParseFeedback(b.data(), 32, &f), ParseOk);
    EXPECT_EQ(f.StreamId, 0x0305);
    EXPECT_EQ(f.FeedbackWord, 0x0807060504030201ull);
    EXPECT_EQ(f.Sequence, 0xFFFFFFFFu);
    EXPECT_EQ(f.TrimPpb, -200);
    EXPECT_EQ(f.LatencyNs, 1000000u);

    // 0x80000000 reads as INT32_MIN. The parser takes the sign from the top bit and does not
    // clamp.
    Put(b, 20, {0x00, 0x00, 0x00, 0x80});
    ASSERT_EQ(WireParseFeedback(b.data(), 32, &f), ParseOk);
    EXPECT_EQ(f.TrimPpb, INT32_MIN);
}

TEST(WireParse, CapsFieldChecks)
{
    struct Case {
        const char* What;
        int State;
        int NameLength;
        ULONG DsdMap;
        int Expected;
    };
    // Limits: state at most 4, name length at most 32, and DSD map bits only from 2 to 7 (mask
    // 0xFC).
    const Case cases[] = {
        {"every limit at its edge", 4, 32, 0xFC, ParseOk},
        {"nothing set", 0, 0, 0, ParseOk},
        {"state 5", 5, 0, 0, ParseBadField},
        {"state 255", 255, 0, 0, ParseBadField},
        {"name 33", 0, 33, 0, ParseBadField},
        {"name 255", 0, 255, 0, ParseBadField},
        {"DSD bit 0", 0, 0, 0x01, ParseBadField},
        {"DSD bit 1", 0, 0, 0x02, ParseBadField},
        {"DSD bit 8", 0, 0, 0x102, ParseBadField},
        {"DSD bit 31", 0, 0, 0x80000004, ParseBadField},
    };
    for (const Case& c : cases) {
        Bytes b = Header(TessCaps, 0, 64);
        b[12] = UCHAR(c.State);
        b[28] = UCHAR(c.NameLength);
        Put(b, 24, {int(c.DsdMap & 0xFF), int((c.DsdMap >> 8) & 0xFF), int((c.DsdMap >> 16) & 0xFF),
                    int(c.DsdMap >> 24)});
        CapsRecord r;
        // A 0xAB fill shows that a failed parse leaves the whole record unwritten, not just the
        // bad field.
        std::memset(&r, 0xAB, sizeof r);
        EXPECT_EQ(WireParseCaps(b.data(), 64, &r), c.Expected) << c.What;
        if (c.Expected == ParseOk) {
            EXPECT_EQ(r.State, c.State) << c.What;
            EXPECT_EQ(r.NameLength, c.NameLength) << c.What;
            EXPECT_EQ(r.DsdMap, c.DsdMap) << c.What;
        } else {
            EXPECT_EQ(r.State, 0xAB) << c.What << ": record filled on failure";
            EXPECT_EQ(r.FormatMap, 0xABABABABu) << c.What << ": record filled on failure";
        }
    }
}

TEST(WireParse, CapsNameBehindItsLengthIsZero)
{
    // The parser copies exactly NameLength name bytes and zeroes the rest of DacName, whatever
    // follows on the wire.
    Bytes b = Header(TessCaps, 0xFFFF, 64);
    Put(b, 6, {0x55, 0x66});   // not read
    Put(b, 14, {0x77, 0x88});  // not read
    Put(b, 28, {3, 9, 9, 9});  // length, then bytes not read
    for (int i = 32; i < 64; ++i)
        b[i] = UCHAR('a' + (i - 32) % 26);
    CapsRecord r;
    std::memset(&r, 0xAB, sizeof r);
    ASSERT_EQ(WireParseCaps(b.data(), 64, &r), ParseOk);
    EXPECT_EQ(r.NameLength, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.DacName), 3), "abc");
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(r.DacName[i], 0) << i;
}

TEST(WireParse, RoundTripsOfTheReceiverMessages)
{
    UCHAR buf[64];
    // Every field at its largest accepted value. The name bytes 0x80 and up pass, as the parser
    // does not check the name's characters.
    CapsRecord c{0xFFFFFFFF, 4, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFC, 32, {}};
    for (int i = 0; i < 32; ++i)
        c.DacName[i] = UCHAR(0x80 + i);
    ASSERT_EQ(WireEncodeCaps(buf, sizeof buf, c), 64u);
    CapsRecord c2{};
    ASSERT_EQ(WireParseCaps(buf, 64, &c2), ParseOk);
    EXPECT_EQ(std::memcmp(&c.DacName, &c2.DacName, 32), 0);
    EXPECT_EQ(c2.CapsWord, c.CapsWord);
    EXPECT_EQ(c2.CapsFlags, c.CapsFlags);
    EXPECT_EQ(c2.FormatMap, c.FormatMap);
    EXPECT_EQ(c2.TargetLatencyNs, c.TargetLatencyNs);

    StatusRecord s{0xFFFF, 0xFFFFFFFF, 0x02, 24, 0xFFFFFFFF, 0x80000000, 0xFFFF, 1};
    ASSERT_EQ(WireEncodeStatus(buf, sizeof buf, s), 32u);
    StatusRecord s2{};
    ASSERT_EQ(WireParseStatus(buf, 32, &s2), ParseOk);
    EXPECT_EQ(std::make_tuple(s2.StreamId, s2.StatusWord, s2.StatusFlags, s2.DacContainerBits, s2.ConcealedFrames,
                              s2.LatePackets, s2.Realigns, s2.Xruns),
              std::make_tuple(s.StreamId, s.StatusWord, s.StatusFlags, s.DacContainerBits, s.ConcealedFrames,
                              s.LatePackets, s.Realigns, s.Xruns));

    HelloRecord h{};
    h.HelloCount = 77;
    h.NameLength = 5;
    std::memcpy(h.SenderName, "Desk\xE2", 5);
    ASSERT_EQ(WireEncodeHello(buf, sizeof buf, h), 64u);
    // Byte 40 is name byte 8, past the 5-byte length, so it must not reach SenderName.
    buf[40] = 'X'; // a sender padding its name badly: ignored past the length
    HelloRecord h2;
    std::memset(&h2, 0xAB, sizeof h2);
    ASSERT_EQ(WireParseHello(buf, 64, &h2), ParseOk);
    EXPECT_EQ(h2.HelloCount, 77u);
    EXPECT_EQ(h2.NameLength, 5);
    EXPECT_EQ(std::memcmp(h2.SenderName, "Desk\xE2\0\0\0\0", 9), 0);
    EXPECT_EQ(h2.SenderName[8], 0);
    // Byte 28 is the name length; 33 is over the 32-byte name field.
    buf[28] = 33;
    EXPECT_EQ(WireParseHello(buf, 64, &h2), ParseBadField);
}

// AUDIO must carry one or more whole frames of its own format, no more than
// one datagram's payload.
TEST(WireParse, AudioPayloadSizes)
{
    struct Case {
        UCHAR Container;
        UCHAR Channels;
        size_t Payload;
        int Expected;
    };
    // A payload must be a nonzero multiple of container/8 × channels and hold at most
    // FramesPerDatagram frames. So 16-bit stereo allows 1432 bytes (358 frames) but not 1436, 8
    // bytes is not whole 6-byte frames, and container 0, 7 or zero channels are refused.
    const Case cases[] = {
        {16, 2, 4, ParseOk},      {16, 2, 1432, ParseOk},       {16, 2, 0, ParseWrongSize},
        {16, 2, 3, ParseWrongSize}, {16, 2, 1436, ParseWrongSize}, {24, 2, 238 * 6, ParseOk},
        {24, 2, 239 * 6, ParseWrongSize}, {24, 2, 8, ParseWrongSize}, {32, 2, 179 * 8, ParseOk},
        {32, 2, 180 * 8, ParseWrongSize}, {0, 2, 8, ParseWrongSize},     {32, 0, 8, ParseWrongSize},
        {7, 2, 8, ParseWrongSize},  {8, 1, 1, ParseOk},
    };
    for (const Case& c : cases) {
        Bytes b = Header(TessAudio, 3, 40 + c.Payload);
        // Valid bits are set equal to the container, so width alone decides.
        b[36] = c.Container;
        b[37] = c.Container;
        b[38] = c.Channels;
        AudioHeader h{};
        const UCHAR* payload = nullptr;
        ULONG payloadBytes = 0;
        int r = WireParseAudio(b.data(), ULONG(b.size()), &h, &payload, &payloadBytes);
        EXPECT_EQ(r, c.Expected) << int(c.Container) << "x" << int(c.Channels) << " payload " << c.Payload;
        if (r == ParseOk) {
            EXPECT_EQ(payload, b.data() + 40);
            EXPECT_EQ(payloadBytes, c.Payload);
        }
    }
    // 39 bytes is past the 8-byte header check but short of the 40-byte AUDIO header, so the size
    // fails. Null output pointers are accepted on that path.
    Bytes shortOne = Header(TessAudio, 3, 39);
    AudioHeader h{};
    EXPECT_EQ(WireParseAudio(shortOne.data(), 39, &h, nullptr, nullptr), ParseWrongSize);
}

// A wire stream of 42 AUDIO datagrams of varying sizes, read back as the
// receiver reads it, and the END that closes it.
TEST(WireStream, EndCarriesTheStreamsTotals)
{
    const WireFormat fmt{48000, 3, 16, 16, 2, 0};
    const ULONG frameBytes = FrameBytes(fmt);
    ULONGLONG nextIndex = 0, received = 0;
    ULONG lastSequence = 0;
    UCHAR buf[TessMaxDatagramBytes];
    for (ULONG seq = 0; seq < 42; ++seq) {
        // Frame counts vary from 1 to 358: seq 10 gives 1 + 370 mod 358 = 13 frames.
        ULONG frames = 1 + (seq * 37) % FramesPerDatagram(fmt);
        AudioHeader a{0x4242, nextIndex, LONGLONG(nextIndex) - 5, seq, fmt};
        ASSERT_EQ(WireEncodeAudioHeader(buf, sizeof buf, a), 40u);
        // The payload is filled with the sequence number, so checking its last byte proves the
        // returned pointer and length cover exactly this datagram.
        std::memset(buf + 40, int(seq), frames * frameBytes);
        AudioHeader got{};
        const UCHAR* payload = nullptr;
        ULONG payloadBytes = 0;
        ASSERT_EQ(WireParseAudio(buf, 40 + frames * frameBytes, &got, &payload, &payloadBytes), ParseOk);
        EXPECT_EQ(got.FrameIndex, received) << seq;
        EXPECT_EQ(got.ClockFrames, LONGLONG(received) - 5);
        EXPECT_EQ(got.Sequence, seq);
        EXPECT_TRUE(got.Format == fmt);
        EXPECT_EQ(payload[payloadBytes - 1], UCHAR(seq));
        // received counts frames from the parsed payload lengths. END's total must equal that sum,
        // and each FrameIndex must equal the running count before it.
        received += payloadBytes / frameBytes;
        nextIndex += frames;
        lastSequence = seq;
    }
    ASSERT_EQ(WireEncodeEnd(buf, sizeof buf, EndRecord{0x4242, nextIndex, lastSequence}), 24u);
    EndRecord end{};
    ASSERT_EQ(WireParseEnd(buf, 24, &end), ParseOk);
    EXPECT_EQ(end.StreamId, 0x4242);
    EXPECT_EQ(end.LastSequence, 41u);
    EXPECT_EQ(end.TotalFrames, received);
}

} // namespace

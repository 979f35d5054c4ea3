// The parsers the driver runs on every datagram from the network.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "wire.h"

namespace {

// True only when every byte of r still holds the 0xA5 fill laid down before the parse, which shows
// that a failing parser wrote nothing into its output.
template <typename T>
bool Untouched(const T& r)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        if (p[i] != 0xA5)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const UCHAR* d = data;
    const ULONG n = static_cast<ULONG>(size);
    // The type is peeked once, and each parser's verdict below is held against it.
    const int peeked = WirePeekType(d, n);
    UCHAR buf[64];

    FeedbackRecord f;
    // The fill lets Untouched tell afterwards whether the parser wrote anything.
    memset(&f, 0xA5, sizeof f);
    int r = WireParseFeedback(d, n, &f);
    if (r == ParseOk) {
        Check(peeked == TessFeedback && n == TessFeedbackBytes);
        Check(WireEncodeFeedback(buf, sizeof buf, f) == TessFeedbackBytes);
        Check(memcmp(buf, d, 28) == 0); // bytes 28 to 31 are not read
    } else {
        // Feedback never fails with ParseBadField, and a failure leaves f as filled; CheckFailure
        // gets the code, the peeked type and the type this parser expects.
        Check(r != ParseBadField && Untouched(f));
        CheckFailure(r, peeked, TessFeedback);
    }

    CapsRecord c;
    memset(&c, 0xA5, sizeof c);
    r = WireParseCaps(d, n, &c);
    if (r == ParseOk) {
        Check(peeked == TessCaps && n == TessCapsBytes);
        // An accepted record keeps its name within TessNameBytes, its state no higher than
        // ReceiverStateAwaitingApproval, and no invalid DSD map bits.
        Check(c.NameLength <= TessNameBytes && c.State <= ReceiverStateAwaitingApproval &&
              (c.DsdMap & CapsDsdMapInvalidBits) == 0);
        // The name's unused tail is all zeros, so comparing the whole DacName after a round trip
        // is meaningful.
        for (ULONG i = c.NameLength; i < TessNameBytes; ++i)
            Check(c.DacName[i] == 0);
        Check(WireEncodeCaps(buf, sizeof buf, c) == TessCapsBytes);
        CapsRecord again;
        // The encoded bytes are parsed again, and every field must come back equal, so encoding
        // and parsing agree in both directions.
        Check(WireParseCaps(buf, TessCapsBytes, &again) == ParseOk);
        Check(again.CapsWord == c.CapsWord && again.State == c.State && again.CapsFlags == c.CapsFlags &&
              again.FormatMap == c.FormatMap && again.TargetLatencyNs == c.TargetLatencyNs &&
              again.DsdMap == c.DsdMap && again.NameLength == c.NameLength &&
              memcmp(again.DacName, c.DacName, TessNameBytes) == 0);
        // Only the first NameLength name bytes, from byte 32 on, must match the input.
        Check(memcmp(buf + 32, d + 32, c.NameLength) == 0);
    } else {
        // Unlike feedback and status, caps may fail with ParseBadField, but it still writes
        // nothing.
        Check(Untouched(c));
        CheckFailure(r, peeked, TessCaps);
    }

    StatusRecord s;
    memset(&s, 0xA5, sizeof s);
    r = WireParseStatus(d, n, &s);
    if (r == ParseOk) {
        Check(peeked == TessStatus && n == TessStatusBytes);
        Check(WireEncodeStatus(buf, sizeof buf, s) == TessStatusBytes);
        // Everything read round-trips; bytes 14, 15 and 28 to 31 are not read.
        Check(memcmp(buf, d, 14) == 0 && memcmp(buf + 16, d + 16, 12) == 0);
    } else {
        Check(r != ParseBadField && Untouched(s));
        CheckFailure(r, peeked, TessStatus);
    }
    return 0;
}

// The parsers a receiver runs on what a sender sends.
#include <cstdint>
#include <cstring>

#include "formats.h"
#include "fuzz_check.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const UCHAR* d = data;
    const ULONG n = static_cast<ULONG>(size);
    const int peeked = WirePeekType(d, n);
    // The buffer holds the largest datagram, so any encoder's output fits.
    UCHAR buf[TessMaxDatagramBytes];

    AudioHeader a;
    const UCHAR* payload = nullptr;
    ULONG payloadBytes = 0;
    // payload and payloadBytes start as null and zero, and a failure must leave them that way.
    int r = WireParseAudio(d, n, &a, &payload, &payloadBytes);
    if (r == ParseOk) {
        ULONG frameBytes = FrameBytes(a.Format);
        Check(peeked == TessAudio && frameBytes > 0);
        // The payload points into the input right after the header, and it covers the rest of the
        // datagram.
        Check(payload == d + TessAudioHeaderBytes && payloadBytes == n - TessAudioHeaderBytes);
        // The payload is whole frames: with 8-byte frames, a 1400-byte payload is 175 frames, and
        // 1401 bytes would be refused.
        Check(payloadBytes > 0 && payloadBytes <= TessMaxPayloadBytes && payloadBytes % frameBytes == 0);
        Check(WireEncodeAudioHeader(buf, sizeof buf, a) == TessAudioHeaderBytes);
        Check(memcmp(buf, d, TessAudioHeaderBytes) == 0); // every header byte is a field
    } else {
        Check(r != ParseBadField && payload == nullptr && payloadBytes == 0);
        CheckFailure(r, peeked, TessAudio);
    }

    EndRecord e;
    // e is not filled beforehand, so on failure only the verdict is checked.
    r = WireParseEnd(d, n, &e);
    if (r == ParseOk) {
        Check(peeked == TessEnd && n == TessEndBytes);
        Check(WireEncodeEnd(buf, sizeof buf, e) == TessEndBytes);
        Check(memcmp(buf, d, 20) == 0); // the reserved bytes are not read
    } else {
        Check(r != ParseBadField);
        CheckFailure(r, peeked, TessEnd);
    }

    HelloRecord h;
    r = WireParseHello(d, n, &h);
    if (r == ParseOk) {
        Check(peeked == TessHello && n == TessHelloBytes && h.NameLength <= TessNameBytes);
        for (ULONG i = h.NameLength; i < TessNameBytes; ++i)
            Check(h.SenderName[i] == 0);
        Check(WireEncodeHello(buf, sizeof buf, h) == TessHelloBytes);
        // The round trip compares bytes 4 and 5, bytes 8 to 28, and the name's used bytes from
        // byte 32.
        Check(memcmp(buf + 4, d + 4, 2) == 0 && memcmp(buf + 8, d + 8, 21) == 0 &&
              memcmp(buf + 32, d + 32, h.NameLength) == 0);
    } else {
        // Hello may fail with any code, ParseBadField included.
        CheckFailure(r, peeked, TessHello);
    }
    return 0;
}

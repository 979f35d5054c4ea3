// DoP classification and conversion over arbitrary content, cut into chunks
// the way the sender's pump cuts the ring.
#include <cstdint>
#include <cstring>

#include "dop.h"
#include "formats.h"
#include "fuzz_check.h"

namespace {

bool AllZero(const UCHAR* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// Markers valid in both channels and alternating, checked independently of
// the detector.
bool LooksLikeDop(const UCHAR* p, ULONG frames, ULONG sampleBytes)
{
    UCHAR previous = 0;
    for (ULONG i = 0; i < frames; ++i, p += 2 * sampleBytes) {
        UCHAR m = p[sampleBytes - 1];
        if ((m != 0x05 && m != 0xFA) || p[2 * sampleBytes - 1] != m || (i > 0 && m == previous))
            return false;
        previous = m;
    }
    return true;
}

const ULONG Rates[] = {176400, 192000, 352800, 384000, 705600, 768000, 48000, 2000};
const UCHAR Containers[] = {24, 32, 24, 32, 16, 8};

DopDetector g_Detector;
UCHAR g_Out[180 * DsdFrameBytes];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    WireFormat format{Rates[data[0] & 7], 3, Containers[(data[0] >> 3) % 6], UCHAR(data[0] & 0x40 ? 32 : 24), 2,
                      UCHAR(data[0] >> 7)};
    const UCHAR control = data[1];
    data += 2;
    size -= 2;
    DopReset(&g_Detector, format);
    const ULONG frameBytes = format.ContainerBits / 8 * 2;
    const ULONG sampleBytes = format.ContainerBits / 8;
    const bool dsdOk = (control & 1) != 0;
    const bool ended = (control & 2) != 0;
    // Small chunk limits reach the short-chunk rules; a start budget of zero
    // reaches the rules that apply after leading silence.
    const ULONG limit = (control >> 2) % 2 ? DopChunkFrames : 1 + (control >> 3) % 40;
    if (control & 0x80)
        g_Detector.LeadingSilenceBudget = 0;

    ULONG frames = static_cast<ULONG>(size / frameBytes);
    ULONG at = 0;
    while (at < frames) {
        ULONG n = frames - at < limit ? frames - at : limit;
        const UCHAR* chunk = data + static_cast<size_t>(at) * frameBytes;
        ULONG c = 0xFFFFFFFF;
        DopDecision dec = DopClassify(&g_Detector, chunk, n, dsdOk, ended, &c);
        Check(dec >= DopWait && dec <= DopUnsendable && c <= n);
        if (dec == DopWait) {
            Check(c == 0 && !ended);
            break;
        }
        Check(c > 0);
        switch (dec) {
        case DopSendDop: {
            Check(dsdOk && LooksLikeDop(chunk, c, sampleBytes));
            ULONG before = g_Detector.PendingPresent;
            ULONG t = DopConvert(&g_Detector, chunk, c, g_Out, 179);
            Check(t == (before + c) / 2 && g_Detector.PendingPresent == (before + c) % 2);
            break;
        }
        case DopDsdSilence: {
            Check(dsdOk);
            // A half frame left pending by DoP is audio: it leads the first
            // idle frame (its two bytes per channel, then idle bytes). Every
            // other byte is idle.
            const bool pending = g_Detector.PendingPresent != 0;
            UCHAR half[4];
            std::memcpy(half, g_Detector.PendingHalf, sizeof(half));
            const ULONG idleFrames = c < DopChunkFrames ? c : DopChunkFrames;
            ULONG t = DopConvertIdle(&g_Detector, c, g_Out, 179);
            if (format.ContainerBits != 24 && format.ContainerBits != 32) {
                Check(t == 0); // no DoP in these containers: nothing to convert
                break;
            }
            Check(t == (pending + idleFrames) / 2 && g_Detector.PendingPresent == (pending + idleFrames) % 2);
            for (ULONG i = 0; i < t * DsdFrameBytes; ++i) {
                const ULONG at = i % DsdFrameBytes;
                const bool carried = pending && i < DsdFrameBytes && (at == 0 || at == 1 || at == 4 || at == 5);
                const UCHAR want = carried ? half[at < 4 ? at : at - 2] : DsdIdleByte;
                Check(g_Out[i] == want);
            }
            if (g_Detector.PendingPresent)
                for (UCHAR b : g_Detector.PendingHalf)
                    Check(b == DsdIdleByte);
            break;
        }
        case DopSkipLeading:
            Check(AllZero(chunk, static_cast<size_t>(c) * frameBytes));
            break;
        case DopSendPcm:
        case DopUnsendable:
            Check(g_Detector.PendingPresent == 0);
            Check(dec == DopSendPcm || g_Detector.DopOnly);
            break;
        default:
            break;
        }
        at += c;
    }
    return 0;
}

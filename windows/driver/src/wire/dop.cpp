// DoP detection and DSD packing. DoP is 24-bit stereo PCM whose top byte
// alternates between two markers and whose two lower bytes carry 16 DSD bits
// per channel; two DoP frames make one 8-byte DSD frame of the wire.
#include "dop.h"

#include "formats.h"

// On x64 the 32-bit container loops take two frames per SSE2 register.
#if defined(_M_X64) || defined(__x86_64__)
#include <emmintrin.h>
#define DOP_SSE2 1
#endif

namespace {

constexpr UCHAR DopMarkerA = 0x05;
constexpr UCHAR DopMarkerB = 0xFA;
constexpr UCHAR DopValidBits = 24;
// A DoP run this long is taken as DoP on its own; shorter ones only
// continue a decision already made.
constexpr ULONG DopConfirmFrames = 32;
constexpr ULONG LeadingSilenceMs = 50;

enum DopTestResult {
    DopTestFail,
    DopTestShort, // passed, fewer than DopConfirmFrames frames
    DopTestLong,  // passed, DopConfirmFrames frames or more
};

bool DopContainer(UCHAR containerBits)
{
    return containerBits == 24 || containerBits == 32;
}

ULONG SampleBytes(const DopDetector* d)
{
    return d->ContainerBits / 8;
}

ULONG FrameBytesOf(const DopDetector* d)
{
    return SampleBytes(d) * 2;
}

// A frame in a 32-bit container taken as one 64-bit word, byte k in bits
// 8k..8k+7, so that both channels are tested and repacked at once (the
// compiler reads and writes such words whole).
inline ULONGLONG LoadFrame64(const UCHAR* p)
{
    return static_cast<ULONGLONG>(p[0]) | static_cast<ULONGLONG>(p[1]) << 8 | static_cast<ULONGLONG>(p[2]) << 16 |
           static_cast<ULONGLONG>(p[3]) << 24 | static_cast<ULONGLONG>(p[4]) << 32 |
           static_cast<ULONGLONG>(p[5]) << 40 | static_cast<ULONGLONG>(p[6]) << 48 |
           static_cast<ULONGLONG>(p[7]) << 56;
}

inline void StoreFrame64(UCHAR* p, ULONGLONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
    p[4] = static_cast<UCHAR>(v >> 32);
    p[5] = static_cast<UCHAR>(v >> 40);
    p[6] = static_cast<UCHAR>(v >> 48);
    p[7] = static_cast<UCHAR>(v >> 56);
}

// Both channels' top bytes of a 32-bit frame, and a word carrying one
// marker in both.
constexpr ULONGLONG MarkerMask64 = 0xFF000000FF000000ull;
constexpr ULONGLONG MarkerWord64(UCHAR marker)
{
    return static_cast<ULONGLONG>(marker) * 0x0100000001000000ull;
}

// DopTest's loop for 32-bit containers: two frames, one of each marker, a step.
bool MarkersAlternate64(const UCHAR* p, ULONG m, UCHAR first)
{
    const ULONGLONG even = MarkerWord64(first);
    const ULONGLONG odd = MarkerWord64(static_cast<UCHAR>(first ^ 0xFF));
#if defined(DOP_SSE2)
    {
        // Eight frames a step; the frames left over start again on an even one.
        const __m128i pattern = _mm_set_epi64x(static_cast<LONGLONG>(odd), static_cast<LONGLONG>(even));
        const __m128i mask = _mm_set1_epi64x(static_cast<LONGLONG>(MarkerMask64));
        const UCHAR* const octets = p + static_cast<SIZE_T>(m / 8) * 64;
        for (; p != octets; p += 64) {
            const __m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), pattern);
            const __m128i x1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), pattern);
            const __m128i x2 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), pattern);
            const __m128i x3 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), pattern);
            const __m128i bad =
                _mm_and_si128(_mm_or_si128(_mm_or_si128(x0, x1), _mm_or_si128(x2, x3)), mask);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF)
                return false;
        }
        m %= 8;
    }
#endif
    // Four frames a step, one test for all of them.
    const UCHAR* const quads = p + static_cast<SIZE_T>(m / 4) * 32;
    for (; p != quads; p += 32) {
        if (((LoadFrame64(p) ^ even) | (LoadFrame64(p + 8) ^ odd) | (LoadFrame64(p + 16) ^ even) |
             (LoadFrame64(p + 24) ^ odd)) &
            MarkerMask64)
            return false;
    }
    for (ULONG i = 0; i < m % 4; ++i, p += 8) {
        if ((LoadFrame64(p) ^ (i % 2 == 0 ? even : odd)) & MarkerMask64)
            return false;
    }
    return true;
}

// Tests m frames from frame 'first': each frame's channels carry the same
// marker in their most significant byte, and markers alternate.
DopTestResult DopTest(const DopDetector* d, const UCHAR* chunk, ULONG first, ULONG m)
{
    if (!DopContainer(d->ContainerBits))
        return DopTestFail;
    ULONG sample = SampleBytes(d);
    ULONG frameBytes = sample * 2;
    const UCHAR* p = chunk + static_cast<SIZE_T>(first) * frameBytes;
    // With two markers, alternating means each frame carries the other one
    // of the frame before: the first frame fixes every frame's marker.
    static_assert((DopMarkerA ^ DopMarkerB) == 0xFF, "the markers are each other's complement");
    UCHAR expected = m > 0 ? p[sample - 1] : DopMarkerA;
    if (expected != DopMarkerA && expected != DopMarkerB)
        return DopTestFail;
    if (sample == 4) {
        if (!MarkersAlternate64(p, m, expected))
            return DopTestFail;
        return m < DopConfirmFrames ? DopTestShort : DopTestLong;
    }
    for (ULONG i = 0; i < m; ++i, p += frameBytes) {
        if (p[sample - 1] != expected || p[2 * sample - 1] != expected)
            return DopTestFail;
        expected = static_cast<UCHAR>(expected ^ 0xFF);
    }
    return m < DopConfirmFrames ? DopTestShort : DopTestLong;
}

ULONG LeadingZeroFrames(const DopDetector* d, const UCHAR* chunk, ULONG frames)
{
    ULONG frameBytes = FrameBytesOf(d);
    const UCHAR* p = chunk;
    for (ULONG i = 0; i < frames; ++i) {
        for (ULONG b = 0; b < frameBytes; ++b, ++p) {
            if (*p != 0)
                return i;
        }
    }
    return frames;
}

// Longest prefix that passes, by bisection; called only when all n frames
// fail, so the answer is below n.
ULONG DopPrefix(const DopDetector* d, const UCHAR* chunk, ULONG n)
{
    ULONG lo = 0, hi = n;
    while (hi - lo > 1) {
        ULONG mid = lo + (hi - lo) / 2;
        if (DopTest(d, chunk, 0, mid) != DopTestFail)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// PCM frames up to the first place where DoP could start: a full run of
// DopConfirmFrames, or a shorter run that reaches the end of the chunk.
ULONG PcmRun(const DopDetector* d, const UCHAR* chunk, ULONG n)
{
    if (!DopContainer(d->ContainerBits))
        return n;
    // One pass over the runs of marked, alternating frames: if any frame of
    // a run could start DoP, so could the run's first frame, so the first
    // run that grows long enough gives the answer.
    const ULONG sample = SampleBytes(d);
    const ULONG frameBytes = sample * 2;
    const UCHAR* p = chunk + frameBytes;
    ULONG start = 0; // first frame of the current run; 0 = none
    UCHAR next = 0;  // the marker that continues it
    for (ULONG j = 1; j < n; ++j, p += frameBytes) {
        const UCHAR marker = p[sample - 1];
        if ((marker != DopMarkerA && marker != DopMarkerB) || p[2 * sample - 1] != marker) {
            start = 0;
            continue;
        }
        if (start == 0 || marker != next)
            start = j;
        next = static_cast<UCHAR>(marker ^ 0xFF);
        const ULONG need = n - start < DopConfirmFrames ? n - start : DopConfirmFrames;
        if (j - start + 1 >= need)
            return start;
    }
    return n;
}

DopDecision Finish(DopDetector* d, DopDecision decision)
{
    if (decision == DopSendPcm || decision == DopUnsendable)
        d->PendingPresent = 0;
    if (decision == DopSendDop || decision == DopDsdSilence)
        d->LastWasDsd = 1;
    else if (decision != DopWait)
        d->LastWasDsd = 0;
    return decision;
}

} // namespace

void DopReset(DopDetector* Detector, const WireFormat& Format)
{
    Detector->Format = Format;
    Detector->ContainerBits = Format.ContainerBits;
    Detector->DopCapable = Format.Kind == WireKindPcm && Format.ValidBits == DopValidBits &&
                           IsDopCarrier(Format.SampleRate);
    Detector->DopOnly = IsDopOnly(Format.SampleRate);
    Detector->Decided = 0;
    Detector->IsDop = 0;
    Detector->LastWasDsd = 0;
    Detector->LeadingSilenceBudget =
        static_cast<ULONG>(static_cast<ULONGLONG>(Format.SampleRate) * LeadingSilenceMs / 1000);
    for (UCHAR& b : Detector->PendingHalf)
        b = 0;
    Detector->PendingPresent = 0;
    for (UCHAR& b : Detector->IdleBuffer)
        b = DsdIdleByte;
}

DopDecision DopClassify(DopDetector* Detector, const UCHAR* Chunk, ULONG Frames, bool DsdOk, bool Ended, ULONG* Count)
{
    DopDetector* d = Detector;
    ULONG n = Frames;
    if (!d->DopCapable) {
        *Count = n;
        return Finish(d, DopSendPcm);
    }

    // Digital silence before the first decision is dropped, up to 50 ms.
    if (!d->Decided && d->LeadingSilenceBudget > 0) {
        ULONG z = LeadingZeroFrames(d, Chunk, n);
        if (z > 0) {
            ULONG c = z < d->LeadingSilenceBudget ? z : d->LeadingSilenceBudget;
            d->LeadingSilenceBudget -= c;
            *Count = c;
            return Finish(d, DopSkipLeading);
        }
    }

    // Silence after DSD stays DSD, so the wire stream keeps its format.
    if (d->LastWasDsd && DsdOk) {
        ULONG z = LeadingZeroFrames(d, Chunk, n);
        if (z > 0) {
            *Count = z;
            return Finish(d, DopDsdSilence);
        }
    }

    ULONG c = n;
    ULONG isDop;
    switch (DopTest(d, Chunk, 0, n)) {
    case DopTestLong:
        isDop = 1;
        break;
    case DopTestShort:
        if (d->Decided) {
            isDop = d->IsDop;
        } else if (!Ended) {
            // Too few frames to tell; more will come.
            *Count = 0;
            return DopWait;
        } else {
            isDop = 0;
        }
        break;
    default: {
        ULONG k = DopPrefix(d, Chunk, n);
        if (k >= DopConfirmFrames || (k > 0 && d->Decided && d->IsDop)) {
            isDop = 1;
            c = k;
        } else {
            isDop = 0;
            c = PcmRun(d, Chunk, n);
        }
        break;
    }
    }

    d->Decided = 1;
    d->IsDop = isDop;
    *Count = c;

    DopDecision decision;
    if (isDop)
        decision = DsdOk ? DopSendDop : (d->DopOnly ? DopUnsendable : DopSendPcm);
    else if (d->DopOnly)
        decision = DsdOk ? DopDsdSilence : DopUnsendable;
    else
        decision = DopSendPcm;
    return Finish(d, decision);
}

ULONG DopConvert(DopDetector* Detector, const UCHAR* Chunk, ULONG Frames, UCHAR* Out, ULONG RoomFrames)
{
    DopDetector* d = Detector;
    if (!DopContainer(d->ContainerBits))
        return 0;
    if (RoomFrames < (static_cast<ULONGLONG>(Frames) + 1) / 2)
        return 0;
    const ULONG sample = SampleBytes(d);
    const ULONG frameBytes = sample * 2;
    // The two DSD bytes sit just below the marker, the higher one earlier in time.
    const ULONG hi = sample - 2, lo = sample - 3;
    // The pending half frame lives in locals while the chunk is converted:
    // stores through Out may alias anything, so the detector's copy would be
    // reloaded and rewritten for every frame.
    UCHAR pending[4] = {d->PendingHalf[0], d->PendingHalf[1], d->PendingHalf[2], d->PendingHalf[3]};
    bool present = d->PendingPresent != 0;
    ULONG written = 0;
    const UCHAR* p = Chunk;
    UCHAR* o = Out;
    ULONG i = 0;
    if (present && Frames > 0) {
        // The first frame completes the one left from the last chunk.
        const UCHAR f[8] = {pending[0], pending[1], p[hi], p[lo], pending[2], pending[3], p[sample + hi], p[sample + lo]};
        for (ULONG k = 0; k < DsdFrameBytes; ++k)
            o[k] = f[k];
        o += DsdFrameBytes;
        ++written;
        p += frameBytes;
        i = 1;
        present = false;
    }
    // Two DoP frames make one DSD frame: the earlier frame's bytes first.
    if (sample == 4) {
        // Frame bytes per channel: pad, lower DSD byte, higher DSD byte,
        // marker. Out: p's higher and lower, q's higher and lower, then the
        // same for the second channel.
        const ULONG pairs = (Frames - i) / 2;
        ULONG k = 0;
#if defined(DOP_SSE2)
        // Four DoP frames a step: the earlier frame of each pair in one
        // register, the later in the other, and the same repacking.
        const __m128i lowBytes = _mm_set1_epi64x(0x000000FF000000FFll);
        const __m128i lowerDsd = _mm_set1_epi64x(0x0000FF000000FF00ll);
        const __m128i laterHigh = _mm_set1_epi64x(0x00FF000000FF0000ll);
        const __m128i topBytes = _mm_set1_epi64x(static_cast<LONGLONG>(0xFF000000FF000000ull));
        for (; k + 2 <= pairs; k += 2) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * static_cast<SIZE_T>(k)));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * static_cast<SIZE_T>(k) + 16));
            const __m128i a = _mm_unpacklo_epi64(x, y);
            const __m128i b = _mm_unpackhi_epi64(x, y);
            const __m128i f = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(_mm_srli_epi64(a, 16), lowBytes), _mm_and_si128(a, lowerDsd)),
                _mm_or_si128(_mm_and_si128(b, laterHigh), _mm_and_si128(_mm_slli_epi64(b, 16), topBytes)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 * static_cast<SIZE_T>(k)), f);
        }
#endif
        for (; k < pairs; ++k) {
            const ULONGLONG a = LoadFrame64(p + 16 * static_cast<SIZE_T>(k));
            const ULONGLONG b = LoadFrame64(p + 16 * static_cast<SIZE_T>(k) + 8);
            const ULONGLONG f = ((a >> 16) & 0x000000FF000000FFull) | (a & 0x0000FF000000FF00ull) |
                                (b & 0x00FF000000FF0000ull) | ((b << 16) & 0xFF000000FF000000ull);
            StoreFrame64(o + 8 * static_cast<SIZE_T>(k), f);
        }
        i += 2 * pairs;
        p += 16 * static_cast<SIZE_T>(pairs);
        o += 8 * static_cast<SIZE_T>(pairs);
        written += pairs;
    }
    for (; i + 2 <= Frames; i += 2, p += 2 * frameBytes, o += DsdFrameBytes) {
        const UCHAR* q = p + frameBytes;
        const UCHAR f[8] = {p[hi], p[lo], q[hi], q[lo], p[sample + hi], p[sample + lo], q[sample + hi], q[sample + lo]};
        for (ULONG k = 0; k < DsdFrameBytes; ++k)
            o[k] = f[k];
        ++written;
    }
    if (i < Frames) {
        // An odd frame at the end waits for the next chunk.
        pending[0] = p[hi];
        pending[1] = p[lo];
        pending[2] = p[sample + hi];
        pending[3] = p[sample + lo];
        present = true;
    }
    for (ULONG k = 0; k < 4; ++k)
        d->PendingHalf[k] = pending[k];
    d->PendingPresent = present ? 1 : 0;
    return written;
}

ULONG DopConvertIdle(DopDetector* Detector, ULONG Frames, UCHAR* Out, ULONG RoomFrames)
{
    // The idle buffer holds DopChunkFrames frames of the widest container.
    ULONG frames = Frames < DopChunkFrames ? Frames : DopChunkFrames;
    return DopConvert(Detector, Detector->IdleBuffer, frames, Out, RoomFrames);
}

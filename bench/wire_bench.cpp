// Costs of the pure core: the codec, the stream clock and DoP handling.
// x_realtime is how many times faster than the audio needs it the work runs
// on one core: audio seconds handled per CPU second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dop.h"
#include "formats.h"
#include "streamclock.h"
#include "wire.h"

namespace {

// The busiest wire stream: 384 kHz 32-bit PCM (or DSD at 384000 words/s),
// 179 frames per datagram.
constexpr double MaxDatagramsPerSecond = 384000.0 / 179.0;
// The stream asks its clock for the position at every 1 ms tick.
constexpr double ClockQueriesPerSecond = 1000.0;

// Sets x_realtime to iterations divided by the work one second of audio needs, reported as a rate
// over the measured time. For encoding at 384000 / 179 ≈ 2145.3 datagrams per second, 2,145,300
// iterations a second reads as 1000.
void RealtimeCounter(benchmark::State& state, double perSecondNeeded)
{
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) / perSecondNeeded, benchmark::Counter::kIsRate);
}

void BM_EncodeAudioDatagram(benchmark::State& state)
{
    // Sized for the largest datagram, so the header plus the 179-frame payload below always fits.
    UCHAR datagram[TessMaxDatagramBytes];
    // 179 frames of 8 bytes each: two channels in 32-bit containers, matching the header's format.
    std::vector<UCHAR> payload(179 * 8, 0x5A);
    AudioHeader h{1, 0, 0, 0, {384000, 3, 32, 32, 2, WireKindPcm}};
    for (auto _ : state) {
        // The payload is copied at the offset the encoder returns, so each iteration costs one
        // header plus one full datagram's copy.
        ULONG n = WireEncodeAudioHeader(datagram, sizeof datagram, h);
        std::memcpy(datagram + n, payload.data(), payload.size());
        benchmark::DoNotOptimize(datagram);
        // Each iteration advances the frame index and sequence as a stream would, so no two
        // encoded headers are the same.
        h.FrameIndex += 179;
        ++h.Sequence;
    }
    RealtimeCounter(state, MaxDatagramsPerSecond);
}
BENCHMARK(BM_EncodeAudioDatagram);

void BM_ParseAudioDatagram(benchmark::State& state)
{
    UCHAR datagram[TessMaxDatagramBytes] = {};
    AudioHeader h{1, 0, 0, 0, {384000, 3, 32, 32, 2, WireKindPcm}};
    // Encoded once outside the loop, so only the parse of the same full-length buffer is timed.
    WireEncodeAudioHeader(datagram, sizeof datagram, h);
    for (auto _ : state) {
        AudioHeader out;
        const UCHAR* payload;
        ULONG bytes;
        benchmark::DoNotOptimize(WireParseAudio(datagram, sizeof datagram, &out, &payload, &bytes));
        benchmark::DoNotOptimize(out);
    }
    RealtimeCounter(state, MaxDatagramsPerSecond);
}
BENCHMARK(BM_ParseAudioDatagram);

void BM_EncodeEndAndHello(benchmark::State& state)
{
    UCHAR buf[64];
    HelloRecord hello{};
    hello.NameLength = 32;
    std::memset(hello.SenderName, 'n', sizeof hello.SenderName);
    for (auto _ : state) {
        // ClobberMemory below makes both encodes' writes to the shared buffer count as observed.
        // The item count is therefore two per iteration.
        benchmark::DoNotOptimize(WireEncodeEnd(buf, sizeof buf, EndRecord{7, 123456, 41}));
        benchmark::DoNotOptimize(WireEncodeHello(buf, sizeof buf, hello));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EncodeEndAndHello);

void BM_ParseReceiverMessages(benchmark::State& state)
{
    UCHAR feedback[32], caps[64], status[32];
    WireEncodeFeedback(feedback, sizeof feedback, FeedbackRecord{1, 2, 3, -200, 5000000});
    CapsRecord c{};
    c.FormatMap = 0xFFFFFFFF;
    c.DsdMap = 0xFC;
    c.NameLength = 32;
    WireEncodeCaps(caps, sizeof caps, c);
    WireEncodeStatus(status, sizeof status, StatusRecord{1, 0, 1, 32, 0, 0, 0, 0});
    // The three records are encoded once; each iteration parses all three, hence three items per
    // iteration.
    for (auto _ : state) {
        FeedbackRecord f;
        CapsRecord k;
        StatusRecord s;
        benchmark::DoNotOptimize(WireParseFeedback(feedback, sizeof feedback, &f));
        benchmark::DoNotOptimize(WireParseCaps(caps, sizeof caps, &k));
        benchmark::DoNotOptimize(WireParseStatus(status, sizeof status, &s));
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_ParseReceiverMessages);

void BM_StreamClockPositionAt(benchmark::State& state)
{
    StreamClock clock;
    StreamClockStart(&clock, 10000000, 768000, 137, 5000, 0);
    StreamClockRetrim(&clock, -4211, 123456789); // a remainder to carry
    ULONGLONG t = 123456789;
    for (auto _ : state) {
        // Each query asks for a later time than the one before, as the stream's ticks do.
        t += 10000;
        benchmark::DoNotOptimize(StreamClockPositionAt(&clock, t));
    }
    RealtimeCounter(state, ClockQueriesPerSecond);
}
BENCHMARK(BM_StreamClockPositionAt);

// A second of 768 kHz DoP, classified and converted chunk by chunk as the
// pump does it.
void BM_DopClassifyConvert768k(benchmark::State& state)
{
    const ULONG rate = 768000;
    const UCHAR container = static_cast<UCHAR>(state.range(0));
    const ULONG sample = container / 8;
    const ULONG frameBytes = 2 * sample;
    // One second of stereo frames. With a 24-bit container a sample is 3 bytes and every byte is
    // set below; with 32 bits the leading byte stays zero.
    std::vector<UCHAR> content(size_t(rate) * frameBytes);
    for (ULONG i = 0; i < rate; ++i) {
        UCHAR* f = content.data() + size_t(i) * frameBytes;
        // Markers alternate 0x05 and 0xFA by frame parity and match in both channels, which is
        // what the detector must see as DoP.
        UCHAR marker = i % 2 ? 0xFA : 0x05;
        for (ULONG ch = 0; ch < 2; ++ch) {
            UCHAR* s = f + ch * sample;
            std::memset(s, 0, sample);
            s[sample - 1] = marker;
            s[sample - 2] = UCHAR(i * 7 + ch);
            s[sample - 3] = UCHAR(i * 13 + ch);
        }
    }
    static DopDetector detector;
    // Room for 179 DSD frames, the limit passed to DopConvert.
    UCHAR out[179 * DsdFrameBytes];
    const WireFormat format{rate, 3, container, 24, 2, WireKindPcm};
    DopReset(&detector, format);
    ULONG at = 0;
    ULONGLONG frames = 0;
    for (auto _ : state) {
        // n is the smaller of the frames left in the second and one pump chunk.
        ULONG n = rate - at < DopChunkFrames ? rate - at : DopChunkFrames;
        ULONG c = 0;
        DopDecision d = DopClassify(&detector, content.data() + size_t(at) * frameBytes, n, true, false, &c);
        // Any other decision means the content was not taken as DoP, so the timing would not
        // measure conversion; the run stops with an error.
        if (d != DopSendDop) {
            state.SkipWithError("not classified as DoP");
            break;
        }
        benchmark::DoNotOptimize(DopConvert(&detector, content.data() + size_t(at) * frameBytes, c, out, 179));
        benchmark::ClobberMemory();
        frames += c;
        at += c;
        // Wrapping keeps markers alternating: 768000 is even, so frame 767999 carries 0xFA and
        // frame 0 carries 0x05.
        if (at == rate)
            at = 0;
    }
    // Frames converted divided by the rate gives audio seconds handled per measured second.
    state.counters["x_realtime"] = benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_DopClassifyConvert768k)->Arg(24)->Arg(32);

// PCM at a carrier rate is classified on every chunk too; the PCM-run search
// is its worst case.
void BM_DopClassifyPcm192k(benchmark::State& state)
{
    const ULONG rate = 192000;
    // One chunk of 8-byte frames: stereo in 32-bit containers, as the format below says.
    std::vector<UCHAR> content(size_t(DopChunkFrames) * 8);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = UCHAR(i * 37 + 11);
    static DopDetector detector;
    DopReset(&detector, WireFormat{rate, 3, 32, 24, 2, WireKindPcm});
    ULONGLONG frames = 0;
    for (auto _ : state) {
        ULONG c = 0;
        // The same chunk is classified on every iteration while the detector keeps its state
        // between calls.
        benchmark::DoNotOptimize(DopClassify(&detector, content.data(), DopChunkFrames, true, false, &c));
        frames += c;
    }
    state.counters["x_realtime"] = benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DopClassifyPcm192k);

} // namespace

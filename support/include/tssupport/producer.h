#pragma once
// A small stand-in for the WaveRT render stream, for integration tests and
// the streaming benchmark: a 1 ms high-resolution timer advances a
// StreamClock (retrimmed from the engine's published trim at every tick, as
// the real stream does), hands the bytes that the clock has passed over to
// NetRingWrite, and answers FramesSinceBegin under its own spin lock.
//
// The rendered bytes come from a Content buffer, which plays the part of the
// cyclic buffer the audio engine fills: it is either played once (and then
// followed by silence) or looped. Generators for deterministic test content
// live beside it.
#include <wdm.h>
#include <ksmedia.h>
#include <mmreg.h>

#include "netengine.h"
#include "streamclock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tsrtest {

// Audio as the audio engine would render it: whole frames of BlockAlign
// bytes. Loop: the buffer repeats (its length must be whole frames, and for
// DoP an even number of frames so the markers keep alternating).
struct Content {
    std::vector<uint8_t> Bytes;
    ULONG BlockAlign = 0;
    bool Loop = false;

    ULONGLONG Frames() const { return BlockAlign ? Bytes.size() / BlockAlign : 0; }
};

// The Windows format of a stereo stream, as WAVE_FORMAT_EXTENSIBLE with the
// PCM subformat (which the engine reads for its valid bits).
inline WAVEFORMATEXTENSIBLE MakeFormat(ULONG Rate, USHORT ContainerBits, USHORT ValidBits)
{
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = Rate;
    f.Format.wBitsPerSample = ContainerBits;
    f.Format.nBlockAlign = USHORT(ContainerBits / 8 * 2);
    f.Format.nAvgBytesPerSec = Rate * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = ValidBits;
    f.dwChannelMask = 3; // front left, front right
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// 64-bit mix of a counter: deterministic, well spread test bytes.
inline uint64_t Mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Pseudo-random PCM that never looks like DoP: no sample's top byte is a DoP
// marker. Padding below the valid bits (24 in 32) stays zero, as Windows
// renders it.
inline Content PatternPcm(ULONG ContainerBits, ULONG ValidBits, ULONGLONG Frames, uint64_t Seed = 1)
{
    Content c;
    const ULONG sampleBytes = ContainerBits / 8;
    const ULONG padBytes = (ContainerBits - ValidBits) / 8;
    c.BlockAlign = sampleBytes * 2;
    c.Bytes.resize(size_t(Frames) * c.BlockAlign);
    for (ULONGLONG f = 0; f < Frames; ++f) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            const uint64_t r = Mix64(Seed * 0x100000001ull + f * 2 + ch);
            uint8_t* s = &c.Bytes[size_t(f * c.BlockAlign + ch * sampleBytes)];
            for (ULONG b = 0; b < sampleBytes; ++b)
                s[b] = b < padBytes ? 0 : uint8_t(r >> (8 * b));
            uint8_t& top = s[sampleBytes - 1];
            if (top == 0x05 || top == 0xFA)
                top ^= 0x10;
        }
    }
    return c;
}

// A sine in both channels, one second long (so it loops seamlessly for
// frequencies that divide the rate), at the given amplitude below full scale.
inline Content Sine(ULONG Rate, ULONG ContainerBits, ULONG ValidBits, double Hz = 1000.0, double Amplitude = 0.5)
{
    Content c;
    const ULONG sampleBytes = ContainerBits / 8;
    c.BlockAlign = sampleBytes * 2;
    c.Bytes.resize(size_t(Rate) * c.BlockAlign);
    const double full = std::ldexp(1.0, int(ValidBits) - 1) - 1.0;
    for (ULONG f = 0; f < Rate; ++f) {
        const double v = std::sin(2.0 * 3.14159265358979323846 * Hz * f / Rate) * Amplitude * full;
        // Left-justified in the container: the valid bits sit at the top.
        const int64_t s = int64_t(std::llround(v)) << (ContainerBits - ValidBits);
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG b = 0; b < sampleBytes; ++b)
                c.Bytes[size_t(f) * c.BlockAlign + ch * sampleBytes + b] = uint8_t(uint64_t(s) >> (8 * b));
    }
    c.Loop = true;
    return c;
}

inline Content Silence(ULONG ContainerBits, ULONGLONG Frames = 48000)
{
    Content c;
    c.BlockAlign = ContainerBits / 8 * 2;
    c.Bytes.assign(size_t(Frames) * c.BlockAlign, 0);
    c.Loop = true;
    return c;
}

// The DSD test pattern: byte Index (in time order) of channel Channel.
inline uint8_t DsdPatternByte(ULONG Channel, ULONGLONG Index)
{
    return uint8_t(Mix64((uint64_t(Channel) << 56) ^ Index));
}

// DoP in 24-bit samples (24/24 or 24 in 32): LeadingZeroFrames all-zero frames,
// then DopFrames frames whose top byte alternates 0x05 / 0xFA (starting with
// 0x05) and whose two lower valid bytes carry the DSD pattern, earliest byte
// higher.
inline Content Dop(ULONG ContainerBits, ULONGLONG DopFrames, ULONGLONG LeadingZeroFrames = 0)
{
    Content c;
    const ULONG sampleBytes = ContainerBits / 8;
    const ULONG top = sampleBytes - 1;
    c.BlockAlign = sampleBytes * 2;
    c.Bytes.assign(size_t(LeadingZeroFrames + DopFrames) * c.BlockAlign, 0);
    for (ULONGLONG j = 0; j < DopFrames; ++j) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            uint8_t* s = &c.Bytes[size_t((LeadingZeroFrames + j) * c.BlockAlign + ch * sampleBytes)];
            s[top] = (j % 2 == 0) ? 0x05 : 0xFA;
            s[top - 1] = DsdPatternByte(ch, j * 2);
            s[top - 2] = DsdPatternByte(ch, j * 2 + 1);
        }
    }
    return c;
}

// The native DSD frames (8 bytes: four of channel 0, then four of channel 1)
// that DoP frames [0, DopFrames) of Dop() carry; DopFrames is even.
inline std::vector<uint8_t> DsdFromDop(ULONGLONG DopFrames, ULONGLONG FirstDopFrame = 0)
{
    std::vector<uint8_t> out;
    out.reserve(size_t(DopFrames / 2) * 8);
    for (ULONGLONG j = FirstDopFrame; j + 2 <= FirstDopFrame + DopFrames; j += 2)
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG k = 0; k < 4; ++k)
                out.push_back(DsdPatternByte(ch, j * 2 + k));
    return out;
}

// The stream itself. The timer is allocated at construction and deleted at
// Stop, so that nothing is allocated between NetStreamBegin and NetStreamEnd.
class Producer final : public INetStream {
public:
    Producer(NetSender* Engine, const WAVEFORMATEXTENSIBLE& Format, Content Source)
        : m_Engine(Engine), m_Format(Format), m_Content(std::move(Source))
    {
        KeInitializeSpinLock(&m_Lock);
        m_BlockAlign = m_Format.Format.nBlockAlign;
        m_Timer = ExAllocateTimer(&Producer::TimerCallback, this, EX_TIMER_HIGH_RESOLUTION);
    }
    ~Producer()
    {
        if (m_Running)
            Stop();
        if (m_Timer)
            ExDeleteTimer(m_Timer, TRUE, TRUE, nullptr);
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    bool TimerAllocated() const { return m_Timer != nullptr; }

    // RUN: start the clock with the engine's trim, announce the run, start
    // the 1 ms timer.
    void Start()
    {
        ULONG64 qpc = 0;
        const ULONGLONG now = KeQueryInterruptTimePrecise(&qpc);
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        StreamClockStart(&m_Clock, 10'000'000, m_Format.Format.nSamplesPerSec, NetTrimPpb(m_Engine), now, 0);
        m_Written.store(0);
        KeReleaseSpinLock(&m_Lock, irql);
        m_Running = true;
        NetStreamBegin(m_Engine, this, &m_Format.Format);
        ExSetTimer(m_Timer, -10'000, 10'000, nullptr);
    }

    // Leaving RUN: stop the timer (waiting for a tick in progress), then
    // end the run at the position the stream reached. Returns that position.
    ULONGLONG Stop()
    {
        ExDeleteTimer(m_Timer, TRUE, TRUE, nullptr);
        m_Timer = nullptr;
        m_Running = false;
        const ULONGLONG final = m_Written.load();
        NetStreamEnd(m_Engine, this, final);
        return final;
    }

    ULONGLONG FramesSinceBegin() override
    {
        ULONG64 qpc = 0;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        const LONGLONG p = StreamClockPositionAt(&m_Clock, KeQueryInterruptTimePrecise(&qpc));
        KeReleaseSpinLock(&m_Lock, irql);
        ++m_PositionQueries;
        return p > 0 ? ULONGLONG(p) : 0;
    }

    // Frames handed to the ring so far.
    ULONGLONG FramesWritten() const { return m_Written.load(); }
    ULONGLONG Ticks() const { return m_Ticks.load(); }
    ULONGLONG PositionQueries() const { return m_PositionQueries.load(); }
    const Content& Source() const { return m_Content; }

    // The bytes of frames [0, Frames) as the ring received them.
    std::vector<uint8_t> Rendered(ULONGLONG Frames) const
    {
        std::vector<uint8_t> out(size_t(Frames) * m_BlockAlign, 0);
        const size_t size = m_Content.Bytes.size();
        for (size_t i = 0; i < out.size() && size != 0; ++i) {
            if (i < size)
                out[i] = m_Content.Bytes[i];
            else if (m_Content.Loop)
                out[i] = m_Content.Bytes[i % size];
            else
                break;
        }
        return out;
    }

private:
    static VOID TimerCallback(PEX_TIMER, PVOID Context) { static_cast<Producer*>(Context)->Tick(); }

    void Tick()
    {
        ULONG64 qpc = 0;
        KeAcquireSpinLockAtDpcLevel(&m_Lock);
        const ULONGLONG now = KeQueryInterruptTimePrecise(&qpc);
        const LONG trim = NetTrimPpb(m_Engine);
        if (trim != m_Clock.TrimPpb)
            StreamClockRetrim(&m_Clock, trim, now);
        const LONGLONG position = StreamClockPositionAt(&m_Clock, now);
        KeReleaseSpinLockFromDpcLevel(&m_Lock);
        ++m_Ticks;

        const ULONGLONG written = m_Written.load();
        if (position <= LONGLONG(written))
            return;
        ULONGLONG bytes = (ULONGLONG(position) - written) * m_BlockAlign;
        ULONGLONG offset = written * m_BlockAlign;
        const ULONGLONG size = m_Content.Bytes.size();
        while (bytes > 0) {
            ULONGLONG piece;
            const UCHAR* data = nullptr;
            if (size != 0 && (m_Content.Loop || offset < size)) {
                const ULONGLONG at = m_Content.Loop ? offset % size : offset;
                piece = std::min(bytes, size - at);
                data = m_Content.Bytes.data() + at;
            } else {
                piece = bytes; // past the end of the content: silence
            }
            NetRingWrite(m_Engine, data, ULONG(piece));
            bytes -= piece;
            offset += piece;
        }
        m_Written.store(ULONGLONG(position));
    }

    NetSender* m_Engine;
    WAVEFORMATEXTENSIBLE m_Format;
    Content m_Content;
    ULONG m_BlockAlign = 0;
    KSPIN_LOCK m_Lock = 0;
    StreamClock m_Clock = {};
    PEX_TIMER m_Timer = nullptr;
    bool m_Running = false;
    std::atomic<ULONGLONG> m_Written{0};
    std::atomic<ULONGLONG> m_Ticks{0};
    std::atomic<ULONGLONG> m_PositionQueries{0};
};

} // namespace tsrtest

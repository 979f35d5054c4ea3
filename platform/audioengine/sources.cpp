// Sources of frames: memory, a sine, a DoP stream.
#include <standin/audioengine.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace standin::audioengine {
namespace {

// Writes Value (of ValidBits) left-justified into a little-endian container.
void PutSample(BYTE* Out, int32_t Value, USHORT ContainerBits, USHORT ValidBits)
{
    // An 8-bit container ignores ValidBits and is offset to unsigned, so -128 becomes 0, 0 becomes
    // 128 and 127 becomes 255.
    if (ContainerBits == 8) {
        Out[0] = BYTE(Value + 128); // 8-bit PCM is unsigned
        return;
    }
    // Shifting by the unused low bits left-justifies the value: 20 valid bits in a 32-bit
    // container shift by 12, then the bytes go out lowest first.
    const uint32_t bits = uint32_t(Value) << (ContainerBits - ValidBits);
    for (USHORT b = 0; b < ContainerBits / 8; ++b)
        Out[b] = BYTE(bits >> (8 * b));
}

// A Total of 0 means the source never ends, so all Asked frames are given; otherwise the count is
// capped at what remains, e.g. Total 100, Position 90, Asked 32 gives 10.
ULONG64 FramesToGive(ULONG64 Total, ULONG64 Position, ULONG Asked)
{
    if (Total == 0)
        return Asked;
    const ULONG64 left = Total > Position ? Total - Position : 0;
    return left < Asked ? left : Asked;
}

} // namespace

MemorySource::MemorySource(std::vector<uint8_t> Bytes, ULONG BlockAlign)
    : m_Bytes(std::move(Bytes))
    , m_BlockAlign(BlockAlign)
{
}

ULONG64 MemorySource::FramesLeft() const
{
    // Only whole frames count, so trailing bytes short of a frame are never read; a BlockAlign of
    // 0 gives 0 frames instead of dividing by zero.
    return m_BlockAlign ? (m_Bytes.size() - m_Offset) / m_BlockAlign : 0;
}

ULONG MemorySource::Read(BYTE* Destination, ULONG Frames)
{
    const ULONG64 left = FramesLeft();
    const ULONG give = ULONG(left < Frames ? left : Frames);
    const size_t bytes = size_t(give) * m_BlockAlign;
    if (bytes)
        std::memcpy(Destination, m_Bytes.data() + m_Offset, bytes);
    m_Offset += bytes;
    return give;
}

SineSource::SineSource(const WaveFormat& Format, double Frequency, double LevelDb, ULONG64 Frames)
    : m_Format(Format)
    , m_Frequency(Frequency)
    , m_Amplitude(std::ldexp(1.0, Format.ValidBits() - 1) - 1.0)
    , m_Frames(Frames)
{
    // Full scale is 2^(ValidBits-1)-1, e.g. 32767 for 16 bits, scaled here by the level: -6 dB
    // multiplies by about 0.501.
    m_Amplitude *= std::pow(10.0, LevelDb / 20.0);
}

int32_t SineSource::Sample(ULONG64 Frame) const
{
    // The phase is taken from the frame number each time, so it never drifts.
    const double cycles = std::fmod(double(Frame) * m_Frequency / double(m_Format.Rate()), 1.0);
    return int32_t(std::lround(m_Amplitude * std::sin(2.0 * std::numbers::pi * cycles)));
}

ULONG SineSource::Read(BYTE* Destination, ULONG Frames)
{
    const ULONG give = ULONG(FramesToGive(m_Frames, m_Position, Frames));
    const USHORT container = m_Format.ContainerBits();
    const USHORT sampleBytes = container / 8;
    BYTE* p = Destination;
    for (ULONG i = 0; i < give; ++i) {
        const int32_t v = Sample(m_Position + i);
        // Every channel of a frame gets the same value, interleaved one container after another.
        for (USHORT c = 0; c < m_Format.Channels(); ++c, p += sampleBytes)
            PutSample(p, v, container, m_Format.ValidBits());
    }
    m_Position += give;
    return give;
}

DopSource::DopSource(const WaveFormat& Format, double Frequency, ULONG64 Frames)
    : m_Format(Format)
    , m_Frequency(Frequency)
    , m_Frames(Frames)
{
}

ULONG DopSource::Read(BYTE* Destination, ULONG Frames)
{
    const USHORT sampleBytes = m_Format.ContainerBits() / 8;
    // Only stereo 24-bit DoP (24-in-24, 24-in-32) exists.
    if (m_Format.Channels() != 2 || m_Format.ValidBits() != 24 || (sampleBytes != 3 && sampleBytes != 4))
        return 0;
    const ULONG give = ULONG(FramesToGive(m_Frames, m_Position, Frames));
    // Each frame carries 16 DSD bits per channel, so 176400 frames a second make 2822400 DSD bits
    // a second.
    const double dsdRate = double(m_Format.Rate()) * 16.0;
    BYTE* p = Destination;
    for (ULONG i = 0; i < give; ++i) {
        UCHAR dsd[2] = {};
        for (UCHAR& byte : dsd) {
            // A first-order sigma-delta step: the integrator keeps the sum of the half-scale sine
            // minus each emitted ±1, so the density of ones follows the sine; bits fill from the
            // most significant.
            for (int bit = 7; bit >= 0; --bit, ++m_Bits) {
                const double cycles = std::fmod(double(m_Bits) * m_Frequency / dsdRate, 1.0);
                const double x = 0.5 * std::sin(2.0 * std::numbers::pi * cycles);
                const bool one = m_Integrator + x >= 0.0;
                m_Integrator += x - (one ? 1.0 : -1.0);
                if (one)
                    byte |= UCHAR(1u << bit);
            }
        }
        const UCHAR marker = Marker(m_Position + i);
        for (int c = 0; c < 2; ++c, p += sampleBytes) {
            // The second channel carries the inverted bits of the first, so one modulator serves
            // both channels.
            const UCHAR first = c == 0 ? dsd[0] : UCHAR(~dsd[0]);
            const UCHAR second = c == 0 ? dsd[1] : UCHAR(~dsd[1]);
            std::memset(p, 0, sampleBytes);
            // The marker takes the top byte and the two DSD bytes sit below it; in a 32-bit
            // container the lowest byte stays zero from the memset.
            p[sampleBytes - 1] = marker;
            p[sampleBytes - 2] = first;
            p[sampleBytes - 3] = second;
        }
    }
    m_Position += give;
    return give;
}

} // namespace standin::audioengine

// Sources of frames: WAV files, the sine and the DoP generator.
#include <standin/audioengine.h>

#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace aetest {
namespace {

namespace ae = standin::audioengine;

void PutBytes(std::vector<uint8_t>& v, const void* p, size_t n)
{
    // With an empty vector, p may be null, and memcpy with a null pointer is undefined even for
    // zero bytes.
    if (n == 0)
        return;
    const size_t at = v.size();
    v.resize(at + n);
    std::memcpy(v.data() + at, p, n);
}
void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    // WAV fields are little-endian, so the low byte is written first; for example, 0x1234 becomes
    // 34 12.
    const uint8_t b[2] = {uint8_t(x), uint8_t(x >> 8)};
    PutBytes(v, b, 2);
}
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    Put16(v, uint16_t(x));
    Put16(v, uint16_t(x >> 16));
}
void PutTag(std::vector<uint8_t>& v, const char* t)
{
    PutBytes(v, t, 4);
}

// A WAV file: the format chunk as given, an odd-sized chunk to skip, then
// the data (whose declared size may be larger than what follows).
std::vector<uint8_t> WavBytes(const std::vector<uint8_t>& Format, const std::vector<uint8_t>& Data,
                              uint32_t DeclaredData)
{
    std::vector<uint8_t> v;
    PutTag(v, "RIFF");
    // The RIFF size is left at zero, and the valid cases still open, so the reader does not rely
    // on it.
    Put32(v, 0);
    PutTag(v, "WAVE");
    PutTag(v, "fmt ");
    Put32(v, uint32_t(Format.size()));
    PutBytes(v, Format.data(), Format.size());
    PutTag(v, "LIST");
    // The LIST chunk declares 3 bytes, but PutTag writes four ("abc" plus its terminator), and
    // that fourth byte serves as the pad to an even size, which the reader must skip.
    Put32(v, 3);
    PutTag(v, "abc"); // three bytes and the pad to an even size
    PutTag(v, "data");
    // The declared data size can exceed the bytes that follow; the reader must count frames from
    // what is actually there.
    Put32(v, DeclaredData);
    PutBytes(v, Data.data(), Data.size());
    return v;
}

std::vector<uint8_t> FormatChunk(uint16_t Tag, uint16_t Channels, uint32_t Rate, uint16_t Bits, uint16_t Valid,
                                 bool Short)
{
    std::vector<uint8_t> v;
    Put16(v, Tag);
    Put16(v, Channels);
    Put32(v, Rate);
    // Byte rate and block align are derived from the other fields; for example, 2 channels of 16
    // bits at 44100 Hz gives 176400 and 4.
    Put32(v, Rate * Channels * Bits / 8);
    Put16(v, uint16_t(Channels * Bits / 8));
    Put16(v, Bits);
    // A short chunk stops after the 16 bytes of the basic fields, with no extension size at all.
    if (Short)
        return v;
    // 22 covers the valid-bits field (2 bytes), the channel mask (4) and the subformat GUID (16).
    Put16(v, Tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0);
    if (Tag == WAVE_FORMAT_EXTENSIBLE) {
        Put16(v, Valid);
        Put32(v, 3);
        PutBytes(v, &KSDATAFORMAT_SUBTYPE_PCM, sizeof(GUID));
    }
    return v;
}

class SourceTest : public ::testing::Test {
protected:
    std::string Write(const std::string& Name, const std::vector<uint8_t>& Bytes)
    {
        const std::string path = m_Folder.Path() + "/" + Name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            // Writing is skipped for an empty vector, so that empty.wav becomes a zero-length
            // file.
            if (!Bytes.empty())
                std::fwrite(Bytes.data(), 1, Bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    tsrtest::TempFolder m_Folder{"tessora-wav"};
};

TEST_F(SourceTest, WavFilesGiveTheirFormatAndFrames)
{
    std::vector<uint8_t> data(4 * 100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Format;
        USHORT Container, Valid;
        uint32_t Declared; // bytes the data chunk claims
        ULONG64 Frames;
    } cases[] = {
        {"pcm16.wav", FormatChunk(WAVE_FORMAT_PCM, 2, 44100, 16, 16, false), 16, 16, 400, 100},
        {"pcm16short.wav", FormatChunk(WAVE_FORMAT_PCM, 2, 44100, 16, 16, true), 16, 16, 400, 100},
        {"ext.wav", FormatChunk(WAVE_FORMAT_EXTENSIBLE, 1, 96000, 32, 24, false), 32, 24, 400, 100},
        {"cut.wav", FormatChunk(WAVE_FORMAT_PCM, 2, 44100, 16, 16, false), 16, 16, 100000, 100},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ae::WavFileSource> wav;
        // The same 400 data bytes are used for every case; with a 4-byte block align that makes
        // 100 frames, including cut.wav, whose data chunk claims 100000 bytes.
        const ae::Result r = ae::WavFileSource::Open(Write(c.Name, WavBytes(c.Format, data, c.Declared)), wav);
        ASSERT_TRUE(r.Ok()) << c.Name << ": " << r.Message;
        EXPECT_EQ(wav->Format().ContainerBits(), c.Container) << c.Name;
        EXPECT_EQ(wav->Format().ValidBits(), c.Valid) << c.Name;
        EXPECT_EQ(wav->Frames(), c.Frames) << c.Name;
        // The buffer is filled with 0xEE and has room to spare, while Read asks for 1000 frames,
        // so only 100 should be returned and copied.
        std::vector<uint8_t> out(data.size() + 64, 0xEE);
        const ULONG got = wav->Read(out.data(), 1000);
        EXPECT_EQ(got, c.Frames) << c.Name;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << c.Name;
        // Once the data is used up, a further Read returns 0.
        EXPECT_EQ(wav->Read(out.data(), 10), 0u) << c.Name;
    }
}

TEST_F(SourceTest, FilesThatAreNotPlayableWavGiveAStatus)
{
    const std::vector<uint8_t> data(16);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    } cases[] = {
        {"empty.wav", {}},
        {"text.wav", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
        {"float24.wav", WavBytes(FormatChunk(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 24, 24, false), data, 16)},
        {"badalign.wav", [&] {
             auto f = FormatChunk(WAVE_FORMAT_PCM, 2, 48000, 16, 16, false);
             // Block align sits at offset 12 (tag 2 + channels 2 + rate 4 + byte rate 4), so this
             // overwrites its low byte.
             f[12] = 3; // block align 3 for 2 channels of 16 bits
             return WavBytes(f, data, 16);
         }()},
        {"nodata.wav", [&] {
             auto v = WavBytes(FormatChunk(WAVE_FORMAT_PCM, 2, 48000, 16, 16, false), {}, 0);
             // The data chunk is empty, so dropping the last 8 bytes removes exactly its tag and
             // size.
             v.resize(v.size() - 8); // no data chunk
             return v;
         }()},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ae::WavFileSource> wav;
        const ae::Result r = ae::WavFileSource::Open(Write(c.Name, c.Bytes), wav);
        EXPECT_EQ(r.Status, STATUS_NOT_SUPPORTED) << c.Name << ": " << r.Message;
        EXPECT_FALSE(wav);
    }
    std::unique_ptr<ae::WavFileSource> wav;
    // A missing file gives a different status from a file that is not playable.
    EXPECT_EQ(ae::WavFileSource::Open(m_Folder.Path() + "/missing.wav", wav).Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Sources, SineIsLeftJustifiedAtItsLevelInEveryContainer)
{
    struct Case {
        USHORT Container, Valid;
    } cases[] = {{16, 16}, {24, 24}, {32, 24}, {32, 32}};
    for (const Case& c : cases) {
        const auto format = ae::WaveFormat::Pcm(48000, 2, c.Container, c.Valid);
        ae::SineSource sine(format, 1000.0, -6.0, 96);
        std::vector<uint8_t> out(100 * format.BlockAlign());
        // The source produces 96 frames in total, so a read of 100 returns only 96.
        ASSERT_EQ(sine.Read(out.data(), 100), 96u); // ends after its frames
        // Full scale is 2^(Valid-1)-1, for example 8388607 for 24 valid bits.
        const double full = std::ldexp(1.0, c.Valid - 1) - 1;
        int32_t peak = 0;
        const size_t bytes = c.Container / 8;
        for (ULONG frame = 0; frame < 96; ++frame) {
            for (int ch = 0; ch < 2; ++ch) {
                uint32_t raw = 0;
                for (size_t b = 0; b < bytes; ++b)
                    raw |= uint32_t(out[(frame * 2 + ch) * bytes + b]) << (8 * b);
                // Little-endian bytes are assembled, then shifted up so that the container's top
                // bit lands at bit 31; the arithmetic shift then keeps only the sign-extended
                // valid bits. For 32/24, that is a shift of 0 and then 8.
                raw <<= 32 - c.Container;
                const int32_t value = int32_t(raw) >> (32 - c.Valid); // sign-extended valid bits
                EXPECT_EQ(raw & ((1u << (32 - c.Valid)) - 1), 0u); // nothing below the valid bits
                EXPECT_EQ(value, sine.Sample(frame));
                peak = std::max(peak, value);
            }
        }
        // 1 kHz at 48 kHz reaches its peak at frame 12; -6 dB is about half.
        EXPECT_NEAR(peak / full, 0.5012, 0.001) << c.Container << "/" << c.Valid;
    }
}

TEST(Sources, DopCarriesAlternatingMarkersAndTheSameDsdTwice)
{
    const auto format = ae::WaveFormat::Pcm(176400, 2, 32, 24);
    ae::DopSource a(format, 1000.0, 0), b(format, 1000.0, 0);
    std::vector<uint8_t> x(64 * 8), y(64 * 8);
    ASSERT_EQ(a.Read(x.data(), 64), 64u);
    // The same 64 frames are read in two halves, to show that the output does not depend on read
    // size.
    ASSERT_EQ(b.Read(y.data(), 32), 32u);
    ASSERT_EQ(b.Read(y.data() + 32 * 8, 32), 32u);
    EXPECT_EQ(x, y); // deterministic, whatever the read sizes
    for (ULONG frame = 0; frame < 64; ++frame) {
        const uint8_t* l = &x[frame * 8];
        const uint8_t* r = l + 4;
        // Even and odd frames carry different marker bytes in the top byte of both channels; the
        // low byte is zero and the right channel's middle bytes are the bitwise inverse of the
        // left's.
        const uint8_t marker = frame % 2 ? 0xFA : 0x05;
        EXPECT_EQ(l[3], marker);
        EXPECT_EQ(r[3], marker);
        EXPECT_EQ(l[0], 0);
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[2], uint8_t(~l[2]));
        EXPECT_EQ(r[1], uint8_t(~l[1]));
    }

    // The density of ones follows the sine: three quarters at its crest
    // (half scale), a quarter in its trough, a half over whole cycles. 1 kHz
    // is 176.4 DoP frames per cycle.
    ae::DopSource c(format, 1000.0, 0);
    // Ten cycles at 176.4 frames per cycle is exactly 1764 frames.
    std::vector<uint8_t> cycles(1764 * 8);
    ASSERT_EQ(c.Read(cycles.data(), 1764), 1764u);
    auto density = [&](ULONG from, ULONG frames) {
        int ones = 0;
        for (ULONG f = from; f < from + frames; ++f)
            ones += __builtin_popcount(cycles[f * 8 + 2]) + __builtin_popcount(cycles[f * 8 + 1]);
        return double(ones) / (16.0 * frames);
    };
    EXPECT_NEAR(density(0, 1764), 0.5, 0.01);
    // The crest is a quarter cycle in, at 176.4/4 ≈ 44; the trough is at three quarters, ≈ 132. At
    // half scale, the density is 0.5 ± 0.25.
    EXPECT_NEAR(density(44 - 4, 8), 0.75, 0.08);  // around the crest (frame 44)
    EXPECT_NEAR(density(132 - 4, 8), 0.25, 0.08); // around the trough (frame 132)

    ae::DopSource wrong(ae::WaveFormat::Pcm(176400, 2, 16, 16), 1000.0, 0);
    // A 16-bit container gives no frames at all.
    EXPECT_EQ(wrong.Read(x.data(), 4), 0u);
}

} // namespace
} // namespace aetest

#include "wavwriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats.h"

namespace receiver {

namespace {

constexpr uint16_t WaveFormatPcm = 1;
constexpr uint16_t WaveFormatExtensible = 0xFFFE;
constexpr uint32_t SpeakerFrontLeftRight = 0x3;
// The PCM sub-format GUID {00000001-0000-0010-8000-00AA00389B71} as it lies
// in the file.
constexpr uint8_t PcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool UsesExtensible(const WireFormat& f)
{
    return f.ContainerBits > 16 || f.ValidBits != f.ContainerBits;
}

uint32_t FmtBytes(const WireFormat& f)
{
    return UsesExtensible(f) ? 40 : 16;
}

} // namespace

uint32_t WavWriter::DataOffset(const WireFormat& format)
{
    return 12 + 8 + FmtBytes(format) + 8;
}

bool WavWriter::Open(const std::string& path, const WireFormat& format)
{
    m_Format = format;
    m_Packing = m_Pack24 && format.ContainerBits == 32 && format.ValidBits == 24;
    if (m_Packing)
        m_Format.ContainerBits = 24;
    m_FrameBytes = FrameBytes(m_Format);
    m_Frames = 0;
    if (m_FrameBytes == 0 || !m_File.Open(path))
        return false;
    m_Open = true;

    const WireFormat& file = m_Format;
    const uint32_t fmtBytes = FmtBytes(file);
    std::vector<uint8_t> h(DataOffset(file), 0);
    std::memcpy(&h[0], "RIFF", 4);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    PutLe32(&h[16], fmtBytes);
    uint8_t* f = &h[20];
    PutLe16(f + 0, UsesExtensible(file) ? WaveFormatExtensible : WaveFormatPcm);
    PutLe16(f + 2, file.Channels);
    PutLe32(f + 4, file.SampleRate);
    PutLe32(f + 8, file.SampleRate * m_FrameBytes);
    PutLe16(f + 12, static_cast<uint16_t>(m_FrameBytes));
    PutLe16(f + 14, file.ContainerBits);
    if (UsesExtensible(file)) {
        PutLe16(f + 16, 22);
        PutLe16(f + 18, file.ValidBits);
        PutLe32(f + 20, SpeakerFrontLeftRight);
        std::memcpy(f + 24, PcmSubFormat, sizeof(PcmSubFormat));
    }
    std::memcpy(&h[20 + fmtBytes], "data", 4);
    m_File.Write(h.data(), h.size());
    PatchSizes();
    return !m_File.Failed();
}

void WavWriter::WriteFrames(const uint8_t* data, uint64_t frames)
{
    if (!m_Open)
        return;
    if (m_Packing) {
        // The valid bits sit at the top of each little-endian container.
        const size_t samples = static_cast<size_t>(frames) * m_Format.Channels;
        m_Packed.resize(samples * 3);
        for (size_t i = 0; i < samples; ++i)
            std::memcpy(&m_Packed[i * 3], data + i * 4 + 1, 3);
        m_File.Write(m_Packed.data(), m_Packed.size());
    } else {
        m_File.Write(data, static_cast<size_t>(frames * m_FrameBytes));
    }
    m_Frames += frames;
}

void WavWriter::WriteSilence(uint64_t frames)
{
    if (!m_Open)
        return;
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    uint64_t bytes = frames * m_FrameBytes;
    while (bytes > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, zeros.size()));
        m_File.Write(zeros.data(), n);
        bytes -= n;
    }
    m_Frames += frames;
}

void WavWriter::PatchSizes()
{
    // The RIFF sizes are 32 bits; a longer recording keeps its data but the
    // header saturates.
    const uint64_t data = m_Frames * m_FrameBytes;
    const uint64_t riff = 4 + 8 + FmtBytes(m_Format) + 8 + data;
    uint8_t b[4];
    PutLe32(b, static_cast<uint32_t>(std::min<uint64_t>(riff, 0xFFFFFFFFu)));
    m_File.WriteAt(4, b, 4);
    PutLe32(b, static_cast<uint32_t>(std::min<uint64_t>(data, 0xFFFFFFFFu)));
    m_File.WriteAt(DataOffset(m_Format) - 4, b, 4);
}

void WavWriter::Finish()
{
    if (!m_Open)
        return;
    PatchSizes();
    m_File.Close();
    m_Open = false;
}

} // namespace receiver

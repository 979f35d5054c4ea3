/*
 * Writes a PCM stream as a WAV file. Open writes a header for zero data bytes, WriteFrames and
 * WriteSilence append sample bytes and count frames, and Finish rebuilds the header from that
 * count and writes it over the start of the file. Header always keeps a 28-byte chunk after
 * "WAVE", "JUNK" while small and "ds64" once the sizes pass 32 bits, so the sample data starts at
 * the same offset either way and the final header fits exactly over the first one. Open must come
 * first; Finish runs once, later calls do nothing.
 */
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

// 16-bit and 8-bit samples that fill their containers use plain PCM; 24 valid bits in 32-bit
// containers, or any container over 16 bits, need the extensible header.
bool UsesExtensible(const WireFormat& f)
{
    return f.ContainerBits > 16 || f.ValidBits != f.ContainerBits;
}

uint32_t FmtBytes(const WireFormat& f)
{
    // 16 bytes of plain format fields, plus a 2-byte extension size and 22 bytes of extension.
    return UsesExtensible(f) ? 40 : 16;
}

} // namespace

uint32_t WavWriter::DataOffset(const WireFormat& format)
{
    // Header and "WAVE" (12), the reserved chunk with its header (8 + 28), the fmt chunk with its
    // header and the data chunk header (8): 80 bytes for plain PCM, 104 for extensible.
    return 12 + 8 + Ds64Bytes + 8 + FmtBytes(format) + 8;
}

std::vector<uint8_t> WavWriter::Header(const WireFormat& file, uint64_t dataBytes)
{
    const uint32_t frameBytes = FrameBytes(file);
    const uint32_t fmtBytes = FmtBytes(file);
    std::vector<uint8_t> h(DataOffset(file), 0);
    // The RIFF size counts everything after its own 8 bytes: an 80-byte header with 1000 data
    // bytes gives 1072.
    const uint64_t riff = h.size() - 8 + dataBytes;
    // Past 4 GiB the 32-bit sizes cannot hold the truth: the file becomes
    // RF64 and the place kept for it at the start becomes the "ds64" chunk
    // with the 64-bit sizes, the 32-bit ones set to all ones.
    const bool rf64 = riff > 0xFFFFFFFFu;
    std::memcpy(&h[0], rf64 ? "RF64" : "RIFF", 4);
    PutLe32(&h[4], rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
    std::memcpy(&h[8], "WAVE", 4);
    uint8_t* k = &h[12];
    std::memcpy(k, rf64 ? "ds64" : "JUNK", 4);
    PutLe32(k + 4, Ds64Bytes);
    if (rf64) {
        PutLe64(k + 8, riff);
        PutLe64(k + 16, dataBytes);
        // The sample count is the frame count; a frame size of 0 writes 0 instead of dividing by
        // zero.
        PutLe64(k + 24, frameBytes ? dataBytes / frameBytes : 0);
        PutLe32(k + 32, 0); // no table of other chunks' sizes
    }
    uint8_t* f = k + 8 + Ds64Bytes;
    std::memcpy(f, "fmt ", 4);
    PutLe32(f + 4, fmtBytes);
    f += 8;
    PutLe16(f + 0, UsesExtensible(file) ? WaveFormatExtensible : WaveFormatPcm);
    PutLe16(f + 2, file.Channels);
    PutLe32(f + 4, file.SampleRate);
    // Bytes per second: 44100 frames of 4 bytes give 176400.
    PutLe32(f + 8, file.SampleRate * frameBytes);
    PutLe16(f + 12, static_cast<uint16_t>(frameBytes));
    PutLe16(f + 14, file.ContainerBits);
    if (UsesExtensible(file)) {
        // The number of extension bytes that follow.
        PutLe16(f + 16, 22);
        PutLe16(f + 18, file.ValidBits);
        PutLe32(f + 20, SpeakerFrontLeftRight);
        std::memcpy(f + 24, PcmSubFormat, sizeof(PcmSubFormat));
    }
    // The data chunk header follows the fmt body, whose length depends on the format.
    uint8_t* d = f + fmtBytes;
    std::memcpy(d, "data", 4);
    PutLe32(d + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
    return h;
}

bool WavWriter::Open(const std::string& path, const WireFormat& format)
{
    m_Format = format;
    // Packing applies only to exactly 24 valid bits in 32-bit containers. The stored format then
    // says 24-bit containers, so FrameBytes and every header describe packed samples, while
    // WriteFrames still receives 4-byte ones.
    m_Packing = m_Pack24 && format.ContainerBits == 32 && format.ValidBits == 24;
    if (m_Packing)
        m_Format.ContainerBits = 24;
    m_FrameBytes = FrameBytes(m_Format);
    m_Frames = 0;
    // A format with no frame size is refused before any file is opened, and m_Open stays false.
    if (m_FrameBytes == 0 || !m_File.Open(path))
        return false;
    m_Open = true;
    // Sizes are written as 0 for now and are patched by Finish.
    const std::vector<uint8_t> h = Header(m_Format, 0);
    m_File.Write(h.data(), h.size());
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
        // Without packing, the input layout is the file's layout, byte for byte.
        m_File.Write(data, static_cast<size_t>(frames * m_FrameBytes));
    }
    m_Frames += frames;
}

void WavWriter::WriteSilence(uint64_t frames)
{
    if (!m_Open)
        return;
    // Silence in PCM is all-zero bytes; it is written from one shared 64 KiB block, piece by
    // piece.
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
    // m_Frames counts both written and filled frames, so this is the exact size of the data chunk.
    // The header is the same length whatever the size, so writing at 0 replaces only the header.
    const std::vector<uint8_t> h = Header(m_Format, m_Frames * m_FrameBytes);
    m_File.WriteAt(0, h.data(), h.size());
}

void WavWriter::Finish()
{
    // Without this guard the destructor would patch a file that Finish has already closed.
    if (!m_Open)
        return;
    PatchSizes();
    m_File.Close();
    m_Open = false;
}

} // namespace receiver

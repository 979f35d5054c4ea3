/*
 * Turns DSD wire frames into a block-interleaved DSD stream file. Open writes a header at the
 * current counts and then appends. Each frame's bytes are bit-reversed and split by channel into
 * two staging blocks. Once both blocks hold 4096 bytes they go to disk, channel 0 then channel 1.
 * Finish zero-pads and writes the last partial pair, then rewrites the header with the final frame
 * and block counts via WriteAt before closing.
 */
#include "dsfwriter.h"

#include <cstring>

namespace receiver {

namespace {

constexpr uint32_t FormatVersion = 1;
constexpr uint32_t FormatIdDsdRaw = 0;
constexpr uint32_t ChannelTypeStereo = 2;
constexpr uint32_t ChannelCount = 2;
constexpr uint32_t BytesPerChannelPerFrame = 4; // a wire frame: 32 bits per channel
// Idle DSD pattern as it travels on the wire.
constexpr uint8_t WireDsdSilence = 0x69;

} // namespace

uint8_t DsfWriter::ReverseBits(uint8_t b)
{
    // The nibbles swap first, then bit pairs, then single bits. For example, 0x01 becomes 0x10,
    // then 0x40, then 0x80.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

bool DsfWriter::Open(const std::string& path, const WireFormat& format)
{
    // The counters are reset before the format check, so a refused Open leaves no counts from an
    // earlier file.
    m_Format = format;
    m_Fill = 0;
    m_Frames = 0;
    m_BlocksWritten = 0;
    // Only two-channel DSD in 32-bit containers is taken. Anything else, or a file that cannot be
    // created, returns false and leaves the writer closed.
    if (format.Kind != WireKindDsd || format.Channels != ChannelCount || format.ContainerBits != 32 ||
        !m_File.Open(path))
        return false;
    m_Open = true;
    // A zeroed header reserves the 92 bytes before the first block. PatchHeader then fills it at
    // once, so even an unfinished file starts with a header describing zero frames.
    uint8_t h[HeaderBytes] = {};
    m_File.Write(h, sizeof(h));
    PatchHeader();
    return !m_File.Failed();
}

void DsfWriter::PutFrame(const uint8_t* frame)
{
    // A wire frame holds channel 0's four bytes and then channel 1's. Each goes to its own block
    // at the same offset, so 1024 frames fill a block.
    for (uint32_t ch = 0; ch < ChannelCount; ++ch)
        for (uint32_t i = 0; i < BytesPerChannelPerFrame; ++i)
            m_Block[ch][m_Fill + i] = ReverseBits(frame[ch * BytesPerChannelPerFrame + i]);
    m_Fill += BytesPerChannelPerFrame;
    ++m_Frames;
    if (m_Fill == BlockBytes)
        FlushBlocks();
}

void DsfWriter::FlushBlocks()
{
    if (m_Fill == 0)
        return;
    // The last blocks of a file are padded with zero bytes.
    for (auto& block : m_Block) {
        std::memset(block.data() + m_Fill, 0, BlockBytes - m_Fill);
        m_File.Write(block.data(), BlockBytes);
    }
    // A pair of channel blocks counts once, because the header counts blocks per channel.
    ++m_BlocksWritten;
    m_Fill = 0;
}

void DsfWriter::WriteFrames(const uint8_t* data, uint64_t frames)
{
    if (!m_Open)
        return;
    for (uint64_t i = 0; i < frames; ++i)
        PutFrame(data + i * BytesPerChannelPerFrame * ChannelCount);
}

void DsfWriter::WriteSilence(uint64_t frames)
{
    if (!m_Open)
        return;
    uint8_t frame[BytesPerChannelPerFrame * ChannelCount];
    std::memset(frame, WireDsdSilence, sizeof(frame));
    for (uint64_t i = 0; i < frames; ++i)
        PutFrame(frame);
}

void DsfWriter::PatchHeader()
{
    const auto h = Header(m_Format, m_Frames, m_BlocksWritten);
    m_File.WriteAt(0, h.data(), h.size());
}

std::array<uint8_t, DsfWriter::HeaderBytes> DsfWriter::Header(const WireFormat& format, uint64_t frames,
                                                              uint64_t blocks)
{
    // Every size is 64 bits wide: no length of recording outgrows them.
    const uint64_t dataBytes = blocks * BlockBytes * ChannelCount;
    std::array<uint8_t, HeaderBytes> a{};
    uint8_t* h = a.data();
    std::memcpy(h + 0, "DSD ", 4);
    PutLe64(h + 4, 28);
    // The chunk sizes written here, 28, 52 and 12, add up to HeaderBytes. The total file size is
    // therefore those 92 bytes plus the data.
    PutLe64(h + 12, HeaderBytes + dataBytes);
    PutLe64(h + 20, 0); // no metadata chunk
    uint8_t* f = h + 28;
    std::memcpy(f + 0, "fmt ", 4);
    PutLe64(f + 4, 52);
    PutLe32(f + 12, FormatVersion);
    PutLe32(f + 16, FormatIdDsdRaw);
    PutLe32(f + 20, ChannelTypeStereo);
    PutLe32(f + 24, ChannelCount);
    // The wire rate counts 32-bit words per channel; the file counts bits.
    PutLe32(f + 28, format.SampleRate * 32);
    PutLe32(f + 32, 1);
    // Each frame carries 32 bits per channel, so 1024 frames are 32768 per channel.
    PutLe64(f + 36, frames * 32);
    PutLe32(f + 44, BlockBytes);
    PutLe32(f + 48, 0);
    uint8_t* d = h + 80;
    std::memcpy(d + 0, "data", 4);
    // The data chunk's size counts its own 12-byte header.
    PutLe64(d + 4, 12 + dataBytes);
    return a;
}

void DsfWriter::Finish()
{
    // m_Open is cleared below, so a second Finish (for example the destructor's) does nothing.
    if (!m_Open)
        return;
    FlushBlocks();
    PatchHeader();
    m_File.Close();
    m_Open = false;
}

} // namespace receiver

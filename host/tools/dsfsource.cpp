/*
 * Reads a stereo DSF file and serves it as DoP frames, four bytes per channel, with a PCM format
 * at one sixteenth of the DSD rate. Open takes a path or an already open FILE, optionally with
 * header bytes a caller has already read, checks the three header chunks and records the block
 * geometry. Read walks m_Position one frame at a time and calls LoadBlock to bring the group of
 * channel blocks holding that frame into m_Blocks, bit-reversed for LSB-first files. A seekable
 * file can load any group; a stream only the next one. A failed load leaves its reason in
 * m_Failure and ends the source.
 */
#include "dsfsource.h"

#include <cerrno>
#include <cstring>

namespace tshost::tools {

using standin::audioengine::Result;

namespace {

// "DSD " chunk, "fmt " chunk, and the "data" chunk's header.
constexpr size_t DsdChunk = 28, FmtChunk = 52, DataHeader = 12;
// The three fixed chunks: 28 + 52 + 12 = 92 bytes, read as one header before any data.
constexpr size_t Headers = DsdChunk + FmtChunk + DataHeader;
constexpr uint32_t Channels = 2;

// Little-endian value of the n bytes at p, for n up to 8: the bytes 1C 00 00 00 give 28.
uint64_t Le(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Mirrors the bit order by swapping nibbles, then bit pairs, then single bits: 0x01 becomes 0x80,
// and 0x03 becomes 0xC0.
uint8_t Reverse(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

Result Bad(const std::string& Name, const std::string& Why)
{
    return Result::Failure(STATUS_NOT_SUPPORTED, Name + " is not a playable DSF file: " + Why + ".");
}

} // namespace

Result DsfSource::Open(const std::string& Path, std::unique_ptr<DsfSource>& Out)
{
    std::FILE* File = std::fopen(Path.c_str(), "rb");
    if (File == nullptr)
        return Result::Failure(STATUS_OBJECT_NAME_NOT_FOUND, "Cannot open " + Path + ": " + std::strerror(errno) + ".");
    return Open(File, Path, Out);
}

Result DsfSource::Open(std::FILE* File, const std::string& Name, std::unique_ptr<DsfSource>& Out,
                       const uint8_t* Prefix, size_t PrefixBytes)
{
    std::unique_ptr<DsfSource> S(new DsfSource);
    // The source owns File from here: every early failure return destroys S, and its destructor
    // closes File.
    S->m_File = File;
    S->m_Name = Name;
    // Prefix holds bytes already taken from File's start; with any prefix, File is treated as a
    // stream.
    if (PrefixBytes > Headers)
        return Bad(Name, "its start could not be read");
    // A file that can seek is checked against its length; a stream is read
    // once from its start, and its length is known only at its end.
    S->m_Seekable = PrefixBytes == 0 && std::fseek(File, 0, SEEK_END) == 0;
    long End = -1;
    if (S->m_Seekable) {
        End = std::ftell(File);
        std::rewind(File);
    }
    uint8_t H[Headers];
    if (PrefixBytes > 0)
        std::memcpy(H, Prefix, PrefixBytes);
    // A seekable file shorter than 92 bytes fails without reading; otherwise every byte the prefix
    // lacks must arrive.
    if ((S->m_Seekable && End < long(Headers)) ||
        std::fread(H + PrefixBytes, 1, Headers - PrefixBytes, File) != Headers - PrefixBytes)
        return Bad(Name, "it is shorter than its headers");
    // The chunk sizes must equal the fixed sizes, so every offset below is fixed.
    if (std::memcmp(H, "DSD ", 4) != 0 || Le(H + 4, 8) != DsdChunk)
        return Bad(Name, "no DSD header");
    const uint8_t* Fmt = H + DsdChunk;
    if (std::memcmp(Fmt, "fmt ", 4) != 0 || Le(Fmt + 4, 8) != FmtChunk)
        return Bad(Name, "no format chunk");
    // Format fields at fixed offsets in the fmt chunk: format id at 16, channels at 24, rate at
    // 28, bits at 32, samples per channel at 36, block size at 44.
    const uint32_t FormatId = uint32_t(Le(Fmt + 16, 4));
    const uint32_t FileChannels = uint32_t(Le(Fmt + 24, 4));
    const uint32_t Rate = uint32_t(Le(Fmt + 28, 4));
    const uint32_t Bits = uint32_t(Le(Fmt + 32, 4));
    const uint64_t Samples = Le(Fmt + 36, 8);
    const uint32_t Block = uint32_t(Le(Fmt + 44, 4));
    if (FormatId != 0)
        return Bad(Name, "its DSD is compressed");
    if (FileChannels != Channels)
        return Bad(Name, "it has " + std::to_string(FileChannels) + " channels, and DoP here carries stereo");
    if (Bits != 1 && Bits != 8)
        return Bad(Name, "its sample size is " + std::to_string(Bits) + " bits");
    // The rate must be a multiple of 44100 from 2822400 to eight times that: 5644800 passes,
    // 2822400 * 16 does not.
    if (Rate < 2822400 || Rate % 44100 != 0 || Rate > 2822400u * 8)
        return Bad(Name, "its DSD rate " + std::to_string(Rate) + " Hz cannot travel as DoP");
    if (Block == 0 || Block > (1u << 20))
        return Bad(Name, "its block size is " + std::to_string(Block));
    const uint8_t* Data = H + DsdChunk + FmtChunk;
    if (std::memcmp(Data, "data", 4) != 0)
        return Bad(Name, "no data chunk");
    const uint64_t ChunkBytes = Le(Data + 4, 8);
    if (ChunkBytes < DataHeader)
        return Bad(Name, "its data chunk is " + std::to_string(ChunkBytes) + " bytes");
    // A chunk size of 8204 with 4096-byte blocks leaves 8192 data bytes, exactly one group of two
    // channel blocks.
    const uint64_t DataBytes = ChunkBytes - DataHeader;
    // Each channel's bytes sit in blocks of Block bytes, channels taking
    // turns; the last blocks are padded.
    const uint64_t Group = uint64_t(Block) * Channels;
    if (DataBytes % Group != 0)
        return Bad(Name, "its data (" + std::to_string(DataBytes) + " bytes) is not whole blocks of " +
                             std::to_string(Block) + " bytes per channel");
    if (S->m_Seekable && DataBytes > uint64_t(End) - Headers)
        return Bad(Name, "it is truncated: its data chunk says " + std::to_string(DataBytes) + " bytes, and " +
                             std::to_string(uint64_t(End) - Headers) + " follow");
    // Samples rounded up to whole bytes: 17 samples need 3 bytes per channel.
    const uint64_t BytesPerChannel = Samples / 8 + (Samples % 8 != 0);
    if (BytesPerChannel > DataBytes / Channels)
        return Bad(Name, "it is truncated: it says " + std::to_string(Samples) + " samples per channel, and its data holds " +
                             std::to_string(DataBytes / Channels * 8));

    S->m_DsdRate = Rate;
    S->m_BlockSize = Block;
    S->m_LsbFirst = Bits == 1;
    S->m_DataAt = long(Headers);
    // A frame takes two bytes per channel, so 3 bytes give one frame and the odd byte is not
    // played.
    S->m_Frames = BytesPerChannel / 2;
    S->m_Blocks.resize(Group);
    // At 2822400 Hz, frames run at 176400 per second.
    S->m_Format = standin::audioengine::WaveFormat::Pcm(Rate / 16, 2, 32, 24);
    Out = std::move(S);
    return Result::Success();
}

DsfSource::~DsfSource()
{
    if (m_File)
        std::fclose(m_File);
}

bool DsfSource::LoadBlock(ULONG64 Block)
{
    // m_Blocks already holds this group; ~0ull in m_Loaded means none is loaded yet.
    if (Block == m_Loaded)
        return true;
    const size_t Group = m_Blocks.size();
    if (!m_Seekable) {
        // A stream only goes forward, one block group after the other.
        const ULONG64 Next = m_Loaded == ~0ull ? 0 : m_Loaded + 1;
        if (Block != Next) {
            m_Failure = m_Name + " cannot be played from a stream: it would have to go back to block " +
                        std::to_string(Block) + ".";
            return false;
        }
        if (std::fread(m_Blocks.data(), 1, Group, m_File) != Group) {
            m_Failure = m_Name + " is cut short: its data ends within block " + std::to_string(Block) + " of " +
                        std::to_string((m_Frames * 2 + m_BlockSize - 1) / m_BlockSize) + ".";
            return false;
        }
    } else if (std::fseek(m_File, m_DataAt + long(Block * Group), SEEK_SET) != 0 ||
               std::fread(m_Blocks.data(), 1, Group, m_File) != Group) {
        m_Failure = m_Name + " could not be read past byte " + std::to_string(m_DataAt + Block * Group) + ".";
        return false;
    }
    if (m_LsbFirst) {
        // Least significant bit first in the file; DoP wants the earliest first.
        for (auto& b : m_Blocks)
            b = Reverse(b);
    }
    // m_Loaded is set only after a full read and the bit reversal, so a cache hit always finds
    // ready bytes.
    m_Loaded = Block;
    return true;
}

ULONG DsfSource::Read(BYTE* D, ULONG Frames)
{
    ULONG n = 0;
    for (; n < Frames && m_Position < m_Frames; ++n, ++m_Position) {
        // The two DSD bytes of a DoP frame lie in the same block: blocks are
        // whole bytes and a frame's bytes are 2K and 2K + 1.
        const ULONG64 K = m_Position * 2;
        if (!LoadBlock(K / m_BlockSize))
            break;
        const size_t At = size_t(K % m_BlockSize);
        // Frames alternate markers: even positions carry 0x05, odd ones 0xFA.
        const uint8_t Marker = (m_Position & 1) ? 0xFA : 0x05;
        for (unsigned C = 0; C < Channels; ++C) {
            const uint8_t* B = m_Blocks.data() + size_t(C) * m_BlockSize;
            // Per channel: a zero, the later DSD byte, the earlier one, then the marker; at At =
            // 10, D[1] is B[11] and D[2] is B[10].
            D[0] = 0;
            D[1] = (At + 1 < m_BlockSize) ? B[At + 1] : 0;
            D[2] = B[At];
            D[3] = Marker;
            D += 4;
        }
        // K is even, so with an even block size At + 1 is always inside the block; with size 5,
        // frame 2 gives At = 4 and reaches here.
        if (At + 1 >= m_BlockSize) {
            // An odd block size: the frame's second byte opens the next block.
            if (!LoadBlock(K / m_BlockSize + 1))
                break;
            // D has moved on 8 bytes: D[-7] and D[-3] are each channel's later-byte slot, filled
            // from the first byte of that channel's next block.
            D[-7] = m_Blocks[0];
            D[-3] = m_Blocks[m_BlockSize];
        }
    }
    if (n < Frames)
        m_Position = m_Frames; // ended, by design or by a failed read
    // n counts only frames whose bytes were all loaded.
    return n;
}

} // namespace tshost::tools

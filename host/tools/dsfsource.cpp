#include "dsfsource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tshost::tools {

using standin::audioengine::Result;

namespace {

uint64_t Le(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

uint8_t Reverse(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

Result Bad(const std::string& Path, const std::string& Why)
{
    return Result::Failure(STATUS_NOT_SUPPORTED, Path + " is not a playable DSF file: " + Why + ".");
}

} // namespace

Result DsfSource::Open(const std::string& Path, std::unique_ptr<DsfSource>& Out)
{
    std::ifstream In(Path, std::ios::binary);
    if (!In)
        return Result::Failure(STATUS_OBJECT_NAME_NOT_FOUND, "Cannot open " + Path + ": " + std::strerror(errno) + ".");
    std::vector<uint8_t> F((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // "DSD " chunk (28 bytes), "fmt " chunk (52 bytes), "data" chunk header (12 bytes).
    if (F.size() < 28 + 52 + 12)
        return Bad(Path, "it is shorter than its headers");
    if (std::memcmp(F.data(), "DSD ", 4) != 0 || Le(&F[4], 8) != 28)
        return Bad(Path, "no DSD header");
    const uint8_t* Fmt = &F[28];
    if (std::memcmp(Fmt, "fmt ", 4) != 0 || Le(Fmt + 4, 8) != 52)
        return Bad(Path, "no format chunk");
    const uint32_t FormatId = static_cast<uint32_t>(Le(Fmt + 16, 4));
    const uint32_t Channels = static_cast<uint32_t>(Le(Fmt + 24, 4));
    const uint32_t Rate = static_cast<uint32_t>(Le(Fmt + 28, 4));
    const uint32_t Bits = static_cast<uint32_t>(Le(Fmt + 32, 4));
    const uint64_t Samples = Le(Fmt + 36, 8);
    const uint32_t Block = static_cast<uint32_t>(Le(Fmt + 44, 4));
    if (FormatId != 0)
        return Bad(Path, "its DSD is compressed");
    if (Channels != 2)
        return Bad(Path, "it has " + std::to_string(Channels) + " channels, and DoP here carries stereo");
    if (Bits != 1 && Bits != 8)
        return Bad(Path, "its sample size is " + std::to_string(Bits) + " bits");
    if (Rate < 2822400 || Rate % 44100 != 0 || Rate > 2822400u * 8)
        return Bad(Path, "its DSD rate " + std::to_string(Rate) + " Hz cannot travel as DoP");
    if (Block == 0 || Block > (1u << 20))
        return Bad(Path, "its block size is " + std::to_string(Block));
    const uint8_t* Data = &F[28 + 52];
    if (std::memcmp(Data, "data", 4) != 0)
        return Bad(Path, "no data chunk");
    const uint64_t DataBytes = Le(Data + 4, 8) - 12;
    const uint64_t Have = F.size() - (28 + 52 + 12);
    // Each channel's bytes sit in blocks of Block bytes, channels taking
    // turns; the last blocks are padded.
    const uint64_t BytesPerChannel = Samples / 8 + (Samples % 8 != 0);
    if (BytesPerChannel > Have)
        return Bad(Path, "it is truncated");
    const uint64_t Blocks = (BytesPerChannel + Block - 1) / Block;
    if (Le(Data + 4, 8) < 12 || DataBytes < Blocks * Block * Channels || Have < Blocks * Block * Channels)
        return Bad(Path, "it is truncated");

    std::unique_ptr<DsfSource> S(new DsfSource);
    S->m_Data.assign(F.begin() + (28 + 52 + 12), F.begin() + static_cast<std::ptrdiff_t>(28 + 52 + 12 + Blocks * Block * Channels));
    if (Bits == 1) {
        // Least significant bit first in the file; DoP wants the earliest first.
        for (auto& b : S->m_Data)
            b = Reverse(b);
    }
    S->m_DsdRate = Rate;
    S->m_BlockSize = Block;
    S->m_Frames = BytesPerChannel / 2;
    S->m_Format = standin::audioengine::WaveFormat::Pcm(Rate / 16, 2, 32, 24);
    Out = std::move(S);
    return Result::Success();
}

uint8_t DsfSource::DsdByte(unsigned C, ULONG64 K) const
{
    const ULONG64 Block = K / m_BlockSize;
    return m_Data[(Block * 2 + C) * m_BlockSize + K % m_BlockSize];
}

ULONG DsfSource::Read(BYTE* D, ULONG Frames)
{
    ULONG n = 0;
    for (; n < Frames && m_Position < m_Frames; ++n, ++m_Position) {
        const uint8_t Marker = (m_Position & 1) ? 0xFA : 0x05;
        for (unsigned C = 0; C < 2; ++C) {
            D[0] = 0;
            D[1] = DsdByte(C, m_Position * 2 + 1);
            D[2] = DsdByte(C, m_Position * 2);
            D[3] = Marker;
            D += 4;
        }
    }
    return n;
}

} // namespace tshost::tools

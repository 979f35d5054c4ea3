#pragma once
// DSD stream files for DSD streams: a "DSD " chunk, a "fmt " chunk and a
// "data" chunk whose samples are stored in 4096-byte blocks per channel,
// one block of each channel in turn.
#include <array>

#include "audiofile.h"

namespace receiver {

class DsfWriter final : public AudioFileWriter {
public:
    static constexpr uint32_t BlockBytes = 4096;
    static constexpr uint32_t HeaderBytes = 28 + 52 + 12; // offset of the first block

    ~DsfWriter() override { Finish(); }
    bool Open(const std::string& path, const WireFormat& format) override;
    void WriteFrames(const uint8_t* data, uint64_t frames) override;
    void WriteSilence(uint64_t frames) override;
    void Finish() override;
    bool Failed() const override { return m_File.Failed(); }
    uint64_t FramesWritten() const override { return m_Frames; }

    // The wire carries each byte's earliest bit in its most significant bit;
    // a 1-bit DSD stream file keeps it in the least significant bit.
    static uint8_t ReverseBits(uint8_t b);
    // The header of a file of this format holding frames wire frames in
    // blocks blocks per channel.
    static std::array<uint8_t, HeaderBytes> Header(const WireFormat& format, uint64_t frames, uint64_t blocks);

private:
    void PutFrame(const uint8_t* frame);
    void FlushBlocks();
    void PatchHeader();

    OutputFile m_File;
    WireFormat m_Format{};
    std::array<std::array<uint8_t, BlockBytes>, 2> m_Block{};
    uint32_t m_Fill = 0;        // bytes per channel in the current blocks
    uint64_t m_Frames = 0;      // wire frames taken
    uint64_t m_BlocksWritten = 0; // per channel
    bool m_Open = false;
};

} // namespace receiver

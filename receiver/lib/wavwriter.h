#pragma once
// RIFF/WAVE for PCM streams: WAVE_FORMAT_PCM for 16-bit samples,
// WAVE_FORMAT_EXTENSIBLE for wider ones (and whenever the valid bits are
// fewer than the container's), so that a player knows where the samples sit.
// A recording of any length: past 4 GiB the file becomes RF64 (the 64-bit
// sizes in a "ds64" chunk, for which a "JUNK" chunk keeps room from the start).
#include <vector>

#include "audiofile.h"

namespace receiver {

class WavWriter final : public AudioFileWriter {
public:
    // pack24: 24 valid bits in 32-bit containers are written as packed
    // 24-bit samples (the pad byte below them dropped), which more tools read.
    explicit WavWriter(bool pack24 = false) : m_Pack24(pack24) {}
    ~WavWriter() override { Finish(); }
    bool Open(const std::string& path, const WireFormat& format) override;
    void WriteFrames(const uint8_t* data, uint64_t frames) override;
    void WriteSilence(uint64_t frames) override;
    void Finish() override;
    bool Failed() const override { return m_File.Failed(); }
    uint64_t FramesWritten() const override { return m_Frames; }

    // Offset of the first sample byte (behind the "data" chunk header).
    static uint32_t DataOffset(const WireFormat& format);
    // The header of a file of this format with dataBytes of samples.
    static std::vector<uint8_t> Header(const WireFormat& file, uint64_t dataBytes);
    static constexpr uint32_t Ds64Bytes = 28;

private:
    void PatchSizes();

    OutputFile m_File;
    bool m_Pack24;
    bool m_Packing = false;
    std::vector<uint8_t> m_Packed;
    WireFormat m_Format{}; // as the file holds it
    uint32_t m_FrameBytes = 0;
    uint64_t m_Frames = 0;
    bool m_Open = false;
};

} // namespace receiver

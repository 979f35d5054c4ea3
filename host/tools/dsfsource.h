#pragma once
// A DSF file played as DoP: stereo DSD at 64 times 44.1 kHz or above, sent
// as 24 valid bits in 32-bit frames at a sixteenth of the DSD rate (the
// marker byte on top, then the earlier 8 DSD bits, then the later 8).
#include <standin/audioengine.h>

#include <memory>
#include <string>
#include <vector>

namespace tshost::tools {

class DsfSource final : public standin::audioengine::Source {
public:
    // Reads and checks the whole file; a sentence in the Result when it is
    // missing, truncated or not a DSD stereo file this can carry.
    static standin::audioengine::Result Open(const std::string& Path, std::unique_ptr<DsfSource>& Out);
    ULONG Read(BYTE* Destination, ULONG Frames) override;

    // The DoP stream's format: stereo, 32-bit container, 24 valid bits.
    const standin::audioengine::WaveFormat& Format() const { return m_Format; }
    ULONG DsdRate() const { return m_DsdRate; }
    ULONG64 Frames() const { return m_Frames; }

private:
    DsfSource() = default;
    // DSD byte K (8 bits, most significant first) of channel C.
    uint8_t DsdByte(unsigned C, ULONG64 K) const;

    standin::audioengine::WaveFormat m_Format;
    ULONG m_DsdRate = 0;
    ULONG m_BlockSize = 0;
    ULONG64 m_Frames = 0;   // DoP frames
    ULONG64 m_Position = 0;
    std::vector<uint8_t> m_Data;
};

} // namespace tshost::tools

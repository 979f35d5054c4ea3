#pragma once
// A DSF file played as DoP: stereo DSD at 64 times 44.1 kHz or above, sent
// as 24 valid bits in 32-bit frames at a sixteenth of the DSD rate (the
// marker byte on top, then the earlier 8 DSD bits, then the later 8). The
// headers are checked at open; the DSD is read a block at a time as it plays.
#include <standin/audioengine.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tshost::tools {

class DsfSource final : public standin::audioengine::Source {
public:
    // Opens Path (Name in messages); a sentence in the Result when it is
    // missing, truncated or not a DSD stereo file this can carry.
    static standin::audioengine::Result Open(const std::string& Path, std::unique_ptr<DsfSource>& Out);
    // The same over an open file, which the source then owns and closes.
    // A file that cannot seek (standard input from a pipe) is read from
    // start to end once, block by block; Prefix is what was already read
    // of it to tell what it holds.
    static standin::audioengine::Result Open(std::FILE* File, const std::string& Name, std::unique_ptr<DsfSource>& Out,
                                             const uint8_t* Prefix = nullptr, size_t PrefixBytes = 0);
    ~DsfSource() override;
    ULONG Read(BYTE* Destination, ULONG Frames) override;

    // The DoP stream's format: stereo, 32-bit container, 24 valid bits.
    const standin::audioengine::WaveFormat& Format() const { return m_Format; }
    ULONG DsdRate() const { return m_DsdRate; }
    ULONG64 Frames() const { return m_Frames; }
    // Why the source ended early (a read that failed); empty otherwise.
    const std::string& Failure() const { return m_Failure; }

private:
    DsfSource() = default;
    bool LoadBlock(ULONG64 Block);

    std::FILE* m_File = nullptr;
    bool m_Seekable = true;
    std::string m_Name;
    standin::audioengine::WaveFormat m_Format;
    ULONG m_DsdRate = 0;
    ULONG m_BlockSize = 0;
    bool m_LsbFirst = false;
    long m_DataAt = 0;
    ULONG64 m_Frames = 0; // DoP frames
    ULONG64 m_Position = 0;
    ULONG64 m_Loaded = ~0ull;     // block group in m_Blocks
    std::vector<uint8_t> m_Blocks; // one block of each channel
    std::string m_Failure;
};

} // namespace tshost::tools

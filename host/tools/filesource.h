#pragma once
// An audio file that libsndfile reads (WAV with PCM or float samples,
// WAVE_FORMAT_EXTENSIBLE, RF64, W64, FLAC, AIFF, ...), read as it plays in
// its own sample format: 8-, 16-, 24- and 32-bit integers as they are, 32-
// and 64-bit float as they are, anything compressed as 32-bit float.
#include <standin/audioengine.h>

#include <memory>
#include <string>

namespace tshost::tools {

// The checks a RIFF WAVE file gets before libsndfile reads it: every chunk
// up to the data must lie inside the file, and the data chunk must not say
// it is longer than what follows (libsndfile would quietly play less).
// Head is the file's first HeadBytes bytes, FileBytes its length. Anything
// that is not RIFF WAVE passes untouched.
standin::audioengine::Result CheckWavHeader(const uint8_t* Head, size_t HeadBytes, uint64_t FileBytes,
                                            const std::string& Name);

class FileSource final : public standin::audioengine::Source {
public:
    // Path "-" reads standard input; Prefix is what was already taken off
    // it (a pipe) to tell what it holds. A sentence in the Result when the
    // file cannot be read or holds something absurd.
    static standin::audioengine::Result Open(const std::string& Path, std::unique_ptr<FileSource>& Out,
                                             const uint8_t* Prefix = nullptr, size_t PrefixBytes = 0);
    ~FileSource() override;
    ULONG Read(BYTE* Destination, ULONG Frames) override;

    const standin::audioengine::WaveFormat& Format() const { return m_Format; }
    // 0 when not known (standard input).
    ULONG64 Frames() const { return m_Frames; }
    // Why the file ended before its frames did; empty otherwise.
    const std::string& Failure() const { return m_Failure; }

private:
    enum class Sample { U8, S16, S24, S32, F32, F64 };
    FileSource() = default;

    struct Pipe;
    void* m_File = nullptr;
    std::unique_ptr<Pipe> m_Pipe;
    std::string m_Name;
    standin::audioengine::WaveFormat m_Format;
    Sample m_Sample = Sample::S16;
    ULONG64 m_Frames = 0;
    ULONG64 m_Read = 0;
    std::unique_ptr<int[]> m_Ints;
    size_t m_IntCapacity = 0;
    std::string m_Failure;
    bool m_Ended = false;
};

} // namespace tshost::tools

#pragma once
// Recording a wire stream to disk. A writer is opened with the stream's
// format, takes whole frames in wire order, and patches its header when it is
// finished; gap frames are written as silence so that file positions keep
// time with the stream.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "wire.h"

namespace receiver {

// Little-endian helpers for file headers.
void PutLe16(uint8_t* p, uint16_t v);
void PutLe32(uint8_t* p, uint32_t v);
void PutLe64(uint8_t* p, uint64_t v);

// A binary output file that remembers whether any write failed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::string& path);
    void Write(const void* data, size_t bytes);
    void WriteAt(uint64_t offset, const void* data, size_t bytes); // restores the end position
    void Close();
    bool IsOpen() const { return m_File != nullptr; }
    bool Failed() const { return m_Failed; }

private:
    std::FILE* m_File = nullptr;
    bool m_Failed = false;
};

class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;
    virtual bool Open(const std::string& path, const WireFormat& format) = 0;
    // frames × FrameBytes(format) bytes, exactly as they came off the wire.
    virtual void WriteFrames(const uint8_t* data, uint64_t frames) = 0;
    virtual void WriteSilence(uint64_t frames) = 0;
    // Patches the header and closes the file; safe to call twice.
    virtual void Finish() = 0;
    virtual bool Failed() const = 0;
    virtual uint64_t FramesWritten() const = 0;
};

// WAV for PCM, DSF for DSD, or null for a format neither can hold.
// wavPack24: 24-in-32 PCM recorded as packed 24-bit.
std::unique_ptr<AudioFileWriter> MakeWriter(const WireFormat& format, bool wavPack24 = false);
const char* FileExtension(const WireFormat& format);

} // namespace receiver

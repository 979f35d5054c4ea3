/*
 * Holds the helpers shared by the recording writers. The PutLe helpers write little-endian header
 * fields. OutputFile wraps a stdio file with a sticky failure flag that a writer checks once,
 * after Finish. WriteAt patches a header in place without disturbing appends. MakeWriter picks the
 * writer class from the wire format's kind.
 */
#include "audiofile.h"

#include "dsfwriter.h"
#include "wavwriter.h"

namespace receiver {

void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Byte i takes bits 8i to 8i+7, so 0x11223344 is stored as 44 33 22 11.
void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

OutputFile::~OutputFile()
{
    Close();
}

bool OutputFile::Open(const std::string& path)
{
    // Closes any file still open, so reopening one object never leaks the earlier handle. The
    // failure flag then starts fresh for the new file.
    Close();
    m_Failed = false;
    m_File = std::fopen(path.c_str(), "wb");
    if (m_File == nullptr)
        m_Failed = true;
    return m_File != nullptr;
}

void OutputFile::Write(const void* data, size_t bytes)
{
    // Writes to a closed file are dropped without setting the flag.
    if (m_File == nullptr || bytes == 0)
        return;
    if (std::fwrite(data, 1, bytes, m_File) != bytes)
        m_Failed = true;
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t bytes)
{
    if (m_File == nullptr)
        return;
    // Remembers the append position so that, after the patch, the next Write still appends at the
    // end and does not overwrite data after the header.
    long end = std::ftell(m_File);
    if (end < 0 || std::fseek(m_File, static_cast<long>(offset), SEEK_SET) != 0) {
        m_Failed = true;
        return;
    }
    Write(data, bytes);
    if (std::fseek(m_File, end, SEEK_SET) != 0)
        m_Failed = true;
}

void OutputFile::Close()
{
    if (m_File == nullptr)
        return;
    // A failing fclose sets the flag, because it can be the flush of buffered data. The flag
    // survives Close so it can be read after Finish.
    if (std::fclose(m_File) != 0)
        m_Failed = true;
    m_File = nullptr;
}

std::unique_ptr<AudioFileWriter> MakeWriter(const WireFormat& format, bool wavPack24)
{
    // Any kind other than DSD or PCM gets no writer.
    if (format.Kind == WireKindDsd)
        return std::make_unique<DsfWriter>();
    if (format.Kind == WireKindPcm)
        return std::make_unique<WavWriter>(wavPack24);
    return nullptr;
}

const char* FileExtension(const WireFormat& format)
{
    // Every non-DSD kind is named "wav", even kinds that MakeWriter refuses.
    return format.Kind == WireKindDsd ? "dsf" : "wav";
}

} // namespace receiver

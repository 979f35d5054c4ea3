// WAV files as a source: RIFF WAVE with a PCM or extensible PCM format.
#include <standin/audioengine.h>

#include <cerrno>
#include <cstring>

namespace standin::audioengine {
namespace {

// Reads a little-endian 32-bit value, the byte order of RIFF sizes, independent of the host's
// order.
uint32_t Le32(const BYTE* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Result NotWav(const std::string& Path, const std::string& Why)
{
    return Result::Failure(STATUS_NOT_SUPPORTED, Path + " is not a playable WAV file: " + Why);
}

} // namespace

// Opens Path, walks the RIFF chunks to the first fmt and first data chunk, and leaves the file
// positioned at the sample data. Every early return destroys source, whose destructor closes the
// file.
Result WavFileSource::Open(const std::string& Path, std::unique_ptr<WavFileSource>& Out)
{
    std::unique_ptr<WavFileSource> source(new WavFileSource);
    source->m_File = std::fopen(Path.c_str(), "rb");
    if (source->m_File == nullptr)
        return Result::Failure(STATUS_OBJECT_NAME_NOT_FOUND, "cannot open " + Path + ": " + std::strerror(errno));
    std::FILE* f = source->m_File;
    if (std::fseek(f, 0, SEEK_END) != 0)
        return NotWav(Path, "cannot seek");
    // The file length is used below to bound a data chunk whose declared size runs past the end.
    const long fileBytes = std::ftell(f);
    std::rewind(f);

    BYTE riff[12];
    if (std::fread(riff, 1, sizeof(riff), f) != sizeof(riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return NotWav(Path, "no RIFF WAVE header");

    bool haveFormat = false;
    long dataAt = -1;
    uint32_t dataBytes = 0;
    for (;;) {
        BYTE chunk[8];
        if (std::fread(chunk, 1, sizeof(chunk), f) != sizeof(chunk))
            break;
        const uint32_t size = Le32(chunk + 4);
        const long at = std::ftell(f);
        // Only the first fmt chunk is read, and at most sizeof(WAVEFORMATEXTENSIBLE) bytes of it;
        // the rest is skipped by the seek past the chunk.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && !haveFormat) {
            BYTE format[sizeof(WAVEFORMATEXTENSIBLE)] = {};
            const size_t want = size < sizeof(format) ? size : sizeof(format);
            if (std::fread(format, 1, want, f) != want)
                return NotWav(Path, "the format chunk is cut short");
            const Result r = WaveFormat::FromWaveFormatEx(format, want, source->m_Format);
            if (!r.Ok())
                return Result::Failure(r.Status, Path + ": " + r.Message);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0 && dataAt < 0) {
            dataAt = at;
            // A size past the end of the file (a recording cut short) counts to the end.
            const long left = fileBytes - at;
            // For example, a 1000-byte file with data at offset 44 and a declared size of 2000
            // gets 956 bytes.
            dataBytes = (left < 0 || long(size) <= left) ? size : uint32_t(left);
        }
        // The walk stops as soon as both chunks are found, in either order.
        if (haveFormat && dataAt >= 0)
            break;
        // Chunks are padded to an even size.
        if (std::fseek(f, at + long(size) + long(size & 1), SEEK_SET) != 0)
            break;
    }
    if (!haveFormat)
        return NotWav(Path, "no format chunk");
    if (dataAt < 0)
        return NotWav(Path, "no data chunk");
    if (std::fseek(f, dataAt, SEEK_SET) != 0)
        return NotWav(Path, "cannot seek to the data");
    // A partial trailing frame is dropped: 956 bytes at block align 4 give 239 frames. Block align
    // is never 0 here, since FromWaveFormatEx refuses zero channels and containers under 8 bits.
    source->m_Frames = dataBytes / source->m_Format.BlockAlign();
    Out = std::move(source);
    return Result::Success();
}

WavFileSource::~WavFileSource()
{
    if (m_File)
        std::fclose(m_File);
}

// Reads up to Frames whole frames, never past the frame count Open found, and returns how many
// were read; 0 means the source has ended.
ULONG WavFileSource::Read(BYTE* Destination, ULONG Frames)
{
    const ULONG64 left = m_Frames - m_FramesRead;
    const ULONG want = ULONG(left < Frames ? left : Frames);
    // fread counts whole items of BlockAlign bytes, so a short read never yields a partial frame.
    const size_t got = want ? std::fread(Destination, m_Format.BlockAlign(), want, m_File) : 0;
    m_FramesRead += got;
    if (got < want)
        m_Frames = m_FramesRead; // the file ended early: the source has ended
    return ULONG(got);
}

} // namespace standin::audioengine

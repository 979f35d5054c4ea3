/*
 * Opens an audio file through libsndfile and hands out its frames in the file's own sample format.
 * For a named file, Open first reads up to 64 KiB of it and runs CheckWavHeader, so a RIFF WAVE
 * file whose chunks run past its end is refused before libsndfile opens it. The file is then
 * opened by path or from the standard input descriptor. When the caller already took bytes off a
 * pipe, it is opened through the Pipe virtual I/O, which hands those bytes back first. Read fills
 * the caller's buffer, repacking 8- and 24-bit samples from an int scratch buffer. After the first
 * short read it returns nothing more and leaves the reason in m_Failure.
 */
#include "filesource.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace tshost::tools {

namespace ae = standin::audioengine;
using ae::Result;

namespace {

// No endpoint plays more; a header that says more is corrupt.
constexpr int MostChannels = 8;
constexpr int MostRate = 768000;

// Builds "Name cannot be played: Why." under STATUS_NOT_SUPPORTED. Why must not end in a period,
// because one is added here.
Result Bad(const std::string& Name, const std::string& Why)
{
    return Result::Failure(STATUS_NOT_SUPPORTED, Name + " cannot be played: " + Why + ".");
}

// m_File is kept as void*; this casts it back for each libsndfile call.
SNDFILE* Handle(void* File)
{
    return static_cast<SNDFILE*>(File);
}

// Assembles a little-endian 32-bit value byte by byte, so it works for any host byte order and any
// alignment: bytes 10 00 00 00 give 16.
uint32_t Le32(const uint8_t* P)
{
    return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// How much of a file's start the header check reads.
constexpr size_t HeadLimit = 64 * 1024;

} // namespace

// Walks the chunks from offset 12, just past "RIFF", its size and "WAVE". Only chunks whose 8-byte
// header lies inside Head are checked, so a data chunk beyond the first HeadBytes passes. Input
// that is too short or not RIFF WAVE succeeds, leaving the verdict to libsndfile.
Result CheckWavHeader(const uint8_t* Head, size_t HeadBytes, uint64_t FileBytes, const std::string& Name)
{
    if (HeadBytes < 12 || std::memcmp(Head, "RIFF", 4) != 0 || std::memcmp(Head + 8, "WAVE", 4) != 0)
        return Result::Success();
    uint64_t At = 12;
    while (At + 8 <= HeadBytes) {
        const uint32_t Size = Le32(Head + At + 4);
        // The bytes after this chunk's header, clamped to 0 when the header itself reaches the
        // file's end.
        const uint64_t Follow = FileBytes > At + 8 ? FileBytes - (At + 8) : 0;
        const std::string Id(reinterpret_cast<const char*>(Head + At), 4);
        if (Id == "data") {
            // All ones: a writer that streamed and never knew the length.
            if (Size > Follow && Size != 0xFFFFFFFFu)
                return Bad(Name, "it is cut short: its data chunk says " + std::to_string(Size) + " bytes, and " +
                                     std::to_string(Follow) + " follow");
            return Result::Success();
        }
        // Unlike the data chunk, any other chunk that reports all ones is refused.
        if (Size > Follow)
            return Bad(Name, "its \"" + Id + "\" chunk says " + std::to_string(Size) +
                                 " bytes and runs past the end of the file");
        // Chunks are padded to an even length, and the sum is 64-bit so a size near 4 GiB cannot
        // wrap. A "fmt " chunk of 16 at offset 12 moves the walk to 36; a chunk of 17 moves it to
        // 38.
        At += 8 + uint64_t(Size) + (Size & 1);
    }
    return Result::Success();
}

// Standard input from a pipe whose first bytes were taken off to tell what
// it holds: libsndfile reads it through these calls, which give those bytes
// back first. The stream's start is kept, so that a reader going back into
// its headers finds them; beyond that it only goes forward.
struct FileSource::Pipe {
    // Start mirrors stream offsets 0 up to Start.size(). Open seeds it with the prefix, and Pull
    // appends to it until it holds Kept bytes.
    static constexpr size_t Kept = 256 * 1024;
    int Fd = STDIN_FILENO;
    std::vector<uint8_t> Start; // the stream's first bytes, up to Kept
    sf_count_t Pulled = 0;      // bytes taken off the stream
    sf_count_t At = 0;          // where libsndfile reads

    // Reads up to N bytes off the stream into Into (or nowhere).
    sf_count_t Pull(uint8_t* Into, sf_count_t N)
    {
        // With Into null, pulled bytes land here and are dropped after being kept, 4096 at a time.
        uint8_t Scratch[4096];
        sf_count_t Got = 0;
        while (Got < N) {
            uint8_t* To = Into ? Into + Got : Scratch;
            const size_t Want = size_t(std::min<sf_count_t>(N - Got, Into ? N - Got : sf_count_t(sizeof(Scratch))));
            const ssize_t n = ::read(Fd, To, Want);
            // A read interrupted by a signal is retried. End of stream or an error stops the loop
            // and returns a short count.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (Start.size() < Kept)
                Start.insert(Start.end(), To, To + std::min<size_t>(size_t(n), Kept - Start.size()));
            Got += n;
            Pulled += n;
        }
        return Got;
    }

    static Pipe& Of(void* User) { return *static_cast<Pipe*>(User); }
    // The length is unknown, and Open treats a frame count of SF_COUNT_MAX as unknown.
    static sf_count_t Length(void*) { return SF_COUNT_MAX; }
    static sf_count_t Tell(void* User) { return Of(User).At; }
    static sf_count_t Seek(sf_count_t Offset, int Whence, void* User)
    {
        Pipe& P = Of(User);
        // SEEK_END and unknown whence values give -1, since the stream's end is not known.
        const sf_count_t To = Whence == SEEK_SET ? Offset : Whence == SEEK_CUR ? P.At + Offset : -1;
        if (To < 0)
            return -1;
        // A forward seek reads and discards up to the target. It fails if the stream ends first.
        if (To > P.Pulled && P.Pull(nullptr, To - P.Pulled) < To - P.Pulled)
            return -1;
        // Back only while everything taken off the stream is kept.
        if (To < P.Pulled && P.Pulled > sf_count_t(P.Start.size()))
            return -1;
        P.At = To;
        return To;
    }
    static sf_count_t Read(void* Into, sf_count_t N, void* User)
    {
        Pipe& P = Of(User);
        auto* To = static_cast<uint8_t*>(Into);
        sf_count_t Done = 0;
        // Bytes already taken off the stream are served from Start. This path is reached only
        // after a backward seek, which Seek allows only while everything pulled is kept.
        if (P.At < P.Pulled) {
            const sf_count_t n = std::min(N, P.Pulled - P.At);
            std::memcpy(To, P.Start.data() + P.At, size_t(n));
            Done = n;
        }
        // After this At equals Pulled again, so the next read goes straight to the stream.
        Done += P.Pull(To + Done, N - Done);
        P.At += Done;
        return Done;
    }
    // Nothing is written; the stream is read-only.
    static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
};

Result FileSource::Open(const std::string& Path, std::unique_ptr<FileSource>& Out, const uint8_t* Prefix,
                        size_t PrefixBytes)
{
    std::unique_ptr<FileSource> S(new FileSource);
    S->m_Name = Path == "-" ? "standard input" : Path;
    if (Path != "-") {
        // Our own look at a WAV header first.
        std::FILE* Probe = std::fopen(Path.c_str(), "rb");
        if (Probe == nullptr)
            return Result::Failure(STATUS_OBJECT_NAME_NOT_FOUND, "Cannot open " + Path + ": " + std::strerror(errno) + ".");
        std::vector<uint8_t> Head(HeadLimit);
        const size_t Got = std::fread(Head.data(), 1, Head.size(), Probe);
        // When the probe cannot seek to its end, the size is unknown and the WAV check is skipped.
        const bool Sized = std::fseek(Probe, 0, SEEK_END) == 0;
        const long End = Sized ? std::ftell(Probe) : -1;
        std::fclose(Probe);
        if (End >= 0) {
            const Result R = CheckWavHeader(Head.data(), Got, uint64_t(End), S->m_Name);
            if (!R.Ok())
                return R;
        }
    }
    SF_INFO Info{};
    SNDFILE* File = nullptr;
    // The Pipe is owned by the source, so it outlives the SNDFILE that reads through it. The
    // destructor body closes the SNDFILE before members such as m_Pipe are destroyed.
    if (Path == "-" && PrefixBytes > 0) {
        S->m_Pipe = std::make_unique<Pipe>();
        S->m_Pipe->Start.assign(Prefix, Prefix + PrefixBytes);
        S->m_Pipe->Pulled = sf_count_t(PrefixBytes);
        SF_VIRTUAL_IO Io{&Pipe::Length, &Pipe::Seek, &Pipe::Read, &Pipe::Write, &Pipe::Tell};
        File = sf_open_virtual(&Io, SFM_READ, &Info, S->m_Pipe.get());
    } else {
        // SF_FALSE keeps libsndfile from closing standard input when the file is closed.
        File = Path == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &Info, SF_FALSE) : sf_open(Path.c_str(), SFM_READ, &Info);
    }
    if (File == nullptr) {
        // With a null handle, sf_strerror reports why the last open failed. Its trailing period is
        // dropped because Bad adds one.
        std::string Why = sf_strerror(nullptr);
        if (!Why.empty() && Why.back() == '.')
            Why.pop_back();
        return Bad(S->m_Name, Why);
    }
    // Stored before the checks below, so an early return destroys S and its destructor closes the
    // handle.
    S->m_File = File;
    if (Info.channels <= 0 || Info.channels > MostChannels)
        return Bad(S->m_Name, "it says it has " + std::to_string(Info.channels) + " channels");
    if (Info.samplerate <= 0 || Info.samplerate > MostRate)
        return Bad(S->m_Name, "it says its rate is " + std::to_string(Info.samplerate) + " Hz");
    const ULONG Rate = ULONG(Info.samplerate);
    const USHORT Channels = USHORT(Info.channels);
    // Signed and unsigned 8-bit both go out as unsigned 8-bit PCM, and 24-bit as packed 3-byte
    // samples. Read converts both through ints.
    switch (Info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        S->m_Sample = Sample::U8;
        S->m_Format = ae::WaveFormat::PlainPcm(Rate, Channels, 8);
        break;
    case SF_FORMAT_PCM_16:
        S->m_Sample = Sample::S16;
        S->m_Format = ae::WaveFormat::PlainPcm(Rate, Channels, 16);
        break;
    case SF_FORMAT_PCM_24:
        S->m_Sample = Sample::S24;
        S->m_Format = ae::WaveFormat::PlainPcm(Rate, Channels, 24);
        break;
    case SF_FORMAT_PCM_32:
        S->m_Sample = Sample::S32;
        S->m_Format = ae::WaveFormat::PlainPcm(Rate, Channels, 32);
        break;
    case SF_FORMAT_DOUBLE:
        S->m_Sample = Sample::F64;
        S->m_Format = ae::WaveFormat::Float(Rate, Channels, 64);
        break;
    default: // float, and whatever is decoded
        S->m_Sample = Sample::F32;
        S->m_Format = ae::WaveFormat::Float(Rate, Channels, 32);
        break;
    }
    // A pipe's length is not known.
    S->m_Frames = Info.frames > 0 && Info.frames < SF_COUNT_MAX ? ULONG64(Info.frames) : 0;
    Out = std::move(S);
    return Result::Success();
}

FileSource::~FileSource()
{
    if (m_File)
        sf_close(Handle(m_File));
}

ULONG FileSource::Read(BYTE* D, ULONG Frames)
{
    // Once a read has come up short, every later call returns 0 without touching the file.
    if (m_Ended || Frames == 0)
        return 0;
    const USHORT Channels = m_Format.Channels();
    sf_count_t Got = 0;
    switch (m_Sample) {
    case Sample::S16:
        Got = sf_readf_short(Handle(m_File), reinterpret_cast<short*>(D), Frames);
        break;
    case Sample::S32:
        Got = sf_readf_int(Handle(m_File), reinterpret_cast<int*>(D), Frames);
        break;
    case Sample::F32:
        Got = sf_readf_float(Handle(m_File), reinterpret_cast<float*>(D), Frames);
        break;
    case Sample::F64:
        Got = sf_readf_double(Handle(m_File), reinterpret_cast<double*>(D), Frames);
        break;
    case Sample::U8:
    case Sample::S24: {
        // Read as ints (the sample in the top bits) and packed.
        const size_t Need = size_t(Frames) * Channels;
        // The scratch buffer only grows; its old contents are not kept.
        if (m_IntCapacity < Need) {
            m_Ints.reset(new int[Need]);
            m_IntCapacity = Need;
        }
        Got = sf_readf_int(Handle(m_File), m_Ints.get(), Frames);
        const size_t Samples = size_t(Got > 0 ? Got : 0) * Channels;
        for (size_t i = 0; i < Samples; ++i) {
            const uint32_t V = uint32_t(m_Ints[i]);
            if (m_Sample == Sample::U8) {
                *D++ = BYTE((V >> 24) ^ 0x80);
            } else {
                *D++ = BYTE(V >> 8);
                *D++ = BYTE(V >> 16);
                *D++ = BYTE(V >> 24);
            }
        }
        break;
    }
    }
    if (Got < 0)
        Got = 0;
    m_Read += ULONG64(Got);
    // A short read ends the source. A libsndfile error, or fewer frames than a known header count,
    // is recorded in m_Failure. A plain end leaves it empty.
    if (ULONG(Got) < Frames) {
        m_Ended = true;
        if (sf_error(Handle(m_File)) != SF_ERR_NO_ERROR)
            m_Failure = m_Name + " could not be read after frame " + std::to_string(m_Read) + ": " +
                        sf_strerror(Handle(m_File)) + ".";
        else if (m_Frames != 0 && m_Read < m_Frames)
            m_Failure = m_Name + " is cut short: it ends after " + std::to_string(m_Read) + " of the " +
                        std::to_string(m_Frames) + " frames its header announces.";
    }
    return ULONG(Got);
}

} // namespace tshost::tools

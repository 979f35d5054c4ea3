// Wave formats in the KS form a pin takes, read from what files,
// applications and endpoints give.
#include <standin/audioengine.h>

#include <cstring>

namespace standin::audioengine {
namespace {

constexpr ULONG PlainFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
constexpr ULONG ExtensibleFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// A PCM format chunk of a file may stop before cbSize.
constexpr size_t ShortPcmBytes = 16;

// Builds the KS header every format here starts with: audio major type, PCM subformat and the
// WAVEFORMATEX specifier. Callers that make float formats overwrite SubFormat afterwards.
KSDATAFORMAT Header(ULONG FormatSize)
{
    KSDATAFORMAT h = {};
    h.FormatSize = FormatSize;
    h.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    h.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    h.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    return h;
}

// Speaker mask for the extensible form. Mono and stereo use the named masks; other counts take the
// lowest Channels bits, e.g. 6 channels give (1 << 6) - 1 = 0x3F. Counts of 32 or more give 0,
// because the shift would not fit a DWORD.
DWORD ChannelMask(USHORT Channels)
{
    if (Channels == 1)
        return KSAUDIO_SPEAKER_MONO;
    if (Channels == 2)
        return KSAUDIO_SPEAKER_STEREO;
    return Channels < 32 ? (DWORD(1) << Channels) - 1 : 0;
}

Result NotPcm(const std::string& Why)
{
    return Result::Failure(STATUS_NOT_SUPPORTED, "not a PCM wave format: " + Why);
}

// Container sizes accepted from outside: float only as 32 or 64 bits, integer PCM as 8, 16, 24 or
// 32 bits.
bool ContainerOk(USHORT Bits, bool Float)
{
    return Float ? (Bits == 32 || Bits == 64) : (Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32);
}

} // namespace

WaveFormat::WaveFormat()
    : m_Format{}
{
}

// Always builds the extensible form, so ValidBits can be smaller than the container, e.g. 24 valid
// bits in 32. Block align is channels times whole container bytes: 48000 Hz, 2 channels, 32-bit
// gives nBlockAlign 8 and nAvgBytesPerSec 384000.
WaveFormat WaveFormat::Pcm(ULONG Rate, USHORT Channels, USHORT ContainerBits, USHORT ValidBits)
{
    WaveFormat f;
    f.m_Format.DataFormat = Header(ExtensibleFormatSize);
    WAVEFORMATEXTENSIBLE& w = f.m_Format.WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = Channels;
    w.Format.nSamplesPerSec = Rate;
    w.Format.wBitsPerSample = ContainerBits;
    w.Format.nBlockAlign = USHORT(Channels * (ContainerBits / 8));
    w.Format.nAvgBytesPerSec = Rate * w.Format.nBlockAlign;
    // cbSize counts only the bytes that follow WAVEFORMATEX: the Samples union, the channel mask
    // and SubFormat.
    w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    w.Samples.wValidBitsPerSample = ValidBits;
    w.dwChannelMask = ChannelMask(Channels);
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

WaveFormat WaveFormat::Float(ULONG Rate, USHORT Channels, USHORT Bits)
{
    // Float samples use every container bit, so valid bits equal Bits. The float GUID goes in both
    // places: the KS header's SubFormat, and the extensible SubFormat that IsFloat reads.
    WaveFormat f = Pcm(Rate, Channels, Bits, Bits);
    f.m_Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    f.m_Format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

WaveFormat WaveFormat::PlainPcm(ULONG Rate, USHORT Channels, USHORT Bits)
{
    // Plain WAVEFORMATEX, with cbSize left 0 by the zeroed member; ValidBits then reports the
    // container size.
    WaveFormat f;
    f.m_Format.DataFormat = Header(PlainFormatSize);
    WAVEFORMATEX& w = f.m_Format.WaveFormatExt.Format;
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = Channels;
    w.nSamplesPerSec = Rate;
    w.wBitsPerSample = Bits;
    w.nBlockAlign = USHORT(Channels * (Bits / 8));
    w.nAvgBytesPerSec = Rate * w.nBlockAlign;
    return f;
}

// Reads a file's format chunk or an application's format into Out, which is written only on
// success. Copying into a zeroed WAVEFORMATEXTENSIBLE lets short input, such as a 16-byte PCM
// chunk, be read field by field with the missing tail left 0. Anything past the extensible size is
// ignored.
Result WaveFormat::FromWaveFormatEx(const void* Data, size_t Bytes, WaveFormat& Out)
{
    if (Data == nullptr || Bytes < ShortPcmBytes)
        return NotPcm(std::to_string(Bytes) + " bytes of format");
    WAVEFORMATEXTENSIBLE w = {};
    std::memcpy(&w, Data, Bytes < sizeof(w) ? Bytes : sizeof(w));
    const WAVEFORMATEX& x = w.Format;
    bool isFloat = false;
    if (x.wFormatTag == WAVE_FORMAT_PCM || x.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        // A 16- or 17-byte chunk has no whole cbSize, so it is forced to 0 and no extension is
        // assumed.
        if (Bytes < sizeof(WAVEFORMATEX))
            w.Format.cbSize = 0;
        isFloat = x.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    } else if (x.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible fields are read only when both the byte count and cbSize cover them.
        if (Bytes < sizeof(WAVEFORMATEXTENSIBLE) || x.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return NotPcm("extensible format of " + std::to_string(Bytes) + " bytes");
        isFloat = IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        if (!isFloat && !IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            return NotPcm("subformat is neither PCM nor float");
        // Valid bits must lie between 1 and the container size, and a float format must use the
        // whole container. So 24 valid bits in 32 passes as PCM but fails as float.
        if (w.Samples.wValidBitsPerSample == 0 || w.Samples.wValidBitsPerSample > x.wBitsPerSample ||
            (isFloat && w.Samples.wValidBitsPerSample != x.wBitsPerSample))
            return NotPcm(std::to_string(w.Samples.wValidBitsPerSample) + " valid bits in a " +
                          std::to_string(x.wBitsPerSample) + "-bit container");
    } else {
        return NotPcm("format tag " + std::to_string(x.wFormatTag));
    }
    // Block align must equal channels times container bytes: 2 channels of 24 bits need 6. Any
    // other value, padded or packed, is refused.
    if (x.nChannels == 0 || x.nSamplesPerSec == 0 || !ContainerOk(x.wBitsPerSample, isFloat) ||
        x.nBlockAlign != x.nChannels * (x.wBitsPerSample / 8))
        return NotPcm(std::to_string(x.nSamplesPerSec) + " Hz, " + std::to_string(x.nChannels) + " channels, " +
                      std::to_string(x.wBitsPerSample) + " bits, block align " + std::to_string(x.nBlockAlign));

    WaveFormat f;
    // The KS form mirrors the input form. Plain tags stay plain with cbSize 0. Extensible stays
    // extensible with cbSize set to the exact extension size, so a larger value an application
    // gave is not carried into the pin format.
    if (x.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        f.m_Format.DataFormat = Header(PlainFormatSize);
        f.m_Format.WaveFormatExt.Format = x;
        f.m_Format.WaveFormatExt.Format.cbSize = 0;
    } else {
        f.m_Format.DataFormat = Header(ExtensibleFormatSize);
        f.m_Format.WaveFormatExt = w;
        f.m_Format.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    }
    if (isFloat)
        f.m_Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    Out = f;
    return Result::Success();
}

// Reads a KS data format that a pin or endpoint returned: a KSDATAFORMAT header, then the wave
// format within FormatSize, then optionally an attribute list after it.
Result WaveFormat::FromDataFormat(const void* Data, size_t Bytes, WaveFormat& Out)
{
    if (Data == nullptr || Bytes < sizeof(KSDATAFORMAT))
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE,
                               "the data format is " + std::to_string(Bytes) + " bytes, shorter than its header");
    KSDATAFORMAT header;
    std::memcpy(&header, Data, sizeof(header));
    // Only a header naming PCM passes. If the wave format inside is float, FromWaveFormatEx sets
    // the float subformat in the result.
    if (!IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        !IsEqualGUID(header.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return Result::Failure(STATUS_NOT_SUPPORTED, "the data format is not a PCM wave format");
    // FormatSize must cover at least the header plus a plain WAVEFORMATEX, and must not reach past
    // the bytes given.
    if (header.FormatSize < PlainFormatSize || header.FormatSize > Bytes)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE, "the data format says " +
                                                               std::to_string(header.FormatSize) + " bytes in " +
                                                               std::to_string(Bytes));
    WaveFormat f;
    const Result r = FromWaveFormatEx(static_cast<const BYTE*>(Data) + sizeof(KSDATAFORMAT),
                                      header.FormatSize - sizeof(KSDATAFORMAT), f);
    if (!r.Ok())
        return r;
    if (header.Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The list starts at the next multiple of 8 and must lie inside the reply.
        const size_t at = (size_t(header.FormatSize) + 7) & ~size_t(7);
        KSMULTIPLE_ITEM list = {};
        if (Bytes < at + sizeof(list))
            return Result::Failure(STATUS_INVALID_BUFFER_SIZE, "the data format's attribute list is missing");
        std::memcpy(&list, static_cast<const BYTE*>(Data) + at, sizeof(list));
        // The list's own Size must be at least the list header and must fit between its start and
        // the end of the reply. Only the list's presence is kept, as the flag, not its contents.
        if (list.Size < sizeof(list) || list.Size > Bytes - at)
            return Result::Failure(STATUS_INVALID_BUFFER_SIZE,
                                   "the data format's attribute list says " + std::to_string(list.Size) + " bytes");
        f.m_Format.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
    }
    Out = f;
    return Result::Success();
}

bool WaveFormat::IsFloat() const
{
    const WAVEFORMATEXTENSIBLE& w = m_Format.WaveFormatExt;
    // Float is either the plain float tag, or an extensible format whose SubFormat is float.
    return w.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
           (w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
}

USHORT WaveFormat::ValidBits() const
{
    // Plain formats have no valid-bits field, so the container size stands in.
    return Extensible() ? m_Format.WaveFormatExt.Samples.wValidBitsPerSample : ContainerBits();
}

std::string WaveFormat::Describe() const
{
    // Yields text such as "48000 Hz, 2 channels, 32-bit container, 24 valid bits"; float formats
    // report only the container size.
    std::string text = std::to_string(Rate()) + " Hz, " + std::to_string(Channels()) + " channels, ";
    if (IsFloat())
        return text + std::to_string(ContainerBits()) + "-bit float";
    if (ValidBits() == ContainerBits())
        return text + std::to_string(ContainerBits()) + "-bit PCM";
    return text + std::to_string(ContainerBits()) + "-bit container, " + std::to_string(ValidBits()) + " valid bits";
}

bool WaveFormat::SameAudio(const WaveFormat& Other) const
{
    const WAVEFORMATEXTENSIBLE& a = m_Format.WaveFormatExt;
    const WAVEFORMATEXTENSIBLE& b = Other.m_Format.WaveFormatExt;
    // Tags are compared too, so the same audio in plain and extensible form counts as different.
    // The channel mask counts only when this format is extensible.
    return a.Format.wFormatTag == b.Format.wFormatTag && Rate() == Other.Rate() && Channels() == Other.Channels() &&
           ContainerBits() == Other.ContainerBits() && ValidBits() == Other.ValidBits() &&
           BlockAlign() == Other.BlockAlign() && IsFloat() == Other.IsFloat() && (!Extensible() || a.dwChannelMask == b.dwChannelMask);
}

} // namespace standin::audioengine

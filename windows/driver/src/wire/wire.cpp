// The datagram codec. Fields are read and written byte by byte in
// little-endian order, so nothing depends on the host's byte order or on how
// the compiler lays out the records.
#include "wire.h"

#include "formats.h"

namespace {

// Every datagram begins with these four bytes, and WirePeekType compares them one by one.
const UCHAR TessMagic[4] = {'T', 'E', 'S', 'S'};

// Low byte first, matching the wire's little-endian order.
void Put16(UCHAR* p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

// Byte i holds bits 8*i to 8*i+7, so p[0] is least significant.
void Put32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

void Put64(UCHAR* p, ULONGLONG v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Inverse of Put16.
USHORT Get16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] | (p[1] << 8));
}

// Reads from p[3] down, so p[0] ends up lowest: bytes 01 02 03 04 give 0x04030201.
ULONG Get32(const UCHAR* p)
{
    ULONG v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

ULONGLONG Get64(const UCHAR* p)
{
    ULONGLONG v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// With n of 0, Zero and Copy write nothing.
void Zero(UCHAR* p, ULONG n)
{
    for (ULONG i = 0; i < n; ++i)
        p[i] = 0;
}

void Copy(UCHAR* dst, const UCHAR* src, ULONG n)
{
    for (ULONG i = 0; i < n; ++i)
        dst[i] = src[i];
}

// Copies the used part of a name and leaves every byte behind it zero, so a
// record never carries stale bytes past its length.
void CopyName(UCHAR* dst, const UCHAR* src, UCHAR length)
{
    // Zeroing first keeps the bytes behind the length zero, as CapsRecord promises for DacName.
    Zero(dst, TessNameBytes);
    Copy(dst, src, length);
}

// Twelve bytes: rate at 0, code at 4, and one byte each at 8 to 11. AUDIO puts this block at
// offset 28, so the header ends exactly at 40.
void PutFormat(UCHAR* p, const WireFormat& f)
{
    Put32(p, f.SampleRate);
    Put32(p + 4, f.FormatCode);
    p[8] = f.ContainerBits;
    p[9] = f.ValidBits;
    p[10] = f.Channels;
    p[11] = f.Kind;
}

// No field is checked here; WireParseAudio judges the format only through its frame size.
WireFormat GetFormat(const UCHAR* p)
{
    WireFormat f;
    f.SampleRate = Get32(p);
    f.FormatCode = Get32(p + 4);
    f.ContainerBits = p[8];
    f.ValidBits = p[9];
    f.Channels = p[10];
    f.Kind = p[11];
    return f;
}

// Steps 1 to 4 of the header check: everything but the size.
int CheckHeaderType(const UCHAR* data, ULONG length, UCHAR type)
{
    // WirePeekType checks, in order, null or short input, the magic and the version, so the first
    // failure among those is the one reported.
    int peeked = WirePeekType(data, length);
    if (peeked < 0)
        return peeked;
    // Here peeked is a type byte from 0 to 255.
    if (peeked != type)
        return ParseWrongType;
    return ParseOk;
}

int CheckHeader(const UCHAR* data, ULONG length, UCHAR type, ULONG size)
{
    int status = CheckHeaderType(data, length, type);
    if (status != ParseOk)
        return status;
    // The length must be exact: a longer datagram is WrongSize rather than read in part.
    if (length != size)
        return ParseWrongSize;
    return ParseOk;
}

// Encoders of fixed-size messages start from an all-zero datagram: reserved
// and unread bytes go out as zero.
UCHAR* BeginFixed(UCHAR* buffer, ULONG capacity, UCHAR type, USHORT streamId, ULONG size)
{
    // Too little room returns null with nothing written.
    if (buffer == nullptr || capacity < size)
        return nullptr;
    // The zero-fill comes first so the header written next overwrites only bytes 0 to 7.
    Zero(buffer, size);
    // The result can be ignored here: capacity is at least size, which is at least 8.
    WireWriteHeader(buffer, capacity, type, streamId);
    return buffer;
}

} // namespace

// Layout: magic in bytes 0 to 3, version at 4, type at 5, stream id at 6 and 7.
ULONG WireWriteHeader(UCHAR* Buffer, ULONG Capacity, UCHAR Type, USHORT StreamId)
{
    if (Buffer == nullptr || Capacity < TessHeaderBytes)
        return 0;
    Copy(Buffer, TessMagic, 4);
    Buffer[4] = TESS_VERSION;
    Buffer[5] = Type;
    Put16(Buffer + 6, StreamId);
    return TessHeaderBytes;
}

ULONG WireEncodeAudioHeader(UCHAR* Buffer, ULONG Capacity, const AudioHeader& Header)
{
    // Every one of the 40 bytes is a field, so no zero-fill is needed.
    if (Buffer == nullptr || Capacity < TessAudioHeaderBytes)
        return 0;
    // Capacity of at least 40 was checked above, so this header write cannot fail.
    WireWriteHeader(Buffer, Capacity, TessAudio, Header.StreamId);
    Put64(Buffer + 8, Header.FrameIndex);
    // The cast keeps the two's-complement bit pattern, and WireParseAudio casts it back, so
    // negative positions survive the trip.
    Put64(Buffer + 16, static_cast<ULONGLONG>(Header.ClockFrames));
    Put32(Buffer + 24, Header.Sequence);
    PutFormat(Buffer + 28, Header.Format);
    return TessAudioHeaderBytes;
}

ULONG WireEncodeEnd(UCHAR* Buffer, ULONG Capacity, const EndRecord& End)
{
    UCHAR* p = BeginFixed(Buffer, Capacity, TessEnd, End.StreamId, TessEndBytes);
    if (p == nullptr)
        return 0;
    // TotalFrames is at 8 to 15 and LastSequence at 16 to 19; bytes 20 to 23 stay zero.
    Put64(p + 8, End.TotalFrames);
    Put32(p + 16, End.LastSequence);
    return TessEndBytes;
}

ULONG WireEncodeHello(UCHAR* Buffer, ULONG Capacity, const HelloRecord& Hello)
{
    // Checked before BeginFixed, so a refused name leaves the buffer untouched.
    if (Hello.NameLength > TessNameBytes)
        return 0;
    // HELLO always carries stream id 0.
    UCHAR* p = BeginFixed(Buffer, Capacity, TessHello, 0, TessHelloBytes);
    if (p == nullptr)
        return 0;
    Put32(p + 8, Hello.HelloCount);
    // SenderID is at 12 to 27 and the length at 28; bytes 29 to 31 stay zero and the name starts
    // at 32.
    Copy(p + 12, Hello.SenderID, 16);
    p[28] = Hello.NameLength;
    Copy(p + 32, Hello.SenderName, Hello.NameLength);
    return TessHelloBytes;
}

ULONG WireEncodeFeedback(UCHAR* Buffer, ULONG Capacity, const FeedbackRecord& Feedback)
{
    UCHAR* p = BeginFixed(Buffer, Capacity, TessFeedback, Feedback.StreamId, TessFeedbackBytes);
    if (p == nullptr)
        return 0;
    Put64(p + 8, Feedback.FeedbackWord);
    Put32(p + 16, Feedback.Sequence);
    // Sent as its bit pattern; WireParseFeedback casts back to recover negative trims.
    Put32(p + 20, static_cast<ULONG>(Feedback.TrimPpb));
    Put32(p + 24, Feedback.LatencyNs);
    return TessFeedbackBytes;
}

ULONG WireEncodeCaps(UCHAR* Buffer, ULONG Capacity, const CapsRecord& Caps)
{
    // Only the name length is refused: it would have the name read past its
    // 32 bytes. State and DsdMap go out as given, so a peer can be tested
    // against out-of-range values.
    if (Caps.NameLength > TessNameBytes)
        return 0;
    UCHAR* p = BeginFixed(Buffer, Capacity, TessCaps, 0, TessCapsBytes);
    if (p == nullptr)
        return 0;
    Put32(p + 8, Caps.CapsWord);
    // Bytes 14 and 15 stay zero, and DacName fills 32 to 63.
    p[12] = Caps.State;
    p[13] = Caps.CapsFlags;
    Put32(p + 16, Caps.FormatMap);
    Put32(p + 20, Caps.TargetLatencyNs);
    Put32(p + 24, Caps.DsdMap);
    p[28] = Caps.NameLength;
    Copy(p + 32, Caps.DacName, Caps.NameLength);
    return TessCapsBytes;
}

ULONG WireEncodeStatus(UCHAR* Buffer, ULONG Capacity, const StatusRecord& Status)
{
    UCHAR* p = BeginFixed(Buffer, Capacity, TessStatus, Status.StreamId, TessStatusBytes);
    if (p == nullptr)
        return 0;
    Put32(p + 8, Status.StatusWord);
    // Bytes 14 and 15 and bytes 28 to 31 stay zero from BeginFixed.
    p[12] = Status.StatusFlags;
    p[13] = Status.DacContainerBits;
    Put32(p + 16, Status.ConcealedFrames);
    Put32(p + 20, Status.LatePackets);
    Put16(p + 24, Status.Realigns);
    Put16(p + 26, Status.Xruns);
    return TessStatusBytes;
}

int WirePeekType(const UCHAR* Data, ULONG Length)
{
    // Null data and anything shorter than the 8-byte header are both TooShort.
    if (Data == nullptr || Length < TessHeaderBytes)
        return ParseTooShort;
    for (int i = 0; i < 4; ++i) {
        if (Data[i] != TessMagic[i])
            return ParseBadMagic;
    }
    if (Data[4] != TESS_VERSION)
        return ParseBadVersion;
    // The type comes back as a non-negative int, so it cannot be mistaken for a negative
    // ParseResult.
    return Data[5];
}

int WireParseFeedback(const UCHAR* Data, ULONG Length, FeedbackRecord* Out)
{
    int status = CheckHeader(Data, Length, TessFeedback, TessFeedbackBytes);
    if (status != ParseOk)
        return status;
    FeedbackRecord r;
    r.StreamId = Get16(Data + 6);
    r.FeedbackWord = Get64(Data + 8);
    r.Sequence = Get32(Data + 16);
    r.TrimPpb = static_cast<LONG>(Get32(Data + 20));
    r.LatencyNs = Get32(Data + 24);
    *Out = r;
    return ParseOk;
}

int WireParseCaps(const UCHAR* Data, ULONG Length, CapsRecord* Out)
{
    int status = CheckHeader(Data, Length, TessCaps, TessCapsBytes);
    if (status != ParseOk)
        return status;
    CapsRecord r;
    r.CapsWord = Get32(Data + 8);
    r.State = Data[12];
    r.CapsFlags = Data[13];
    r.FormatMap = Get32(Data + 16);
    r.TargetLatencyNs = Get32(Data + 20);
    r.DsdMap = Get32(Data + 24);
    r.NameLength = Data[28];
    // Checked before the name is copied, so a length of 33 is BadField and *Out is left as it was.
    // A state above AwaitingApproval, or a DsdMap with any bit of CapsDsdMapInvalidBits set, is
    // refused the same way.
    if (r.NameLength > TessNameBytes || r.State > ReceiverStateAwaitingApproval ||
        (r.DsdMap & CapsDsdMapInvalidBits) != 0)
        return ParseBadField;
    CopyName(r.DacName, Data + 32, r.NameLength);
    *Out = r;
    return ParseOk;
}

int WireParseStatus(const UCHAR* Data, ULONG Length, StatusRecord* Out)
{
    int status = CheckHeader(Data, Length, TessStatus, TessStatusBytes);
    if (status != ParseOk)
        return status;
    StatusRecord r;
    r.StreamId = Get16(Data + 6);
    r.StatusWord = Get32(Data + 8);
    r.StatusFlags = Data[12];
    r.DacContainerBits = Data[13];
    r.ConcealedFrames = Get32(Data + 16);
    r.LatePackets = Get32(Data + 20);
    r.Realigns = Get16(Data + 24);
    r.Xruns = Get16(Data + 26);
    *Out = r;
    return ParseOk;
}

int WireParseAudio(const UCHAR* Data, ULONG Length, AudioHeader* Out, const UCHAR** Payload, ULONG* PayloadBytes)
{
    // AUDIO is checked only for its type here, since its size varies with the payload.
    int status = CheckHeaderType(Data, Length, TessAudio);
    if (status != ParseOk)
        return status;
    // The 40 header bytes must be present before any field is read.
    if (Length < TessAudioHeaderBytes)
        return ParseWrongSize;
    AudioHeader h;
    h.StreamId = Get16(Data + 6);
    h.FrameIndex = Get64(Data + 8);
    h.ClockFrames = static_cast<LONGLONG>(Get64(Data + 16));
    h.Sequence = Get32(Data + 24);
    h.Format = GetFormat(Data + 28);
    // One or more whole frames of the datagram's own format, and no more
    // than one datagram's payload.
    ULONG frameBytes = FrameBytes(h.Format);
    ULONG payload = Length - TessAudioHeaderBytes;
    // With 8-byte frames, 40 + 1432 bytes is accepted as 179 frames, while 40 + 1433 or exactly 40
    // is WrongSize. A zero frame size is tested before the modulo so it never divides by zero.
    if (frameBytes == 0 || payload == 0 || payload > TessMaxPayloadBytes || payload % frameBytes != 0)
        return ParseWrongSize;
    *Out = h;
    // The payload pointer points into Data and is valid only as long as Data is.
    if (Payload != nullptr)
        *Payload = Data + TessAudioHeaderBytes;
    if (PayloadBytes != nullptr)
        *PayloadBytes = payload;
    return ParseOk;
}

int WireParseEnd(const UCHAR* Data, ULONG Length, EndRecord* Out)
{
    int status = CheckHeader(Data, Length, TessEnd, TessEndBytes);
    if (status != ParseOk)
        return status;
    EndRecord r;
    r.StreamId = Get16(Data + 6);
    r.TotalFrames = Get64(Data + 8);
    r.LastSequence = Get32(Data + 16);
    *Out = r;
    return ParseOk;
}

int WireParseHello(const UCHAR* Data, ULONG Length, HelloRecord* Out)
{
    int status = CheckHeader(Data, Length, TessHello, TessHelloBytes);
    if (status != ParseOk)
        return status;
    HelloRecord r;
    r.HelloCount = Get32(Data + 8);
    Copy(r.SenderID, Data + 12, 16);
    r.NameLength = Data[28];
    // A length over 32 is refused before CopyName, so the copy never runs past byte 63.
    if (r.NameLength > TessNameBytes)
        return ParseBadField;
    CopyName(r.SenderName, Data + 32, r.NameLength);
    *Out = r;
    return ParseOk;
}

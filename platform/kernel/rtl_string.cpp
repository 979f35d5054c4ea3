// Counted UTF-16 strings and UTF-8 conversion.
#include <ntrtl.h>

#include <cstring>

namespace {

size_t UnitsOf(PCWSTR Text)
{
    size_t n = 0;
    while (Text[n])
        ++n;
    return n;
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

size_t Utf8Length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void EncodeUtf8(char32_t c, char* out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
    } else if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out[0] = static_cast<char>(0xF0 | (c >> 18));
        out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character of well-formed UTF-8 at Text[0..Size); a malformed
// sequence yields U+FFFD and consumes its longest valid-looking prefix (at
// least one byte).
char32_t DecodeUtf8(const unsigned char* Text, size_t Size, size_t& Used, bool& Valid)
{
    unsigned char b = Text[0];
    Used = 1;
    Valid = true;
    if (b < 0x80)
        return b;
    size_t length = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, c = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0; // no overlong forms
        if (b == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, c = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        Valid = false;
        return 0xFFFD;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= Size) {
            Valid = false;
            return 0xFFFD;
        }
        unsigned char next = Text[i];
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (next < min || next > max) {
            Valid = false;
            return 0xFFFD;
        }
        c = (c << 6) | (next & 0x3F);
        Used = i + 1;
    }
    return c;
}

} // namespace

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // A counted string holds at most 0xFFFC bytes of text.
    size_t bytes = UnitsOf(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source)
        return STATUS_SUCCESS;
    size_t bytes = UnitsOf(Source) * sizeof(WCHAR);
    if (bytes + Destination->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    auto* end = reinterpret_cast<uint8_t*>(Destination->Buffer) + Destination->Length;
    memmove(end, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = u'\0';
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeToUTF8N(PCHAR UTF8StringDestination, ULONG UTF8StringMaxByteCount,
                                 PULONG UTF8StringActualByteCount, PCWCH UnicodeStringSource,
                                 ULONG UnicodeStringByteCount)
{
    if (!UnicodeStringSource)
        return STATUS_INVALID_PARAMETER_4;
    if (!UTF8StringDestination && !UTF8StringActualByteCount)
        return STATUS_INVALID_PARAMETER;
    if (UnicodeStringByteCount % sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER_5;

    NTSTATUS status = STATUS_SUCCESS;
    const size_t units = UnicodeStringByteCount / sizeof(WCHAR);
    size_t written = 0;
    for (size_t i = 0; i < units; ++i) {
        char32_t c = UnicodeStringSource[i];
        if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(UnicodeStringSource[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (UnicodeStringSource[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = 0xFFFD;
            status = STATUS_SOME_NOT_MAPPED;
        }
        size_t n = Utf8Length(c);
        if (UTF8StringDestination) {
            // Only whole characters go into a short buffer.
            if (written + n > UTF8StringMaxByteCount) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            EncodeUtf8(c, UTF8StringDestination + written);
        }
        written += n;
    }
    if (UTF8StringActualByteCount)
        *UTF8StringActualByteCount = static_cast<ULONG>(written);
    return status;
}

NTSTATUS NTAPI RtlUTF8ToUnicodeN(PWSTR UnicodeStringDestination, ULONG UnicodeStringMaxByteCount,
                                 PULONG UnicodeStringActualByteCount, PCSTR UTF8StringSource,
                                 ULONG UTF8StringByteCount)
{
    if (!UTF8StringSource)
        return STATUS_INVALID_PARAMETER_4;
    if (!UnicodeStringDestination && !UnicodeStringActualByteCount)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    const auto* text = reinterpret_cast<const unsigned char*>(UTF8StringSource);
    size_t writtenUnits = 0;
    const size_t roomUnits = UnicodeStringMaxByteCount / sizeof(WCHAR);
    for (size_t i = 0; i < UTF8StringByteCount;) {
        size_t used = 0;
        bool valid = true;
        char32_t c = DecodeUtf8(text + i, UTF8StringByteCount - i, used, valid);
        if (!valid)
            status = STATUS_SOME_NOT_MAPPED;
        size_t n = c >= 0x10000 ? 2 : 1;
        if (UnicodeStringDestination) {
            if (writtenUnits + n > roomUnits) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            if (n == 2) {
                UnicodeStringDestination[writtenUnits] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
                UnicodeStringDestination[writtenUnits + 1] = static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                UnicodeStringDestination[writtenUnits] = static_cast<WCHAR>(c);
            }
        }
        writtenUnits += n;
        i += used;
    }
    if (UnicodeStringActualByteCount)
        *UnicodeStringActualByteCount = static_cast<ULONG>(writtenUnits * sizeof(WCHAR));
    return status;
}

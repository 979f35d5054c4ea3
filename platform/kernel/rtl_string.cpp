// Counted UTF-16 strings and UTF-8 conversion.
#include <ntrtl.h>

#include <standin/text.h>

#include <cstring>

namespace {

// Units are counted up to the NUL, which is not included. Text must not be null.
size_t UnitsOf(PCWSTR Text)
{
    size_t n = 0;
    while (Text[n])
        ++n;
    return n;
}

} // namespace

// No text is copied: Buffer points at the caller's string, which must stay valid while the counted
// string is in use.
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
    // For example, 40000 units make 80000 bytes, which is cut to Length 0xFFFC with MaximumLength
    // 0xFFFE, keeping both even and within a USHORT.
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    // A null Source appends nothing and still succeeds.
    if (!Source)
        return STATUS_SUCCESS;
    size_t bytes = UnitsOf(Source) * sizeof(WCHAR);
    if (bytes + Destination->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    auto* end = reinterpret_cast<uint8_t*>(Destination->Buffer) + Destination->Length;
    // Sizes are checked in bytes against MaximumLength, so Length never exceeds it. memmove allows
    // Source to overlap the destination buffer.
    memmove(end, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    // A terminating NUL is written only when a whole unit of room remains. Otherwise the string
    // ends exactly at MaximumLength without one.
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = L'\0';
    return STATUS_SUCCESS;
}

// A null destination turns this into a count of the UTF-8 bytes needed. An invalid unit is written
// as U+FFFD and gives STATUS_SOME_NOT_MAPPED while conversion goes on. Running out of room stops
// at the last whole character, and STATUS_BUFFER_TOO_SMALL then replaces any earlier status.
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
    for (size_t i = 0; i < units;) {
        size_t used = 0;
        bool valid = true;
        const char32_t c = standin::text::DecodeUtf16(UnicodeStringSource + i, units - i, used, valid);
        if (!valid)
            status = STATUS_SOME_NOT_MAPPED;
        const size_t n = standin::text::Utf8Length(c);
        if (UTF8StringDestination) {
            // Only whole characters go into a short buffer.
            if (written + n > UTF8StringMaxByteCount) {
                // written then counts only the bytes that fit. For example, a 4-byte character
                // with 2 bytes of room left is not written at all.
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            standin::text::EncodeUtf8(c, UTF8StringDestination + written);
        }
        written += n;
        i += used;
    }
    if (UTF8StringActualByteCount)
        *UTF8StringActualByteCount = static_cast<ULONG>(written);
    return status;
}

// This is the reverse of RtlUnicodeToUTF8N, with the same counting mode and statuses. Room is
// counted in whole units, so an odd maximum such as 7 bytes allows 3 units.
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
        const char32_t c = standin::text::DecodeUtf8(text + i, UTF8StringByteCount - i, used, valid);
        if (!valid)
            status = STATUS_SOME_NOT_MAPPED;
        const size_t n = standin::text::Utf16Length(c);
        if (UnicodeStringDestination) {
            if (writtenUnits + n > roomUnits) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            standin::text::EncodeUtf16(c, UnicodeStringDestination + writtenUnits);
        }
        writtenUnits += n;
        i += used;
    }
    if (UnicodeStringActualByteCount)
        *UnicodeStringActualByteCount = static_cast<ULONG>(writtenUnits * sizeof(WCHAR));
    return status;
}

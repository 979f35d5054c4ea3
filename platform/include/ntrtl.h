#pragma once
// Run-time library routines of the kernel: counted strings, UTF-8, random
// numbers and the debug print.
#include <ntdef.h>
#include <ntstatus.h>

#ifndef MAXLONG
#define MAXLONG 0x7fffffff
#endif

// Points Destination at a NUL-terminated string (or at nothing for NULL);
// the lengths are in bytes, MaximumLength counting the NUL.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Appends a NUL-terminated string; STATUS_BUFFER_TOO_SMALL when it does not
// fit in MaximumLength. A NUL is added behind the text when there is room.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);

// UTF-16 to UTF-8. A NULL destination asks for the size needed. Unpaired
// surrogates become U+FFFD and give STATUS_SOME_NOT_MAPPED (a success). A
// short buffer receives the whole characters that fit and gives
// STATUS_BUFFER_TOO_SMALL.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeToUTF8N(PCHAR UTF8StringDestination, ULONG UTF8StringMaxByteCount,
                                          PULONG UTF8StringActualByteCount, PCWCH UnicodeStringSource,
                                          ULONG UnicodeStringByteCount);

// UTF-8 to UTF-16, with the same conventions; malformed sequences become
// U+FFFD.
NTSYSAPI NTSTATUS NTAPI RtlUTF8ToUnicodeN(PWSTR UnicodeStringDestination, ULONG UnicodeStringMaxByteCount,
                                          PULONG UnicodeStringActualByteCount, PCSTR UTF8StringSource,
                                          ULONG UTF8StringByteCount);

// Pseudo-random number in 0 .. MAXLONG-1; advances *Seed. The same seed
// always gives the same sequence.
NTSYSAPI ULONG NTAPI RtlRandomEx(PULONG Seed);

// Debug output with printf conventions; %S and %ws take a NUL-terminated
// UTF-16 string, %wZ a PUNICODE_STRING (also %Z). Not declared with the
// printf format attribute: the compiler would reject %S for UTF-16.
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVAUDIO_ID 79

// Prints like DbgPrint when Level is at most the component's mask level
// (errors always; others only when enabled through the stand-in's sink).
NTSYSAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

#pragma once
// Text conversions of IPv4 addresses (ntdll / ntoskrnl).
#include <inaddr.h>
#include <ntdef.h>
#include <ntstatus.h>

// Parses "a.b.c.d" or "a.b.c.d:port". Address and port come back in network
// byte order; a missing port gives 0. With Strict set, only four decimal parts
// are accepted, each 0 to 255 without leading zeros (a single "0" is fine).
// Without Strict, the classic inet_addr forms (fewer parts, octal, hex) are
// accepted as well. Failure: STATUS_INVALID_PARAMETER.
NTSYSAPI NTSTATUS NTAPI RtlIpv4StringToAddressExW(PCWSTR AddressString, BOOLEAN Strict, IN_ADDR* Address,
                                                  PUSHORT Port);

// Writes "a.b.c.d", or "a.b.c.d:port" when Port (network byte order) is not
// 0. AddressStringLength is in characters and includes the terminating NUL;
// on STATUS_INVALID_PARAMETER for a short buffer it receives the length needed.
NTSYSAPI NTSTATUS NTAPI RtlIpv4AddressToStringExW(const IN_ADDR* Address, USHORT Port, PWSTR AddressString,
                                                  PULONG AddressStringLength);

#pragma once
// The Windows SDK declares ntdll's IPv4 text conversions in ip2string.h.
// The mingw-w64 headers have no ip2string.h; they declare the same functions
// in mstcpip.h, behind winsock2.h. This header stands in for the SDK's in
// the mingw build of the tools (it is on no other include path) and declares
// the one conversion the tools use, as the SDK declares it.
#include <windows.h>
#include <inaddr.h>

extern "C" NTSYSAPI LONG NTAPI RtlIpv4StringToAddressExW(PCWSTR AddressString, BOOLEAN Strict,
                                                        struct in_addr* Address, PUSHORT Port);

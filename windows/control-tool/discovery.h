#pragma once
// Receiver discovery's parts, for the commands and for the tests.
#include "tsrctl.h"

#include <windns.h>

#include <string>
#include <vector>

// Letter case folded for ASCII letters only, as DNS compares names.
bool EqualIgnoringCase(const std::wstring& A, const std::wstring& B);
// A DNS name without one trailing "." and, when it is longer than the
// suffix and ends with it, without "._tessora._udp.local".
std::wstring InstanceNameFromDnsName(const WCHAR* DnsName);
// Adds the instances named by the PTR records of a browse answer: distinct
// ignoring case, in the order seen, at most 16.
void CollectInstanceNames(const DNS_RECORD* Records, std::vector<std::wstring>* Names);
// A TXT value as a number: base 10, leading white space and a sign allowed;
// 0 when absent, when no digit converts or when anything follows the digits.
uint32_t TxtNumber(const WCHAR* Value);
// The receiver a resolved instance describes: name, IPv4 address and port
// (all zero without an address) and the TXT keys, matched ignoring case.
ResolvedReceiver ReceiverFromInstance(const DNS_SERVICE_INSTANCE& Instance);

// Browses for 2 s; at most 16 distinct names in the order seen. Returns 0
// or the browse API's error.
DWORD BrowseReceivers(std::vector<std::wstring>* Names);
// Resolves one instance name within LimitMs: 0 and Out filled, or a Win32
// or DNS error (ERROR_TIMEOUT when no answer came in time).
DWORD ResolveReceiver(const std::wstring& Name, DWORD LimitMs, ResolvedReceiver* Out);

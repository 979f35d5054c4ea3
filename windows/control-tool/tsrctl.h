#pragma once
// tsrctl's shared declarations: console output, the driver's control
// requests, discovery, the registry values the tool reads and writes, and
// the commands.
#include <windows.h>

#include "../driver/src/wire/include/netcontrol.h"

#include <cstdint>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define TSRCTL_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define TSRCTL_PRINTF_FORMAT
#endif

// printf-style output of a UTF-8 format: UTF-16 to a console, the UTF-8
// bytes unchanged to a file or pipe. At most 1023 bytes per call.
void PrintOut(const char* Format, ...) TSRCTL_PRINTF_FORMAT;
void PrintErr(const char* Format, ...) TSRCTL_PRINTF_FORMAT;

// The driver's wave filter, found among the present render interfaces by
// its device's hardware id; INVALID_HANDLE_VALUE when none matches and opens.
HANDLE OpenControlDevice();
// One request of the driver's control property set with a value buffer of
// the property's exact size (zero-filled first for a GET). Returns a Win32
// error code, 0 on success; a reply of another size is ERROR_INVALID_DATA.
DWORD ControlPropertyRequest(HANDLE Device, ULONG PropertyId, ULONG Flags, void* Value, ULONG ValueSize);

// One receiver instance as DNS-SD resolves it.
struct ResolvedReceiver {
    std::wstring Name;             // instance name without the service suffix
    NetControlReceiver Receiver{}; // all zero without an IPv4 address
    std::wstring Id;               // TXT id
    std::wstring Model;            // TXT model
    uint32_t TxtVers = 0;
    uint32_t Pv = 0;
};
int CommandList();
// Resolves a name as typed; prints why and returns 1 when it cannot be used.
int ResolveReceiverByName(const std::wstring& Name, ResolvedReceiver* Out);

// Default UDP port of a receiver.
constexpr USHORT DefaultReceiverPort = 4020;
// Longest name the driver announces, and the size of the status record's
// name fields.
constexpr size_t NameFieldBytes = 32;

// UTF-16 to UTF-8 (up to the first NUL within Units when Units is given).
std::string Utf8(const std::wstring& Text);
std::string Utf8(const WCHAR* Text, size_t Units);
// The number of bytes of a UTF-8 text that fit in Limit without cutting a
// character in two.
size_t Utf8CutLength(const std::string& Text, size_t Limit);

// "a.b.c.d:port" of an address in network byte order and a port in host
// order; whether the address is set (not 0.0.0.0).
struct AddressText {
    char Text[32];
};
AddressText FormatAddress(const uint8_t (&Address)[4], uint16_t Port);
bool AddressIsSet(const uint8_t (&Address)[4]);

// The ReceiverName the tool remembered when a receiver was chosen by name;
// empty when it is missing, of another type or does not fit.
std::string ReadReceiverName();

// What a receiver argument is: an IPv4 address with an optional port (Out
// filled in), text that looks like an address but is not a valid one, or a
// receiver's name.
enum class ReceiverArgument { Address, BadAddress, Name };
ReceiverArgument ParseReceiverArgument(const std::wstring& Argument, NetControlReceiver* Out);

// Bytes of a name field of the status record to print: its length byte,
// which never reaches past the 32-byte field even in a corrupt record.
inline int RecordNameLength(uint8_t Length) { return int(Length < NameFieldBytes ? Length : NameFieldBytes); }

// Whether a status record read with RequestError (0 when the request
// succeeded) can be shown; when not, says so on standard error.
bool StatusRecordUsable(DWORD RequestError, const NetControlStatus& Status);
// Reads the driver's status record; false (reported) when it is unusable.
bool ReadStatusRecord(HANDLE Device, NetControlStatus* Status);
// The status report of a usable record with the receiver's display name.
void PrintStatusReport(const NetControlStatus& Status, const std::string& ReceiverName);

int CommandStatus(HANDLE Device);
int CommandReceiverShow(HANDLE Device);
int CommandReceiverSet(HANDLE Device, const std::wstring& Argument);
int CommandNameShow(HANDLE Device);
int CommandNameSet(HANDLE Device, const std::wstring& Argument);

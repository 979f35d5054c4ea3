#pragma once
// The driver's persistent settings: the receiver under the service key's
// Parameters subkey, the sender's identity under SOFTWARE\Tessora. These
// functions read and write the registry and return what they found; handing
// a value to the running engine is the engine's business. Everything here
// runs at PASSIVE_LEVEL.
#include <ntddk.h>
#include <ws2def.h>

#include "wire.h"

// The identity announced in HELLO; all zero = none.
struct SenderIdentity {
    UCHAR SenderID[16];
    UCHAR NameLength;          // 0..TessNameBytes
    UCHAR Name[TessNameBytes]; // UTF-8, not terminated; zero behind NameLength
};
static_assert(sizeof(SenderIdentity) == 49);

// RegistryPath: the driver service key; NULL (the engine has not started)
// gives STATUS_DEVICE_NOT_READY.
NTSTATUS OpenParametersKey(PCUNICODE_STRING RegistryPath, ACCESS_MASK DesiredAccess, HANDLE* Key);
// Reads one value whole; *Size is the room in Destination, then the data length.
NTSTATUS QueryRegistryValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG ExpectedType, PVOID Destination,
                            PULONG Size);
// Always writes Identity (all zero on failure).
NTSTATUS LoadSenderIdentity(SenderIdentity* Identity);
// Stores the UTF-8 form of a UTF-16 name (Bytes long); true when a non-empty
// name was stored.
bool ConvertSenderName(SenderIdentity* Identity, PCWSTR Text, ULONG Bytes);
NTSTATUS LoadReceiverSetting(PCUNICODE_STRING RegistryPath, SOCKADDR_IN* Address);
NTSTATUS SaveReceiverSetting(PCUNICODE_STRING RegistryPath, const SOCKADDR_IN* Address);
bool IsSoftwareHiveLoaded();

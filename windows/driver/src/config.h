#pragma once
// The driver's persistent settings: the receiver under the service key's
// Parameters subkey, the sender's identity under SOFTWARE\Tessora.
// Everything here runs at PASSIVE_LEVEL.
#include "netsender.h"

NTSTATUS OpenParametersKey(NetSender* Engine, ACCESS_MASK DesiredAccess, HANDLE* Key);
// Reads one value whole; *Size is the room in Destination, then the data length.
NTSTATUS QueryRegistryValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG ExpectedType, PVOID Destination,
                            PULONG Size);
// Always writes Identity (all zero on failure).
NTSTATUS LoadSenderIdentity(SenderIdentity* Identity);
// Stores the UTF-8 form of a UTF-16 name (Bytes long); true when a non-empty
// name was stored.
bool ConvertSenderName(SenderIdentity* Identity, PCWSTR Text, ULONG Bytes);
NTSTATUS LoadReceiverSetting(NetSender* Engine, SOCKADDR_IN* Address);
NTSTATUS SaveReceiverSetting(NetSender* Engine, const SOCKADDR_IN* Address);
bool IsSoftwareHiveLoaded();
// The identity-reload control request; always STATUS_SUCCESS.
NTSTATUS ReloadSenderIdentity(NetSender* Engine);
// Run by the sender thread while the engine waits for the SOFTWARE hive.
void RetrySenderIdentity(NetSender* Engine);
// A receiver SET: saved first, applied only when saved.
NTSTATUS SetReceiver(NetSender* Engine, const SOCKADDR_IN* Address);

#pragma once
// The network sender engine as the rest of the driver sees it: the
// operations the device frame, the audio endpoint, power management and the
// control property set call. The engine's state is its own (netsender.h,
// inside the engine); callers hold only a pointer to it.
#include <ntddk.h>
#include <ws2def.h>
#include <mmreg.h>

#include "formats.h"
#include "netcontrol.h"

struct NetSender;
struct SenderIdentity;

// The driver's one engine, with static storage: alive from load to unload.
NetSender* NetEngine();

// The WaveRT stream side, as the engine sees it (the stream object implements it).
class INetStream {
public:
    // Frames the stream's clock has played since the run began. Callable at
    // dispatch level; takes the stream's own lock.
    virtual ULONGLONG FramesSinceBegin() = 0;
};

typedef VOID NET_FORMATS_CHANGED_CALLBACK(PVOID Context);

// Lifecycle (PASSIVE_LEVEL).
NTSTATUS NetDriverInit(NetSender* Engine);
// RegistryPath: the driver service key, kept by reference until NetStop.
NTSTATUS NetStart(NetSender* Engine, PCUNICODE_STRING RegistryPath);
void NetStop(NetSender* Engine);
void NetDriverUnload(NetSender* Engine);

// The stream side.
void NetStreamBegin(NetSender* Engine, INetStream* Stream, const WAVEFORMATEX* Format);
void NetStreamEnd(NetSender* Engine, INetStream* Stream, ULONGLONG FinalPosition);
// Data NULL = Length bytes of silence.
void NetRingWrite(NetSender* Engine, const void* Data, ULONG Length);

// Hand-overs and reads (DISPATCH_LEVEL or below, none blocks).
void NetSetReceiver(NetSender* Engine, const SOCKADDR_IN* Address, BOOLEAN Apply);
void NetSetIdentity(NetSender* Engine, const SenderIdentity* Identity, BOOLEAN Apply);
void NetHelloNow(NetSender* Engine);
LONG NetTrimPpb(NetSender* Engine);
ULONG NetTargetLatencyUs(NetSender* Engine);
FormatMaps NetOpenFormats(NetSender* Engine);
void NetSetFormatsChangedCallback(NetSender* Engine, NET_FORMATS_CHANGED_CALLBACK* Callback, PVOID Context);
// Clears the callback if Context is the registered one; after it returns the
// callback is not called again for that context.
void NetClearFormatsChangedCallback(NetSender* Engine, PVOID Context);
// The status snapshot, copied under the snapshot lock; the configured receiver.
void NetReadStatus(NetSender* Engine, NetControlStatus* Out);
void NetReadReceiver(NetSender* Engine, NetControlReceiver* Out);

// The registry settings handed to the running engine (PASSIVE_LEVEL).
// The identity-reload control request; always STATUS_SUCCESS.
NTSTATUS ReloadSenderIdentity(NetSender* Engine);
// A receiver SET: saved first, applied only when saved.
NTSTATUS SetReceiver(NetSender* Engine, const SOCKADDR_IN* Address);

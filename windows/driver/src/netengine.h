#pragma once
// The engine's internal steps, shared by its source files. Everything here
// runs on the sender thread unless its comment says otherwise.
#include "netsender.h"

// Any context, DISPATCH_LEVEL or below.
void NetWake(NetSender* Engine);
inline ULONGLONG NetNow() { return KeQueryInterruptTimePrecise(NULL); }
inline USHORT NetByteSwap16(USHORT Value) { return static_cast<USHORT>((Value >> 8) | (Value << 8)); }
// IPv4 address of a socket address as a host-order number (first octet in
// the most significant byte), and its port in host order.
ULONG NetHostAddress(const SOCKADDR_IN* Address);
USHORT NetHostPort(const SOCKADDR_IN* Address);
// Frees every buffer NetStart allocated; harmless when called twice.
void NetFreeResources(NetSender* Engine);
KSTART_ROUTINE NetSenderThread;

// Streams and ring.
bool NetServeStreams(NetSender* Engine);
void NetEndWireStream(NetSender* Engine);

// Receiver exchange.
NTSTATUS NetResetExchange(NetSender* Engine);
bool NetApplyReceiver(NetSender* Engine);
void NetApplyIdentity(NetSender* Engine);
void NetHelloForward(NetSender* Engine, ULONGLONG Time);
void NetSendDueHello(NetSender* Engine, ULONGLONG Now);
void NetDrainReceiveQueue(NetSender* Engine);
void NetDeliverFormatsChange(NetSender* Engine);
void NetPublishStatus(NetSender* Engine);
// Forgets the open stream's latency report and STATUS (a wire stream opened or closed).
void NetForgetStreamReports(NetSender* Engine);

// Datagram socket.
NTSTATUS NetOpenSocket(NetSender* Engine);
void NetCloseSocket(NetSender* Engine);
SendSlot* NetTakeSlot(NetSender* Engine);
void NetGiveSlotBack(NetSender* Engine, SendSlot* Slot);
void NetSend(NetSender* Engine, SendSlot* Slot, ULONG Length);
void NetSendControl(NetSender* Engine, const UCHAR* Bytes, ULONG Length);
void NetWaitAllSlots(NetSender* Engine);

#pragma once
// The records of the driver's private control property set, shared by the
// driver and the control tool. Plain fixed-width types only, so that both
// sides can include this header with nothing else; the layout is the
// contract and is pinned byte by byte below (every field sits at its natural
// alignment, so no packing is needed).
#include <cstddef>
#include <cstdint>

// {F7F3ACA6-8DB5-45AE-B50D-ECBC5A3C1CB1}; each side builds its own GUID from it.
#define NETCONTROL_PROPSET_GUID_INIT \
    0xF7F3ACA6, 0x8DB5, 0x45AE, { 0xB5, 0x0D, 0xEC, 0xBC, 0x5A, 0x3C, 0x1C, 0xB1 }

enum NetControlPropertyId : uint32_t {
    KSPROPERTY_NETCONTROL_STATUS = 0,
    KSPROPERTY_NETCONTROL_RECEIVER = 1,
    KSPROPERTY_NETCONTROL_RELOAD_IDENTITY = 2,
};

constexpr uint32_t NetControlStatusVersion = 2;
constexpr uint32_t NetControlStatusBytes = 264;

struct NetControlReceiver {
    uint8_t ReceiverAddress[4]; // network byte order; all zero = no receiver
    uint16_t ReceiverPort;      // host byte order
    uint16_t Reserved;
};

struct NetControlStatus {
    uint32_t Version;
    uint32_t Size;
    uint8_t ReceiverAddress[4]; // network byte order
    uint16_t ReceiverPort;      // host byte order
    uint8_t Reserved14[2];
    uint8_t Online;
    uint8_t CapsValid;
    uint8_t StreamActive;
    uint8_t StatusValid;
    uint16_t StreamId;
    uint8_t Reserved22[2];
    int32_t TrimPpb;
    uint32_t TargetLatencyUs;
    // From the last CAPS; zero while CapsValid is 0.
    uint32_t CapsWord;
    uint8_t State;
    uint8_t CapsFlags;
    uint8_t DacNameLength;
    uint8_t Reserved39;
    uint32_t FormatMap;
    uint32_t DsdMap;
    uint32_t TargetLatencyNs;
    uint8_t DacName[32];
    // The formats currently offered to Windows.
    uint8_t OpenFormatsValid;
    uint8_t Reserved85[3];
    uint32_t OpenFormatMap;
    uint32_t OpenDsdMap;
    // From the last STATUS of the open stream; zero while StatusValid is 0.
    uint16_t StatusStreamId;
    uint8_t StatusFlags;
    uint8_t DacContainerBits;
    uint32_t ConcealedFrames;
    uint32_t LatePackets;
    uint16_t Realigns;
    uint16_t Xruns;
    // The identity announced in HELLO.
    uint8_t SenderID[16];
    uint8_t SenderNameLength;
    uint8_t Reserved129[3];
    uint8_t SenderName[32];
    // Counters since the exchange with the receiver was last reset.
    uint32_t HellosSent;
    uint32_t CapsReceived;
    uint32_t StatusReceived;
    uint32_t FeedbackAccepted;
    uint32_t BadDatagrams;
    // Counters since the engine started.
    uint32_t RxFiltered;
    uint32_t RxDropped;
    uint32_t SendsDropped;
    uint32_t SendsFailed;
    uint8_t Reserved200[8];
    uint64_t RingDroppedBytes;
    uint8_t ThreadPriority;
    uint8_t Reserved217[3];
    uint32_t TimerGapMaxUs;
    uint32_t TimerGapsOver;
    uint32_t WakeDelayMaxUs;
    uint32_t WakeDelaysOver;
    uint32_t SlotWaitMaxUs;
    uint32_t SlotWaitsOver;
    uint32_t LastSendFailure;
    uint64_t LoopCount;
    uint32_t SocketRebuilds;
    uint8_t Reserved260[4];
};

static_assert(sizeof(NetControlReceiver) == 8);
static_assert(offsetof(NetControlReceiver, ReceiverAddress) == 0);
static_assert(offsetof(NetControlReceiver, ReceiverPort) == 4);
static_assert(offsetof(NetControlReceiver, Reserved) == 6);

static_assert(sizeof(NetControlStatus) == NetControlStatusBytes);
static_assert(offsetof(NetControlStatus, Version) == 0);
static_assert(offsetof(NetControlStatus, Size) == 4);
static_assert(offsetof(NetControlStatus, ReceiverAddress) == 8);
static_assert(offsetof(NetControlStatus, ReceiverPort) == 12);
static_assert(offsetof(NetControlStatus, Reserved14) == 14);
static_assert(offsetof(NetControlStatus, Online) == 16);
static_assert(offsetof(NetControlStatus, CapsValid) == 17);
static_assert(offsetof(NetControlStatus, StreamActive) == 18);
static_assert(offsetof(NetControlStatus, StatusValid) == 19);
static_assert(offsetof(NetControlStatus, StreamId) == 20);
static_assert(offsetof(NetControlStatus, Reserved22) == 22);
static_assert(offsetof(NetControlStatus, TrimPpb) == 24);
static_assert(offsetof(NetControlStatus, TargetLatencyUs) == 28);
static_assert(offsetof(NetControlStatus, CapsWord) == 32);
static_assert(offsetof(NetControlStatus, State) == 36);
static_assert(offsetof(NetControlStatus, CapsFlags) == 37);
static_assert(offsetof(NetControlStatus, DacNameLength) == 38);
static_assert(offsetof(NetControlStatus, Reserved39) == 39);
static_assert(offsetof(NetControlStatus, FormatMap) == 40);
static_assert(offsetof(NetControlStatus, DsdMap) == 44);
static_assert(offsetof(NetControlStatus, TargetLatencyNs) == 48);
static_assert(offsetof(NetControlStatus, DacName) == 52);
static_assert(offsetof(NetControlStatus, OpenFormatsValid) == 84);
static_assert(offsetof(NetControlStatus, Reserved85) == 85);
static_assert(offsetof(NetControlStatus, OpenFormatMap) == 88);
static_assert(offsetof(NetControlStatus, OpenDsdMap) == 92);
static_assert(offsetof(NetControlStatus, StatusStreamId) == 96);
static_assert(offsetof(NetControlStatus, StatusFlags) == 98);
static_assert(offsetof(NetControlStatus, DacContainerBits) == 99);
static_assert(offsetof(NetControlStatus, ConcealedFrames) == 100);
static_assert(offsetof(NetControlStatus, LatePackets) == 104);
static_assert(offsetof(NetControlStatus, Realigns) == 108);
static_assert(offsetof(NetControlStatus, Xruns) == 110);
static_assert(offsetof(NetControlStatus, SenderID) == 112);
static_assert(offsetof(NetControlStatus, SenderNameLength) == 128);
static_assert(offsetof(NetControlStatus, Reserved129) == 129);
static_assert(offsetof(NetControlStatus, SenderName) == 132);
static_assert(offsetof(NetControlStatus, HellosSent) == 164);
static_assert(offsetof(NetControlStatus, CapsReceived) == 168);
static_assert(offsetof(NetControlStatus, StatusReceived) == 172);
static_assert(offsetof(NetControlStatus, FeedbackAccepted) == 176);
static_assert(offsetof(NetControlStatus, BadDatagrams) == 180);
static_assert(offsetof(NetControlStatus, RxFiltered) == 184);
static_assert(offsetof(NetControlStatus, RxDropped) == 188);
static_assert(offsetof(NetControlStatus, SendsDropped) == 192);
static_assert(offsetof(NetControlStatus, SendsFailed) == 196);
static_assert(offsetof(NetControlStatus, Reserved200) == 200);
static_assert(offsetof(NetControlStatus, RingDroppedBytes) == 208);
static_assert(offsetof(NetControlStatus, ThreadPriority) == 216);
static_assert(offsetof(NetControlStatus, Reserved217) == 217);
static_assert(offsetof(NetControlStatus, TimerGapMaxUs) == 220);
static_assert(offsetof(NetControlStatus, TimerGapsOver) == 224);
static_assert(offsetof(NetControlStatus, WakeDelayMaxUs) == 228);
static_assert(offsetof(NetControlStatus, WakeDelaysOver) == 232);
static_assert(offsetof(NetControlStatus, SlotWaitMaxUs) == 236);
static_assert(offsetof(NetControlStatus, SlotWaitsOver) == 240);
static_assert(offsetof(NetControlStatus, LastSendFailure) == 244);
static_assert(offsetof(NetControlStatus, LoopCount) == 248);
static_assert(offsetof(NetControlStatus, SocketRebuilds) == 256);
static_assert(offsetof(NetControlStatus, Reserved260) == 260);

#pragma once
// Small miniports of the tests' own, to drive the port class driver: a
// WaveRT miniport with a render pin (a ranged audio pin with an attribute
// list) and a bridge pin, its stream, and a topology miniport. They record
// what the port asks of them.
#include <portcls.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace pctest {

// {8A1E3C55-0B3D-4E7A-9C2B-5D1F6E7A8B90}: a private property set of the test filter.
inline constexpr GUID PropSetTest = {0x8A1E3C55, 0x0B3D, 0x4E7A, {0x9C, 0x2B, 0x5D, 0x1F, 0x6E, 0x7A, 0x8B, 0x90}};
enum TestProperty : ULONG {
    PropValue = 0,   // get, basic support: a ULONG (0x12345678); size query answers 4
    PropSetOnly = 1, // set only: stores a ULONG
    PropShort = 2,   // get: writes 2 bytes of any buffer and says so
};
constexpr ULONG TestValue = 0x12345678;

// {0F4C9A21-6B7E-4D3A-8E55-2C7B1A9D0E13}: an attribute the render range does not name.
inline constexpr GUID AttributeUnknown = {0x0F4C9A21, 0x6B7E, 0x4D3A, {0x8E, 0x55, 0x2C, 0x7B, 0x1A, 0x9D, 0x0E, 0x13}};

class TestWaveStream;

class TestWaveMiniport : public IMiniportWaveRT, public CUnknown {
public:
    TestWaveMiniport() : CUnknown(nullptr) {}
    ~TestWaveMiniport() override;
    DECLARE_STD_UNKNOWN();

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                       PKSDATAFORMAT DataFormat) override;
    NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;

    // What the tests set and read.
    NTSTATUS InitStatus = STATUS_SUCCESS;
    PPORTEVENTS PortEvents = nullptr; // held from Init, as a real miniport does
    ULONG SetOnlyValue = 0;
    int LastRequestorMode = -1; // of the last property request's IRP; -1 without one
    LONGLONG HighAddress = 0xFFFFFFFF; // the limit streams ask pages below
    int FailState = -1;                // a SetState to this state fails
    std::vector<KSSTATE> States;       // every SetState the streams saw
    std::vector<ULONG> EventVerbs;     // every event request's verb
    ULONG NewStreamCalls = 0;
    TestWaveStream* LastStream = nullptr; // no reference
};

class TestWaveStream : public IMiniportWaveRTStreamNotification, public IMiniportWaveRTOutputStream, public CUnknown {
public:
    TestWaveStream(TestWaveMiniport* Miniport, PPORTWAVERTSTREAM PortStream);
    ~TestWaveStream() override;
    DECLARE_STD_UNKNOWN();

    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PKSAUDIO_POSITION Position) override;
    NTSTATUS AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                 ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) override;
    void FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) override;
    void GetHWLatency(PKSRTAUDIO_HWLATENCY HwLatency) override;
    NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS AllocateBufferWithNotification(ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl,
                                            ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                            MEMORY_CACHING_TYPE* CacheType) override;
    void FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) override;
    NTSTATUS RegisterNotificationEvent(PKEVENT NotificationEvent) override;
    NTSTATUS UnregisterNotificationEvent(PKEVENT NotificationEvent) override;
    NTSTATUS SetWritePacket(ULONG PacketNumber, DWORD Flags, ULONG EosPacketLength) override;
    NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* Position) override;
    NTSTATUS GetPacketCount(ULONG* PacketCount) override;

    // Signals every registered notification event, as a stream's timer would.
    void Notify();

    TestWaveMiniport* Miniport; // holds a reference
    PPORTWAVERTSTREAM PortStream;
    PMDL Mdl = nullptr;
    PUCHAR Buffer = nullptr;
    ULONG Notifications = 0;
    std::vector<PKEVENT> Events;
    std::vector<ULONG> Packets;
    std::vector<PHYSICAL_ADDRESS> PageAddresses;
    ULONG FreeCalls = 0;
};

class TestTopologyMiniport : public IMiniportTopology, public CUnknown {
public:
    TestTopologyMiniport() : CUnknown(nullptr) {}
    ~TestTopologyMiniport() override;
    DECLARE_STD_UNKNOWN();

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    PPORTEVENTS PortEvents = nullptr;
};

// An object that answers only IUnknown: a miniport of no kind.
class NotAMiniport : public CUnknown {
public:
    NotAMiniport() : CUnknown(nullptr) {}
};

// The render range of the wave filter's pin 0: 2 channels, 16..32 bits,
// 44 100..192 000 Hz.
extern const KSDATARANGE_AUDIO RenderRange;

// An adapter that answers IAdapterPowerManagement and records the calls.
class TestPowerAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    TestPowerAdapter() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN();
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    NTSTATUS QueryStatus = STATUS_SUCCESS;
    std::vector<std::pair<char, DEVICE_POWER_STATE>> Calls; // 'Q'uery or 'C'hange
};

} // namespace pctest

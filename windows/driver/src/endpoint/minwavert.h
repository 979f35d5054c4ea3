#pragma once
// The speaker's WaveRT miniport (the wave filter): its descriptor, the
// formats and modes of its pins, format negotiation and the one render
// stream it admits.
#include <portcls.h>

#include "common.h"
#include "pooltags.h"

// The miniport objects' pool tag, "MNWR" as it lies in memory.
constexpr ULONG MINWAVERT_POOLTAG = PoolTag('M', 'N', 'W', 'R');
// The wave stream's own buffers, "MWRS".
constexpr ULONG MINWAVERTSTREAM_POOLTAG = PoolTag('M', 'W', 'R', 'S');

class CMiniportWaveRTStream;

class CMiniportWaveRT : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public CUnknown {
public:
    // Class allocation: zero-filled pool of the given flags and tag; the
    // matching delete returns any of them with ExFreePool.
    static void* operator new(size_t Size, POOL_FLAGS PoolFlags, ULONG Tag) noexcept;
    static void operator delete(void* Memory);

    CMiniportWaveRT(PUNKNOWN UnknownAdapter, PENDPOINT_MINIPAIR MiniportPair, PVOID DeviceContext);
    ~CMiniportWaveRT() override;

    DECLARE_STD_UNKNOWN();

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    // IMiniportWaveRT
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) override;
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                       PKSDATAFORMAT DataFormat) override;
    NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription) override;
    // IMiniportAudioSignalProcessing
    NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) override;

    // Called by the stream (PASSIVE_LEVEL); always STATUS_SUCCESS.
    NTSTATUS StreamCreated(ULONG Pin, CMiniportWaveRTStream* Stream);
    NTSTATUS StreamClosed(ULONG Pin, CMiniportWaveRTStream* Stream);
    // Passes a miniport event to the adapter object (up to DISPATCH_LEVEL);
    // dropped once the adapter has let go of the filter.
    void WriteAdapterEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                           ULONGLONG Data4);
    // The adapter's clean-up at a stop or removal: its object may go before
    // the streams that PortCls still holds, so the filter forgets it.
    void DetachAdapter();

    // Format negotiation.
    NTSTATUS IsFormatSupported(ULONG Pin, PKSDATAFORMAT DataFormat);
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* PreferredDeviceFormat(ULONG Pin);
    NTSTATUS PropertyHandlerProposedFormat(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS PropertyHandlerProposedFormat2(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS FormatChangeEventHandler(PPCEVENT_REQUEST EventRequest);
    // Raises the pin-capabilities format-change event (the engine's
    // formats-changed callback, DISPATCH_LEVEL).
    void RaiseFormatChange();

private:
    NTSTATUS ValidateStreamCreate(ULONG Pin);
    ULONG GetPinSupportedDeviceFormats(ULONG Pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** Formats);
    ULONG GetPinSupportedDeviceModes(ULONG Pin, const ModeAndDefaultFormat** Modes);
    bool IsRenderStreamPin(ULONG Pin);
    bool IsBridgePin(ULONG Pin);
    bool IsRenderDevice() const { return m_DeviceType == eSpeakerDevice; }

    ULONG m_ulSystemAllocated = 0;
    ULONG m_ulMaxSystemStreams = 0;
    CMiniportWaveRTStream** m_SystemStreams = nullptr;
    PCFILTER_DESCRIPTOR m_FilterDesc = {};
    const PinFormatsAndModes* m_DeviceFormatsAndModes = nullptr;
    KSPIN_LOCK m_DeviceFormatsAndModesLock = 0;
    KIRQL m_DeviceFormatsAndModesIrql = PASSIVE_LEVEL;
    ULONG m_DeviceFormatsAndModesCount = 0;
    PADAPTERCOMMON m_pAdapterCommon = nullptr; // no reference; guarded by m_AdapterLock
    KSPIN_LOCK m_AdapterLock = 0;
    ULONG m_DeviceType = eSpeakerDevice;
    PPORTEVENTS m_pPortEvents = nullptr;
    PENDPOINT_MINIPAIR m_pMiniportPair = nullptr;
    PVOID m_DeviceContext = nullptr;
};
typedef CMiniportWaveRT* PCMiniportWaveRT;

// The speaker's WaveFactory.
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_FLAGS PoolFlags,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair);

// The pin property handler of the wave filter's automation table.
NTSTATUS PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest);
// The format-change event handler of its event table.
NTSTATUS EventHandler_PinCapsChange(PPCEVENT_REQUEST EventRequest);

// Reads a signal-processing mode from an attribute list of Length bytes.
NTSTATUS GetAttributesFromAttributeList(const KSMULTIPLE_ITEM* Attributes, ULONG Length, GUID* SignalProcessingMode);

// The speaker's wave filter tables.
constexpr ULONG SpeakerWavePinCount = 2;
enum SpeakerWavePin : ULONG {
    KSPIN_WAVE_RENDER_SINK_SYSTEM = 0, // the render stream pin
    KSPIN_WAVE_RENDER_SOURCE = 1,      // bridge output to the topology filter
};
constexpr ULONG SpeakerWaveFormatCount = 36;
extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE SpeakerHostPinSupportedDeviceFormats[SpeakerWaveFormatCount];
extern const ModeAndDefaultFormat SpeakerHostPinSupportedDeviceModes[1];
extern const PinFormatsAndModes SpeakerPinDeviceFormatsAndModes[SpeakerWavePinCount];
extern const PCFILTER_DESCRIPTOR SpeakerWaveMiniportFilterDescriptor;

/*
 * Declares the kernel-streaming audio layouts that a driver and its clients exchange through
 * property, event and pin-creation requests. The GUIDs fill the set and type fields of a
 * KSDATAFORMAT or KSDATARANGE, and the audio range narrows a range by channels, bit depths and
 * sample rates. The byte-packed records put a wave format straight after the 64-byte format
 * header. Property requests start with the KSPROPERTY header from ks.h, followed by the
 * set-specific fields declared here. The static_asserts fix each record at its 64-bit Windows
 * size, so both sides read the same bytes.
 */
#pragma once
// Kernel-streaming audio: media types, audio data formats and ranges, the
// audio, real-time audio and jack property sets, the pin-capabilities
// event set, signal-processing modes and node types.
#include <ks.h>
#include <mmreg.h>

// {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000003-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {6DBA3190-67BD-11CF-A0F7-0020AFD156E4}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
// {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// {518590A2-A184-11D0-8522-00C04FD9BAF3}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
// {0F6417D6-C318-11D0-A43F-00A0C9223196}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Channel masks built from the SPEAKER_ bits of mmreg.h: mono is the front-centre speaker alone,
// and stereo is the front left and right pair.
#define KSAUDIO_SPEAKER_MONO (SPEAKER_FRONT_CENTER)
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

// A range starts with its 64-byte KSDATARANGE header, and the five ULONGs after it add 20 bytes,
// for 84. The 8-byte alignment of the header pads the struct to 88, which the assert checks.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

// A data format with its wave format right behind the 64-byte header.
#pragma pack(push, 1)
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)
// WAVEFORMATEX is 82 - 64 = 18 bytes. Without pack(1), the 8-byte alignment of KSDATAFORMAT would
// round the struct up to 88 and leave a gap at its end.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
// 104 is the 64-byte header plus the 40-byte extensible wave format, with no padding between them.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// DirectSound buffer description that precedes the wave format under the
// DirectSound specifier; byte-packed like the wave formats beside it.
#pragma pack(push, 1)
typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;
#pragma pack(pop)
// 26 is two 4-byte ULONGs plus the 18-byte wave format, so the packing leaves no gap before or
// after the wave format.
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26);

// Audio property set.
// {45FFAAA0-6E1B-11D0-BCF2-444553540000}
inline constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
typedef enum {
    // Numbering starts at 1, so the Id of an audio property request runs from 1 for latency to 5
    // for position, as the assert confirms.
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG,
    KSPROPERTY_AUDIO_VOLUMELEVEL,
    KSPROPERTY_AUDIO_POSITION,
} KSPROPERTY_AUDIO;
static_assert(KSPROPERTY_AUDIO_POSITION == 5);

// Two 64-bit counters make 16 bytes with no padding.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16);

typedef struct {
    UINT64 u64PositionInBlocks;
    UINT64 u64QPCPosition;
} KSAUDIO_PRESENTATION_POSITION, *PKSAUDIO_PRESENTATION_POSITION;
static_assert(sizeof(KSAUDIO_PRESENTATION_POSITION) == 16);

// Real-time audio (WaveRT) property set of a pin.
// {A855A48C-2F78-4729-9051-1968746B9EEF}
inline constexpr GUID KSPROPSETID_RtAudio = {0xA855A48C, 0x2F78, 0x4729, {0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF}};
typedef enum {
    // This set counts from 0, unlike the audio and jack sets, so the last value, SETWRITEPACKET,
    // is 12.
    KSPROPERTY_RTAUDIO_GETPOSITIONFUNCTION,
    KSPROPERTY_RTAUDIO_BUFFER,
    KSPROPERTY_RTAUDIO_HWLATENCY,
    KSPROPERTY_RTAUDIO_POSITIONREGISTER,
    KSPROPERTY_RTAUDIO_CLOCKREGISTER,
    KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
    KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
    KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
    KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT,
    KSPROPERTY_RTAUDIO_PACKETCOUNT,
    KSPROPERTY_RTAUDIO_PRESENTATION_POSITION,
    KSPROPERTY_RTAUDIO_GETREADPACKET,
    KSPROPERTY_RTAUDIO_SETWRITEPACKET,
} KSPROPERTY_RTAUDIO;
static_assert(KSPROPERTY_RTAUDIO_SETWRITEPACKET == 12);

// The 24-byte KSPROPERTY, an 8-byte pointer and a 4-byte size come to 36 bytes, which the
// pointer's alignment pads to 40.
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
} KSRTAUDIO_BUFFER_PROPERTY, *PKSRTAUDIO_BUFFER_PROPERTY;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY) == 40);

// NotificationCount sits in the 4 bytes that pad the plain buffer request, so both requests are 40
// bytes.
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
} KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, *PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) == 40);

// An 8-byte pointer followed by two 4-byte fields: 16 bytes with no padding.
typedef struct {
    PVOID BufferAddress;
    ULONG ActualBufferSize;
    BOOL CallMemoryBarrier;
} KSRTAUDIO_BUFFER, *PKSRTAUDIO_BUFFER;
static_assert(sizeof(KSRTAUDIO_BUFFER) == 16);

// The 24-byte KSPROPERTY header followed by one 8-byte handle.
typedef struct {
    KSPROPERTY Property;
    HANDLE NotificationEvent;
} KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY, *PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY;
static_assert(sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) == 32);

typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12);

// Width ends at byte 12, so 4 bytes of padding put Numerator at 16 and Denominator at 24. Accuracy
// ends at 36 and is padded to 40.
typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
static_assert(sizeof(KSRTAUDIO_HWREGISTER) == 40);

typedef struct {
    ULONG PacketNumber;
    DWORD Flags;
    ULONG EosPacketLength;
} KSRTAUDIO_SETWRITEPACKET_INFO, *PKSRTAUDIO_SETWRITEPACKET_INFO;
static_assert(sizeof(KSRTAUDIO_SETWRITEPACKET_INFO) == 12);

// Jack description property set of a topology filter's pins.
// {4509F757-2D46-4637-8E62-CE7DB944F57B}
inline constexpr GUID KSPROPSETID_Jack = {0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
typedef enum {
    // The jack set also counts from 1, so DESCRIPTION2 is 2 and CONTAINERID is 4.
    KSPROPERTY_JACK_DESCRIPTION = 1,
    KSPROPERTY_JACK_DESCRIPTION2,
    KSPROPERTY_JACK_SINK_INFO,
    KSPROPERTY_JACK_CONTAINERID
} KSPROPERTY_JACK;

typedef enum {
    eConnTypeUnknown,
    eConnType3Point5mm,
    eConnTypeQuarter,
    eConnTypeAtapiInternal,
    eConnTypeRCA,
    eConnTypeOptical,
    eConnTypeOtherDigital,
    eConnTypeOtherAnalog,
    eConnTypeMultichannelAnalogDIN,
    eConnTypeXlrProfessional,
    eConnTypeRJ11Modem,
    eConnTypeCombination
} EPcxConnectionType;
typedef enum {
    // Locations start at 1 and count up one by one, so eGeoLocNotApplicable is 14 and
    // eGeoLocReserved6 is 15.
    eGeoLocRear = 0x1,
    eGeoLocFront,
    eGeoLocLeft,
    eGeoLocRight,
    eGeoLocTop,
    eGeoLocBottom,
    eGeoLocRearPanel,
    eGeoLocRiser,
    eGeoLocInsideMobileLid,
    eGeoLocDrivebay,
    eGeoLocHDMI,
    eGeoLocOutsideMobileLid,
    eGeoLocATAPI,
    eGeoLocNotApplicable,
    eGeoLocReserved6
} EPcxGeoLocation;
typedef enum {
    eGenLocPrimaryBox = 0,
    eGenLocInternal,
    eGenLocSeparate,
    eGenLocOther
} EPcxGenLocation;
typedef enum {
    ePortConnJack = 0,
    ePortConnIntegratedDevice,
    ePortConnBothIntegratedAndJack,
    ePortConnUnknown
} EPxcPortConnection;

// Seven 4-byte fields, with each enum taking 4 bytes, give the asserted 28.
typedef struct {
    DWORD ChannelMapping;
    DWORD Color; // 0x00RRGGBB
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    BOOL IsConnected;
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

typedef struct {
    DWORD DeviceStateInfo;
    DWORD JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001
#define JACKDESC2_DYNAMIC_FORMAT_CHANGE_CAPABILITY 0x00000002

// Event set raised when a pin's formats change.
// {DD4F192E-3B78-49AD-A534-2C315B822000}
inline constexpr GUID KSEVENTSETID_PinCapsChange = {
    0xDD4F192E, 0x3B78, 0x49AD, {0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00}};
typedef enum {
    // Event Ids within KSEVENTSETID_PinCapsChange: a format change is 0 and a jack-information
    // change is 1.
    KSEVENT_PINCAPS_FORMATCHANGE,
    KSEVENT_PINCAPS_JACKINFOCHANGE
} KSEVENT_PINCAPS_CHANGENOTIFICATIONS;

// Signal-processing modes and the attribute that names one.
// {E1F89EB5-5F46-419B-967B-FF6770B98401}
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
// One attribute entry of the list that a range flagged KSDATARANGE_ATTRIBUTES carries. It is the
// 24-byte KSATTRIBUTE header followed by the 16-byte mode GUID, 40 bytes in all.
typedef struct {
    KSATTRIBUTE AttributeHeader;
    GUID SignalProcessingMode;
} KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE, *PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE;
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);
// {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
// {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

// Node and pin category types.
// {DFF21CE1-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

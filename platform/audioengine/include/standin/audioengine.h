#pragma once
// What Windows' audio engine does to a render endpoint, for the host, the
// playing tool and tests. Not part of the Windows surface.
//
// The engine speaks only kernel streaming (through standin/portcls.h): it
// finds render filters by their device interface classes, finds the render
// pin, asks the pin which format it proposes and whether it takes a format,
// creates the pin, allocates the cyclic buffer, moves the pin through its
// states and keeps the buffer filled from a Source, either event-driven
// (packets announced with SETWRITEPACKET on each notification) or by polling
// the position. It runs on a real-time thread of its own, or one step at a
// time under the manual clock in tests.
//
// Nothing the endpoint answers is trusted: a short reply, a buffer that does
// not fit the format or a proposed format that is not a wave format gives a
// Result with a status and a message, never a crash.
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin::audioengine {

// A status with a line that tells a person what went wrong (empty on
// success).
struct Result {
    NTSTATUS Status = STATUS_SUCCESS;
    std::string Message;

    bool Ok() const { return NT_SUCCESS(Status); }
    static Result Success() { return {}; }
    static Result Failure(NTSTATUS Status, std::string Message) { return {Status, std::move(Message)}; }
};

// "0xC00000BB"
std::string StatusText(NTSTATUS Status);

// A wave format in the KS form a pin takes: a KSDATAFORMAT header with the
// WAVEFORMATEX specifier followed by the wave format. A plain PCM format
// (WAVE_FORMAT_PCM) has FormatSize 82, an extensible one 104; the storage
// is always 104 bytes so that it can be proposed whole.
class WaveFormat {
public:
    WaveFormat();

    // Stereo or any channel count, integer PCM, WAVE_FORMAT_EXTENSIBLE.
    static WaveFormat Pcm(ULONG Rate, USHORT Channels, USHORT ContainerBits, USHORT ValidBits);
    // The same as a plain WAVE_FORMAT_PCM format (valid bits = container).
    static WaveFormat PlainPcm(ULONG Rate, USHORT Channels, USHORT Bits);
    // IEEE float samples of 32 or 64 bits, WAVE_FORMAT_EXTENSIBLE.
    static WaveFormat Float(ULONG Rate, USHORT Channels, USHORT Bits);
    // Takes a WAVEFORMATEX (PCM or IEEE float, plain or EXTENSIBLE) of
    // Bytes bytes, as a file or an application gives it.
    static Result FromWaveFormatEx(const void* Data, size_t Bytes, WaveFormat& Out);
    // Takes a KS data format (header, wave format, and an attribute list
    // when its Flags say so) as an endpoint returns it in Bytes bytes.
    static Result FromDataFormat(const void* Data, size_t Bytes, WaveFormat& Out);

    ULONG Rate() const { return m_Format.WaveFormatExt.Format.nSamplesPerSec; }
    USHORT Channels() const { return m_Format.WaveFormatExt.Format.nChannels; }
    USHORT ContainerBits() const { return m_Format.WaveFormatExt.Format.wBitsPerSample; }
    USHORT ValidBits() const;
    bool IsFloat() const;
    USHORT BlockAlign() const { return m_Format.WaveFormatExt.Format.nBlockAlign; }
    bool Extensible() const { return m_Format.WaveFormatExt.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE; }
    // The data format says that a signal-processing-mode attribute list
    // follows it (a format the endpoint proposed for a mode).
    bool HasAttributes() const { return (m_Format.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES) != 0; }
    ULONG FormatSize() const { return m_Format.DataFormat.FormatSize; }
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& Data() const { return m_Format; }

    // "192000 Hz, 2 channels, 32-bit container, 24 valid bits"
    std::string Describe() const;
    // Same rate, channels, container and valid bits, tag and subformat.
    bool SameAudio(const WaveFormat& Other) const;

private:
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE m_Format;
};

// Where the frames come from. Read fills up to Frames whole frames of the
// stream's format and returns how many it gave; fewer means the source has
// ended (and it stays ended). The engine converts nothing: a source gives
// frames in the format the stream was opened with.
class Source {
public:
    virtual ~Source() = default;
    virtual ULONG Read(BYTE* Destination, ULONG Frames) = 0;
};

// Frames from memory, played once.
class MemorySource : public Source {
public:
    MemorySource(std::vector<uint8_t> Bytes, ULONG BlockAlign);
    ULONG Read(BYTE* Destination, ULONG Frames) override;
    ULONG64 FramesLeft() const;

private:
    std::vector<uint8_t> m_Bytes;
    ULONG m_BlockAlign;
    size_t m_Offset = 0;
};

// A WAV file (RIFF WAVE, WAVE_FORMAT_PCM or WAVE_FORMAT_EXTENSIBLE with the
// PCM subformat). Open reads the header; frames are read as they are played.
class WavFileSource : public Source {
public:
    static Result Open(const std::string& Path, std::unique_ptr<WavFileSource>& Out);
    ~WavFileSource() override;
    ULONG Read(BYTE* Destination, ULONG Frames) override;
    const WaveFormat& Format() const { return m_Format; }
    ULONG64 Frames() const { return m_Frames; }

private:
    WavFileSource() = default;
    std::FILE* m_File = nullptr;
    WaveFormat m_Format;
    ULONG64 m_Frames = 0;
    ULONG64 m_FramesRead = 0;
};

// A sine on every channel at Frequency and Level (dB below full scale of
// the valid bits), in the stream's integer PCM format, lasting Frames
// frames (0: endless). Samples are left-justified in their container, as
// valid bits below the container are.
class SineSource : public Source {
public:
    SineSource(const WaveFormat& Format, double Frequency, double LevelDb, ULONG64 Frames);
    ULONG Read(BYTE* Destination, ULONG Frames) override;
    // The sample value (of the valid bits) of frame N.
    int32_t Sample(ULONG64 Frame) const;

private:
    WaveFormat m_Format;
    double m_Frequency;
    double m_Amplitude;
    ULONG64 m_Frames;
    ULONG64 m_Position = 0;
};

// DSD carried as DoP in a stereo 24-bit (24-in-24 or 24-in-32) PCM stream:
// each frame carries 16 DSD bits per channel below a marker byte that
// alternates 0x05, 0xFA, starting with 0x05; the byte right below the marker
// holds the earlier 8 bits, most significant bit first. The DSD bits are a
// first-order one-bit delta-sigma rendering of a sine at Frequency (half of
// full scale) on the left channel and their complement on the right, so the
// content is deterministic (a second source made alike gives the same bytes)
// and a swap of channels shows. Frames: 0 is endless. A format that cannot
// carry DoP gives no frames.
class DopSource : public Source {
public:
    DopSource(const WaveFormat& Format, double Frequency, ULONG64 Frames);
    ULONG Read(BYTE* Destination, ULONG Frames) override;
    // The marker of DoP frame N.
    static UCHAR Marker(ULONG64 Frame) { return (Frame & 1) ? 0xFA : 0x05; }

private:
    WaveFormat m_Format;
    double m_Frequency;
    ULONG64 m_Frames;
    ULONG64 m_Position = 0;
    double m_Integrator = 0;
    ULONG64 m_Bits = 0; // DSD bits produced
};

// Samples to 32-bit float and back. ToFloat takes Frames frames of Format
// and gives OutChannels channels (mono goes to every channel; missing
// channels are silent, extra ones dropped); integers map full scale to
// [-1, 1). FromFloat rounds and saturates at the format's full scale, so a
// sum that overflows clips rather than wraps; 8-bit samples are unsigned.
void ToFloat(const WaveFormat& Format, const BYTE* In, ULONG Frames, float* Out, USHORT OutChannels);
void FromFloat(const WaveFormat& Format, const float* In, ULONG Frames, BYTE* Out);

class Mixer;

// One shared-mode client of a Mixer: its source in its own format, taken to
// the mix format (rate through a resampler, channels, samples as float).
class MixClient {
public:
    ~MixClient();
    MixClient(const MixClient&) = delete;
    MixClient& operator=(const MixClient&) = delete;

    const WaveFormat& Format() const { return m_Format; }
    // A client is mixed from the first read after it is marked ready (its
    // first frames are there); until then it is not heard and not waited for.
    void SetReady() { m_Ready.store(true); }
    // Its source has ended and everything it gave has been mixed.
    bool Ended() const { return m_Ended.load(); }
    // Mix positions (frames of the mix stream): where its first frame went,
    // and where its last one ended (valid once Ended).
    ULONG64 MixStart() const { return m_MixStart.load(); }
    ULONG64 MixEnd() const { return m_MixEnd.load(); }
    // Its own frames that mix streams before this one took (the mix was
    // opened again in another format since it started).
    ULONG64 PlayedBefore() const { return m_PlayedBefore.load(); }

private:
    friend class Mixer;
    MixClient(const WaveFormat& Format, Source& Source, const WaveFormat& Mix, ULONG MaxFrames);
    // Its converter to Mix (resampler and buffers), made anew.
    void Build(const WaveFormat& Mix, ULONG MaxFrames);
    // Adds Frames mix frames of this client into Sum; false once it has ended.
    bool AddInto(float* Sum, ULONG Frames, ULONG64 Position);
    // The client's own frames as float in the mix's channels.
    ULONG Pull(float* Out, ULONG Frames);
    static size_t Supply(void* State, const void** Data, size_t Frames);

    WaveFormat m_Format;
    Source& m_Source;
    USHORT m_Channels = 0; // the mix's
    ULONG m_MaxFrames = 0;
    void* m_Resampler = nullptr;
    std::vector<BYTE> m_Bytes;   // the client's frames
    std::vector<float> m_In;     // ... as float
    std::vector<float> m_Out;    // ... at the mix rate
    bool m_SourceEnded = false;
    std::atomic<bool> m_Ready{false};
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_Ended{false};
    std::atomic<ULONG64> m_MixStart{0};
    std::atomic<ULONG64> m_MixEnd{0};
    std::atomic<ULONG64> m_Pulled{0}; // its frames taken from the source
    std::atomic<ULONG64> m_PlayedBefore{0};
};

// Shared mode: any number of clients (up to a bound), each in its own
// format, converted to the mix format and summed in 32-bit float. The mix is
// the source of the one stream the engine plays on the endpoint. A client
// that gives no frames is silent and holds up nobody. A lone client whose
// format is the mix format is copied unchanged, so it arrives bit-exact
// whatever its sample width.
class Mixer final : public Source {
public:
    Mixer(const WaveFormat& MixFormat, ULONG MaxClients, ULONG MaxFrames);
    ~Mixer() override;

    // A client in Format (integer 8 to 32 bits or float 32 or 64, any rate,
    // any channel count) reading Source, which must outlive it.
    Result Add(const WaveFormat& Format, Source& Source, std::shared_ptr<MixClient>& Out);
    void Remove(const std::shared_ptr<MixClient>& Client);
    size_t Clients() const;
    const WaveFormat& Format() const { return m_Format; }
    // The endpoint's format changed: the mix goes on in MixFormat from
    // position 0 of a new stream, every client converted to it; what each
    // client gave the earlier stream counts as played. Only while no
    // stream reads the mix.
    void Reformat(const WaveFormat& MixFormat, ULONG MaxFrames);
    // Mix frames given to the stream so far.
    ULONG64 Position() const { return m_Position.load(); }

    // Always Frames frames: silence where no client plays.
    ULONG Read(BYTE* Destination, ULONG Frames) override;

private:
    WaveFormat m_Format;
    ULONG m_MaxClients;
    ULONG m_MaxFrames;
    mutable std::mutex m_Lock; // the client list; held briefly by both sides
    std::vector<std::shared_ptr<MixClient>> m_Clients;
    std::vector<float> m_Sum;
    std::vector<float> m_One;
    std::atomic<ULONG64> m_Position{0};
};

// A render endpoint as the engine finds it: a device interface registered in
// both KSCATEGORY_RENDER and KSCATEGORY_AUDIO.
struct EndpointInfo {
    std::wstring SymbolicLink; // the render interface's link
    std::wstring InstanceId;
    std::wstring ReferenceString;
};
std::vector<EndpointInfo> RenderEndpoints();

enum class ShareMode { Shared, Exclusive };
enum class BufferMode { EventDriven, Polling };

struct StreamOptions {
    ShareMode Share = ShareMode::Shared;
    // The application's format; used in exclusive mode only (shared mode
    // plays the endpoint's preferred format).
    WaveFormat Format;
    BufferMode Buffering = BufferMode::EventDriven;
    // Frames per period: one notification period (event-driven) or one poll
    // interval (polling); 0 = 10 ms at the stream's rate.
    ULONG PeriodFrames = 0;
    // Polling: how far ahead of the play position the buffer is kept
    // filled, in frames; 0 = two periods. The buffer holds four periods.
    ULONG LeadFrames = 0;
};

// What the engine has seen and done; a copy taken under the stream's lock.
struct StreamStatistics {
    ULONG Notifications = 0;     // notifications handled
    ULONG Timeouts = 0;          // waits that ended without a notification
    ULONG PacketsWritten = 0;    // SETWRITEPACKET accepted
    ULONG PacketRetries = 0;     // SETWRITEPACKET refused with STATUS_DATA_OVERRUN
    ULONG64 SourceBytes = 0;     // bytes written into the buffer from the source
    ULONG64 SilenceBytes = 0;    // bytes of silence written (after the source ended)
    ULONG64 WrittenBytes = 0;    // polling: stream bytes written into the buffer
    ULONG Underruns = 0;         // polling: the play position passed what was written
    // Event-driven: periods the endpoint played as silence because no packet
    // was announced in time. The endpoint's position counts them, and the
    // source's frames play that much later.
    ULONG64 SilencedPeriods = 0;
    bool SourceEnded = false;
    ULONG PacketCount = 0;       // last PACKETCOUNT
    KSAUDIO_POSITION Position = {};                 // last KSPROPERTY_AUDIO_POSITION
    KSAUDIO_PRESENTATION_POSITION Presentation = {}; // last PRESENTATION_POSITION
    NTSTATUS LastError = STATUS_SUCCESS;            // last failed request while playing
};

class Endpoint;

// An open render pin with its buffer. Made by Endpoint::OpenStream; closing
// (or destroying) it stops it, unregisters its event and closes the pin.
class RenderStream {
public:
    ~RenderStream();
    RenderStream(const RenderStream&) = delete;
    RenderStream& operator=(const RenderStream&) = delete;

    // ACQUIRE, PAUSE, the first packets (or the lead) written, RUN.
    Result Start();
    // PAUSE, STOP. The pin stays open; Start plays on from the source.
    Result Stop();
    // Stops if running, unregisters the notification event, closes the pin.
    void Close();

    // One step of the engine's loop without waiting: event-driven, handles
    // the notification if one is due (true when one was); polling, tops the
    // buffer up to the lead (true). Tests drive the manual clock and call it.
    bool Step();

    // The engine's own thread: raises its priority, waits for each
    // notification (or the poll interval) with a deadline and steps.
    Result StartThread();
    void StopThread();
    // Start and StartThread in one, the way the engine plays: its thread
    // raises its priority first and then primes the packets and runs the
    // pin itself, so that it is already waiting, in real time, when the
    // first notification comes.
    Result Play();

    StreamStatistics Statistics() const;
    const WaveFormat& Format() const { return m_Format; }
    HANDLE Pin() const { return m_Pin; }
    HANDLE NotificationEvent() const { return m_Notify; }
    ULONG BufferBytes() const { return m_BufferBytes; }
    ULONG PeriodBytes() const { return m_PeriodBytes; }
    ULONG NotificationCount() const { return m_NotificationCount; }
    bool Running() const { return m_Running.load(); }

    // Priority of the engine's thread (real-time class).
    static constexpr KPRIORITY ThreadPriority = 24;
    // Packets announced before RUN; while playing, the packet now playing
    // and the ones after it are kept announced, this many in all.
    static constexpr ULONG PacketsAhead = 2;

private:
    friend class Endpoint;
    RenderStream(Source& Source, const WaveFormat& Format, const StreamOptions& Options);
    Result Open(HANDLE Filter, ULONG PinId);
    Result SetState(KSSTATE State);
    Result WritePacketsUpTo(ULONG64 Target);
    void FillFromSource(BYTE* Destination, ULONG Bytes);
    void ReadPositions();
    void HandleNotification();
    void CountLatePackets(ULONG64 Announced);
    void TopUp();
    void ThreadMain();
    Result StartLocked();
    void Publish(bool Wait = false);

    Source& m_Source;
    WaveFormat m_Format;
    StreamOptions m_Options;
    HANDLE m_Pin = nullptr;
    HANDLE m_Notify = nullptr;
    HANDLE m_StopEvent = nullptr;
    bool m_EventRegistered = false;
    BYTE* m_Buffer = nullptr;
    ULONG m_BufferBytes = 0;
    ULONG m_PeriodBytes = 0;
    ULONG m_NotificationCount = 0;
    std::atomic<bool> m_Running{false};
    // Event-driven: the next packet number to announce, and whether that
    // packet's bytes are already in the buffer (a refused announcement is
    // retried without reading the source again).
    ULONG64 m_NextPacket = 0;
    // The periods up to and including the one the last announced packet
    // plays in, at most.
    ULONG64 m_PeriodsUsed = 0;
    bool m_PacketPending = false;
    // Polling: stream bytes written and the play position, both linear.
    ULONG64 m_Written = 0;
    ULONG64 m_Played = 0;
    ULONG m_LastPlayOffset = 0;

    mutable std::mutex m_Lock; // guards m_Stats and the step itself
    StreamStatistics m_Stats;
    // The statistics as of the last step, for other threads: the engine's
    // thread never waits to publish them (it skips a publication while a
    // reader holds the copy), so a reader cannot hold up its real-time work.
    mutable std::mutex m_PublishedLock;
    StreamStatistics m_Published;
    std::thread m_Thread;
    std::atomic<bool> m_ThreadStop{false};
};

// An open render filter: its render pin, its formats and its format-change
// event.
class Endpoint {
public:
    // Opens the filter behind the link, finds the render pin (data flow in,
    // communication sink), reads the preferred format and enables the
    // format-change event.
    static Result Open(std::wstring_view SymbolicLink, std::unique_ptr<Endpoint>& Out);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    ULONG RenderPin() const { return m_RenderPin; }
    HANDLE Filter() const { return m_Filter; }
    // The format shared mode plays: the pin's proposed format for the
    // default mode, as last read.
    const WaveFormat& MixFormat() const { return m_MixFormat; }
    // Reads the proposed format again into MixFormat.
    Result RefreshMixFormat();

    // KSPROPERTY_PIN_PROPOSEDATAFORMAT2 for the default mode.
    Result ReadPreferredFormat(WaveFormat& Out);
    // KSPROPERTY_PIN_PROPOSEDATAFORMAT: would the pin take this format?
    Result TestFormat(const WaveFormat& Format);
    // True when the format-change event has fired since the last call; the
    // preferred format has then been read again (the result of that read
    // is in Reread).
    bool FormatChanged(Result* Reread = nullptr);
    bool FormatChangeEnabled() const { return m_FormatEventEnabled; }

    // Shared mode opens with MixFormat; exclusive mode with exactly
    // Options.Format, and only if the pin says it takes it. The stream reads
    // Source, which must outlive it.
    Result OpenStream(Source& Source, const StreamOptions& Options, std::unique_ptr<RenderStream>& Out);

private:
    Endpoint() = default;
    Result FindRenderPin();
    Result EnableFormatChange();

    HANDLE m_Filter = nullptr;
    ULONG m_RenderPin = 0;
    WaveFormat m_MixFormat;
    HANDLE m_FormatEvent = nullptr;
    KSEVENTDATA m_FormatEventData = {};
    bool m_FormatEventEnabled = false;
};

} // namespace standin::audioengine

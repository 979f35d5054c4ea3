#pragma once
// The reference receiver: one IPv4 UDP endpoint that serves one sender at a
// time. It answers HELLO with CAPS, follows the AUDIO of each wire stream,
// models a DAC with its own clock and steers the sender with FEEDBACK, reports
// STATUS for the open stream and records every wire stream to a file with a
// JSON summary.
//
// It runs either on its own thread (Start/Stop) or step by step (Poll), and
// takes its time from a Clock so that tests can drive FEEDBACK, STATUS and
// the DAC model by hand.
//
// Rules it keeps:
// - The first sender whose HELLO arrives while nobody is current becomes the
//   current sender. Others get CAPS with State 2 and their AUDIO and END are
//   ignored. A sender that sends HELLO from a new port with the same non-zero
//   SenderID is still the current sender (its socket was reopened).
// - The current sender is released after SenderTimeoutNs without a HELLO.
// - With ApprovalRequired, the current sender is told State 4 and its audio is
//   ignored until Approve(); an approved SenderID stays approved for the
//   receiver's lifetime.
// - FEEDBACK goes to the current approved sender every FeedbackIntervalNs.
//   TrimPpb comes from the clock-recovery loop; LatencyNs is the audio held
//   in the DAC buffer, i.e. how long a frame arriving now waits to be played.
// - STATUS goes out every StatusIntervalNs while a stream is open: concealed
//   frames are the frames of gaps, late packets the datagrams behind what was
//   already received, realigns the frame-index jumps too large to conceal plus
//   the buffer re-centrings after an overrun, xruns the DAC's underruns and
//   overruns.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "clock.h"
#include "wire.h"

namespace receiver {

struct ReceiverConfig {
    std::string Address = "0.0.0.0";
    uint16_t Port = TessDefaultPort; // 0: any free port (see Receiver::Port)

    // What CAPS says. State is what the current, approved sender is told.
    uint8_t State = ReceiverStatePlaying;
    uint32_t CapsWord = 0;
    uint8_t CapsFlags = 1; // bit 0: DoP accepted
    uint32_t FormatMap = 0xFFFFFFFF;
    uint32_t DsdMap = 0xFC;
    uint32_t TargetLatencyNs = 0;
    std::string DacName = "Reference DAC"; // at most 32 bytes of UTF-8
    bool ApprovalRequired = false;

    // The DAC: how far its clock is off nominal, how much it buffers, and the
    // container it plays (0: the stream's own).
    double DacPpm = 0;
    uint64_t BufferTargetNs = 50'000'000;
    uint8_t DacContainerBits = 0;
    double LoopOmega = 0.05; // clock-recovery loop bandwidth, rad/s
    // Datagrams arrive at the kernel's receive time stamp (on the real
    // clock); false: at the time this receiver reads them.
    bool KernelTimestamps = true;

    std::string RecordDir; // empty: nothing is recorded
    // Recording 24 valid bits in 32-bit containers as packed 24-bit WAV.
    bool WavPack24 = false;

    // Limits against a sender that misbehaves, or anyone posing as it (the
    // protocol has no authentication).
    // A forward jump in FrameIndex up to this long is filled with silence; a
    // longer one realigns to the sender's index, as a DAC would resync.
    uint64_t MaxGapFillNs = 2'000'000'000;
    // Recording stops, with a message, when the folder's file system has less
    // than this free.
    uint64_t MinFreeDiskBytes = 256ull << 20;
    // Stream records kept; the oldest closed ones are dropped (their summaries
    // are on disk already).
    size_t MaxStreamRecords = 256;
    // Streams recorded in any 60 s; further streams in that minute are not
    // recorded, and counted.
    uint32_t MaxRecordingsPerMinute = 30;
    // When not empty, HELLO is taken only with one of these SenderIDs ...
    std::vector<std::array<uint8_t, 16>> AllowedSenderIds;
    // ... and datagrams only from these IPv4 addresses (network byte order).
    std::vector<uint32_t> AllowedAddresses;

    // A CSV row of trim, buffer fill, latency and datagram rate at every
    // FEEDBACK; empty: none.
    std::string TimelinePath;

    uint64_t FeedbackIntervalNs = 100'000'000;
    uint64_t StatusIntervalNs = 1'000'000'000;
    uint64_t SenderTimeoutNs = 5'000'000'000;
};

enum class BadReason : int {
    TooShort,
    BadMagic,
    BadVersion,
    UnexpectedType,   // a valid header of a type the receiver does not take
    WrongSize,
    BadField,
    Oversize,         // larger than any datagram of the protocol
    FormatNotOffered, // AUDIO in a format the receiver does not play
    Count
};
const char* BadReasonName(BadReason reason);

struct ReceiverCounters {
    uint64_t Datagrams = 0;
    uint64_t Hellos = 0;
    uint64_t HellosRefused = 0; // answered with State 2
    uint64_t Audio = 0;         // AUDIO from the current approved sender
    uint64_t Ignored = 0;       // AUDIO and END from anyone else, or not yet approved
    uint64_t IgnoredNoSender = 0;    // ... while no sender had said HELLO
    uint64_t IgnoredOtherSender = 0; // ... from someone other than the current sender
    uint64_t IgnoredUnapproved = 0;  // ... from the current sender before approval
    uint64_t Refused = 0;            // not on the allow-list
    uint64_t AudioDatagrams = 0;     // AUDIO datagrams of any sender, well-formed
    uint64_t EndDatagrams = 0;       // END datagrams of any sender, well-formed
    uint64_t StreamsOpened = 0;
    uint64_t StreamsPruned = 0;      // closed stream records dropped to bound memory
    uint64_t RecordingsRefused = 0;  // streams not recorded: too many in a minute
    uint64_t RecordingsStopped = 0;  // streams cut short: the disk was nearly full
    uint64_t SummaryErrors = 0;      // summary files that could not be written
    uint64_t Ends = 0;          // END datagrams from the current sender
    uint64_t StreamEnds = 0;    // distinct ENDs: repeats of the same END count once
    uint64_t EndsUnknown = 0;   // END for a stream never seen
    uint64_t Gaps = 0;
    uint64_t GapFrames = 0;
    uint64_t SequenceErrors = 0;
    uint64_t LatePackets = 0;
    uint64_t FormatChanges = 0;
    uint64_t Realigns = 0;
    uint64_t CapsSent = 0;
    uint64_t FeedbackSent = 0;
    uint64_t StatusSent = 0;
    uint64_t SendErrors = 0;
    uint64_t SendersReleased = 0;
    std::array<uint64_t, static_cast<size_t>(BadReason::Count)> Bad{};

    uint64_t BadTotal() const;
    uint64_t BadOf(BadReason r) const { return Bad[static_cast<size_t>(r)]; }
};

// One wire stream as received (a format change inside a StreamId starts a
// new record with the same StreamId).
struct StreamInfo {
    uint32_t Number = 0; // 1, 2, ... in the order streams opened
    uint16_t StreamId = 0;
    WireFormat Format{};
    std::string Sender;  // address:port
    std::string SenderName;
    bool Open = false;
    uint64_t Datagrams = 0;
    uint64_t Frames = 0;       // payload frames received
    uint64_t Gaps = 0;
    uint64_t GapFrames = 0;    // silence written for missing frames
    uint64_t SkippedFrames = 0; // jumps too large to fill
    uint64_t SequenceErrors = 0;
    uint64_t LatePackets = 0;
    uint32_t Realigns = 0;
    uint32_t Xruns = 0;
    bool BitPerfect = true;
    bool FormatChanged = false; // opened by a format change inside its StreamId
    bool Ended = false;
    uint32_t EndCount = 0;     // distinct END messages
    uint32_t EndDatagrams = 0; // every END datagram, repeats included
    uint64_t EndTotalFrames = 0;
    uint32_t EndLastSequence = 0;
    bool EndMatches = false;   // END agrees with the frames and sequence seen
    uint64_t Checksum = 0;     // FNV-1a 64 over the payload bytes in order
    int Tos = -1;              // IP TOS of the first datagram, -1 if unknown
    bool TosVaried = false;
    uint64_t FileFrames = 0;   // frames in the file, gap silence included
    bool FileError = false;
    bool RecordingStopped = false; // the disk was nearly full
    std::string AudioPath;
    std::string SummaryPath;
};

struct SenderInfo {
    sockaddr_in Address{};
    std::array<uint8_t, 16> Id{};
    std::string Name;
    bool Approved = false;
};

class Receiver {
public:
    // clock: null for the real monotonic clock; otherwise it must outlive
    // the receiver.
    explicit Receiver(ReceiverConfig config, Clock* clock = nullptr);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Checks the configuration, creates the recording folder and binds.
    bool Open(std::string* error = nullptr);
    uint16_t Port() const;

    // Own thread: Poll in a loop until Stop.
    void Start();
    // Ends the thread (if any), then finishes the open stream's files.
    void Stop();

    // Step mode (not while Start's thread runs): waits up to timeoutMs for
    // datagrams, handles every one that is queued, then runs due timers.
    // Returns the datagrams handled.
    size_t Poll(int timeoutMs);
    // Runs FEEDBACK, STATUS and the sender timeout as due at the clock's now.
    void Tick();
    // One received datagram, as the socket would hand it over. arrivalNs:
    // when it arrived on the receiver's clock, if known and not later than
    // now; else it counts as arriving now.
    void HandleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, int tos,
                        bool truncated = false, uint64_t arrivalNs = 0);

    // Approves the sender that waits for it; false when none waits.
    bool Approve();
    // Plays these formats from now on, as a receiver whose DAC changed
    // does, and tells the current sender at once.
    void SetFormats(uint32_t FormatMap, uint32_t DsdMap);

    ReceiverCounters Counters() const;
    // Every counter as one JSON object.
    std::string StatsJson() const;
    // False when the recording folder ran nearly full (recording stopped).
    bool RecordingStopped() const;
    std::vector<StreamInfo> Streams() const;
    std::optional<StreamInfo> OpenStream() const;
    std::optional<SenderInfo> CurrentSender() const;
    int32_t TrimPpb() const;
    double BufferFillFrames() const;
    uint32_t LatencyNs() const;
    std::optional<CapsRecord> LastCaps() const;
    std::optional<sockaddr_in> LastCapsTo() const;
    // One line for a terminal: stream, format, frames, trim, buffer, gaps.
    std::string ProgressLine() const;
    // Events worth a line in a log (sender accepted, stream opened or ended);
    // each is returned once.
    std::vector<std::string> TakeLog();
    const ReceiverConfig& Config() const { return m_Config; }

private:
    struct Impl;
    ReceiverConfig m_Config;
    std::unique_ptr<Impl> m_Impl;
    std::thread m_Thread;
    std::atomic<bool> m_StopRequested{false};
};

} // namespace receiver

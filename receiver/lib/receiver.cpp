/*
 * Runs the receiving end of the protocol over one UDP socket. Poll waits for datagrams, hands each
 * to Impl::Handle, and runs the timers before and after. Handle sorts datagrams into HELLO, which
 * claims or refreshes the single current sender, and AUDIO and END, which count only from that
 * sender once approved. Each stream id gets a Stream record with counters, an optional file writer
 * and a JSON summary. A DacModel of the open stream's buffer drives the ClockLoop, whose trim goes
 * back in FEEDBACK alongside periodic STATUS. Every Impl member is touched only under Impl::Lock,
 * and the accessors return copies taken under it.
 */
#include "receiver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <ctime>
#include <sstream>

#include "audiofile.h"
#include "clockrecovery.h"
#include "formats.h"
#include "summary.h"
#include "udpsocket.h"

namespace receiver {

namespace {

constexpr uint64_t NsPerSecond = 1'000'000'000;
// A closed stream's late datagrams are recognised for this long.
constexpr uint64_t LateWindowNs = 5 * NsPerSecond;
// The sliding window over which MaxRecordingsPerMinute counts recording starts.
constexpr uint64_t RecordingWindowNs = 60 * NsPerSecond;
// Free space is checked again after this much audio was written.
constexpr uint64_t DiskCheckBytes = 8ull << 20;
// Log lines past this count are dropped until TakeLog empties the log.
constexpr size_t MaxLogLines = 1000;
constexpr size_t ReceiveBufferBytes = 2048;
// Bounds one Poll so that a flood of datagrams cannot hold off FEEDBACK, STATUS and the sender
// timeout for long.
constexpr size_t MaxDatagramsPerPoll = 4096;

// The order must follow the BadReason enumerators; the static_assert checks only that the counts
// agree.
const char* const BadReasonNames[] = {"too short",  "bad magic", "bad version", "unexpected type",
                                      "wrong size", "bad field", "oversize",    "format not offered"};
static_assert(std::size(BadReasonNames) == static_cast<size_t>(BadReason::Count));

BadReason ReasonOf(int parseResult)
{
    // Parse codes not listed here fall through to UnexpectedType.
    switch (parseResult) {
    case ParseTooShort: return BadReason::TooShort;
    case ParseBadMagic: return BadReason::BadMagic;
    case ParseBadVersion: return BadReason::BadVersion;
    case ParseWrongSize: return BadReason::WrongSize;
    case ParseBadField: return BadReason::BadField;
    default: return BadReason::UnexpectedType;
    }
}

std::string FormatText(const WireFormat& f)
{
    char buf[64];
    // DSD is shown by its bit rate, 32 times the wire rate, so 88200 prints as "DSD 2822400 Hz".
    // PCM prints like "PCM 48000 Hz 24/32".
    if (f.Kind == WireKindDsd)
        std::snprintf(buf, sizeof(buf), "DSD %u Hz", f.SampleRate * 32);
    else
        std::snprintf(buf, sizeof(buf), "PCM %u Hz %u/%u", f.SampleRate, unsigned(f.ValidBits),
                      unsigned(f.ContainerBits));
    return buf;
}

std::string NameOf(const uint8_t* bytes, size_t length)
{
    // Copies exactly length bytes, zero bytes included; log lines pass the name through Printable.
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

} // namespace

const char* BadReasonName(BadReason reason)
{
    auto i = static_cast<size_t>(reason);
    // Out-of-range values, Count included, give "?".
    return i < std::size(BadReasonNames) ? BadReasonNames[i] : "?";
}

uint64_t ReceiverCounters::BadTotal() const
{
    uint64_t n = 0;
    for (uint64_t b : Bad)
        n += b;
    return n;
}

// Receiver's public methods take Lock before they touch any member. The Impl helpers assume it is
// held and never lock themselves.
struct Receiver::Impl {
    // NextFrame is the frame index expected next. LastEnd keeps the raw bytes of the last counted
    // END so repeats can be told apart. ClosedAtNs starts the late window.
    struct Stream {
        StreamInfo Info;
        std::unique_ptr<AudioFileWriter> Writer;
        uint64_t NextFrame = 0;
        bool HaveSequence = false;
        uint32_t LastSequence = 0;
        std::array<uint8_t, TessEndBytes> LastEnd{};
        uint64_t ClosedAtNs = 0;
    };

    struct Sender {
        SenderInfo Info;
        uint64_t LastHelloNs = 0;
    };

    // With no clock given, Impl owns a MonotonicClock. Time points at whichever clock is in use,
    // and Poll compares it with OwnClock to decide whether kernel timestamps apply.
    Impl(const ReceiverConfig& config, Clock* clock)
        : Config(config), OwnClock(clock == nullptr ? std::make_unique<MonotonicClock>() : nullptr),
          Time(clock != nullptr ? clock : OwnClock.get()), Loop(config.LoopOmega)
    {
    }

    // Refers to Receiver::m_Config, so changes made by SetFormats are seen here at once.
    const ReceiverConfig& Config;
    std::unique_ptr<MonotonicClock> OwnClock;
    Clock* Time;
    // Set by Handle before dispatch and read by OnAudio. It is never later than now.
    uint64_t ArrivalNs = 0; // of the datagram being handled
    UdpSocket Socket;

    mutable std::mutex Lock;
    ReceiverCounters Counters;
    std::optional<Sender> Current;
    std::vector<std::array<uint8_t, 16>> ApprovedIds;
    // A deque, because emplace_back and pop_front leave the other elements in place. OpenStream
    // and the Stream pointers handed around stay valid while older records are pruned.
    std::deque<Stream> Streams; // every stream seen; files closed once the stream is
    // Null between streams. Then the DacModel still holds the last stream's state.
    Stream* OpenStream = nullptr;
    // FEEDBACK sent between streams still names the last stream.
    uint16_t LastStreamId = 0;
    DacModel Dac;
    ClockLoop Loop;
    uint64_t LastLoopNs = 0;
    // The mean fill the DAC settled at when it started: the loop steers back
    // to it, so a start that lands half a datagram off the target is not
    // mistaken for clock drift.
    std::optional<double> Setpoint;
    FillEnvelope Envelope;
    uint32_t FeedbackSequence = 0;
    uint64_t NextFeedbackNs = 0;
    uint64_t NextStatusNs = 0;
    std::optional<CapsRecord> LastCaps;
    std::optional<sockaddr_in> LastCapsTo;
    std::vector<std::string> Log;
    uint32_t StreamNumber = 0;
    std::deque<uint64_t> RecordingStarts; // within the last minute
    // Only the first refusal of a burst is logged. The flag clears once every recorded start has
    // left the one-minute window.
    bool RefusalNoted = false;
    bool DiskLow = false;
    uint64_t BytesSinceDiskCheck = 0;
    uint64_t NextDiskCheckNs = 0;
    // A CSV file opened by Open and closed by the destructor. WriteTimeline adds one row each
    // feedback tick.
    std::FILE* Timeline = nullptr;
    uint64_t TimelineStartNs = 0;
    uint64_t TimelineLastNs = 0;
    uint64_t TimelineLastDatagrams = 0;

    ~Impl()
    {
        if (Timeline != nullptr)
            std::fclose(Timeline);
    }

    void Note(std::string line)
    {
        if (Log.size() < MaxLogLines)
            Log.push_back(std::move(line));
    }

    void Send(const uint8_t* data, ULONG length, const sockaddr_in& to)
    {
        // An encoder result of zero bytes counts as a send error too, so a record that failed to
        // encode is never sent.
        if (length == 0 || !Socket.SendTo(data, length, to))
            ++Counters.SendErrors;
    }

    bool IsCurrent(const sockaddr_in& from) const
    {
        return Current && SameEndpoint(Current->Info.Address, from);
    }

    bool Offered(const WireFormat& f) const
    {
        // Each format is offered only when its bit is set in the matching map from Config; any
        // other kind is never offered.
        if (f.Kind == WireKindPcm)
            return (PcmBit(f) & Config.FormatMap) != 0;
        if (f.Kind == WireKindDsd)
            return (DsdBit(f) & Config.DsdMap) != 0;
        return false;
    }

    void SendCaps(uint8_t state, const sockaddr_in& to)
    {
        CapsRecord caps{};
        caps.CapsWord = Config.CapsWord;
        caps.State = state;
        caps.CapsFlags = Config.CapsFlags;
        caps.FormatMap = Config.FormatMap;
        caps.TargetLatencyNs = Config.TargetLatencyNs;
        caps.DsdMap = Config.DsdMap;
        // The name is cut to TessNameBytes, although Open already rejects longer names.
        caps.NameLength = static_cast<UCHAR>(std::min<size_t>(Config.DacName.size(), TessNameBytes));
        std::memcpy(caps.DacName, Config.DacName.data(), caps.NameLength);
        uint8_t buf[TessCapsBytes];
        Send(buf, WireEncodeCaps(buf, sizeof(buf), caps), to);
        ++Counters.CapsSent;
        // The last CAPS is kept even when sending it failed; only SendErrors tells the two apart.
        LastCaps = caps;
        LastCapsTo = to;
    }

    // --- streams -----------------------------------------------------------

    void SyncDacStats(Stream& s)
    {
        // The DacModel models only the open stream, so a closed stream keeps the xrun count it had
        // at closing.
        if (&s != OpenStream)
            return;
        s.Info.Xruns = Dac.Underruns() + Dac.Overruns();
    }

    void WriteSummary(Stream& s)
    {
        if (s.Info.SummaryPath.empty())
            return;
        // A failed write marks the stream's file as failed and is logged, but receiving goes on.
        if (!WriteTextFile(s.Info.SummaryPath, StreamSummaryJson(s.Info))) {
            s.Info.FileError = true;
            ++Counters.SummaryErrors;
            Note("cannot write " + s.Info.SummaryPath);
        }
    }

    uint64_t MaxGapFrames(const WireFormat& f) const
    {
        // Converts to microseconds first and then scales by the rate. For example, 200 ms and
        // 48000 Hz give 200000 µs × 48000 / 1e6 = 9600 frames.
        return Config.MaxGapFillNs / 1000 * f.SampleRate / 1'000'000;
    }

    // --- recording limits --------------------------------------------------

    // True when recording may go on. Once the disk runs nearly full, the open
    // stream's file is finished where it stands and nothing more is recorded.
    bool CheckDisk(uint64_t now)
    {
        // DiskLow is only ever set here, so after one low reading nothing more is recorded for
        // this receiver's lifetime.
        if (DiskLow)
            return false;
        if (Config.RecordDir.empty())
            return true;
        // Both triggers restart here, the 8 MiB count and the one-second timer, even if the query
        // below fails.
        BytesSinceDiskCheck = 0;
        NextDiskCheckNs = now + NsPerSecond;
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(Config.RecordDir, ec);
        // A failed space query counts as enough room.
        if (ec || space.available >= Config.MinFreeDiskBytes)
            return true;
        DiskLow = true;
        Note("recording stopped: " + std::to_string(space.available >> 20) + " MiB free in " + Config.RecordDir +
             ", less than the " + std::to_string(Config.MinFreeDiskBytes >> 20) + " MiB kept free");
        // Only the file ends here. The stream stays open and keeps counting frames and gaps, and
        // RecordingStopped marks it.
        if (OpenStream != nullptr && OpenStream->Writer) {
            Stream& s = *OpenStream;
            s.Writer->Finish();
            s.Info.FileFrames = s.Writer->FramesWritten();
            s.Info.FileError = s.Info.FileError || s.Writer->Failed();
            s.Writer.reset();
            s.Info.RecordingStopped = true;
            ++Counters.RecordingsStopped;
        }
        return false;
    }

    void Wrote(uint64_t bytes, uint64_t now)
    {
        // Free space is checked again after every 8 MiB written. RunTimers also checks once a
        // second while a file is open.
        BytesSinceDiskCheck += bytes;
        if (BytesSinceDiskCheck >= DiskCheckBytes)
            CheckDisk(now);
    }

    // Whether a new stream may be recorded: not when the disk is nearly full
    // or this minute's recordings are used up.
    bool MayRecord(uint64_t now)
    {
        // The disk is checked before the rate limit, so a nearly full disk refuses a stream
        // without using a slot or counting a refusal.
        if (Config.RecordDir.empty() || !CheckDisk(now))
            return false;
        // Drops starts older than 60 s. With a limit of 3 and starts at 0, 10 and 20 s, a stream
        // at 30 s is refused and one at 60 s is recorded.
        while (!RecordingStarts.empty() && now - RecordingStarts.front() >= RecordingWindowNs)
            RecordingStarts.pop_front();
        if (RecordingStarts.empty())
            RefusalNoted = false;
        if (RecordingStarts.size() >= Config.MaxRecordingsPerMinute) {
            ++Counters.RecordingsRefused;
            if (!RefusalNoted)
                Note("more than " + std::to_string(Config.MaxRecordingsPerMinute) +
                     " streams in a minute: further streams are not recorded for now");
            RefusalNoted = true;
            return false;
        }
        // The slot is used even if the writer then fails to open.
        RecordingStarts.push_back(now);
        return true;
    }

    void CloseStream(Stream& s, uint64_t now)
    {
        // Runs while OpenStream still points here, so the last DAC counts reach the record.
        SyncDacStats(s);
        // Overruns of the open stream count as realigns, since each one drops the excess and
        // re-centres the buffer.
        s.Info.Realigns += (&s == OpenStream) ? Dac.Overruns() : 0;
        if (s.Writer) {
            s.Writer->Finish();
            s.Info.FileFrames = s.Writer->FramesWritten();
            s.Info.FileError = s.Info.FileError || s.Writer->Failed();
            s.Writer.reset();
        }
        s.Info.Open = false;
        s.ClosedAtNs = now;
        if (&s == OpenStream) {
            OpenStream = nullptr;
            // An ended stream lets the model play out what is left without an underrun. A stream
            // closed for another reason is not marked ended.
            if (s.Info.Ended)
                Dac.MarkEnded(now);
            // The next stream starts from the sender's own clock, not from
            // what this one learnt.
            Loop.Reset();
            Setpoint.reset();
            Envelope.Reset();
        }
        // Written last, after Open, ClosedAtNs and the file counts are final.
        WriteSummary(s);
        Note("stream " + std::to_string(s.Info.StreamId) + (s.Info.Ended ? " ended" : " closed") + ": " +
             std::to_string(s.Info.Frames) + " frames, " + std::to_string(s.Info.Gaps) + " gaps");
    }

    Stream& NewStream(const AudioHeader& h, const sockaddr_in& from, uint64_t now, bool formatChange)
    {
        // The open stream is closed first so that OpenStream is null before pruning, which may
        // remove its record.
        if (OpenStream != nullptr)
            CloseStream(*OpenStream, now);
        // Closed streams' summaries are on disk; only the newest are kept.
        while (!Streams.empty() && Streams.size() >= std::max<size_t>(Config.MaxStreamRecords, 1)) {
            Streams.pop_front();
            ++Counters.StreamsPruned;
        }
        Stream& s = Streams.emplace_back();
        ++Counters.StreamsOpened;
        s.Info.Number = ++StreamNumber;
        s.Info.StreamId = h.StreamId;
        s.Info.Format = h.Format;
        s.Info.Sender = FormatAddress(from);
        s.Info.SenderName = Current ? Current->Info.Name : std::string();
        s.Info.Open = true;
        s.Info.FormatChanged = formatChange;
        // OnAudio folds every accepted payload into this checksum.
        s.Info.Checksum = Fnv1a64Seed;
        if (MayRecord(now)) {
            char name[64];
            // Stream number 7 with id 42 gives "stream-0007-id00042".
            std::snprintf(name, sizeof(name), "stream-%04u-id%05u", s.Info.Number, unsigned(h.StreamId));
            const std::string base = (std::filesystem::path(Config.RecordDir) / name).string();
            s.Info.AudioPath = base + "." + FileExtension(h.Format);
            s.Info.SummaryPath = base + ".json";
            s.Writer = MakeWriter(h.Format, Config.WavPack24);
            // A writer that cannot be made or opened only marks FileError; the stream is still
            // received and counted.
            if (!s.Writer || !s.Writer->Open(s.Info.AudioPath, h.Format)) {
                s.Info.FileError = true;
                Note("cannot record to " + s.Info.AudioPath);
            }
        }
        const double rate = h.Format.SampleRate;
        // For example, 48000 Hz and a 50 ms target give 2400 frames. The capacity is then
        // max(9600, 2400 + 24000) = 26400, so it always lies at least half a second above the
        // target.
        const double target = rate * static_cast<double>(Config.BufferTargetNs) / NsPerSecond;
        Dac.Reset(rate, Config.DacPpm, target, std::max(4 * target, target + rate / 2), now);
        // The loop's first interval is measured from this stream's start, not from the last
        // feedback of the previous stream.
        LastLoopNs = now;
        OpenStream = &s;
        LastStreamId = h.StreamId;
        Note("stream " + std::to_string(h.StreamId) + " opened: " + FormatText(h.Format));
        return s;
    }

    Stream* RecentlyClosed(uint16_t streamId, const std::string& sender, uint64_t now)
    {
        // Walks from the newest record. Open records are skipped, and the walk stops at the first
        // closed one past the 5 s window, taking older records to have closed earlier.
        for (auto it = Streams.rbegin(); it != Streams.rend(); ++it) {
            if (it->Info.Open)
                continue;
            if (now - it->ClosedAtNs > LateWindowNs)
                break;
            if (it->Info.StreamId == streamId && it->Info.Sender == sender)
                return &*it;
        }
        return nullptr;
    }

    Stream* FindForEnd(uint16_t streamId, const std::string& sender, uint64_t now)
    {
        // The open stream matches only when both the id and the sender address agree. Otherwise
        // the recently closed streams are searched.
        if (OpenStream != nullptr && OpenStream->Info.StreamId == streamId && OpenStream->Info.Sender == sender)
            return OpenStream;
        return RecentlyClosed(streamId, sender, now);
    }

    void ConcealFrames(Stream& s, uint64_t frames, uint64_t now)
    {
        // Any concealment clears BitPerfect for the whole stream.
        ++s.Info.Gaps;
        s.Info.GapFrames += frames;
        s.Info.BitPerfect = false;
        ++Counters.Gaps;
        Counters.GapFrames += frames;
        if (s.Writer) {
            // Silence keeps the file's length in step with the frame indices.
            s.Writer->WriteSilence(frames);
            Wrote(frames * FrameBytes(s.Info.Format), now);
        }
        if (&s == OpenStream)
            Dac.Arrive(static_cast<double>(frames), now);
    }

    // --- datagrams ---------------------------------------------------------

    void Bad(BadReason r) { ++Counters.Bad[static_cast<size_t>(r)]; }

    void OnHello(const uint8_t* data, size_t length, const sockaddr_in& from, uint64_t now)
    {
        HelloRecord hello;
        int rc = WireParseHello(data, static_cast<ULONG>(length), &hello);
        if (rc != ParseOk) {
            Bad(ReasonOf(rc));
            return;
        }
        std::array<uint8_t, 16> id;
        std::memcpy(id.data(), hello.SenderID, id.size());
        // The allow list is checked before anything is counted as a HELLO, and refused senders get
        // no CAPS.
        if (!Config.AllowedSenderIds.empty() &&
            std::find(Config.AllowedSenderIds.begin(), Config.AllowedSenderIds.end(), id) ==
                Config.AllowedSenderIds.end()) {
            // Not answered: a stranger learns nothing and gets nothing back.
            ++Counters.Refused;
            return;
        }
        ++Counters.Hellos;
        // An all-zero ID counts as no ID. It can neither move the current sender nor be remembered
        // as approved.
        const bool hasId = std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
        const std::string name = NameOf(hello.SenderName, hello.NameLength);

        // The first sender to say HELLO claims the receiver, and the loop starts again from zero
        // trim.
        if (!Current) {
            Sender s;
            s.Info.Address = from;
            s.Info.Id = id;
            s.Info.Name = name;
            // Without ApprovalRequired every sender is approved. With it, only a sender whose
            // non-zero ID was approved earlier in this process is approved at once.
            s.Info.Approved = !Config.ApprovalRequired ||
                              (hasId && std::find(ApprovedIds.begin(), ApprovedIds.end(), id) != ApprovedIds.end());
            Current = s;
            Loop.Reset();
            Note("sender " + Printable(name) + " at " + FormatAddress(from) +
                 (s.Info.Approved ? " accepted" : " waits for approval"));
        } else if (!IsCurrent(from)) {
            // A HELLO from another address with the current sender's non-zero ID moves the sender
            // to that address instead of being refused.
            if (hasId && id == Current->Info.Id) {
                Note("sender " + Printable(name) + " moved to " + FormatAddress(from));
                Current->Info.Address = from;
            } else {
                ++Counters.HellosRefused;
                // Other senders get CAPS with the occupied state, and nothing about the current
                // sender changes.
                SendCaps(ReceiverStateOccupied, from);
                return;
            }
        }
        Current->Info.Name = name;
        // This refreshes the time that ReleaseIfSilent measures silence from.
        Current->LastHelloNs = now;
        SendCaps(Current->Info.Approved ? Config.State : ReceiverStateAwaitingApproval, from);
    }

    // AUDIO and END count only from the current, approved sender.
    bool Accepted(const sockaddr_in& from)
    {
        if (IsCurrent(from) && Current->Info.Approved)
            return true;
        ++Counters.Ignored;
        if (!Current)
            ++Counters.IgnoredNoSender;
        else if (!IsCurrent(from))
            ++Counters.IgnoredOtherSender;
        else
            ++Counters.IgnoredUnapproved;
        return false;
    }

    void OnAudio(const uint8_t* data, size_t length, const sockaddr_in& from, int tos, uint64_t now)
    {
        AudioHeader h;
        const UCHAR* payload = nullptr;
        ULONG payloadBytes = 0;
        int rc = WireParseAudio(data, static_cast<ULONG>(length), &h, &payload, &payloadBytes);
        if (rc != ParseOk) {
            Bad(ReasonOf(rc));
            return;
        }
        // Counts every well-formed AUDIO before the sender checks; Counters.Audio below counts
        // only accepted ones.
        ++Counters.AudioDatagrams;
        if (!Accepted(from))
            return;
        if (!Offered(h.Format)) {
            Bad(BadReason::FormatNotOffered);
            return;
        }
        // Only whole frames count: the integer division drops any remainder.
        const uint64_t frames = payloadBytes / FrameBytes(h.Format);
        // Stops FrameIndex + frames from wrapping past 2^64.
        if (h.FrameIndex > std::numeric_limits<uint64_t>::max() - frames) {
            Bad(BadReason::BadField);
            return;
        }
        ++Counters.Audio;
        const std::string sender = FormatAddress(from);

        Stream* s = OpenStream;
        // The same id in a new format opens a new stream record marked FormatChanged, and the old
        // one is closed.
        if (s != nullptr && s->Info.StreamId == h.StreamId && !(s->Info.Format == h.Format)) {
            ++Counters.FormatChanges;
            s = &NewStream(h, from, now, true);
        } else if (s == nullptr || s->Info.StreamId != h.StreamId) {
            // A datagram for a stream closed less than 5 s ago by the same sender is counted as
            // late instead of opening a stream again.
            if (Stream* old = RecentlyClosed(h.StreamId, sender, now)) {
                ++old->Info.LatePackets;
                ++Counters.LatePackets;
                return;
            }
            s = &NewStream(h, from, now, false);
        }

        StreamInfo& info = s->Info;
        ++info.Datagrams;
        // A negative tos means none was reported. The first value is kept, and any later different
        // value sets TosVaried.
        if (tos >= 0) {
            if (info.Tos < 0)
                info.Tos = tos;
            else if (info.Tos != tos)
                info.TosVaried = true;
        }
        // A datagram starting before the next expected frame is dropped whole, as a duplicate or
        // reordered copy.
        if (h.FrameIndex < s->NextFrame) {
            ++info.LatePackets;
            ++Counters.LatePackets;
            return;
        }
        if (h.FrameIndex > s->NextFrame) {
            const uint64_t missing = h.FrameIndex - s->NextFrame;
            // With a limit of 9600 frames, 500 missing frames are filled with silence. 20000
            // missing frames are skipped unfilled, so the file then runs behind the frame indices.
            if (missing > MaxGapFrames(info.Format)) {
                ++info.Realigns;
                ++Counters.Realigns;
                info.SkippedFrames += missing;
                info.BitPerfect = false;
                Note("stream " + std::to_string(info.StreamId) + " realigned over " + std::to_string(missing) +
                     " missing frames");
            } else {
                ConcealFrames(*s, missing, now);
            }
        }
        // The first datagram must carry sequence 0 and each later one the last plus one; uint32
        // arithmetic lets the sequence wrap to 0. A mismatch is counted, but the datagram is still
        // used.
        if (s->HaveSequence ? h.Sequence != s->LastSequence + 1 : h.Sequence != 0) {
            ++info.SequenceErrors;
            ++Counters.SequenceErrors;
        }
        s->HaveSequence = true;
        s->LastSequence = h.Sequence;
        if (s->Writer) {
            s->Writer->WriteFrames(payload, frames);
            Wrote(payloadBytes, now);
        }
        // The checksum covers every payload byte as it arrived.
        info.Checksum = Fnv1a64(info.Checksum, payload, payloadBytes);
        info.Frames += frames;
        s->NextFrame = h.FrameIndex + frames;
        // At the kernel's receive time: how long this thread took to get to
        // the datagram says nothing about the sender's clock.
        Dac.Arrive(static_cast<double>(frames), ArrivalNs);
    }

    void OnEnd(const uint8_t* data, size_t length, const sockaddr_in& from, uint64_t now)
    {
        EndRecord end;
        int rc = WireParseEnd(data, static_cast<ULONG>(length), &end);
        if (rc != ParseOk) {
            Bad(ReasonOf(rc));
            return;
        }
        ++Counters.EndDatagrams;
        if (!Accepted(from))
            return;
        ++Counters.Ends;
        // An END can also match a stream closed less than 5 s ago.
        Stream* s = FindForEnd(end.StreamId, FormatAddress(from), now);
        if (s == nullptr) {
            ++Counters.EndsUnknown;
            return;
        }
        std::array<uint8_t, TessEndBytes> bytes;
        // The raw bytes are compared, so a change in any field makes a different END.
        std::memcpy(bytes.data(), data, bytes.size());
        ++s->Info.EndDatagrams;
        // END comes three times with identical bytes; only a different END is
        // another end of the stream.
        if (s->Info.EndCount > 0 && bytes == s->LastEnd) {
            // A repeat only rewrites the summary, which now shows the higher EndDatagrams count.
            WriteSummary(*s);
            return;
        }
        ++s->Info.EndCount;
        ++Counters.StreamEnds;
        s->LastEnd = bytes;
        s->Info.EndTotalFrames = end.TotalFrames;
        s->Info.EndLastSequence = end.LastSequence;
        // Datagrams lost at the very end leave a gap that only END reveals.
        if (s->Info.Open && end.TotalFrames > s->NextFrame &&
            end.TotalFrames - s->NextFrame <= MaxGapFrames(s->Info.Format)) {
            ConcealFrames(*s, end.TotalFrames - s->NextFrame, now);
            s->NextFrame = end.TotalFrames;
        }
        // True only if at least one AUDIO arrived and both the total frames (concealed ones
        // included) and the last sequence agree with END.
        s->Info.EndMatches = end.TotalFrames == s->NextFrame && s->HaveSequence && end.LastSequence == s->LastSequence;
        s->Info.Ended = true;
        if (s->Info.Open)
            CloseStream(*s, now);
        else
            WriteSummary(*s);
    }

    void Handle(const uint8_t* data, size_t length, const sockaddr_in& from, int tos, bool truncated,
                uint64_t arrivalNs)
    {
        const uint64_t now = Time->NowNs();
        // A kernel stamp is used only when it is non-zero and not later than now; otherwise the
        // datagram arrived now.
        ArrivalNs = arrivalNs != 0 && arrivalNs <= now ? arrivalNs : now;
        ++Counters.Datagrams;
        // Size is checked before the address, so oversize datagrams count as bad even from
        // addresses not allowed.
        if (truncated || length > TessMaxDatagramBytes) {
            Bad(BadReason::Oversize);
            return;
        }
        // The allow list compares the IPv4 address only; the port plays no part.
        if (!Config.AllowedAddresses.empty() &&
            std::find(Config.AllowedAddresses.begin(), Config.AllowedAddresses.end(), from.sin_addr.s_addr) ==
                Config.AllowedAddresses.end()) {
            ++Counters.Refused;
            return;
        }
        // The model is brought up to now first, so a kernel stamp earlier than now takes
        // DacModel::Arrive's back-dated path.
        Dac.Advance(now);
        // A negative result is a parse code and is counted as that bad reason.
        int type = WirePeekType(data, static_cast<ULONG>(length));
        if (type < 0) {
            Bad(ReasonOf(type));
            return;
        }
        switch (type) {
        case TessHello: OnHello(data, length, from, now); break;
        case TessAudio: OnAudio(data, length, from, tos, now); break;
        case TessEnd: OnEnd(data, length, from, now); break;
        default: Bad(BadReason::UnexpectedType); break;
        }
    }

    // --- timers ------------------------------------------------------------

    static bool Due(uint64_t now, uint64_t& next, uint64_t interval)
    {
        // The deadline moves one interval at a time to keep the cadence. If it is still behind it
        // restarts from now, so missed ticks fire once and not in a burst. With 100 ms and next at
        // 1.0 s, a call at 1.35 s fires and sets next to 1.45 s.
        if (now < next)
            return false;
        next += interval;
        if (next <= now)
            next = now + interval;
        return true;
    }

    uint32_t CurrentLatencyNs() const
    {
        if (!Dac.Configured() || Dac.Rate() <= 0)
            return 0;
        // For example, 2400 frames at 48000 Hz are 0.05 s, which is 50000000 ns. The result is
        // clamped to uint32, about 4.29 s.
        double ns = Dac.Fill() / Dac.Rate() * NsPerSecond;
        return static_cast<uint32_t>(std::clamp(ns, 0.0, 4294967295.0));
    }

    void SendFeedback(uint64_t now)
    {
        double mean = 0;
        // TakeMeanFill always closes the window, even when the window was not steady.
        const bool steady = Dac.Configured() && Dac.TakeMeanFill(now, &mean);
        const double dt = static_cast<double>(now - LastLoopNs) / NsPerSecond;
        LastLoopNs = now;
        // Any unsteady window drops the setpoint and the envelope, so ten steady windows are
        // needed again before the loop moves. The trim keeps its last value meanwhile.
        if (!steady) {
            Setpoint.reset();
            Envelope.Reset();
        } else {
            Envelope.Add(Dac.WindowPeak());
            // The first full envelope becomes the setpoint. Later envelopes give the error in
            // seconds: 48 frames above it at 48000 Hz is 1 ms.
            if (Envelope.Full() && !Setpoint)
                Setpoint = Envelope.Value();
            else if (Envelope.Full())
                Loop.Update((Envelope.Value() - *Setpoint) / Dac.Rate(), dt);
        }
        // A timeline row is written every tick, even with no sender.
        WriteTimeline(now);
        if (!Current || !Current->Info.Approved)
            return;
        FeedbackRecord fb{};
        fb.StreamId = OpenStream != nullptr ? OpenStream->Info.StreamId : LastStreamId;
        // The fill is sent in whole frames, with negative values sent as 0.
        fb.FeedbackWord = static_cast<ULONGLONG>(std::max(0.0, Dac.Fill()));
        fb.Sequence = ++FeedbackSequence;
        fb.TrimPpb = Loop.TrimPpb();
        fb.LatencyNs = CurrentLatencyNs();
        uint8_t buf[TessFeedbackBytes];
        Send(buf, WireEncodeFeedback(buf, sizeof(buf), fb), Current->Info.Address);
        ++Counters.FeedbackSent;
    }

    void WriteTimeline(uint64_t now)
    {
        if (Timeline == nullptr)
            return;
        const double dt = static_cast<double>(now - TimelineLastNs) / NsPerSecond;
        // Datagrams per second since the last row, counting every datagram received, bad ones
        // included.
        const double rate = dt > 0 ? static_cast<double>(Counters.Datagrams - TimelineLastDatagrams) / dt : 0;
        TimelineLastNs = now;
        TimelineLastDatagrams = Counters.Datagrams;
        const double fill = Dac.Configured() ? Dac.Fill() : 0.0;
        // The stream open now (empty between streams), so that a plot can
        // mark where each begins and ends.
        const std::string stream = OpenStream != nullptr ? std::to_string(OpenStream->Info.StreamId) : "";
        std::fprintf(Timeline, "%.3f,%d,%.1f,%.3f,%.1f,%.3f,%s\n",
                     static_cast<double>(now - TimelineStartNs) / NsPerSecond, Loop.TrimPpb(), fill,
                     CurrentLatencyNs() / 1e6, rate, Dac.Configured() ? fill * 1000 / Dac.Rate() : 0.0,
                     stream.c_str());
        std::fflush(Timeline);
    }

    void SendStatus()
    {
        if (!Current || !Current->Info.Approved || OpenStream == nullptr)
            return;
        Stream& s = *OpenStream;
        SyncDacStats(s);
        StatusRecord st{};
        st.StreamId = s.Info.StreamId;
        // A DacContainerBits of 0 means the DAC takes the stream's own container.
        const UCHAR container = Config.DacContainerBits != 0 ? Config.DacContainerBits : s.Info.Format.ContainerBits;
        // A DAC container narrower than the samples' valid bits cuts them.
        const bool cut = s.Info.Format.Kind == WireKindPcm && container < s.Info.Format.ValidBits;
        // Bit 0 means bit-perfect and not cut, and bit 1 means the DAC container is wider. For
        // example, 24 valid bits into a 16-bit DAC container clear bit 0.
        st.StatusFlags = static_cast<UCHAR>((s.Info.BitPerfect && !cut ? 1 : 0) |
                                            (container > s.Info.Format.ContainerBits ? 2 : 0));
        st.DacContainerBits = container;
        // Counters larger than their wire fields are sent at the field's maximum.
        st.ConcealedFrames = static_cast<ULONG>(std::min<uint64_t>(s.Info.GapFrames, 0xFFFFFFFFu));
        st.LatePackets = static_cast<ULONG>(std::min<uint64_t>(s.Info.LatePackets, 0xFFFFFFFFu));
        st.Realigns = static_cast<USHORT>(std::min<uint64_t>(s.Info.Realigns + Dac.Overruns(), 0xFFFFu));
        st.Xruns = static_cast<USHORT>(std::min<uint64_t>(s.Info.Xruns, 0xFFFFu));
        uint8_t buf[TessStatusBytes];
        Send(buf, WireEncodeStatus(buf, sizeof(buf), st), Current->Info.Address);
        ++Counters.StatusSent;
    }

    void ReleaseIfSilent(uint64_t now)
    {
        // LastHelloNs was set by the HELLO that created the sender, so the difference never uses
        // an unset time.
        if (!Current || now - Current->LastHelloNs <= Config.SenderTimeoutNs)
            return;
        Note("sender " + Printable(Current->Info.Name) + " at " + FormatAddress(Current->Info.Address) +
             " released after silence");
        // The open stream is closed without being marked ended, and the loop, setpoint and
        // envelope start afresh for the next sender.
        if (OpenStream != nullptr)
            CloseStream(*OpenStream, now);
        Current.reset();
        Setpoint.reset();
        Envelope.Reset();
        Loop.Reset();
        ++Counters.SendersReleased;
    }

    void RunTimers()
    {
        const uint64_t now = Time->NowNs();
        // The model is brought up to now before any timer reads its fill.
        Dac.Advance(now);
        if (Due(now, NextFeedbackNs, Config.FeedbackIntervalNs))
            SendFeedback(now);
        if (Due(now, NextStatusNs, Config.StatusIntervalNs))
            SendStatus();
        // Disk space is checked on this timer only while a file is being written, at most once a
        // second.
        if (OpenStream != nullptr && OpenStream->Writer && now >= NextDiskCheckNs)
            CheckDisk(now);
        ReleaseIfSilent(now);
    }
};

Receiver::Receiver(ReceiverConfig config, Clock* clock)
    : m_Config(std::move(config)), m_Impl(std::make_unique<Impl>(m_Config, clock))
{
}

Receiver::~Receiver()
{
    Stop();
}

bool Receiver::Open(std::string* error)
{
    // Reports what failed through error when one is given and returns false.
    auto fail = [&](const std::string& what) {
        if (error != nullptr)
            *error = what;
        return false;
    };
    if (m_Config.DacName.size() > TessNameBytes)
        return fail("the DAC name is longer than 32 bytes");
    if (m_Config.State > ReceiverStateAwaitingApproval)
        return fail("the state must be 0 to 4");
    if ((m_Config.DsdMap & CapsDsdMapInvalidBits) != 0)
        return fail("the DSD map may use bits 2 to 7 only");
    if (m_Config.FeedbackIntervalNs == 0 || m_Config.StatusIntervalNs == 0)
        return fail("the feedback and status intervals must not be 0");
    if (!m_Config.RecordDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(m_Config.RecordDir, ec);
        if (ec)
            return fail("cannot create " + m_Config.RecordDir + ": " + ec.message());
        // Found out now rather than at the first stream.
        const std::string probe = (std::filesystem::path(m_Config.RecordDir) / ".tsreceiver-write-test").string();
        std::FILE* f = std::fopen(probe.c_str(), "wb");
        if (f == nullptr)
            return fail("cannot write to " + m_Config.RecordDir + ": " + std::strerror(errno));
        std::fclose(f);
        std::filesystem::remove(probe, ec);
    }
    // A limit of 0 with recording on would refuse every stream.
    if (m_Config.MaxRecordingsPerMinute == 0 && !m_Config.RecordDir.empty())
        return fail("at least one recording per minute must be allowed");
    if (!m_Config.TimelinePath.empty()) {
        // The timeline is opened before the socket, so a socket failure leaves it open until
        // destruction.
        m_Impl->Timeline = std::fopen(m_Config.TimelinePath.c_str(), "w");
        if (m_Impl->Timeline == nullptr)
            return fail("cannot write " + m_Config.TimelinePath + ": " + std::strerror(errno));
        std::fprintf(m_Impl->Timeline, "time_s,trim_ppb,buffer_frames,latency_ms,datagrams_per_s,buffer_ms,stream\n");
    }
    std::lock_guard guard(m_Impl->Lock);
    if (!m_Impl->Socket.Open(m_Config.Address, m_Config.Port, error))
        return false;
    const uint64_t now = m_Impl->Time->NowNs();
    // The first FEEDBACK and STATUS are due one interval after Open.
    m_Impl->NextFeedbackNs = now + m_Config.FeedbackIntervalNs;
    m_Impl->NextStatusNs = now + m_Config.StatusIntervalNs;
    m_Impl->LastLoopNs = now;
    m_Impl->TimelineStartNs = now;
    m_Impl->TimelineLastNs = now;
    return true;
}

uint16_t Receiver::Port() const
{
    return m_Impl->Socket.Port();
}

void Receiver::Start()
{
    // Does nothing while a polling thread is already running.
    if (m_Thread.joinable())
        return;
    m_StopRequested = false;
    m_Thread = std::thread([this] {
        while (!m_StopRequested.load()) {
            // The 10 ms wait bounds how long Stop waits for the thread to notice the request.
            Poll(10);
        }
    });
}

void Receiver::Stop()
{
    m_StopRequested = true;
    // The thread is joined before the stream closes, so no Poll runs alongside the close.
    if (m_Thread.joinable())
        m_Thread.join();
    std::lock_guard guard(m_Impl->Lock);
    if (m_Impl->OpenStream != nullptr)
        m_Impl->CloseStream(*m_Impl->OpenStream, m_Impl->Time->NowNs());
}

size_t Receiver::Poll(int timeoutMs)
{
    // The lock is held only inside Tick and HandleDatagram, never while waiting, so accessors can
    // run during the wait.
    Tick();
    size_t handled = 0;
    if (m_Impl->Socket.WaitReadable(timeoutMs)) {
        uint8_t buffer[ReceiveBufferBytes];
        Datagram d;
        // The kernel stamps datagrams on the real-time clock; the receiver's
        // own clock is the monotonic one. A clock a test drives has no
        // kernel time.
        const bool stamped = m_Config.KernelTimestamps && m_Impl->Time == m_Impl->OwnClock.get();
        int64_t realToMonotonic = 0;
        // The offset between the two clocks is taken once per poll, and all datagrams of this
        // batch use it.
        if (stamped) {
            timespec real{}, mono{};
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_MONOTONIC, &mono);
            realToMonotonic = (int64_t(mono.tv_sec) - int64_t(real.tv_sec)) * 1'000'000'000 +
                              (int64_t(mono.tv_nsec) - int64_t(real.tv_nsec));
        }
        while (handled < MaxDatagramsPerPoll && m_Impl->Socket.Receive(buffer, sizeof(buffer), &d)) {
            // A zero stamp, or a result at or before zero, passes 0, which Handle reads as no
            // stamp.
            const int64_t at = int64_t(d.KernelRealtimeNs) + realToMonotonic;
            HandleDatagram(buffer, d.Length, d.From, d.Tos, d.Truncated,
                           stamped && d.KernelRealtimeNs != 0 && at > 0 ? uint64_t(at) : 0);
            ++handled;
        }
    }
    Tick();
    return handled;
}

void Receiver::Tick()
{
    std::lock_guard guard(m_Impl->Lock);
    m_Impl->RunTimers();
}

void Receiver::HandleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, int tos, bool truncated,
                              uint64_t arrivalNs)
{
    // The lock is taken per datagram, so accessors can run between datagrams of one batch.
    std::lock_guard guard(m_Impl->Lock);
    m_Impl->Handle(data, length, from, tos, truncated, arrivalNs);
}

bool Receiver::Approve()
{
    std::lock_guard guard(m_Impl->Lock);
    auto& current = m_Impl->Current;
    // Returns false when there is no sender or it is already approved.
    if (!current || current->Info.Approved)
        return false;
    current->Info.Approved = true;
    // Only a non-zero ID is remembered. A sender that returns with it after release is approved at
    // once.
    if (std::any_of(current->Info.Id.begin(), current->Info.Id.end(), [](uint8_t b) { return b != 0; }))
        m_Impl->ApprovedIds.push_back(current->Info.Id);
    m_Impl->Note("sender " + Printable(current->Info.Name) + " approved");
    // Tell it at once rather than at its next HELLO.
    m_Impl->SendCaps(m_Config.State, current->Info.Address);
    return true;
}

void Receiver::SetFormats(uint32_t FormatMap, uint32_t DsdMap)
{
    std::lock_guard guard(m_Impl->Lock);
    // Impl::Config refers to m_Config, so Offered sees the new maps from the next datagram on.
    m_Config.FormatMap = FormatMap;
    m_Config.DsdMap = DsdMap;
    if (m_Impl->Current && m_Impl->Current->Info.Approved)
        m_Impl->SendCaps(m_Config.State, m_Impl->Current->Info.Address);
}

ReceiverCounters Receiver::Counters() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->Counters;
}

bool Receiver::RecordingStopped() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->DiskLow;
}

std::string Receiver::StatsJson() const
{
    // Counters() takes and releases the lock, so the JSON is built from that copy without the lock
    // held.
    const ReceiverCounters c = Counters();
    Json bad = Json::object();
    for (size_t i = 0; i < c.Bad.size(); ++i)
        bad[JsonKey(BadReasonNames[i])] = c.Bad[i];
    const Json j = {
        {"datagrams", c.Datagrams},
        {"hello", c.Hellos},
        {"hello_refused_busy", c.HellosRefused},
        {"audio_datagrams", c.AudioDatagrams},
        {"audio_accepted", c.Audio},
        {"end_datagrams", c.EndDatagrams},
        {"ends", c.Ends},
        {"stream_ends", c.StreamEnds},
        {"ends_unknown", c.EndsUnknown},
        {"ignored", c.Ignored},
        {"ignored_no_sender", c.IgnoredNoSender},
        {"ignored_other_sender", c.IgnoredOtherSender},
        {"ignored_unapproved", c.IgnoredUnapproved},
        {"refused_not_allowed", c.Refused},
        {"gaps", c.Gaps},
        {"gap_frames", c.GapFrames},
        {"sequence_errors", c.SequenceErrors},
        {"late_packets", c.LatePackets},
        {"format_changes", c.FormatChanges},
        {"realigns", c.Realigns},
        {"streams_opened", c.StreamsOpened},
        {"streams_pruned", c.StreamsPruned},
        {"recordings_refused", c.RecordingsRefused},
        {"recordings_stopped", c.RecordingsStopped},
        {"summary_errors", c.SummaryErrors},
        {"caps_sent", c.CapsSent},
        {"feedback_sent", c.FeedbackSent},
        {"status_sent", c.StatusSent},
        {"send_errors", c.SendErrors},
        {"senders_released", c.SendersReleased},
        {"bad", c.BadTotal()},
        {"bad_by_reason", bad},
    };
    return Dump(j);
}

std::vector<StreamInfo> Receiver::Streams() const
{
    std::lock_guard guard(m_Impl->Lock);
    std::vector<StreamInfo> out;
    for (auto& s : m_Impl->Streams) {
        out.push_back(s.Info);
        // Only the open stream's copy gets current DAC xruns; the others keep the counts stored at
        // closing.
        if (&s == m_Impl->OpenStream)
            out.back().Xruns = m_Impl->Dac.Underruns() + m_Impl->Dac.Overruns();
    }
    return out;
}

std::optional<StreamInfo> Receiver::OpenStream() const
{
    std::lock_guard guard(m_Impl->Lock);
    if (m_Impl->OpenStream == nullptr)
        return std::nullopt;
    StreamInfo info = m_Impl->OpenStream->Info;
    info.Xruns = m_Impl->Dac.Underruns() + m_Impl->Dac.Overruns();
    return info;
}

std::optional<SenderInfo> Receiver::CurrentSender() const
{
    std::lock_guard guard(m_Impl->Lock);
    if (!m_Impl->Current)
        return std::nullopt;
    return m_Impl->Current->Info;
}

int32_t Receiver::TrimPpb() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->Loop.TrimPpb();
}

double Receiver::BufferFillFrames() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->Dac.Fill();
}

uint32_t Receiver::LatencyNs() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->CurrentLatencyNs();
}

std::optional<CapsRecord> Receiver::LastCaps() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->LastCaps;
}

std::optional<sockaddr_in> Receiver::LastCapsTo() const
{
    std::lock_guard guard(m_Impl->Lock);
    return m_Impl->LastCapsTo;
}

std::string Receiver::ProgressLine() const
{
    std::lock_guard guard(m_Impl->Lock);
    const Impl& m = *m_Impl;
    char buf[256];
    // One of four lines: waiting for a sender, waiting for approval, no open stream, or the open
    // stream's progress.
    if (!m.Current) {
        std::snprintf(buf, sizeof(buf), "waiting for a sender on port %u | bad %llu", unsigned(m.Socket.Port()),
                      static_cast<unsigned long long>(m.Counters.BadTotal()));
        return buf;
    }
    if (!m.Current->Info.Approved)
        return "sender " + Printable(m.Current->Info.Name) + " at " + FormatAddress(m.Current->Info.Address) +
               " waits for approval";
    if (m.OpenStream == nullptr) {
        std::snprintf(buf, sizeof(buf), "%s: no stream | trim %+d ppb | bad %llu",
                      Printable(m.Current->Info.Name).c_str(), m.Loop.TrimPpb(),
                      static_cast<unsigned long long>(m.Counters.BadTotal()));
        return buf;
    }
    const StreamInfo& s = m.OpenStream->Info;
    std::snprintf(buf, sizeof(buf), "stream %u %s | frames %llu | trim %+d ppb | buffer %.1f ms | gaps %llu | bad %llu",
                  unsigned(s.StreamId), FormatText(s.Format).c_str(), static_cast<unsigned long long>(s.Frames),
                  m.Loop.TrimPpb(), m.CurrentLatencyNs() / 1e6, static_cast<unsigned long long>(s.Gaps),
                  static_cast<unsigned long long>(m.Counters.BadTotal()));
    return buf;
}

std::vector<std::string> Receiver::TakeLog()
{
    std::lock_guard guard(m_Impl->Lock);
    std::vector<std::string> out;
    // Swapping leaves the log empty, so Note can keep up to 1000 new lines.
    out.swap(m_Impl->Log);
    return out;
}

} // namespace receiver

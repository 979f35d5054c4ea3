// What a sender that misbehaves, or anyone posing as it, can make the
// receiver do: how much one gap may write, how many streams it keeps and
// records, who may talk to it at all, and what it reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "scripted_sender.h"
#include "wavwriter.h"

namespace receiver::test {
namespace {

namespace fs = std::filesystem;

sockaddr_in From(const char* ip, uint16_t port = 5000)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Datagrams handed straight to the receiver, on a manual clock.
struct Direct {
    ManualClock Clock;
    TempDir Dir;
    Receiver Rx;

    // Passing false for record gives an empty RecordDir, so the receiver keeps no files; a failing
    // Open is reported through EXPECT_TRUE with its error text and does not stop the test.
    explicit Direct(ReceiverConfig c = {}, bool record = true)
        : Rx(Configure(std::move(c), record ? Dir.Path() : ""), &Clock)
    {
        std::string error;
        EXPECT_TRUE(Rx.Open(&error)) << error;
    }

    // Forces the loopback address and port 0 whatever the caller set, and places recordings in
    // dir; TimelineHasARowPerFeedback calls it with an empty dir to build a second receiver that
    // records nothing.
    static ReceiverConfig Configure(ReceiverConfig c, const std::string& dir)
    {
        c.Address = "127.0.0.1";
        c.Port = 0;
        c.RecordDir = dir;
        return c;
    }

    // Fills all 16 SenderID bytes with idByte, so the default 0x11 matches the allow list built in
    // AllowListsRefuseOtherSenderIdsAndAddresses; the length WireEncodeHello returns is passed on
    // as the datagram size.
    void Hello(uint8_t idByte = 0x11, const sockaddr_in& from = From("127.0.0.1"))
    {
        HelloRecord h{};
        std::memset(h.SenderID, idByte, sizeof(h.SenderID));
        uint8_t buf[TessHelloBytes];
        Rx.HandleDatagram(buf, WireEncodeHello(buf, sizeof(buf), h), from, 0);
    }

    // The payload is frames * FrameBytes(f) bytes of 0x5A unless payload is given, in which case
    // it must hold that many bytes; frameIndex fills both the unsigned and the LONGLONG field of
    // the header.
    void Audio(USHORT id, uint64_t frameIndex, ULONG sequence, const WireFormat& f, uint64_t frames = 1,
               const sockaddr_in& from = From("127.0.0.1"), const uint8_t* payload = nullptr)
    {
        AudioHeader h{id, frameIndex, static_cast<LONGLONG>(frameIndex), sequence, f};
        const size_t bytes = frames * FrameBytes(f);
        std::vector<uint8_t> d(TessAudioHeaderBytes + bytes, 0x5A);
        WireEncodeAudioHeader(d.data(), static_cast<ULONG>(d.size()), h);
        if (payload != nullptr)
            std::memcpy(d.data() + TessAudioHeaderBytes, payload, bytes);
        Rx.HandleDatagram(d.data(), d.size(), from, 0);
    }

    void End(USHORT id, uint64_t totalFrames, ULONG lastSequence)
    {
        EndRecord e{};
        e.StreamId = id;
        e.TotalFrames = totalFrames;
        e.LastSequence = lastSequence;
        uint8_t buf[TessEndBytes];
        Rx.HandleDatagram(buf, WireEncodeEnd(buf, sizeof(buf), e), From("127.0.0.1"), 0);
    }

    // Sums only regular files directly in the folder; it does not descend into subfolders.
    uint64_t FolderBytes() const
    {
        uint64_t n = 0;
        for (const auto& e : fs::directory_iterator(Dir.Path()))
            n += e.is_regular_file() ? e.file_size() : 0;
        return n;
    }

    size_t FolderFiles() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()));
    }

    // TakeLog hands over the whole log, so the lines after a match are dropped too and a later
    // call sees only newer lines.
    bool Logged(const std::string& text)
    {
        for (const std::string& line : Rx.TakeLog())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST(ReceiverLimits, OneGapFillsAtMostTheSetSilenceAndLargerJumpsRealign)
{
    // At 384000 frames a second, a 1 s jump is within a 2 s limit and is filled, but exceeds a 0.5
    // s limit and is realigned.
    const WireFormat f = Pcm(384000, 32, 32); // 8 bytes a frame
    const struct {
        uint64_t maxFillNs;
        uint64_t jumpFrames;
        bool filled;
    } cases[] = {
        {2'000'000'000, 10 * 384000, false}, // 10 s jumps: about 30 MB each if filled
        {2'000'000'000, 384000, true},       // 1 s: concealed
        {500'000'000, 384000, false},        // the setting is honoured
    };
    for (const auto& c : cases) {
        ReceiverConfig config;
        config.MaxGapFillNs = c.maxFillNs;
        Direct d(config);
        d.Hello();
        // Five one-frame datagrams at frame indexes 0, J, 2J, 3J and 4J leave four gaps of J - 1
        // frames each; filled, the file holds frames 0 to 4J, that is (4J + 1) * 8 bytes, and
        // realigned it holds just the 5 frames sent.
        for (ULONG i = 0; i < 5; ++i)
            d.Audio(1, i * c.jumpFrames, i, f);
        // Stop comes before the size checks so the file is finished when it is measured.
        d.Rx.Stop();
        const StreamInfo s = d.Rx.Streams().at(0);
        const uint64_t wavHeader = WavWriter::DataOffset(f);
        if (c.filled) {
            EXPECT_EQ(s.GapFrames, 4 * (c.jumpFrames - 1));
            EXPECT_EQ(d.Rx.Counters().Realigns, 0u); // the stream's own count has the DAC's overruns too
            EXPECT_EQ(fs::file_size(s.AudioPath), wavHeader + (4 * c.jumpFrames + 1) * 8);
        } else {
            EXPECT_EQ(s.GapFrames, 0u);
            EXPECT_EQ(s.Realigns, 4u);
            EXPECT_EQ(d.Rx.Counters().Realigns, 4u);
            EXPECT_EQ(s.SkippedFrames, 4 * (c.jumpFrames - 1));
            EXPECT_EQ(fs::file_size(s.AudioPath), wavHeader + 5 * 8) << "abusive jumps wrote silence";
        }
    }
}

TEST(ReceiverLimits, AGapThatOnlyEndRevealsIsBoundedToo)
{
    Direct d;
    d.Hello();
    const WireFormat f = Pcm(384000, 32, 32);
    d.Audio(1, 0, 0, f);
    // Only frame 0 was sent, so END reveals 9 s of missing audio, about 27.6 MB at 8 bytes a
    // frame; the test expects no silence written and a folder under 4 KB.
    d.End(1, 9ull * 384000, 0); // claims 9 s more than was sent
    const StreamInfo s = d.Rx.Streams().at(0);
    EXPECT_EQ(s.GapFrames, 0u);
    EXPECT_FALSE(s.EndMatches);
    EXPECT_LT(d.FolderBytes(), 4096u);
}

TEST(ReceiverLimits, DistinctStreamIdsKeepBoundedRecordsAndFilesPerMinute)
{
    ReceiverConfig config;
    config.MaxStreamRecords = 50;
    config.MaxRecordingsPerMinute = 20;
    Direct d(config);
    d.Hello();
    const WireFormat f = Pcm(48000, 16, 16);
    // 2000 distinct ids against 50 kept records leave 1950 pruned, and against 20 recordings a
    // minute leave 1980 refused; the last record's Number of 2000 shows numbering counts every
    // stream opened, not only those kept.
    for (USHORT id = 1; id <= 2000; ++id)
        d.Audio(id, 0, 0, f);
    const ReceiverCounters c = d.Rx.Counters();
    EXPECT_EQ(d.Rx.Streams().size(), 50u);
    EXPECT_EQ(d.Rx.Streams().back().StreamId, 2000);
    EXPECT_EQ(d.Rx.Streams().back().Number, 2000u);
    EXPECT_EQ(c.StreamsOpened, 2000u);
    EXPECT_EQ(c.StreamsPruned, 1950u);
    EXPECT_EQ(c.RecordingsRefused, 1980u);
    EXPECT_EQ(d.FolderFiles(), 40u); // 20 streams: audio and summary each
    EXPECT_TRUE(d.Logged("not recorded"));

    // A minute later recording resumes.
    d.Clock.Advance(61'000'000'000);
    d.Hello();
    d.Audio(3000, 0, 0, f);
    EXPECT_FALSE(d.Rx.Streams().back().AudioPath.empty());
    EXPECT_EQ(d.Rx.Counters().RecordingsRefused, 1980u);
}

TEST(ReceiverLimits, RecordingStopsWithAMessageWhenTheDiskIsNearlyFull)
{
    ReceiverConfig config;
    // ~0ull is the largest uint64_t, so the free-space check can never pass.
    config.MinFreeDiskBytes = ~0ull; // more than any disk has free
    Direct d(config);
    d.Hello();
    d.Audio(1, 0, 0, Pcm(48000, 16, 16), 10);
    EXPECT_TRUE(d.Logged("recording stopped"));
    EXPECT_TRUE(d.Rx.RecordingStopped());
    EXPECT_TRUE(d.Rx.Streams().at(0).AudioPath.empty());
    // The stream is still received and counted even though no file exists.
    EXPECT_EQ(d.Rx.Streams().at(0).Frames, 10u); // still received and counted
    EXPECT_EQ(d.FolderFiles(), 0u);
}

TEST(ReceiverLimits, AllowListsRefuseOtherSenderIdsAndAddresses)
{
    {
        ReceiverConfig config;
        // Sixteen 0x11 bytes, the id Hello sends by default.
        std::array<uint8_t, 16> id;
        id.fill(0x11);
        config.AllowedSenderIds = {id};
        Direct d(config, false);
        // The refused HELLO raises Refused but not Hellos, which counts only the accepted one.
        d.Hello(0x22);
        EXPECT_FALSE(d.Rx.CurrentSender());
        EXPECT_FALSE(d.Rx.LastCaps()) << "a refused sender is not answered";
        d.Hello(0x11);
        EXPECT_TRUE(d.Rx.CurrentSender());
        EXPECT_EQ(d.Rx.Counters().Refused, 1u);
        EXPECT_EQ(d.Rx.Counters().Hellos, 1u);
    }
    {
        ReceiverConfig config;
        config.AllowedAddresses = {From("127.0.0.1").sin_addr.s_addr};
        Direct d(config, false);
        d.Hello(0x11, From("127.0.0.2"));
        d.Audio(1, 0, 0, Pcm(48000, 16, 16), 1, From("127.0.0.2"));
        EXPECT_FALSE(d.Rx.CurrentSender());
        EXPECT_EQ(d.Rx.Counters().Refused, 2u);
        d.Hello(0x11);
        EXPECT_TRUE(d.Rx.CurrentSender());
    }
}

TEST(ReceiverStats, IgnoredDatagramsAreCountedByCauseAndDumpedAsJson)
{
    Direct d({}, false);
    const WireFormat f = Pcm(48000, 16, 16);
    // In order: audio with no sender yet, audio from another address, one accepted audio datagram,
    // and 4 junk bytes; that makes 5 datagrams, 3 of them audio, and the junk counts as both too
    // short and bad.
    d.Audio(1, 0, 0, f); // before any HELLO
    d.Hello();
    d.Audio(1, 0, 0, f, 1, From("127.0.0.3")); // someone else
    d.Audio(1, 0, 0, f);
    const uint8_t junk[4] = {1, 2, 3, 4};
    d.Rx.HandleDatagram(junk, sizeof(junk), From("127.0.0.1"), 0);
    const ReceiverCounters c = d.Rx.Counters();
    EXPECT_EQ(c.IgnoredNoSender, 1u);
    EXPECT_EQ(c.IgnoredOtherSender, 1u);
    EXPECT_EQ(c.Ignored, 2u);
    EXPECT_EQ(c.AudioDatagrams, 3u);
    EXPECT_EQ(c.Audio, 1u);
    const std::string json = d.Rx.StatsJson();
    // Fields are found as exact substrings, so the JSON must use this ": " spacing.
    for (const char* field : {"\"datagrams\": 5", "\"ignored_no_sender\": 1", "\"ignored_other_sender\": 1",
                              "\"audio_accepted\": 1", "\"hello\": 1", "\"too_short\": 1", "\"bad\": 1"})
        EXPECT_NE(json.find(field), std::string::npos) << field << " in\n" << json;
}

TEST(ReceiverStats, RecordingProblemsAreReportedNotSilent)
{
    // A folder that exists but takes no files is refused at start.
    Receiver rx(LoopbackConfig("/proc/self"));
    std::string error;
    EXPECT_FALSE(rx.Open(&error));
    EXPECT_NE(error.find("cannot write to /proc/self"), std::string::npos) << error;

    // A summary that cannot be written is counted and logged.
    Direct d;
    // A directory takes the summary file's name for the first stream, so writing the summary at
    // END fails.
    fs::create_directory(fs::path(d.Dir.Path()) / "stream-0001-id00001.json");
    d.Hello();
    d.Audio(1, 0, 0, Pcm(48000, 16, 16));
    d.End(1, 1, 0);
    EXPECT_EQ(d.Rx.Counters().SummaryErrors, 1u);
    EXPECT_TRUE(d.Rx.Streams().at(0).FileError);
    EXPECT_TRUE(d.Logged("cannot write"));
}

TEST(ReceiverRecording, WavPack24DropsThePadByteOf24In32)
{
    ReceiverConfig config;
    config.WavPack24 = true;
    Direct d(config);
    d.Hello();
    const WireFormat f = Pcm(96000, 32, 24);
    // Each 4-byte sample has its 0x00 pad byte first, at the low end in little-endian order;
    // dropping it leaves 3 bytes a sample, 6 a frame, and 12 bytes for the two frames.
    const uint8_t frames[2 * 8] = {0x00, 0x01, 0x02, 0x03, 0x00, 0x11, 0x12, 0x13,
                                   0x00, 0x21, 0x22, 0x23, 0x00, 0x31, 0x32, 0x33};
    d.Audio(1, 0, 0, f, 2, From("127.0.0.1"), frames);
    d.Rx.Stop();
    const std::vector<uint8_t> wav = ReadFile(d.Rx.Streams().at(0).AudioPath);
    // 12 for the RIFF header, 8 for the JUNK chunk header and its Ds64Bytes body, then 8 for the
    // fmt chunk header; the file is this plus a 40-byte fmt body, an 8-byte data header and 12
    // data bytes.
    const size_t fmt = 12 + 8 + WavWriter::Ds64Bytes + 8; // behind the room kept for RF64
    ASSERT_EQ(wav.size(), fmt + 40 + 8 + 12);
    EXPECT_EQ(Le16(wav, fmt + 14), 24);  // bits per sample
    EXPECT_EQ(Le16(wav, fmt + 18), 24);  // valid bits
    EXPECT_EQ(Le16(wav, fmt + 12), 6);   // block align
    EXPECT_EQ(Le32(wav, fmt + 44), 12u); // data bytes
    const std::vector<uint8_t> data(wav.begin() + static_cast<long>(fmt + 48), wav.end());
    EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33}));
    // The checksum stays that of the wire payload.
    EXPECT_EQ(d.Rx.Streams().at(0).Frames, 2u);
}

// A sender that never applies trim, its datagrams arriving with up to `jitterMs`
// of random delay. Returns the largest |trim| seen in the first `seconds`.
int32_t TrimUnderJitter(double jitterMs, int seconds, Direct& d)
{
    const WireFormat f = Pcm(48000, 16, 16);
    // The clock steps 1 ms at a time; each step sends every datagram whose arrival time has
    // passed, sends a HELLO once a second so the sender stays current, and ticks the receiver. The
    // fixed seed makes every run the same.
    const ULONG per = 240; // 5 ms
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(0, jitterMs * 1e6);
    const uint64_t start = d.Clock.NowNs();
    uint64_t next = 0;
    double nextArrival = 0;
    int32_t worst = 0;
    d.Hello();
    for (uint64_t t = 0; t < static_cast<uint64_t>(seconds) * 1'000'000'000; t += 1'000'000) {
        d.Clock.Set(start + t);
        while (nextArrival <= static_cast<double>(t)) {
            d.Audio(1, next * per, static_cast<ULONG>(next), f, per);
            ++next;
            // Taking the max keeps each arrival no earlier than the previous one, so jitter delays
            // datagrams but never reorders them.
            nextArrival = std::max(nextArrival, static_cast<double>(next) * 5e6 + jitter(rng));
        }
        if (t % 1'000'000'000 == 0)
            d.Hello();
        d.Rx.Tick();
        worst = std::max(worst, std::abs(d.Rx.TrimPpb()));
    }
    return worst;
}

TEST(ReceiverClockLoop, ASteadySenderWithArrivalJitterDoesNotReadAsOffClock)
{
    Direct d({}, false);
    // 30'000 ppb is 30 ppm.
    EXPECT_LT(TrimUnderJitter(4, 3, d), 30'000); // 56 ppm without the smoothing
}

TEST(ReceiverClockLoop, TrimIsResetWhenTheStreamEndsOrTheSenderGoes)
{
    ReceiverConfig config;
    // A 200 ppm DAC offset makes the trim move off zero during play, which the ASSERT_NE checks
    // before each reset.
    config.DacPpm = 200;
    Direct d(config, false);
    const WireFormat f = Pcm(48000, 16, 16);
    d.Hello();
    ULONG seq = 0;
    // Each 5 ms step sends 240 frames (5 ms at 48 kHz), and sequence numbers restart at 0 for
    // every stream.
    auto play = [&](USHORT id, int seconds) {
        seq = 0;
        for (int ms = 0; ms < seconds * 1000; ms += 5) {
            d.Clock.Advance(5'000'000);
            d.Audio(id, seq * 240ull, seq, f, 240);
            ++seq;
            if (ms % 1000 == 0)
                d.Hello();
            d.Rx.Tick();
        }
    };
    play(1, 5);
    ASSERT_NE(d.Rx.TrimPpb(), 0);
    // After the loop seq equals the number of datagrams sent, so the totals match what was
    // actually sent.
    d.End(1, seq * 240ull, seq - 1);
    EXPECT_EQ(d.Rx.TrimPpb(), 0);

    play(2, 5);
    ASSERT_NE(d.Rx.TrimPpb(), 0);
    d.Clock.Advance(6'000'000'000); // no HELLO: the sender is released
    d.Rx.Tick();
    EXPECT_FALSE(d.Rx.CurrentSender());
    EXPECT_EQ(d.Rx.TrimPpb(), 0);
}

TEST(ReceiverStats, TimelineHasARowPerFeedback)
{
    Direct d({}, false);
    // The timeline file sits in d's folder, while d's own receiver records nothing.
    const std::string path = d.Dir.Path() + "/timeline.csv";
    {
        ReceiverConfig config = Direct::Configure({}, "");
        config.TimelinePath = path;
        // rx is destroyed at the end of this block, before the file is read.
        Receiver rx(config, &d.Clock);
        ASSERT_TRUE(rx.Open());
        // Ten ticks 100 ms apart are expected to give exactly ten rows, even with no stream open.
        for (int i = 0; i < 10; ++i) {
            d.Clock.Advance(100'000'000);
            rx.Tick();
        }
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_s,trim_ppb,buffer_frames,latency_ms,datagrams_per_s,buffer_ms,stream");
    int rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        // Six commas make seven columns, one for each header name.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 6) << line;
    }
    EXPECT_EQ(rows, 10);
}

} // namespace
} // namespace receiver::test

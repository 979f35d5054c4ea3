// DoP detection and DSD packing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dop.h"

namespace {

// Builds a chunk of stereo frames in a 24- or 32-bit container.
class Frames {
public:
    // container is the sample container size in bits; a frame holds two samples of container / 8
    // bytes each.
    explicit Frames(UCHAR container) : m_Container(container) {}

    // DoP frames whose markers continue the alternation.
    Frames& Dop(ULONG n)
    {
        for (ULONG i = 0; i < n; ++i) {
            // Markers alternate 0x05 and 0xFA; with the initial 0xFA the first DoP frame gets
            // 0x05. The DSD bytes are the frame index and three times it (mod 256), so conversion
            // tests can check which frame a byte came from.
            m_Marker = m_Marker == 0x05 ? 0xFA : 0x05;
            Frame(m_Marker, m_Marker, UCHAR(m_Count), UCHAR(m_Count * 3));
        }
        return *this;
    }
    Frames& Pcm(ULONG n)
    {
        for (ULONG i = 0; i < n; ++i)
            Frame(UCHAR(0x40 + i % 7), UCHAR(0xC0 - i % 5), 0x12, 0x34);
        return *this;
    }
    Frames& Zeros(ULONG n)
    {
        // Zero frames also advance m_Count, so later DoP frames keep using their absolute frame
        // index as DSD bytes.
        m_Bytes.insert(m_Bytes.end(), size_t(n) * (m_Container / 8) * 2, 0);
        m_Count += n;
        return *this;
    }
    // One frame with the given top bytes and DSD bytes (higher, lower).
    Frames& Frame(UCHAR top0, UCHAR top1, UCHAR hi, UCHAR lo)
    {
        // Channel 1 carries the complements of channel 0's DSD bytes, so a channel swap in the
        // output is visible.
        Sample(top0, hi, lo);
        Sample(top1, UCHAR(hi ^ 0xFF), UCHAR(lo ^ 0xFF));
        ++m_Count;
        return *this;
    }
    // Sets the last emitted marker; only the last call counts, and the next Dop frame gets the
    // other marker, so Marker(0xFA).Marker(0x05) after an even-length Dop run repeats 0xFA.
    Frames& Marker(UCHAR previous)
    {
        m_Marker = previous;
        return *this;
    }

    // Byte offset of a frame: for a 24-bit container frame 40 starts at 40 * 3 * 2 = 240.
    const UCHAR* At(ULONG frame) const { return m_Bytes.data() + frame * (m_Container / 8) * 2; }
    ULONG Count() const { return m_Count; }

private:
    // Samples are stored least significant byte first, so the marker is the top byte and the two
    // DSD bytes sit below it; a 32-bit container adds one padding byte at the bottom.
    void Sample(UCHAR top, UCHAR hi, UCHAR lo)
    {
        if (m_Container == 32)
            m_Bytes.push_back(0x77); // padding below the 24 bits
        m_Bytes.push_back(lo);
        m_Bytes.push_back(hi);
        m_Bytes.push_back(top);
    }

    UCHAR m_Container;
    UCHAR m_Marker = 0xFA;
    // Frames written so far, including zero frames.
    ULONG m_Count = 0;
    std::vector<UCHAR> m_Bytes;
};

WireFormat Carrier(ULONG rate, UCHAR container)
{
    return {rate, 3, container, 24, 2, WireKindPcm};
}

// Each detector is freshly reset for its format, so no state carries over between Pump calls.
std::unique_ptr<DopDetector> Detector(const WireFormat& f)
{
    auto d = std::make_unique<DopDetector>();
    DopReset(d.get(), f);
    return d;
}

const char* Name(DopDecision d)
{
    // Indexed by DopDecision value, so this order must follow the enum.
    static const char* names[] = {"Wait", "SendPcm", "SendDop", "DsdSilence", "SkipLeading", "Unsendable"};
    return names[d];
}

// Plays a chunk through the detector as the pump does: chunks of at most
// 'limit' frames; consecutive decisions of one kind are merged.
std::string Pump(DopDetector* d, const Frames& f, ULONG from, bool dsdOk, bool ended = false,
                 ULONG limit = DopChunkFrames)
{
    // Seeding c with 12345 checks that DopClassify sets the consumed count and never reports more
    // than it was given.
    std::string out;
    DopDecision last = DopWait;
    ULONG run = 0;
    ULONG at = from;
    while (at < f.Count()) {
        ULONG n = std::min(limit, f.Count() - at);
        ULONG c = 12345;
        DopDecision dec = DopClassify(d, f.At(at), n, dsdOk, ended, &c);
        EXPECT_LE(c, n);
        // Wait must consume nothing, and it ends the pump, recorded as "Wait at" the first
        // unconsumed frame.
        if (dec == DopWait) {
            EXPECT_EQ(c, 0u);
            break;
        }
        EXPECT_GT(c, 0u);
        // Consecutive decisions of one kind merge across chunks, so two DoP runs of 50 print as
        // "SendDop 100".
        if (dec != last && run > 0) {
            out += std::string(Name(last)) + " " + std::to_string(run) + ", ";
            run = 0;
        }
        last = dec;
        run += c;
        at += c;
    }
    if (run > 0)
        out += std::string(Name(last)) + " " + std::to_string(run);
    if (at < f.Count())
        out += (out.empty() ? "" : ", ") + std::string("Wait at ") + std::to_string(at);
    return out;
}

TEST(DopDetect, LeadingSilenceBudget)
{
    // 176.4 kHz 24 in 32: the budget is 50 ms, 8820 frames.
    const WireFormat f = Carrier(176400, 32);
    // 50 ms at 176400 Hz is 176400 * 50 / 1000 = 8820 frames.
    EXPECT_EQ(Detector(f)->LeadingSilenceBudget, 8820u);

    Frames forty(32);
    // 7056 frames is 40 ms, inside the budget, so every leading zero is skipped.
    forty.Zeros(7056).Dop(2000);
    EXPECT_EQ(Pump(Detector(f).get(), forty, 0, true), "SkipLeading 7056, SendDop 2000");
    EXPECT_EQ(Pump(Detector(f).get(), forty, 0, false), "SkipLeading 7056, SendPcm 2000");

    // 60 ms: the rest of the zeros go as PCM, then the wire switches to DSD.
    Frames sixty(32);
    sixty.Zeros(10584).Dop(2000);
    // 10584 frames is 60 ms: 8820 are skipped and the remaining 10584 - 8820 = 1764 go out as PCM
    // before DoP starts.
    EXPECT_EQ(Pump(Detector(f).get(), sixty, 0, true), "SkipLeading 8820, SendPcm 1764, SendDop 2000");
}

TEST(DopDetect, SilenceAfterDsd)
{
    Frames f(24);
    // Zeros after DoP become DSD silence when DSD is allowed; without DSD the whole 1000 frames
    // are plain PCM.
    f.Dop(400).Zeros(500).Dop(100);
    const WireFormat fmt = Carrier(192000, 24);
    EXPECT_EQ(Pump(Detector(fmt).get(), f, 0, true), "SendDop 400, DsdSilence 500, SendDop 100");
    EXPECT_EQ(Pump(Detector(fmt).get(), f, 0, false), "SendPcm 1000");
}

TEST(DopDetect, DopOnlyRates)
{
    // At this rate nothing can go out as PCM: PCM input becomes DSD silence, and everything is
    // unsendable when DSD is not allowed.
    const WireFormat fmt = Carrier(705600, 32);
    Frames pcm(32);
    pcm.Pcm(1000);
    EXPECT_EQ(Pump(Detector(fmt).get(), pcm, 0, true), "DsdSilence 1000");
    EXPECT_EQ(Pump(Detector(fmt).get(), pcm, 0, false), "Unsendable 1000");
    Frames dop(32);
    dop.Dop(1000);
    EXPECT_EQ(Pump(Detector(fmt).get(), dop, 0, true), "SendDop 1000");
    EXPECT_EQ(Pump(Detector(fmt).get(), dop, 0, false), "Unsendable 1000");
}

TEST(DopDetect, NotDopCapableIsPcm)
{
    Frames dop(32);
    dop.Dop(100);
    // Each format misses one DoP requirement, so even valid DoP frames are sent as PCM.
    const WireFormat formats[] = {
        Carrier(96000, 32),                   // not a carrier rate
        {176400, 3, 32, 32, 2, WireKindPcm},  // 32 valid bits
        {176400, 3, 32, 24, 2, WireKindDsd},  // not PCM
    };
    for (const WireFormat& f : formats) {
        auto d = Detector(f);
        EXPECT_EQ(d->DopCapable, 0u);
        EXPECT_EQ(Pump(d.get(), dop, 0, true), "SendPcm 100");
    }
}

TEST(DopDetect, ShortUndecidedChunkWaitsUnlessEnded)
{
    const WireFormat fmt = Carrier(176400, 24);
    Frames f(24);
    f.Dop(20);
    auto d = Detector(fmt);
    ULONG c = 99;
    // 20 frames cannot settle the question, so the detector waits, consumes nothing and stays
    // undecided.
    EXPECT_EQ(DopClassify(d.get(), f.At(0), 20, true, false, &c), DopWait);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(d->Decided, 0u);
    // Once the stream has ended, the undecided frames go out as PCM.
    EXPECT_EQ(DopClassify(d.get(), f.At(0), 20, true, true, &c), DopSendPcm);
    EXPECT_EQ(c, 20u);

    // Once DoP has been seen, a short chunk keeps the decision.
    Frames g(24);
    g.Dop(52);
    auto e = Detector(fmt);
    // 32 alternating frames are enough to decide DoP, and the following 20-frame chunk keeps that
    // decision.
    EXPECT_EQ(DopClassify(e.get(), g.At(0), 32, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 32u);
    EXPECT_EQ(DopClassify(e.get(), g.At(32), 20, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 20u);
}

TEST(DopDetect, PrefixAndPcmRunSplits)
{
    const WireFormat fmt = Carrier(352800, 32);
    struct Case {
        const char* What;
        Frames Chunk;
        std::string Expected;
    };
    std::vector<Case> cases;
    cases.push_back({"40 DoP, then PCM", Frames(32).Dop(40).Pcm(60), "SendDop 40, SendPcm 60"});
    cases.push_back({"PCM, DoP from frame 60", Frames(32).Pcm(60).Dop(40), "SendPcm 60, SendDop 40"});
    cases.push_back({"PCM with a short DoP tail", Frames(32).Pcm(90).Dop(10), "SendPcm 100"});
    // A DoP prefix shorter than 32 frames with no earlier decision is not confirmed, so the whole
    // chunk is PCM.
    cases.push_back({"10 DoP, then PCM (undecided)", Frames(32).Dop(10).Pcm(90), "SendPcm 100"});
    cases.push_back({"31 DoP, then PCM", Frames(32).Dop(31).Pcm(69), "SendPcm 100"});
    cases.push_back({"32 DoP, then PCM", Frames(32).Dop(32).Pcm(68), "SendDop 32, SendPcm 68"});
    // A DoP run of 20 inside PCM is shorter than the 32 needed, so it stays PCM.
    cases.push_back({"PCM broken by a 20-frame DoP run", Frames(32).Pcm(30).Dop(20).Pcm(50), "SendPcm 100"});
    cases.push_back({"repeated marker", Frames(32).Dop(50).Marker(0xFA).Marker(0x05).Dop(50),
                     "SendDop 100"});
    for (Case& c : cases)
        EXPECT_EQ(Pump(Detector(fmt).get(), c.Chunk, 0, true, false, 100), c.Expected) << c.What;
}

TEST(DopDetect, SplitsInOneChunk)
{
    // Classify one 100-frame chunk at a time, as the pump would, and check
    // the frame counts directly.
    const WireFormat fmt = Carrier(176400, 24);
    ULONG c = 0;

    Frames a(24);
    a.Dop(40).Pcm(60);
    auto d = Detector(fmt);
    EXPECT_EQ(DopClassify(d.get(), a.At(0), 100, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 40u);
    // The PCM part starts a new classification at frame 40.
    EXPECT_EQ(DopClassify(d.get(), a.At(40), 60, true, false, &c), DopSendPcm);
    EXPECT_EQ(c, 60u);

    // A short DoP prefix continues an earlier DoP decision.
    Frames b(24);
    b.Dop(100).Dop(10).Pcm(90);
    auto e = Detector(fmt);
    EXPECT_EQ(DopClassify(e.get(), b.At(0), 100, true, false, &c), DopSendDop);
    // Only the 10-frame DoP prefix is consumed; it is accepted because DoP was already decided.
    EXPECT_EQ(DopClassify(e.get(), b.At(100), 100, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 10u);

    // A marker repeated at frame 40 ends the prefix there; the frames from
    // 40 on alternate again.
    Frames r(24);
    r.Dop(40);
    // Frame 40 repeats frame 39's 0xFA, and the run from frame 41 alternates again.
    r.Frame(0xFA, 0xFA, 1, 2).Marker(0xFA).Dop(59); // frame 39 carried 0xFA too
    auto g = Detector(fmt);
    EXPECT_EQ(DopClassify(g.get(), r.At(0), 100, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 40u);

    // Channels with different markers fail at that frame.
    Frames m(24);
    // Frame 50 has 0x05 on one channel and 0xFA on the other, so the DoP run ends at 50.
    m.Dop(50).Frame(0x05, 0xFA, 1, 2).Pcm(49);
    auto h = Detector(fmt);
    EXPECT_EQ(DopClassify(h.get(), m.At(0), 100, true, false, &c), DopSendDop);
    EXPECT_EQ(c, 50u);
}

TEST(DopDetect, MarkerRules)
{
    const WireFormat fmt = Carrier(176400, 24);
    struct Case {
        const char* What;
        Frames Chunk;
        DopDecision Expected;
    };
    std::vector<Case> cases;
    cases.push_back({"alternating, starting with 0xFA", Frames(24).Marker(0x05).Dop(40), DopSendDop});
    cases.push_back({"alternating, starting with 0x05", Frames(24).Marker(0xFA).Dop(40), DopSendDop});
    Frames same(24);
    for (int i = 0; i < 40; ++i)
        same.Frame(0x05, 0x05, 1, 2);
    cases.push_back({"the same marker throughout", same, DopSendPcm});
    Frames other(24);
    for (int i = 0; i < 40; ++i)
        other.Frame(i % 2 ? 0x06 : 0xF9, i % 2 ? 0x06 : 0xF9, 1, 2);
    cases.push_back({"other alternating values", other, DopSendPcm});
    for (Case& c : cases) {
        ULONG n = 0;
        EXPECT_EQ(DopClassify(Detector(fmt).get(), c.Chunk.At(0), 40, true, false, &n), c.Expected) << c.What;
    }

    // Containers other than 24 and 32 bits never carry DoP.
    WireFormat wide = Carrier(176400, 48);
    // A 48-bit container has 6 bytes per sample, 12 per frame; byte 5 of each sample is its top
    // byte.
    std::vector<UCHAR> zeros(12 * 40, 0);
    for (size_t i = 0; i < zeros.size(); i += 6)
        zeros[i + 5] = (i / 12) % 2 ? 0x05 : 0xFA;
    ULONG n = 0;
    EXPECT_EQ(DopClassify(Detector(wide).get(), zeros.data(), 40, true, true, &n), DopSendPcm);
}

TEST(DopConvert, ByteOrderAndPendingHalfFrame)
{
    for (UCHAR container : {UCHAR(24), UCHAR(32)}) {
        auto d = Detector(Carrier(176400, container));
        Frames f(container);
        f.Frame(0x05, 0x05, 0x22, 0x11).Frame(0xFA, 0xFA, 0x44, 0x33);
        UCHAR out[8] = {};
        // Two DoP frames make one DSD frame of 8 bytes: channel 0's higher and lower bytes from
        // each DoP frame in turn, then channel 1's.
        ASSERT_EQ(DopConvert(d.get(), f.At(0), 2, out, 1), 1u) << int(container);
        // Channel 1 carries the complement of channel 0's bytes.
        const UCHAR expected[8] = {0x22, 0x11, 0x44, 0x33, 0xDD, 0xEE, 0xBB, 0xCC};
        EXPECT_EQ(std::vector<UCHAR>(out, out + 8), std::vector<UCHAR>(expected, expected + 8)) << int(container);
        EXPECT_EQ(d->PendingPresent, 0u);
    }

    // A 24-bit frame in memory order 0x11, 0x22, 0x05: 0x22 comes first.
    auto d = Detector(Carrier(176400, 24));
    // Two 24-bit stereo frames; in each sample the byte at offset 1 is the higher DSD byte and
    // comes first.
    const UCHAR raw[12] = {0x11, 0x22, 0x05, 0x00, 0x00, 0x05, 0x33, 0x44, 0xFA, 0x00, 0x00, 0xFA};
    UCHAR out[8];
    ASSERT_EQ(DopConvert(d.get(), raw, 2, out, 1), 1u);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(out[1], 0x11);
    EXPECT_EQ(out[2], 0x44);
    EXPECT_EQ(out[3], 0x33);
}

// A whole chunk, in both containers: every DSD frame holds its two DoP
// frames' bytes in order, and a marker broken at any frame ends the DoP run
// exactly there (frames are taken several at a time).
TEST(DopConvert, WholeChunksFrameByFrame)
{
    // Two DoP frames make one DSD frame, so a chunk converts to half as many.
    constexpr ULONG DsdFrames = DopChunkFrames / 2;
    constexpr ULONG ConfirmFrames = 32; // a DoP run this long is DoP on its own
    for (UCHAR container : {UCHAR(24), UCHAR(32)}) {
        Frames f(container);
        f.Dop(DopChunkFrames);
        auto d = Detector(Carrier(705600, container));
        std::vector<UCHAR> out(DsdFrames * 8, 0);
        ASSERT_EQ(DopConvert(d.get(), f.At(0), DopChunkFrames, out.data(), DsdFrames), DsdFrames);
        for (ULONG k = 0; k < DsdFrames; ++k) {
            // Frame 2k and frame 2k + 1 supply DSD frame k, with index and index * 3 as their
            // bytes and complements on channel 1.
            const UCHAR a = UCHAR(2 * k), b = UCHAR(2 * k + 1);
            const UCHAR expected[8] = {a, UCHAR(a * 3), b, UCHAR(b * 3), UCHAR(a ^ 0xFF), UCHAR((a * 3) ^ 0xFF),
                                       UCHAR(b ^ 0xFF), UCHAR((b * 3) ^ 0xFF)};
            ASSERT_EQ(std::vector<UCHAR>(out.begin() + 8 * k, out.begin() + 8 * k + 8),
                      std::vector<UCHAR>(expected, expected + 8))
                << int(container) << "-bit, DSD frame " << k;
        }

        for (ULONG broken = ConfirmFrames; broken < DopChunkFrames; ++broken) {
            for (ULONG channel = 0; channel < 2; ++channel) {
                Frames g(container);
                // The marker on one channel becomes 0x11 at frame 'broken', so classification must
                // stop exactly there.
                g.Dop(broken).Frame(channel == 0 ? 0x11 : 0xFA, channel == 1 ? 0x11 : 0xFA, 1, 2);
                g.Pcm(DopChunkFrames - broken - 1);
                ULONG c = 0;
                ASSERT_EQ(DopClassify(Detector(Carrier(705600, container)).get(), g.At(0), DopChunkFrames, true,
                                      false, &c),
                          DopSendDop)
                    << int(container) << "-bit, broken at " << broken;
                ASSERT_EQ(c, broken) << int(container) << "-bit, channel " << channel;
            }
        }
    }
}

TEST(DopConvert, OddFramesWaitForTheNextChunk)
{
    auto d = Detector(Carrier(192000, 32));
    Frames f(32);
    f.Dop(6);
    UCHAR out[3 * 8];
    std::fill(std::begin(out), std::end(out), 0xEE);
    // With room for only 2 DSD frames, 5 DoP frames convert nothing and nothing is kept pending.
    EXPECT_EQ(DopConvert(d.get(), f.At(0), 5, out, 2), 0u) << "room for 3 frames is needed";
    EXPECT_EQ(d->PendingPresent, 0u);
    // Frames 0 to 3 make two DSD frames and frame 4 is kept as the pending half.
    EXPECT_EQ(DopConvert(d.get(), f.At(0), 5, out, 3), 2u);
    EXPECT_EQ(d->PendingPresent, 1u);
    EXPECT_EQ(out[16], 0xEE) << "only two frames written";
    EXPECT_EQ(DopConvert(d.get(), f.At(5), 1, out + 16, 1), 1u);
    EXPECT_EQ(d->PendingPresent, 0u);
    // Frame 4 (pending) then frame 5, channel 0.
    EXPECT_EQ(out[16], UCHAR(4));
    EXPECT_EQ(out[17], UCHAR(4 * 3));
    EXPECT_EQ(out[18], UCHAR(5));
    EXPECT_EQ(out[19], UCHAR(5 * 3));
}

TEST(DopConvert, PcmDropsThePendingHalfFrame)
{
    const WireFormat fmt = Carrier(176400, 24);
    auto d = Detector(fmt);
    Frames f(24);
    f.Dop(33).Pcm(40).Dop(64);
    ULONG c = 0;
    UCHAR out[64 * 8];
    ASSERT_EQ(DopClassify(d.get(), f.At(0), 33, true, false, &c), DopSendDop);
    // 33 DoP frames give 16 DSD frames with frame 32 pending.
    EXPECT_EQ(DopConvert(d.get(), f.At(0), 33, out, 179), 16u);
    EXPECT_EQ(d->PendingPresent, 1u);
    // A PCM decision discards the pending half frame.
    ASSERT_EQ(DopClassify(d.get(), f.At(33), 40, true, false, &c), DopSendPcm);
    EXPECT_EQ(d->PendingPresent, 0u);
    ASSERT_EQ(DopClassify(d.get(), f.At(73), 64, true, false, &c), DopSendDop);
    EXPECT_EQ(DopConvert(d.get(), f.At(73), 64, out, 179), 32u);
    EXPECT_EQ(out[0], UCHAR(73)) << "the new DSD starts with frame 73, not the stale half";
}

TEST(DopConvert, Idle)
{
    auto d = Detector(Carrier(705600, 32));
    std::vector<UCHAR> out(200 * 8, 0);
    // 3 idle DoP frames give one DSD frame with one half frame pending.
    EXPECT_EQ(DopConvertIdle(d.get(), 3, out.data(), 2), 1u);
    EXPECT_EQ(d->PendingPresent, 1u);
    // 1000 idle frames are capped at 179 DSD frames, and the half frame stays pending.
    EXPECT_EQ(DopConvertIdle(d.get(), 1000, out.data() + 8, 179), 179u) << "at most one chunk of idle";
    EXPECT_EQ(d->PendingPresent, 1u);
    for (size_t i = 0; i < 180 * 8; ++i)
        ASSERT_EQ(out[i], DsdIdleByte) << i;
    // Only 180 DSD frames were written, so the byte after them keeps its initial 0.
    EXPECT_EQ(out[180 * 8], 0);
    // 358 idle frames with room for 178 write nothing.
    EXPECT_EQ(DopConvertIdle(d.get(), 358, out.data(), 178), 0u) << "room too small";
}

} // namespace

// The receiver's side of the conversation: CAPS for HELLO, one sender at a
// time, approval, release after silence, and bad datagrams.
#include <gtest/gtest.h>

#include <random>

#include "scripted_sender.h"
#include "wavwriter.h"

namespace receiver::test {
namespace {

// The config values are distinct and arbitrary, so each CAPS field can be matched to the setting
// it echoes.
TEST(ReceiverExchange, AnswersHelloWithTheConfiguredCaps)
{
    ManualClock clock;
    ReceiverConfig config = LoopbackConfig();
    config.CapsWord = 0xA5A5F00D;
    config.CapsFlags = 0x81;
    config.FormatMap = 0x0000FFFF;
    config.DsdMap = 0x3C;
    config.TargetLatencyNs = 20'000'000;
    config.DacName = "Bench DAC";
    Receiver rx(config, &clock);
    ASSERT_TRUE(rx.Open());
    ASSERT_NE(rx.Port(), 0);

    ScriptedSender sender(rx.Port());
    sender.Hello("Study PC");
    auto caps = sender.WaitCaps(rx);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->State, ReceiverStatePlaying);
    EXPECT_EQ(caps->CapsWord, 0xA5A5F00Du);
    EXPECT_EQ(caps->CapsFlags, 0x81);
    EXPECT_EQ(caps->FormatMap, 0x0000FFFFu);
    EXPECT_EQ(caps->DsdMap, 0x3Cu);
    EXPECT_EQ(caps->TargetLatencyNs, 20'000'000u);
    // The name is not NUL-terminated, so it is read with NameLength.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(caps->DacName), caps->NameLength), "Bench DAC");
    ASSERT_TRUE(rx.CurrentSender());
    EXPECT_EQ(rx.CurrentSender()->Name, "Study PC");
    EXPECT_EQ(rx.Counters().Hellos, 1u);
}

// Each change gives a configuration that cannot be put into CAPS or bound; Open must then fail and
// fill in the error text.
TEST(ReceiverExchange, RefusesAConfigurationItCannotAnnounce)
{
    const struct {
        const char* what;
        void (*change)(ReceiverConfig&);
    } cases[] = {
        {"long name", [](ReceiverConfig& c) { c.DacName = std::string(33, 'x'); }},
        {"state 5", [](ReceiverConfig& c) { c.State = 5; }},
        {"dsd bit 0", [](ReceiverConfig& c) { c.DsdMap = 0x01; }},
        {"dsd bit 8", [](ReceiverConfig& c) { c.DsdMap = 0x100; }},
        {"bad address", [](ReceiverConfig& c) { c.Address = "localhost:1"; }},
    };
    // A fresh config for each case keeps one change from hiding another.
    for (auto& tc : cases) {
        ReceiverConfig config = LoopbackConfig();
        tc.change(config);
        Receiver rx(config);
        std::string error;
        EXPECT_FALSE(rx.Open(&error)) << tc.what;
        EXPECT_FALSE(error.empty()) << tc.what;
    }
}

TEST(ReceiverExchange, ServesOneSenderAtATimeAndReleasesASilentOne)
{
    ManualClock clock;
    Receiver rx(LoopbackConfig(), &clock);
    ASSERT_TRUE(rx.Open());
    ScriptedSender first(rx.Port());
    ScriptedSender second(rx.Port());
    const WireFormat f = Pcm(48000, 16, 16);
    const std::vector<uint8_t> payload(40, 7);

    first.Hello("first", 0x11);
    ASSERT_EQ(first.WaitCaps(rx)->State, ReceiverStatePlaying);
    second.Hello("second", 0x22);
    // A second SenderID is answered with Occupied instead of being ignored.
    ASSERT_EQ(second.WaitCaps(rx)->State, ReceiverStateOccupied);

    second.Audio(1, 0, 0, f, payload.data(), payload.size());
    second.End(1, 10, 0, 1);
    // The refused sender's AUDIO and END count as ignored, two in all, and no stream is opened for
    // it.
    ASSERT_TRUE(PumpUntil(rx, [&] { return rx.Counters().Ignored == 2; }));
    EXPECT_TRUE(rx.Streams().empty());
    EXPECT_EQ(rx.Counters().HellosRefused, 1u);

    // HELLOs keep the first one current; after more than 5 s of silence it
    // is released and the next sender is served.
    clock.Advance(4'000'000'000);
    first.Hello("first", 0x11);
    ASSERT_TRUE(first.WaitCaps(rx));
    clock.Advance(4'000'000'000);
    // Release happens only in Tick, so advancing the clock alone changes nothing.
    rx.Tick();
    EXPECT_EQ(rx.Counters().SendersReleased, 0u);
    clock.Advance(1'500'000'000);
    rx.Tick();
    EXPECT_EQ(rx.Counters().SendersReleased, 1u);
    EXPECT_FALSE(rx.CurrentSender());

    second.Hello("second", 0x22);
    EXPECT_EQ(second.WaitCaps(rx)->State, ReceiverStatePlaying);
    EXPECT_EQ(rx.CurrentSender()->Name, "second");
}

// The sender is matched by SenderID, not by address: a new socket with the same id is still
// Playing and is not refused.
TEST(ReceiverExchange, SameSenderIdFromANewPortStaysCurrent)
{
    ManualClock clock;
    Receiver rx(LoopbackConfig(), &clock);
    ASSERT_TRUE(rx.Open());
    ScriptedSender before(rx.Port());
    before.Hello("pc", 0x33);
    ASSERT_EQ(before.WaitCaps(rx)->State, ReceiverStatePlaying);
    ScriptedSender after(rx.Port());
    after.Hello("pc", 0x33);
    EXPECT_EQ(after.WaitCaps(rx)->State, ReceiverStatePlaying);
    EXPECT_EQ(rx.Counters().HellosRefused, 0u);
}

TEST(ReceiverExchange, ApprovalHoldsTheSenderUntilGiven)
{
    ManualClock clock;
    ReceiverConfig config = LoopbackConfig();
    config.ApprovalRequired = true;
    Receiver rx(config, &clock);
    ASSERT_TRUE(rx.Open());
    ScriptedSender sender(rx.Port());
    const WireFormat f = Pcm(44100, 16, 16);
    const std::vector<uint8_t> payload(16, 1);

    sender.Hello("waiting", 0x44);
    ASSERT_EQ(sender.WaitCaps(rx)->State, ReceiverStateAwaitingApproval);
    sender.Audio(5, 0, 0, f, payload.data(), payload.size());
    // AUDIO from an unapproved sender is ignored.
    ASSERT_TRUE(PumpUntil(rx, [&] { return rx.Counters().Ignored == 1; }));
    // No FEEDBACK or STATUS for a sender that is not approved.
    clock.Advance(1'000'000'000);
    rx.Tick();
    EXPECT_EQ(rx.Counters().FeedbackSent, 0u);

    // Approve succeeds once for the waiting sender; a second call has nothing left to approve.
    ASSERT_TRUE(rx.Approve());
    EXPECT_FALSE(rx.Approve());
    // The approval is announced at once.
    EXPECT_EQ(sender.WaitCaps(rx)->State, ReceiverStatePlaying);
    sender.Hello("waiting", 0x44);
    EXPECT_EQ(sender.WaitCaps(rx)->State, ReceiverStatePlaying);
    sender.Audio(5, 0, 0, f, payload.data(), payload.size());
    ASSERT_TRUE(PumpUntil(rx, [&] { return rx.Counters().Audio == 1; }));

    // The approval stays with the SenderID after a release.
    clock.Advance(6'000'000'000);
    rx.Tick();
    ASSERT_FALSE(rx.CurrentSender());
    sender.Hello("waiting", 0x44);
    // Playing again without another Approve shows that approval outlives the release.
    EXPECT_EQ(sender.WaitCaps(rx)->State, ReceiverStatePlaying);
}

TEST(ReceiverExchange, GarbageIsCountedAndNeverStopsIt)
{
    ManualClock clock;
    TempDir dir;
    Receiver rx(LoopbackConfig(dir.Path()), &clock);
    ASSERT_TRUE(rx.Open());
    ScriptedSender sender(rx.Port());
    sender.Hello();
    ASSERT_TRUE(sender.WaitCaps(rx));

    std::vector<std::vector<uint8_t>> garbage;
    // Truncations of every valid message, byte by byte.
    const std::vector<uint8_t> payload(1432, 0x5A);
    // Only the encoded bytes are used here, as the source of the truncations below.
    auto audio = sender.Audio(9, 0, 0, Pcm(48000, 16, 16), payload.data(), payload.size(), false);
    uint8_t hello[TessHelloBytes];
    HelloRecord h{};
    WireEncodeHello(hello, sizeof(hello), h);
    uint8_t end[TessEndBytes];
    WireEncodeEnd(end, sizeof(end), EndRecord{9, 358, 0});
    // Prefixes start from the empty datagram and stop one short of the full message; AUDIO steps
    // by 3 to keep the count down.
    for (size_t n = 0; n < audio.size(); n += 3)
        garbage.emplace_back(audio.begin(), audio.begin() + static_cast<long>(n));
    for (size_t n = 0; n < sizeof(hello); ++n)
        garbage.emplace_back(hello, hello + n);
    for (size_t n = 0; n < sizeof(end); ++n)
        garbage.emplace_back(end, end + n);
    // Random bytes, with and without a valid header in front, any size.
    std::mt19937 rng(1234);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> d(rng() % 1600);
        for (auto& b : d)
            b = static_cast<uint8_t>(rng());
        // Half of these carry the "TESS" magic and the byte 1 at offset 4; on every fourth the
        // byte at offset 5 is limited to 0–3, so those reach the checks past the header.
        if (i % 2 == 0 && d.size() >= 8) {
            std::memcpy(d.data(), "TESS", 4);
            d[4] = 1;
            d[5] = static_cast<uint8_t>(i % 4 == 0 ? rng() % 4 : rng());
        }
        garbage.push_back(std::move(d));
    }
    // Oversized, and a HELLO whose name is too long.
    garbage.emplace_back(9000, 0xEE);
    std::vector<uint8_t> longName(hello, hello + sizeof(hello));
    // Byte 28 set to 33 gives the too-long name; 33 is one more than the 32 bytes the name may
    // hold.
    longName[28] = 33;
    garbage.push_back(longName);

    // Delivered in-process so that none is lost to a full socket buffer,
    // then some over the socket too.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fixed loopback address with port 1 stands for the in-process sender; it is not the
    // ScriptedSender's port.
    from.sin_port = htons(1);
    for (auto& d : garbage)
        rx.HandleDatagram(d.data(), d.size(), from, 0);
    for (size_t i = 0; i < 200; ++i)
        sender.SendRaw(garbage[i].data(), garbage[i].size());
    // The total is the in-process datagrams, the 200 resent over the socket, and the first HELLO.
    ASSERT_TRUE(PumpUntil(rx, [&] { return rx.Counters().Datagrams >= garbage.size() + 200 + 1; }));

    const ReceiverCounters c = rx.Counters();
    EXPECT_GT(c.BadOf(BadReason::TooShort), 0u);
    EXPECT_GT(c.BadOf(BadReason::BadMagic), 0u);
    EXPECT_GT(c.BadOf(BadReason::WrongSize), 0u);
    EXPECT_GT(c.BadOf(BadReason::UnexpectedType), 0u);
    EXPECT_GT(c.BadOf(BadReason::BadField), 0u);
    EXPECT_EQ(c.BadOf(BadReason::Oversize),
              static_cast<uint64_t>(std::count_if(garbage.begin(), garbage.end(),
                                                  [](auto& d) { return d.size() > TessMaxDatagramBytes; })));
    // Everything was bad, or handled as something the receiver understood.
    EXPECT_EQ(c.Datagrams, c.BadTotal() + c.Hellos + c.Audio + c.Ignored + c.Ends);

    // Still serving.
    sender.Hello();
    EXPECT_TRUE(sender.WaitCaps(rx));
    clock.Advance(1'000'000'000);
    rx.Tick();
    // One Tick after the flood, then Stop, must still complete normally.
    rx.Stop();
}

} // namespace
} // namespace receiver::test

namespace receiver::test {
namespace {

// After Start the receiver runs on its own thread and the real clock, so no pumping is done and
// replies are awaited on the socket.
TEST(ReceiverExchange, RunsOnItsOwnThreadWithTheRealClock)
{
    TempDir dir;
    Receiver rx(LoopbackConfig(dir.Path()));
    ASSERT_TRUE(rx.Open());
    rx.Start();
    ScriptedSender sender(rx.Port());
    sender.Hello();
    ASSERT_TRUE(sender.WaitForThreaded(TessCaps));
    const std::vector<uint8_t> payload(400, 3);
    sender.Audio(2, 0, 0, Pcm(48000, 16, 16), payload.data(), payload.size());
    // FEEDBACK for the stream and STATUS follow by themselves.
    bool feedbackForStream = false;
    // Early FEEDBACK may not carry stream 2, so up to 100 replies are read until one does.
    for (int i = 0; i < 100 && !feedbackForStream; ++i) {
        auto fb = sender.WaitForThreaded(TessFeedback);
        ASSERT_TRUE(fb);
        FeedbackRecord rec{};
        ASSERT_EQ(WireParseFeedback(fb->data(), static_cast<ULONG>(fb->size()), &rec), ParseOk);
        feedbackForStream = rec.StreamId == 2;
    }
    EXPECT_TRUE(feedbackForStream);
    ASSERT_TRUE(sender.WaitForThreaded(TessStatus));
    rx.Stop();
    auto streams = rx.Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_FALSE(streams[0].Open);
    // After Stop the stream is closed and its file holds the WAV header plus every payload byte.
    EXPECT_EQ(ReadFile(streams[0].AudioPath).size(), WavWriter::DataOffset(Pcm(48000, 16, 16)) + payload.size());
}

} // namespace
} // namespace receiver::test

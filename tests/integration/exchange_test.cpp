// The conversation with a real receiver under the manual clock: HELLO once a
// second and at once when asked, Online for 3 s after the last CAPS and back
// with the next one, CAPS changes reaching the wave filter only between
// runs, and the identity reaching the next HELLO.
#include "loopback.h"

namespace tsrtest {
namespace {

constexpr uint64_t Ms = 10'000; // interrupt-time units

TEST(Exchange, HelloCadenceAndOnlineWindow)
{
    auto rx = std::make_unique<LoopbackReceiver>();
    const uint16_t port = rx->Port();
    EngineHarness engine({.ReceiverPort = port, .ManualClock = true});
    ASSERT_EQ(engine.StartStatus(), 0);

    // At once after the socket opens.
    ASSERT_TRUE(WaitUntil([&] { return (*rx)->Counters().Hellos == 1; }));
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.CapsReceived == 1 && s.Online; }));

    // Then once a second.
    EngineHarness::Advance(999 * Ms);
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ((*rx)->Counters().Hellos, 1u);
    EngineHarness::Advance(1 * Ms);
    ASSERT_TRUE(WaitUntil([&] { return (*rx)->Counters().Hellos == 2; }));

    // At once on request (as on the return to D0).
    engine.HelloNow();
    ASSERT_TRUE(WaitUntil([&] { return (*rx)->Counters().Hellos == 3; }));
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.CapsReceived == 3; }));
    EXPECT_EQ(engine.Status().HellosSent, 3u);

    // The receiver goes away: Online holds for 3 s after the last CAPS...
    rx.reset();
    EngineHarness::Advance(3000 * Ms, 1000 * Ms);
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ(engine.Status().Online, 1);
    // ...and not a moment longer; the last CAPS stays held.
    EngineHarness::Advance(1 * Ms);
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ(engine.Status().Online, 0);
    EXPECT_EQ(engine.Status().CapsValid, 1);

    // It comes back on the same port: the next HELLO brings it online again.
    rx = std::make_unique<LoopbackReceiver>(LoopbackConfig(port));
    EngineHarness::Advance(1000 * Ms, 100 * Ms);
    ASSERT_TRUE(WaitUntil([&] { return (*rx)->Counters().Hellos >= 1; }));
    ASSERT_TRUE(engine.WaitStatus(Online));
}

// A CAPS that changes the formats while a run plays is delivered to the
// wave filter's callback only after the run has ended.
TEST(Exchange, FormatsChangeWaitsForTheRunToEnd)
{
    auto cfg = LoopbackConfig();
    cfg.FormatMap = 0x0000FFFF;
    auto rx = std::make_unique<LoopbackReceiver>(cfg);
    const uint16_t port = rx->Port();
    EngineHarness engine({.ReceiverPort = port, .WatchFormatsChanged = true});
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.OpenFormatsValid != 0; }));
    ASSERT_TRUE(WaitUntil([&] { return engine.FormatsChangedCalls() == 1; }));

    auto run = engine.MakePlayback({.Rate = 48000, .ContainerBits = 16, .ValidBits = 16, .Frames = 48000,
                                    .Loop = true});
    run->Start();
    ASSERT_TRUE(WaitUntil([&] { return (*rx)->OpenStream().has_value(); }));

    // The receiver now plays other formats; its next CAPS says so.
    rx.reset();
    cfg.Port = port;
    cfg.FormatMap = 0x00FF00FF;
    rx = std::make_unique<LoopbackReceiver>(cfg);
    engine.HelloNow();
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.OpenFormatMap == 0x00FF00FF; }));
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ(engine.FormatsChangedCalls(), 1u) << "delivered in the middle of a run";

    run->Stop();
    ASSERT_TRUE(WaitUntil([&] { return engine.FormatsChangedCalls() == 2; }));
    // The event is written just after the callback returns.
    ASSERT_TRUE(WaitUntil([&] { return engine.Events("NetFormatsChanged").size() == 2; }));
    const auto delivered = engine.Events("NetFormatsChanged");
    EXPECT_EQ(delivered[1].Get("FormatMap"), 0x00FF00FF);
}

// A name written to the registry and reloaded reaches the next HELLO (not an
// extra one); an identity that could not be read at start because the
// SOFTWARE hive was not loaded is retried once a second and used as soon as
// the hive appears.
TEST(Exchange, IdentityReloadAndHiveRetryReachTheNextHello)
{
    LoopbackReceiver rx;
    EngineHarness engine({.ReceiverPort = rx.Port(), .SenderName = "Before", .SoftwareHiveLoaded = false,
                          .ManualClock = true});
    ASSERT_EQ(engine.StartStatus(), 0);
    ASSERT_TRUE(WaitUntil([&] { return rx->Counters().Hellos == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return rx->CurrentSender().has_value(); }));
    EXPECT_EQ(rx->CurrentSender()->Name, "");
    EXPECT_EQ(engine.Status().SenderNameLength, 0);

    // The retry that finds the hive comes within a second. The HELLO due at
    // that same second may already have been built in a pass that began a
    // moment before the retry was due, so the identity is checked in use
    // first, then in the HELLO after it.
    engine.SetSoftwareHiveLoaded(true);
    EngineHarness::Advance(1000 * Ms, 100 * Ms);
    ASSERT_TRUE(WaitUntil([&] { return engine.Events("NetIdentityRetried").size() == 1; }));
    ASSERT_TRUE(engine.WaitStatus([](const NetControlStatus& s) { return s.SenderNameLength == 6; }));
    EngineHarness::Advance(1000 * Ms, 100 * Ms);
    ASSERT_TRUE(WaitUntil([&] { return rx->CurrentSender() && rx->CurrentSender()->Name == "Before"; }));
    ASSERT_EQ(engine.Events("NetIdentityRetried").size(), 1u);

    // One HELLO a second: three by now, whichever carried the name first.
    const uint32_t hellos = 3;
    ASSERT_TRUE(WaitUntil([&] { return rx->Counters().Hellos == hellos; }));
    engine.SetSenderName("After");
    EXPECT_EQ(engine.ReloadIdentity(), 0);
    ASSERT_TRUE(engine.WaitPass());
    EXPECT_EQ(rx->Counters().Hellos, hellos); // no extra HELLO
    EngineHarness::Advance(1000 * Ms, 100 * Ms);
    ASSERT_TRUE(WaitUntil([&] { return rx->Counters().Hellos == hellos + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return rx->CurrentSender() && rx->CurrentSender()->Name == "After"; }));
}

} // namespace
} // namespace tsrtest

// The driver's trace provider: who receives its events, the catalogue of
// event layouts, registration failure, and the debug-print and assertion
// conventions.
#include "trace.h"

#include <TraceLoggingProvider.h>
#include <standin/debugprint.h>
#include <standin/etw.h>
#include <standin/kernel.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using standin::etw::RecordingSession;

// The provider identity every recorded event must carry; the level test enables sessions by this
// GUID rather than by provider name, and the failed-registration test asks whether this GUID is
// registered.
const GUID DriverProviderId = {0x4b344c40, 0xbcdc, 0x43a4, {0xbf, 0xa4, 0x20, 0x63, 0xc3, 0x01, 0x07, 0xb2}};

// The event catalogue: name, then "Field type" pairs in order.
const char* const Catalogue[] = {
    "FormatRefused: SampleRate u32, ContainerBits u8, ValidBits u8, FormatMap hex32, DsdMap hex32",
    "ProposedFormat2: SampleRate u32, ContainerBits u16, ValidBits u16",
    "Format: SamplesPerSec u32, BitsPerSample u16, Channels u16, BlockAlign u16, AvgBytesPerSec u32, "
    "QpcFrequency i64",
    "NotificationBuffer: BufferBytes u32, NotificationCount u32, BytesPerNotification u32",
    "WritePacket: Qpc u64, PacketNumber u32, ExpectedPacket u32, Delta i32, Flags u32, EosPacketLength u32, "
    "State u32, LinearBytes u64, QueueCount u32",
    "QueueFull: PacketNumber u32",
    "PacketCount: PacketCount u32, State u32",
    "PresentationPosition: Blocks u64, Qpc u64, LinearBytes u64",
    "SetState: Qpc u64, OldState i32, NewState i32, LinearBytes u64",
    "StreamSummary: LinearBytes u64, DataBytes u64, SilenceBytes u64, SilencedPackets u32, Packets i64",
    "ClockStart: InterruptTimePrecise u64, Qpc u64, SampleRate u32, TrimPpb i32, StartFrames i64, "
    "BytesPerNotification u32, TargetLatencyUs u32",
    "SilenceFill: Qpc u64, Packet i64",
    "PacketStart: Qpc u64, Packet i64, QueueCount u32, HasData u8/bool",
    "Notify: EventsSignaled u32, Qpc u64, LinearBytes u64, PacketCounter i64, TrimPpb i32",
    "NetDriverInit: WskRegister u32/ntstatus",
    "NetReceiver: Status u32/ntstatus, Address u32, Port u16",
    "NetIdentity: Status u32/ntstatus, WaitsForHive u8/bool, NameBytes u8",
    "NetStart: Status u32/ntstatus",
    "NetStop: RingDroppedBytes i64, SendsDropped u32, SendsFailed i32, RxDropped i32, RxFiltered i32",
    "NetReceiverSet: Status u32/ntstatus, Address u32, Port u16",
    "NetIdentityReload: Status u32/ntstatus, NameBytes u8",
    "NetIdentityRetried: Status u32/ntstatus, NameBytes u8",
    "NetFormatsChanged: FormatMap hex32, DsdMap hex32",
    "NetStreamQueueFull:",
    "NetStreamBegin: SampleRate u32, ValidBits u8, ContainerBits u8, Sendable u8/bool, RingByte i64",
    "NetStreamEnd: Found u8/bool, FinalDevPos i64, RingByte i64",
    "NetSocketFailed: Step string, Status u32/ntstatus",
    "NetSocketOpen: LocalPort u16, IpTos u32/ntstatus",
    "NetSocketClosed:",
    "NetCaps: State u8, FormatMap hex32, DsdMap hex32, TargetLatencyNs u32, FormatsChanged u8/bool",
    "NetStatus: StreamId u16, BitPerfect u8/bool, ConcealedFrames u32, LatePackets u32, Xruns u16, TrimPpb i32",
    "NetStreamDone: NextStreamId u16, RingByte i64, DsdFrames u64, DsdSilenceFrames u64, LeadingSilenceFrames u64, "
    "UnsendableFrames u64, RingDroppedBytes i64, SendsDropped u32, SendsFailed i32, TimerGapMaxUs i32, "
    "TimerGapsOver i32, WakeDelayMaxUs i32, WakeDelaysOver i32, SlotWaitMaxUs i32, SlotWaitsOver i32",
    "NetReceiverChanged: Address u32, Port u16, NextStreamId u16",
    "NetThreadPriority: Priority i32",
    "NetSocketBroken: LastSendFailure u32/ntstatus",
};

// One "Name type" pair from a catalogue line; Type is a key into Types, and the test stops with an
// assertion if a type is not in that map.
struct FieldSpec {
    std::string Name;
    std::string Type;
};
// An event's name and its fields, in the order the trace function writes them.
struct EventSpec {
    std::string Name;
    std::vector<FieldSpec> Fields;
};

// Splits each catalogue line at its first colon into the event name and a field list, keeping the
// order of Catalogue, which must match the order of Emitters because the test pairs events with
// catalogue entries by index. Example: "PacketCount: PacketCount u32, State u32" gives PacketCount
// with fields {PacketCount, u32} and {State, u32}; "NetSocketClosed:" leaves the stream empty and
// gives no fields.
std::vector<EventSpec> ParseCatalogue()
{
    std::vector<EventSpec> out;
    for (const char* line : Catalogue) {
        std::string text = line;
        auto colon = text.find(':');
        EventSpec e{text.substr(0, colon), {}};
        std::istringstream rest(text.substr(colon + 1));
        std::string name, type;
        // Tokens are read two at a time, so a name with no type after it ends the loop and is
        // dropped without an error.
        while (rest >> name >> type) {
            // Only type tokens carry the separating comma, and the last field on a line has none;
            // type cannot be empty here because the extraction succeeded.
            if (type.back() == ',')
                type.pop_back();
            e.Fields.push_back({name, type});
        }
        out.push_back(e);
    }
    return out;
}

// The TraceLogging input and output type codes expected for one catalogue type.
struct TypeCodes {
    UCHAR In, Out;
};
// Catalogue notation mapped to type codes; a suffix such as "/bool" or "/ntstatus" keeps the input
// type and adds an output formatting hint, while plain types expect TlgOutNULL.
const std::map<std::string, TypeCodes> Types = {
    {"u8", {TlgInUINT8, TlgOutNULL}},         {"u16", {TlgInUINT16, TlgOutNULL}},
    {"u32", {TlgInUINT32, TlgOutNULL}},       {"u64", {TlgInUINT64, TlgOutNULL}},
    {"i32", {TlgInINT32, TlgOutNULL}},        {"i64", {TlgInINT64, TlgOutNULL}},
    {"hex32", {TlgInHEXINT32, TlgOutNULL}},   {"u8/bool", {TlgInUINT8, TlgOutBOOLEAN}},
    {"u32/ntstatus", {TlgInUINT32, TlgOutNTSTATUS}}, {"string", {TlgInANSISTRING, TlgOutNULL}},
};

// Every event function, each argument given its position (1, 2, ...) so
// that a swapped argument shows up in the recorded values.
const std::vector<std::pair<std::string, std::function<void()>>> Emitters = {
    {"FormatRefused", [] { TraceFormatRefused(1, 2, 3, 4, 5); }},
    {"ProposedFormat2", [] { TraceProposedFormat2(1, 2, 3); }},
    {"Format", [] { TraceFormat(1, 2, 3, 4, 5, 6); }},
    {"NotificationBuffer", [] { TraceNotificationBuffer(1, 2, 3); }},
    {"WritePacket", [] { TraceWritePacket(1, 2, 3, 4, 5, 6, 7, 8, 9); }},
    {"QueueFull", [] { TraceQueueFull(1); }},
    {"PacketCount", [] { TracePacketCount(1, 2); }},
    {"PresentationPosition", [] { TracePresentationPosition(1, 2, 3); }},
    {"SetState", [] { TraceSetState(1, 2, 3, 4); }},
    {"StreamSummary", [] { TraceStreamSummary(1, 2, 3, 4, 5); }},
    {"ClockStart", [] { TraceClockStart(1, 2, 3, 4, 5, 6, 7); }},
    {"SilenceFill", [] { TraceSilenceFill(1, 2); }},
    {"PacketStart", [] { TracePacketStart(1, 2, 3, 4); }},
    {"Notify", [] { TraceNotify(1, 2, 3, 4, 5); }},
    {"NetDriverInit", [] { TraceNetDriverInit(1); }},
    {"NetReceiver", [] { TraceNetReceiver(1, 2, 3); }},
    {"NetIdentity", [] { TraceNetIdentity(1, 2, 3); }},
    {"NetStart", [] { TraceNetStart(1); }},
    {"NetStop", [] { TraceNetStop(1, 2, 3, 4, 5); }},
    {"NetReceiverSet", [] { TraceNetReceiverSet(1, 2, 3); }},
    {"NetIdentityReload", [] { TraceNetIdentityReload(1, 2); }},
    {"NetIdentityRetried", [] { TraceNetIdentityRetried(1, 2); }},
    {"NetFormatsChanged", [] { TraceNetFormatsChanged(1, 2); }},
    {"NetStreamQueueFull", [] { TraceNetStreamQueueFull(); }},
    {"NetStreamBegin", [] { TraceNetStreamBegin(1, 2, 3, 4, 5); }},
    {"NetStreamEnd", [] { TraceNetStreamEnd(1, 2, 3); }},
    {"NetSocketFailed", [] { TraceNetSocketFailed("1", 2); }},
    {"NetSocketOpen", [] { TraceNetSocketOpen(1, 2); }},
    {"NetSocketClosed", [] { TraceNetSocketClosed(); }},
    {"NetCaps", [] { TraceNetCaps(1, 2, 3, 4, 5); }},
    {"NetStatus", [] { TraceNetStatus(1, 2, 3, 4, 5, 6); }},
    {"NetStreamDone", [] { TraceNetStreamDone(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }},
    {"NetReceiverChanged", [] { TraceNetReceiverChanged(1, 2, 3); }},
    {"NetThreadPriority", [] { TraceNetThreadPriority(1); }},
    {"NetSocketBroken", [] { TraceNetSocketBroken(1); }},
};

// Runs every emitter in vector order, so a session that receives them all records the events in
// Catalogue order.
void EmitAll()
{
    for (auto& [name, emit] : Emitters)
        emit();
}

// SetUp clears injected faults so a FailRegister from an earlier test cannot affect this one, and
// TearDown unregisters so each test starts with the provider unregistered and registers it itself.
class DriverTrace : public ::testing::Test {
protected:
    void SetUp() override { standin::etw::ClearFaults(); }
    void TearDown() override
    {
        TraceProviderUnregister();
        standin::etw::ClearFaults();
    }
};

TEST_F(DriverTrace, EveryEventMatchesTheCatalogue)
{
    auto catalogue = ParseCatalogue();
    // Equal counts keep the index pairing of events and catalogue entries aligned.
    ASSERT_EQ(catalogue.size(), Emitters.size());
    RecordingSession s;
    // Level 5 is the level every event is expected to carry (checked below), so this session
    // receives all of them.
    s.Enable("Tessora.Driver", 5);
    ASSERT_EQ(TraceProviderRegister(), STATUS_SUCCESS);
    EmitAll();
    auto events = s.Events();
    // Exactly one recorded event per emitter; an extra or missing event would shift every later
    // comparison.
    ASSERT_EQ(events.size(), catalogue.size());
    for (size_t i = 0; i < catalogue.size(); ++i) {
        const auto& want = catalogue[i];
        const auto& got = events[i];
        SCOPED_TRACE(want.Name);
        EXPECT_EQ(got.Name, want.Name);
        EXPECT_EQ(got.Provider, "Tessora.Driver");
        EXPECT_TRUE(IsEqualGUID(got.ProviderId, DriverProviderId));
        EXPECT_EQ(got.Level, 5);
        EXPECT_EQ(got.Keyword, 0u);
        EXPECT_EQ(got.Opcode, 0);
        EXPECT_EQ(got.Channel, 11);
        EXPECT_EQ(got.Id, 0);
        EXPECT_EQ(got.Version, 0);
        ASSERT_EQ(got.Fields.size(), want.Fields.size());
        for (size_t f = 0; f < want.Fields.size(); ++f) {
            const auto& field = got.Fields[f];
            SCOPED_TRACE(want.Fields[f].Name);
            ASSERT_TRUE(Types.count(want.Fields[f].Type)) << want.Fields[f].Type;
            auto codes = Types.at(want.Fields[f].Type);
            EXPECT_EQ(field.Name, want.Fields[f].Name);
            EXPECT_EQ(field.InType, codes.In);
            EXPECT_EQ(field.OutType, codes.Out);
            // The emitters pass each argument its position, so field f must hold f + 1: in
            // WritePacket the third field, ExpectedPacket, must read 3, and NetSocketFailed's
            // string field must read the text "1". A swapped pair of arguments shows up as two
            // wrong values.
            uint64_t position = f + 1;
            // The comparison is chosen by input type: strings as text, INT32 and INT64 fields as
            // signed, everything else as unsigned.
            if (codes.In == TlgInANSISTRING)
                EXPECT_EQ(field.Text(), std::to_string(position));
            else if (codes.In == TlgInINT32 || codes.In == TlgInINT64)
                EXPECT_EQ(field.Signed(), int64_t(position));
            else
                EXPECT_EQ(field.Unsigned(), position);
        }
    }
}

TEST_F(DriverTrace, LevelDecidesWhetherASessionReceivesEvents)
{
    // One session setting (level, any-keyword mask, all-keyword mask) and whether it receives
    // every event or none at all.
    struct Case {
        UCHAR Level;
        ULONGLONG Any, All;
        bool ReceivesAll;
    } cases[] = {
        {4, 0, 0, false},
        {1, ~0ull, 0, false},
        {5, 0, 0, true},
        {0, 0, 0, true},
        {255, 0, 0, true},
        {5, 0x10, 0, true},  // keyword masks do not filter keyword-0 events
        {0, 0xff, 0xff, true},
    };
    // Each case registers and unregisters inside the loop, so the next case's new session meets a
    // fresh registration.
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << int(c.Level) << " any " << c.Any << " all " << c.All);
        RecordingSession s;
        s.Enable(DriverProviderId, c.Level, c.Any, c.All);
        ASSERT_EQ(TraceProviderRegister(), STATUS_SUCCESS);
        // TraceEnabled must agree with the outcome: true exactly when the session receives the
        // events.
        EXPECT_EQ(TraceEnabled(), c.ReceivesAll);
        EmitAll();
        EXPECT_EQ(s.Count(), c.ReceivesAll ? Emitters.size() : 0u);
        TraceProviderUnregister();
        // After unregistering, tracing reports itself off even though the session is still
        // enabled.
        EXPECT_FALSE(TraceEnabled());
    }
}

// With no session enabled, registration succeeds but tracing stays off.
TEST_F(DriverTrace, DisabledProviderWritesNothing)
{
    ASSERT_EQ(TraceProviderRegister(), STATUS_SUCCESS);
    EXPECT_FALSE(TraceEnabled());
    // The global EventsWritten counter shows that no event write reaches ETW at all, which is more
    // than the absence of recorded events.
    auto before = standin::etw::GetCounters().EventsWritten;
    EmitAll();
    EXPECT_EQ(standin::etw::GetCounters().EventsWritten, before);

    // A session arriving later is seen at the next test.
    RecordingSession s;
    // The session is enabled after registration, so only the provider's enable state, not a
    // re-registration, can make TraceEnabled true.
    s.Enable("Tessora.Driver", 5);
    EXPECT_TRUE(TraceEnabled());
    TraceNetStart(STATUS_SUCCESS);
    EXPECT_EQ(s.Count(), 1u);
    // Stopping the session switches tracing off again with the provider still registered.
    s.Stop();
    EXPECT_FALSE(TraceEnabled());
}

// A registration that fails must leave the provider unregistered and silent, and a later
// unregister must not disturb other providers.
TEST_F(DriverTrace, UnregisteringAfterAFailedRegistrationChangesNothing)
{
    RecordingSession s;
    s.Enable("Tessora.Driver", 5);
    // The injected failure affects the next registration; the fixture's SetUp and TearDown clear
    // it.
    standin::etw::FailRegister(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TraceProviderRegister(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(standin::etw::IsRegistered(DriverProviderId));
    EXPECT_FALSE(TraceEnabled());
    EmitAll();
    EXPECT_EQ(s.Count(), 0u);

    size_t registered = standin::etw::RegisteredProviders();
    auto before = standin::etw::GetCounters();
    // Unregister is still called once, with handle 0, and that call returns STATUS_INVALID_HANDLE;
    // the number of registered providers stays the same.
    TraceProviderUnregister();
    auto after = standin::etw::GetCounters();
    EXPECT_EQ(after.UnregisterCalls, before.UnregisterCalls + 1);
    EXPECT_EQ(after.LastUnregisterHandle, 0u);
    EXPECT_EQ(after.LastUnregisterStatus, STATUS_INVALID_HANDLE);
    EXPECT_EQ(standin::etw::RegisteredProviders(), registered);
    EXPECT_FALSE(TraceEnabled());
}

// Each TsPrint reaches the sink as three calls (prefix, formatted message, newline);
// TsPrintVerbose produces no calls in this build, and %x prints lower-case hex.
TEST(DriverDebugPrint, LineIsPrefixMessageAndNewlineInThreeCalls)
{
    std::vector<std::string> calls;
    // SetSink returns the previous sink, which is restored before the checks so a failing
    // expectation cannot leave this lambda installed.
    auto previous = standin::debugprint::SetSink([&](std::string_view text) { calls.emplace_back(text); });
    TsPrint("WskRegister failed, 0x%x", 0xC0000001u);
    TsPrint("[%s]", "CMiniportTopologySimpleAudioSample::GetDescription");
    TsPrintVerbose("Entering D%u", 3u);
    standin::debugprint::SetSink(previous);
    EXPECT_EQ(calls, (std::vector<std::string>{"Tessora: ", "WskRegister failed, 0xc0000001", "\n", "Tessora: ",
                                               "[CMiniportTopologySimpleAudioSample::GetDescription]", "\n"}));
}

// The failure's File is expected to be exactly this text, so it must be defined before TS_ASSERT
// is used below.
#define TS_SOURCE_PATH "windows\\driver\\src\\adapter"

// A true TS_ASSERT reports nothing; a false one reports the expression text, the source path and
// line, with code 0.
TEST(DriverAssert, FailedPreconditionNamesExpressionPathAndLine)
{
    std::vector<standin::kernel::Failure> failures;
    auto previous = standin::kernel::SetFailureHandler([&](const standin::kernel::Failure& f) { failures.push_back(f); });
    // The variable is named so that the reported expression text matches the expected string.
    void* m_pDeviceObject = nullptr;
    int present = 1;
    TS_ASSERT(present == 1);
    // The assertion sits on the next line; inserting a line between the two breaks the line check.
    ULONG line = __LINE__ + 1;
    TS_ASSERT(m_pDeviceObject != NULL);
    standin::kernel::SetFailureHandler(previous);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Code, 0u) << "an assertion, not a bug check";
    EXPECT_EQ(failures[0].Text, "m_pDeviceObject != NULL");
    EXPECT_EQ(failures[0].File, "windows\\driver\\src\\adapter");
    EXPECT_EQ(failures[0].Line, line);
}

} // namespace

// The ETW/TraceLogging stand-in: registration and the enable callback, the
// provider's stored state and enabled test, sessions and what they receive,
// the JSON-lines sink.
#include <TraceLoggingProvider.h>
#include <standin/etw.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "json_reader.h"

// {6E1F3A52-0C4D-4B8E-9F21-7A3B5C6D7E80}
TRACELOGGING_DEFINE_PROVIDER(g_Example, "Example.Provider",
                             (0x6e1f3a52, 0x0c4d, 0x4b8e, 0x9f, 0x21, 0x7a, 0x3b, 0x5c, 0x6d, 0x7e, 0x80));
// {0A9B8C7D-1E2F-4031-8293-A4B5C6D7E8F9}
TRACELOGGING_DEFINE_PROVIDER(g_Witness, "Example.Witness",
                             (0x0a9b8c7d, 0x1e2f, 0x4031, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9));

namespace {

using standin::etw::Event;
using standin::etw::RecordingSession;

// The same identifier as in g_Example's definition, held as a GUID value so sessions can enable
// the provider by identifier as well as by name.
const GUID ExampleId = {0x6e1f3a52, 0x0c4d, 0x4b8e, {0x9f, 0x21, 0x7a, 0x3b, 0x5c, 0x6d, 0x7e, 0x80}};

// Registers the example provider for the test's duration.
class Etw : public ::testing::Test {
protected:
    // Faults are cleared before registering so one left armed by an earlier test cannot fail this
    // registration; ASSERT_EQ ends the test at once if registration still fails.
    void SetUp() override
    {
        standin::etw::ClearFaults();
        ASSERT_EQ(TraceLoggingRegister(g_Example), STATUS_SUCCESS);
    }
    // Undoes SetUp's registration. Tests that unregister the provider themselves register it again
    // before ending, so this call always has a registration to undo. Faults are cleared again so
    // one armed but never used does not reach the next test.
    void TearDown() override
    {
        TraceLoggingUnregister(g_Example);
        standin::etw::ClearFaults();
    }

    // LevelPlus1 is 0 when no session has the provider enabled, otherwise the highest enabled
    // level plus one. Level 0 counts as 255 and is stored as 256, which a byte could not hold.
    static ULONG StoredLevel() { return g_Example->LevelPlus1.load(); }

    // One event at each level 1..5 with keyword 0, and one level-5 event per
    // keyword bit given.
    static void WriteLevels()
    {
        // Keyword 0 passes any session's masks, so only each session's level decides which of
        // these five it receives.
        TraceLoggingWrite(g_Example, "L1", TraceLoggingLevel(1));
        TraceLoggingWrite(g_Example, "L2", TraceLoggingLevel(2));
        TraceLoggingWrite(g_Example, "L3", TraceLoggingLevel(3));
        TraceLoggingWrite(g_Example, "L4", TraceLoggingLevel(4));
        TraceLoggingWrite(g_Example, "L5", TraceLoggingLevel(5));
    }

    // Names in the order the session received them, so one vector comparison checks both which
    // events arrived and their order.
    static std::vector<std::string> Names(const RecordingSession& S)
    {
        std::vector<std::string> out;
        for (auto& e : S.Events())
            out.push_back(e.Name);
        return out;
    }
};

// Each case enables a fresh session and checks what the provider stored. For example, level 4 with
// masks 0x3 and 0x1 stores 5, 0x3 and 0x1, while level 0 and level 255 both store 256. Stopping
// the session must bring the stored level back to 0 before the next case.
TEST_F(Etw, EnableCallbackStoresLevelPlusOneAndTheMasks)
{
    struct Case {
        UCHAR Level;
        ULONGLONG Any, All;
        ULONG Stored;
    } cases[] = {
        {0, 0, 0, 256}, // every level: 256 must survive in the stored width
        {1, 0, 0, 2},
        {4, 0x3, 0x1, 5},
        {5, ~0ull, 0, 6},
        {255, 0x80, 0x80, 256},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.Level));
        RecordingSession s;
        s.Enable(ExampleId, c.Level, c.Any, c.All);
        EXPECT_EQ(StoredLevel(), c.Stored);
        EXPECT_EQ(g_Example->KeywordAny.load(), c.Any);
        EXPECT_EQ(g_Example->KeywordAll.load(), c.All);
        s.CaptureState(); // not an enable or disable: changes nothing
        EXPECT_EQ(StoredLevel(), c.Stored);
        s.Stop();
        EXPECT_EQ(StoredLevel(), 0u) << "the session's end disables the provider";
    }
}

// An event passes when its level is at or below the session's, with 0 taking every level, and
// either its keyword is 0 or it shares a bit with Any and holds every bit of All. For example,
// keyword 0x01 against Any 0xff and All 0x03 fails while 0x03 passes; with Any 0, a nonzero
// keyword never passes.
TEST_F(Etw, EnabledTestFollowsLevelAndKeywords)
{
    struct Case {
        UCHAR SessionLevel;
        ULONGLONG Any, All;
        UCHAR EventLevel;
        ULONGLONG Keyword;
        bool Enabled;
    } cases[] = {
        {4, 0, 0, 5, 0, false},      {5, 0, 0, 5, 0, true},         {0, 0, 0, 5, 0, true},
        {0, 0, 0, 255, 0, true},     {5, 0xf0, 0, 5, 0, true},      // keyword 0 ignores the masks
        {5, 0x0f, 0, 5, 0x10, false}, {5, 0x0f, 0, 5, 0x01, true},   {5, 0xff, 0x03, 5, 0x01, false},
        {5, 0xff, 0x03, 5, 0x03, true}, {5, 0, 0, 5, 0x01, false},   {3, 0xff, 0, 4, 0x01, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.SessionLevel) << "/" << c.Any << "/" << c.All << " event "
                                          << int(c.EventLevel) << "/" << c.Keyword);
        RecordingSession s;
        s.Enable(ExampleId, c.SessionLevel, c.Any, c.All);
        // The enabled test and actual delivery are checked against the same expectation, so a
        // write that passes the test but is dropped, or the reverse, fails the case.
        EXPECT_EQ(TraceLoggingProviderEnabled(g_Example, c.EventLevel, c.Keyword) != FALSE, c.Enabled);
        TraceLoggingWrite(g_Example, "E", TraceLoggingLevel(c.EventLevel), TraceLoggingKeyword(c.Keyword));
        EXPECT_EQ(s.Count(), c.Enabled ? 1u : 0u);
    }
    EXPECT_FALSE(TraceLoggingProviderEnabled(g_Example, 1, 0)) << "no session left";
}

// Two sessions run at levels 5 and 2. The provider stores the highest plus one, 6, yet each
// session still filters to its own level. Stopping the level-5 session drops the stored value to 2
// plus one, 3.
TEST_F(Etw, SessionsReceiveOnlyWhatTheyAskFor)
{
    RecordingSession verbose, errors;
    verbose.Enable("example.provider", 5); // names match without regard to case
    errors.Enable(ExampleId, 2);
    EXPECT_EQ(StoredLevel(), 6u) << "the provider sees the highest level";
    WriteLevels();
    EXPECT_EQ(Names(verbose), (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5"}));
    EXPECT_EQ(Names(errors), (std::vector<std::string>{"L1", "L2"}));

    verbose.Stop();
    EXPECT_EQ(StoredLevel(), 3u) << "the remaining session's level";
    // Without Clear, the second WriteLevels would leave errors holding L1, L2, L1, L2.
    errors.Clear();
    WriteLevels();
    EXPECT_EQ(Names(errors), (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(verbose.Count(), 5u) << "a stopped session receives nothing more";

    errors.Disable(ExampleId);
    EXPECT_EQ(StoredLevel(), 0u);
    auto before = standin::etw::GetCounters().EventsWritten;
    WriteLevels();
    EXPECT_EQ(standin::etw::GetCounters().EventsWritten, before) << "a disabled provider writes nothing";
}

// The provider is unregistered first so each pass enables a session before registration. The
// stored level stays 0 until TraceLoggingRegister, which then picks up the session's level 0 as
// 256, whether the session named the provider by identifier or by name.
TEST_F(Etw, SessionStartedBeforeRegistrationEnablesTheProvider)
{
    TraceLoggingUnregister(g_Example);
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by identifier");
        RecordingSession s;
        if (byName)
            s.Enable("Example.Provider", 0);
        else
            s.Enable(ExampleId, 0);
        EXPECT_EQ(StoredLevel(), 0u);
        ASSERT_EQ(TraceLoggingRegister(g_Example), STATUS_SUCCESS);
        EXPECT_EQ(StoredLevel(), 256u);
        TraceLoggingWrite(g_Example, "Hello", TraceLoggingLevel(5));
        auto events = s.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Provider, "Example.Provider");
        EXPECT_TRUE(IsEqualGUID(events[0].ProviderId, ExampleId));
        // Unregistering resets both the stored level and the handle, so the next pass starts from
        // the same unregistered state.
        TraceLoggingUnregister(g_Example);
        EXPECT_EQ(StoredLevel(), 0u);
        EXPECT_EQ(g_Example->RegHandle, 0u);
    }
    ASSERT_EQ(TraceLoggingRegister(g_Example), STATUS_SUCCESS);
}

TEST_F(Etw, TypedFieldsArriveWithNamesTypesAndValues)
{
    RecordingSession s;
    s.Enable(ExampleId, 5);
    // A null string pointer is written to show it arrives as empty text, with the same in type as
    // a real string.
    const char* missing = nullptr;
    LONG status = (LONG)0xC0000001;
    TraceLoggingWrite(g_Example, "Typed", TraceLoggingLevel(4), TraceLoggingKeyword(0x20), TraceLoggingOpcode(3),
                      TraceLoggingUInt8(200, "U8"), TraceLoggingUInt16(65000, "U16"),
                      TraceLoggingUInt32(4000000000u, "U32"), TraceLoggingUInt64(0xFEDCBA9876543210ull, "U64"),
                      TraceLoggingInt32(-7, "I32"), TraceLoggingInt64(-1234567890123ll, "I64"),
                      TraceLoggingHexUInt32(0xABCD, "Hex"), TraceLoggingBoolean(TRUE, "Flag"),
                      TraceLoggingNTStatus(status, "Status"), TraceLoggingString("text", "Str"),
                      TraceLoggingString(missing, "Null"));
    // The keyword 0x20 is not in the session's any-mask (0): not delivered.
    EXPECT_EQ(s.Count(), 0u);
    // Enabling the same session again gives it an any-mask of 0x20, so the identical write now
    // passes.
    s.Enable(ExampleId, 5, 0x20);
    TraceLoggingWrite(g_Example, "Typed", TraceLoggingLevel(4), TraceLoggingKeyword(0x20), TraceLoggingOpcode(3),
                      TraceLoggingUInt8(200, "U8"), TraceLoggingUInt16(65000, "U16"),
                      TraceLoggingUInt32(4000000000u, "U32"), TraceLoggingUInt64(0xFEDCBA9876543210ull, "U64"),
                      TraceLoggingInt32(-7, "I32"), TraceLoggingInt64(-1234567890123ll, "I64"),
                      TraceLoggingHexUInt32(0xABCD, "Hex"), TraceLoggingBoolean(TRUE, "Flag"),
                      TraceLoggingNTStatus(status, "Status"), TraceLoggingString("text", "Str"),
                      TraceLoggingString(missing, "Null"));
    auto events = s.Events();
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.Name, "Typed");
    EXPECT_EQ(e.Level, 4);
    EXPECT_EQ(e.Keyword, 0x20u);
    EXPECT_EQ(e.Opcode, 3);
    // Channel comes from TRACELOGGING_CHANNEL, and id and version stay 0 because no argument of
    // the write sets them.
    EXPECT_EQ(e.Channel, TRACELOGGING_CHANNEL);
    EXPECT_EQ(e.Id, 0);
    EXPECT_EQ(e.Version, 0);

    // Expected in and out types per field, in argument order. A Boolean travels as UINT8 marked
    // BOOLEAN and an NTSTATUS as UINT32 marked NTSTATUS, while HexUInt32 has its own in type.
    struct Expect {
        const char* Name;
        UCHAR In, Out;
    } expect[] = {
        {"U8", TlgInUINT8, TlgOutNULL},      {"U16", TlgInUINT16, TlgOutNULL},
        {"U32", TlgInUINT32, TlgOutNULL},    {"U64", TlgInUINT64, TlgOutNULL},
        {"I32", TlgInINT32, TlgOutNULL},     {"I64", TlgInINT64, TlgOutNULL},
        {"Hex", TlgInHEXINT32, TlgOutNULL},  {"Flag", TlgInUINT8, TlgOutBOOLEAN},
        {"Status", TlgInUINT32, TlgOutNTSTATUS}, {"Str", TlgInANSISTRING, TlgOutNULL},
        {"Null", TlgInANSISTRING, TlgOutNULL},
    };
    ASSERT_EQ(e.Fields.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(e.Fields[i].Name, expect[i].Name);
        EXPECT_EQ(e.Fields[i].InType, expect[i].In) << expect[i].Name;
        EXPECT_EQ(e.Fields[i].OutType, expect[i].Out) << expect[i].Name;
    }
    EXPECT_EQ(e.Find("U8")->Unsigned(), 200u);
    EXPECT_EQ(e.Find("U16")->Unsigned(), 65000u);
    EXPECT_EQ(e.Find("U32")->Unsigned(), 4000000000u);
    EXPECT_EQ(e.Find("U64")->Unsigned(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(e.Find("I32")->Signed(), -7);
    EXPECT_EQ(e.Find("I64")->Signed(), -1234567890123ll);
    EXPECT_EQ(e.Find("Hex")->Unsigned(), 0xABCDu);
    EXPECT_EQ(e.Find("Flag")->Unsigned(), 1u);
    // The status was passed as a negative LONG, yet it reads back as the 32-bit pattern
    // 0xC0000001, not sign-extended to 64 bits.
    EXPECT_EQ(e.Find("Status")->Unsigned(), 0xC0000001u);
    EXPECT_EQ(e.Find("Str")->Text(), "text");
    EXPECT_EQ(e.Find("Null")->Text(), "");
}

TEST_F(Etw, FieldNameDefaultsToTheExpressionAndEventsMayHaveNoFields)
{
    RecordingSession s;
    s.Enable(ExampleId, 5);
    ULONG Rate = 48000;
    TraceLoggingWrite(g_Example, "Default", TraceLoggingUInt32(Rate));
    TraceLoggingWrite(g_Example, "Empty");
    auto events = s.Events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].Fields.size(), 1u);
    EXPECT_EQ(events[0].Fields[0].Name, "Rate");
    EXPECT_EQ(events[0].Level, 5) << "level 5 unless given";
    EXPECT_EQ(events[1].Name, "Empty");
    EXPECT_TRUE(events[1].Fields.empty());
    EXPECT_EQ(s.Malformed(), 0u);
}

TEST_F(Etw, MalformedMetadataIsCountedNotDelivered)
{
    RecordingSession s;
    s.Enable(ExampleId, 5);
    // Metadata names one UINT32 field but the payload carries two bytes.
    const char meta[] = {0, 0, 0, 'E', 0, 'F', 0, TlgInUINT32};
    // The copy's first byte is set to the array's size, 8, so the blob's stated size matches its
    // real one. The only fault left is a two-byte payload for a four-byte field.
    char fixedMeta[sizeof(meta)];
    std::memcpy(fixedMeta, meta, sizeof(meta));
    fixedMeta[0] = sizeof(meta);
    USHORT value = 7;
    EVENT_DATA_DESCRIPTOR data[2];
    EventDataDescCreate(&data[0], fixedMeta, sizeof(fixedMeta));
    // Marking the first descriptor as metadata makes the second one the payload.
    data[0].Type = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;
    EventDataDescCreate(&data[1], &value, sizeof(value));
    EVENT_DESCRIPTOR desc = {};
    desc.Level = 5;
    // The write itself still reports success. The fault shows only in the session, which counts it
    // as malformed and delivers nothing.
    EXPECT_EQ(EtwWriteTransfer(g_Example->RegHandle, &desc, NULL, NULL, 2, data), STATUS_SUCCESS);
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(s.Malformed(), 1u);
}

TEST_F(Etw, FailedRegistrationLeavesNothingAndUnregisteringItChangesNothing)
{
    // A second provider is registered to show that neither the failed registration nor the
    // unregister that follows touches other providers.
    ASSERT_EQ(TraceLoggingRegister(g_Witness), STATUS_SUCCESS);
    RecordingSession s;
    s.Enable("Example.Provider", 5);
    TraceLoggingUnregister(g_Example);

    // FailRegister arms a fault for the next registration. After it the provider has no handle, no
    // stored level and no registry entry, so a write reaches no session.
    standin::etw::FailRegister(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TraceLoggingRegister(g_Example), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_Example->RegHandle, 0u);
    EXPECT_EQ(StoredLevel(), 0u);
    EXPECT_FALSE(standin::etw::IsRegistered(ExampleId));
    TraceLoggingWrite(g_Example, "Lost");
    EXPECT_EQ(s.Count(), 0u);

    size_t registered = standin::etw::RegisteredProviders();
    auto before = standin::etw::GetCounters();
    // Unregistering a provider that never got a handle is still counted as a call, made with
    // handle 0 and answered STATUS_INVALID_HANDLE, and the number of registered providers stays
    // the same.
    TraceLoggingUnregister(g_Example);
    auto after = standin::etw::GetCounters();
    EXPECT_EQ(after.UnregisterCalls, before.UnregisterCalls + 1);
    EXPECT_EQ(after.LastUnregisterHandle, 0u);
    EXPECT_EQ(after.LastUnregisterStatus, STATUS_INVALID_HANDLE);
    EXPECT_EQ(standin::etw::RegisteredProviders(), registered);
    EXPECT_TRUE(standin::etw::IsRegistered(g_Witness->ProviderId));

    // The fault was for one call only.
    EXPECT_EQ(TraceLoggingRegister(g_Example), STATUS_SUCCESS);
    // The retry picks up the level-5 session enabled earlier, storing 6.
    EXPECT_EQ(StoredLevel(), 6u);
    // The witness is unregistered here because TearDown unregisters only the example provider.
    TraceLoggingUnregister(g_Witness);
}

TEST_F(Etw, JsonLinesSinkWritesOneObjectPerEvent)
{
    // The process id in the file name keeps concurrent test processes from sharing a file, and any
    // file left by an earlier run is removed first.
    auto path = std::filesystem::temp_directory_path() / ("etw-json-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(path);
    {
        // The sink lives in this block so it is destroyed before the file is read back.
        standin::etw::JsonLinesSession sink(path.string());
        sink.Enable(ExampleId, 0);
        LONG status = (LONG)0xC000009A;
        TraceLoggingWrite(g_Example, "First", TraceLoggingUInt32(44100, "Rate"), TraceLoggingBoolean(FALSE, "On"),
                          TraceLoggingHexUInt32(0x1F, "Map"), TraceLoggingNTStatus(status, "Status"),
                          TraceLoggingInt64(-5, "Delta"), TraceLoggingString("a \"quoted\"\nline\\", "Step"));
        TraceLoggingWrite(g_Example, "Second", TraceLoggingLevel(1));
        EXPECT_EQ(sink.Lines(), 2u);
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), 2u);

    auto first = jsonread::Parse(lines[0]);
    ASSERT_TRUE(first.has_value()) << lines[0];
    EXPECT_EQ(first->Get("event")->Text, "First");
    EXPECT_EQ(first->Get("provider")->Text, "Example.Provider");
    EXPECT_EQ(first->Get("providerId")->Text, "{6E1F3A52-0C4D-4B8E-9F21-7A3B5C6D7E80}");
    // Level defaults to 5 and keyword to 0; numbers are compared as text because the reader keeps
    // number text as written.
    EXPECT_EQ(first->Get("level")->Text, "5");
    EXPECT_EQ(first->Get("keyword")->Text, "0");
    EXPECT_EQ(first->Get("channel")->Text, "11");
    EXPECT_EQ(first->Get("timestamp")->Type, jsonread::Value::Kind::Number);
    const auto* fields = first->Get("fields");
    ASSERT_NE(fields, nullptr);
    ASSERT_EQ(fields->Members.size(), 6u);
    std::vector<std::string> order;
    for (auto& [k, v] : fields->Members)
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"Rate", "On", "Map", "Status", "Delta", "Step"}));
    EXPECT_EQ(fields->Get("Rate")->Text, "44100");
    EXPECT_EQ(fields->Get("On")->Type, jsonread::Value::Kind::Bool);
    EXPECT_FALSE(fields->Get("On")->Bool);
    // The reader rejects 0x1F as a number, so the hex and NTSTATUS fields must arrive as JSON
    // strings, in upper-case hex.
    EXPECT_EQ(fields->Get("Map")->Text, "0x1F");
    EXPECT_EQ(fields->Get("Status")->Text, "0xC000009A");
    EXPECT_EQ(fields->Get("Delta")->Text, "-5");
    // The quote, newline and backslash only round-trip if the sink escapes them and the reader
    // undoes the escapes.
    EXPECT_EQ(fields->Get("Step")->Text, "a \"quoted\"\nline\\");

    auto second = jsonread::Parse(lines[1]);
    ASSERT_TRUE(second.has_value()) << lines[1];
    EXPECT_EQ(second->Get("event")->Text, "Second");
    EXPECT_TRUE(second->Get("fields")->Members.empty());
    EXPECT_LE(std::stoll(first->Get("timestamp")->Text), std::stoll(second->Get("timestamp")->Text));
}

TEST(EtwJson, StringsThatAreNotUtf8StayValidJson)
{
    Event e;
    e.Name = "Odd";
    standin::etw::Field f;
    f.Name = "Bytes";
    f.InType = TlgInANSISTRING;
    // Eight bytes: 0xFF, which is not valid UTF-8, then a control byte 0x01, then text holding the
    // valid two-byte UTF-8 sequence C3 A9.
    f.Value = std::string("\xff\x01 caf\xc3\xa9", 8);
    e.Fields.push_back(f);
    auto parsed = jsonread::Parse(standin::etw::ToJson(e));
    ASSERT_TRUE(parsed.has_value()) << standin::etw::ToJson(e);
    // The stray 0xFF comes back as U+00FF, encoded C3 BF, while the valid sequence is kept. The
    // 0x01 must have been escaped, since the reader rejects raw control bytes.
    EXPECT_EQ(parsed->Get("fields")->Get("Bytes")->Text, "\xc3\xbf\x01 caf\xc3\xa9");
}

} // namespace

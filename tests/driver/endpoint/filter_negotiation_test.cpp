// Format negotiation on the wave filter, asked through its pin properties
// the way Windows' audio service asks, against what the receiver plays.
#include "filter_fixture.h"

#include <standin/audioengine.h>
#include "tssupport/wait.h"

namespace filtertest {
namespace {

using Negotiation = FilterFixture;

// Copies all 104 bytes of the structure, whatever FormatSize says, so a plain WAVEFORMATEX case
// still sends the full extensible layout as the property value.
std::vector<uint8_t> Bytes(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& Format)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&Format);
    return std::vector<uint8_t>(p, p + sizeof(Format));
}

// One row of a proposal table: Status is the IOCTL result the test expects, and Refused tells a
// format the receiver's maps turn down (one FormatRefused event) from one that matches no row at
// all (no event).
struct FormatCase {
    const char* Name;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format;
    NTSTATUS Status;
    bool Refused; // a row matched, the receiver does not allow it
};

// Tables of formats proposed to the render pin, run through the real IOCTL path with the engine's
// event log checked after each one.
class NegotiationTable : public Negotiation {
protected:
    // KSPROPERTY_PIN_PROPOSEDATAFORMAT set on the render pin, case by case;
    // each refusal by the receiver emits exactly one FormatRefused.
    void Propose(const std::vector<FormatCase>& Cases)
    {
        for (const FormatCase& c : Cases) {
            // Cleared per case so that the FormatRefused count checked below belongs to this case
            // alone.
            m_Engine->ClearEvents();
            std::vector<uint8_t> value = Bytes(c.Format);
            ULONG returned = 0;
            // The format goes in as the value buffer of a SET; the returned byte count is not
            // checked here, only the status.
            EXPECT_EQ(Property(m_Wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                               PinInstance(KSPIN_WAVE_RENDER_SINK_SYSTEM), value.data(), ULONG(value.size()),
                               &returned),
                      c.Status)
                << c.Name;
            // A refusal by the maps and a format matching no row both return STATUS_NO_MATCH, so
            // this count is what tells the two apart.
            EXPECT_EQ(m_Engine->Events("FormatRefused").size(), c.Refused ? 1u : 0u) << c.Name;
        }
    }
};

// With no CAPS, every PCM row is allowed, but DoP carrier rates are refused through the maps (no
// DSD yet). Six channels, rates and bit depths outside the rows, and malformed headers fail
// matching without any event.
TEST_F(NegotiationTable, BeforeCapsEveryPcmRowButNoDopCarrier)
{
    Propose({
        {"plain 48 kHz 32-bit (row 0, tested as 32/32)", WaveFormat(48000, 32, 32, false), STATUS_SUCCESS, false},
        {"extensible 48 kHz 32/24", WaveFormat(48000, 32, 24), STATUS_SUCCESS, false},
        {"extensible 384 kHz 16/16", WaveFormat(384000, 16, 16), STATUS_SUCCESS, false},
        {"plain 44.1 kHz 16-bit", WaveFormat(44100, 16, 16, false), STATUS_SUCCESS, false},
        {"DoP carrier 705.6 kHz", WaveFormat(705600, 32, 24), STATUS_NO_MATCH, true},
        {"DoP carrier 768 kHz", WaveFormat(768000, 24, 24), STATUS_NO_MATCH, true},
        {"six channels", WaveFormat(48000, 32, 24, true, 6), STATUS_NO_MATCH, false},
        {"22.05 kHz", WaveFormat(22050, 16, 16), STATUS_NO_MATCH, false},
        {"16-bit at 705.6 kHz (no such row)", WaveFormat(705600, 16, 16), STATUS_NO_MATCH, false},
        {"32/32 at 768 kHz (no such row)", WaveFormat(768000, 32, 32), STATUS_NO_MATCH, false},
        {"extensible with a short cbSize", [] {
             auto f = WaveFormat(48000, 32, 24);
             // 21 is one byte short of the 22 that WaveFormat writes for an extensible format.
             f.WaveFormatExt.Format.cbSize = 21;
             return f;
         }(), STATUS_NO_MATCH, false},
        {"extensible of another channel mask", [] {
             auto f = WaveFormat(48000, 32, 24);
             // Two channels with a mono-centre mask do not equal KSAUDIO_SPEAKER_STEREO, so no row
             // matches.
             f.WaveFormatExt.dwChannelMask = SPEAKER_FRONT_CENTER;
             return f;
         }(), STATUS_NO_MATCH, false},
        {"plain tag of float", [] {
             auto f = WaveFormat(48000, 32, 32, false);
             // Only the wave tag changes to float; the KS SubFormat stays PCM, so the tag alone
             // decides the refusal.
             f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
             return f;
         }(), STATUS_NO_MATCH, false},
        {"average byte rate is not compared", [] {
             auto f = WaveFormat(48000, 32, 24);
             // An average byte rate of 1 instead of 48000 × 8 still matches, so the match ignores
             // this field.
             f.WaveFormatExt.Format.nAvgBytesPerSec = 1;
             return f;
         }(), STATUS_SUCCESS, false},
    });
}

// Once CAPS arrive, only what FormatMap or DsdMap holds is accepted, and every other row is
// refused with an event.
TEST_F(NegotiationTable, AfterCapsOnlyWhatTheReceiverPlays)
{
    // The receiver plays 48 kHz 32/24 and 96 kHz 24/24 as PCM, and DSD256
    // (carried as DoP at 705.6 kHz).
    SendCaps(PcmBitOf(48000, 32, 24) | PcmBitOf(96000, 24, 24), DsdBitOfCarrier(705600));
    // A plain format has no valid-bits field, so plain 48 kHz 32-bit counts as 32/32 and is
    // refused, while plain 96 kHz 24-bit counts as 24/24 and matches. Both container sizes of the
    // 705.6 kHz carrier pass through the single DSD bit.
    Propose({
        {"extensible 48 kHz 32/24", WaveFormat(48000, 32, 24), STATUS_SUCCESS, false},
        {"plain 48 kHz 32-bit is 32/32", WaveFormat(48000, 32, 32, false), STATUS_NO_MATCH, true},
        {"extensible 96 kHz 24/24", WaveFormat(96000, 24, 24), STATUS_SUCCESS, false},
        {"plain 96 kHz 24-bit", WaveFormat(96000, 24, 24, false), STATUS_SUCCESS, false},
        {"44.1 kHz 16/16", WaveFormat(44100, 16, 16), STATUS_NO_MATCH, true},
        {"DoP carrier 705.6 kHz 32/24", WaveFormat(705600, 32, 24), STATUS_SUCCESS, false},
        {"DoP carrier 705.6 kHz 24/24", WaveFormat(705600, 24, 24), STATUS_SUCCESS, false},
        {"DoP carrier 768 kHz (DSD512 not played)", WaveFormat(768000, 32, 24), STATUS_NO_MATCH, true},
    });

    // The refusal names the format and the maps that refused it.
    m_Engine->ClearEvents();
    // 44.1 kHz 32/24 is a row but is not in the map sent above, so it is refused by the maps and
    // logs an event.
    std::vector<uint8_t> value = Bytes(WaveFormat(44100, 32, 24));
    ULONG returned = 0;
    ASSERT_EQ(Property(m_Wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                       PinInstance(0), value.data(), ULONG(value.size()), &returned),
              STATUS_NO_MATCH);
    // The event records the proposed format's fields and both maps as they stood, so the values
    // checked here are exactly those given to SendCaps.
    const auto refused = m_Engine->Events("FormatRefused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Get("SampleRate"), 44100);
    EXPECT_EQ(refused[0].Get("ContainerBits"), 32);
    EXPECT_EQ(refused[0].Get("ValidBits"), 24);
    EXPECT_EQ(refused[0].Get("FormatMap"), int64_t(PcmBitOf(48000, 32, 24) | PcmBitOf(96000, 24, 24)));
    EXPECT_EQ(refused[0].Get("DsdMap"), int64_t(DsdBitOfCarrier(705600)));
}

// Checks the order in which a proposal's buffer and pin are validated. A zero-byte size query
// reports 104 through Returned, a 103-byte buffer is too small, pin 1 is refused as unsupported,
// pin 2 and a 4-byte instance are invalid.
TEST_F(Negotiation, ProposeDataFormatRequestShapes)
{
    struct Case {
        const char* Name;
        ULONG Verb;
        std::vector<uint8_t> Instance;
        ULONG ValueBytes;
        NTSTATUS Status;
        ULONG Returned;
    } cases[] = {
        {"size query", KSPROPERTY_TYPE_SET, PinInstance(0), 0, STATUS_BUFFER_OVERFLOW, 104},
        {"103 bytes", KSPROPERTY_TYPE_SET, PinInstance(0), 103, STATUS_BUFFER_TOO_SMALL, 0},
        {"bridge pin", KSPROPERTY_TYPE_SET, PinInstance(1), 104, STATUS_NOT_SUPPORTED, 0},
        {"no such pin", KSPROPERTY_TYPE_SET, PinInstance(2), 104, STATUS_INVALID_PARAMETER, 0},
        {"short instance", KSPROPERTY_TYPE_SET, {0, 0, 0, 0}, 104, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> value = Bytes(WaveFormat(48000, 32, 24));
        // Cuts the 104-byte format down to the case's size, e.g. 103 drops the last byte. The max
        // keeps the vector non-empty, but a zero size still passes a null buffer.
        value.resize(std::max<size_t>(c.ValueBytes, 1));
        ULONG returned = 0;
        EXPECT_EQ(Property(m_Wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, c.Verb, c.Instance,
                           c.ValueBytes ? value.data() : nullptr, c.ValueBytes, &returned),
                  c.Status)
            << c.Name;
        EXPECT_EQ(returned, c.Returned) << c.Name;
    }

    KSPROPERTY_DESCRIPTION d = {};
    ULONG returned = 0;
    // Basic support on the proposal reports SET and BASICSUPPORT without GET, and no property type
    // set.
    ASSERT_EQ(Property(m_Wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT,
                       PinInstance(0), &d, sizeof(d), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(d.AccessFlags, ULONG(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT));
    EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, GUID_NULL));
}

// Calls the filter's handler directly, past PortCls, with requests the port itself would turn
// away, to see what the handler does when they reach it.
TEST_F(Negotiation, PinHandlerRefusesGetsOfAProposalAndOtherPinProperties)
{
    // Captures debug output so that the handler's message can be checked below.
    standin::debugprint::Capture capture;
    DirectPropertyRequest get(m_WaveMiniport, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                              KSPROPERTY_TYPE_GET, 0, Bytes(WaveFormat(48000, 32, 24)));
    // A GET of PROPOSEDATAFORMAT is refused even though the value holds a valid format.
    EXPECT_EQ(PropertyHandler_WaveFilter(&get.Request), STATUS_INVALID_DEVICE_REQUEST);

    DirectPropertyRequest other(m_WaveMiniport, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, 0,
                                std::vector<uint8_t>(104));
    EXPECT_EQ(PropertyHandler_WaveFilter(&other.Request), STATUS_INVALID_DEVICE_REQUEST);
    // The handler logs one fixed line for an invalid device request.
    EXPECT_NE(capture.Text().find("Tessora: [PropertyHandler_WaveFilter: Invalid Device Request]\n"),
              std::string::npos);

    // The id is that of the proposal but the set is Audio, so the handler checks the set as well
    // as the id.
    other.Item.Set = &KSPROPSETID_Audio;
    other.Item.Id = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
    EXPECT_EQ(PropertyHandler_WaveFilter(&other.Request), STATUS_INVALID_DEVICE_REQUEST);

    // With no miniport, the result becomes STATUS_INVALID_PARAMETER even for a request of the
    // wrong set, so the target is checked before the set is dispatched.
    other.Request.MajorTarget = nullptr;
    EXPECT_EQ(PropertyHandler_WaveFilter(&other.Request), STATUS_INVALID_PARAMETER);
}

class ProposeDataFormat2 : public Negotiation {
protected:
    // A GET of PROPOSEDATAFORMAT2 with the attribute list appended after the pin instance. An
    // empty Value sends a null buffer and so asks only for the size.
    NTSTATUS Ask(const std::vector<uint8_t>& Attributes, std::vector<uint8_t>& Value, ULONG* Returned,
                 ULONG Pin = KSPIN_WAVE_RENDER_SINK_SYSTEM)
    {
        return Property(m_Wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET,
                        PinInstance(Pin, Attributes), Value.empty() ? nullptr : Value.data(), ULONG(Value.size()),
                        Returned);
    }

    // The reply's format and the attribute list behind it.
    static void ExpectProposal(const std::vector<uint8_t>& Value, ULONG Returned, ULONG Rate, USHORT ContainerBits,
                               USHORT ValidBits, const std::vector<uint8_t>& Attributes)
    {
        // The reply is the 104-byte format followed by the caller's list byte for byte, e.g. a
        // header-only list of 8 bytes gives 112.
        ASSERT_EQ(Returned, 104 + Attributes.size());
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
        std::memcpy(&f, Value.data(), sizeof(f));
        // FormatSize covers only the format, while the Flags tell the reader that attributes
        // follow it.
        EXPECT_EQ(f.DataFormat.FormatSize, 104u);
        EXPECT_EQ(f.DataFormat.Flags, ULONG(KSDATAFORMAT_ATTRIBUTES));
        EXPECT_EQ(f.WaveFormatExt.Format.nSamplesPerSec, Rate);
        EXPECT_EQ(f.WaveFormatExt.Format.wBitsPerSample, ContainerBits);
        EXPECT_EQ(f.WaveFormatExt.Samples.wValidBitsPerSample, ValidBits);
        EXPECT_TRUE(std::equal(Attributes.begin(), Attributes.end(), Value.begin() + 104));
    }
};

TEST_F(ProposeDataFormat2, ProposesTheReceiversPreferredRowWithTheCallersList)
{
    // A list with no attributes is just the 8-byte KSMULTIPLE_ITEM, so the reply needs 104 + 8 =
    // 112 bytes.
    const std::vector<uint8_t> headerOnly = AttributeList({});
    std::vector<uint8_t> none;
    ULONG returned = 0;
    ASSERT_EQ(Ask(headerOnly, none, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 112u);
    // One byte short of 112.
    std::vector<uint8_t> small(111);
    EXPECT_EQ(Ask(headerOnly, small, &returned), STATUS_BUFFER_TOO_SMALL);

    // No CAPS yet: row 0, 48 kHz 32/24.
    std::vector<uint8_t> value(112);
    ASSERT_EQ(Ask(headerOnly, value, &returned), STATUS_SUCCESS);
    ExpectProposal(value, returned, 48000, 32, 24, headerOnly);
    // Each proposal logs a ProposedFormat2 event with the format chosen.
    const auto proposed = m_Engine->Events("ProposedFormat2");
    ASSERT_EQ(proposed.size(), 1u);
    EXPECT_EQ(proposed[0].Get("SampleRate"), 48000);
    EXPECT_EQ(proposed[0].Get("ContainerBits"), 32);
    EXPECT_EQ(proposed[0].Get("ValidBits"), 24);

    // A receiver that plays only 96 kHz 16/16 and 24/24: the widest of them.
    SendCaps(PcmBitOf(96000, 16, 16) | PcmBitOf(96000, 24, 24), 0);
    const std::vector<uint8_t> defaultMode = ModeList(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    // The buffer is sized exactly: 104 plus an 8-byte header and one 40-byte mode attribute.
    value.assign(104 + defaultMode.size(), 0);
    ASSERT_EQ(Ask(defaultMode, value, &returned), STATUS_SUCCESS);
    ExpectProposal(value, returned, 96000, 24, 24, defaultMode);
}

// Lists the proposal refuses. Only the default mode attribute at its own size is allowed, and the
// header's Size and Count must stay inside the bytes actually sent.
TEST_F(ProposeDataFormat2, AttributeListsThatAreRefused)
{
    std::vector<uint8_t> sizeBeyondRequest = AttributeList({});
    // Claims 1000 bytes when only the 8-byte header is sent.
    reinterpret_cast<KSMULTIPLE_ITEM*>(sizeBeyondRequest.data())->Size = 1000;
    // The list's own Size says it ends after the header; the attribute
    // behind it lies outside the list.
    std::vector<uint8_t> attributeOutsideList = ModeList(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    // A Size of 8 covers the header alone, so the 40-byte attribute after it falls outside.
    reinterpret_cast<KSMULTIPLE_ITEM*>(attributeOutsideList.data())->Size = 8;

    struct Case {
        const char* Name;
        std::vector<uint8_t> Attributes;
        NTSTATUS Status;
    } cases[] = {
        {"another mode", ModeList(AUDIO_SIGNALPROCESSINGMODE_RAW), STATUS_NOT_SUPPORTED},
        {"another kind of attribute", AttributeList({{KSDATAFORMAT_SUBTYPE_PCM, AUDIO_SIGNALPROCESSINGMODE_DEFAULT}}),
         STATUS_NOT_SUPPORTED},
        {"mode attribute of size 32", AttributeList({{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
                                                      AUDIO_SIGNALPROCESSINGMODE_DEFAULT}},
                                                    32),
         STATUS_INVALID_PARAMETER},
        {"no list", {}, STATUS_INVALID_PARAMETER},
        {"list shorter than its header", {4, 0, 0, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"list Size beyond the request", sizeBeyondRequest, STATUS_INVALID_PARAMETER},
        {"attribute outside the list's Size", attributeOutsideList, STATUS_INVALID_PARAMETER},
        {"Count beyond the list", [] {
             auto l = ModeList(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
             // Count says two attributes, but only one follows the header.
             reinterpret_cast<KSMULTIPLE_ITEM*>(l.data())->Count = 2;
             return l;
         }(), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // 256 bytes is more than any of these replies needs, so each status comes from the list
        // and not from the buffer size.
        std::vector<uint8_t> value(256);
        ULONG returned = 0;
        EXPECT_EQ(Ask(c.Attributes, value, &returned), c.Status) << c.Name;
    }

    // The bridge pin has no modes.
    std::vector<uint8_t> value(256);
    ULONG returned = 0;
    // The bridge pin is refused as unsupported, and pin 2 as an invalid parameter, the same as for
    // PROPOSEDATAFORMAT.
    EXPECT_EQ(Ask(AttributeList({}), value, &returned, KSPIN_WAVE_RENDER_SOURCE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ask(AttributeList({}), value, &returned, 2), STATUS_INVALID_PARAMETER);
}

TEST_F(Negotiation, FormatChangeEventReachesAClientThatEnabledIt)
{
    HANDLE event = standin::ks::CreateEventHandle(false);
    // Enabled on the filter for the render pin, as the audio service does.
    struct {
        KSE_PIN Event;
        KSEVENTDATA Data;
    } enable = {};
    enable.Event.Event.Set = KSEVENTSETID_PinCapsChange;
    enable.Event.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
    enable.Event.Event.Flags = KSEVENT_TYPE_ENABLE;
    enable.Event.PinId = KSPIN_WAVE_RENDER_SINK_SYSTEM;
    enable.Data.NotificationType = KSEVENTF_EVENT_HANDLE;
    enable.Data.EventHandle.Event = event;
    ULONG returned = 0;
    ASSERT_EQ(standin::ks::DeviceIoControl(m_Wave, IOCTL_KS_ENABLE_EVENT, &enable.Event, sizeof(enable.Event),
                                           &enable.Data, sizeof(enable.Data), &returned),
              STATUS_SUCCESS);
    // A zero timeout only polls: nothing has changed yet, so the event must be clear.
    EXPECT_FALSE(standin::ks::WaitEvent(event, 0));

    // New formats from the receiver: Windows is told to ask again.
    SendCaps(PcmBitOf(44100, 16, 16), 0);
    // The CAPS change must signal the handle that was enabled.
    EXPECT_TRUE(standin::ks::WaitEvent(event, 5'000'000));

    // Once disabled, the next change tells it nothing.
    ASSERT_EQ(standin::ks::DeviceIoControl(m_Wave, IOCTL_KS_DISABLE_EVENT, &enable.Data, sizeof(enable.Data), nullptr,
                                           0, &returned),
              STATUS_SUCCESS);
    // A different map from the one before, so the engine does have a new change to report.
    SendCaps(PcmBitOf(48000, 16, 16), 0);
    // The engine is given a pass after these CAPS before the event is polled again with a zero
    // timeout.
    ASSERT_TRUE(m_Engine->WaitPass());
    EXPECT_FALSE(standin::ks::WaitEvent(event, 0));
    standin::ks::CloseEventHandle(event);
}

// The audio service's side of a CAPS change between two streams: its client
// hears the format-change event, reads the proposed format again, and the
// next shared stream opens the pin with what the receiver now prefers.
TEST_F(Negotiation, ClientReopensWithTheFormatTheReceiverNowPrefers)
{
    using namespace standin::audioengine;
    // Opens the endpoint the way the audio service does, through the wave filter's interface link;
    // it must have enabled the format-change event.
    std::unique_ptr<Endpoint> endpoint;
    Result r = Endpoint::Open(LinkOf(SpeakerMiniports.WaveName), endpoint);
    ASSERT_TRUE(r.Ok()) << r.Message;
    ASSERT_TRUE(endpoint->FormatChangeEnabled());
    // Nothing heard from the receiver yet: the default row, 48 kHz 32/24.
    EXPECT_EQ(endpoint->MixFormat().Rate(), 48000u);
    EXPECT_EQ(endpoint->MixFormat().ContainerBits(), 32);
    EXPECT_EQ(endpoint->MixFormat().ValidBits(), 24);

    // Zero bytes used as silence for both streams.
    MemorySource silence(std::vector<uint8_t>(96000 * 8), 8);
    std::unique_ptr<RenderStream> first;
    r = endpoint->OpenStream(silence, StreamOptions{}, first);
    ASSERT_TRUE(r.Ok()) << r.Message;
    // The first stream opens in the mix format read when the endpoint was opened.
    EXPECT_TRUE(first->Format().SameAudio(endpoint->MixFormat()));
    first->Close();
    first.reset();
    // No CAPS have arrived since the open, so no change has been heard.
    EXPECT_FALSE(endpoint->FormatChanged());

    // Between streams the receiver says it plays 96 kHz 24-bit only.
    SendCaps(PcmBitOf(96000, 24, 24), 0);
    Result reread;
    // Polls until the client hears the event and reads the proposal again; reread carries the
    // result of that read.
    ASSERT_TRUE(tsrtest::WaitUntil([&] { return endpoint->FormatChanged(&reread); }));
    ASSERT_TRUE(reread.Ok()) << reread.Message;
    EXPECT_EQ(endpoint->MixFormat().Rate(), 96000u);
    EXPECT_EQ(endpoint->MixFormat().ContainerBits(), 24);
    EXPECT_EQ(endpoint->MixFormat().ValidBits(), 24);

    std::unique_ptr<RenderStream> second;
    r = endpoint->OpenStream(silence, StreamOptions{}, second);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(second->Format().Rate(), 96000u);
    EXPECT_EQ(second->Format().ValidBits(), 24);
    second->Close();
    second.reset();
    // Released within the test, before TearDown removes the speaker and checks that no objects are
    // left alive.
    endpoint.reset();
}

// Drives the pin-caps event handler directly with each PortCls verb, without a real event entry.
TEST_F(Negotiation, FormatChangeEventHandlerVerbs)
{
    // One item reused for every case; the loop swaps its set and id.
    PCEVENT_ITEM item = {&KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 0, EventHandler_PinCapsChange};
    PCEVENT_REQUEST request = {};
    request.MajorTarget = m_WaveMiniport;
    request.Node = ULONG(-1);
    request.EventItem = &item;

    struct Case {
        const char* Name;
        const GUID* Set;
        ULONG Id;
        ULONG Verb;
        NTSTATUS Status;
    } cases[] = {
        {"add without an entry", &KSEVENTSETID_PinCapsChange, 0, PCEVENT_VERB_ADD, STATUS_UNSUCCESSFUL},
        {"remove", &KSEVENTSETID_PinCapsChange, 0, PCEVENT_VERB_REMOVE, STATUS_SUCCESS},
        {"support", &KSEVENTSETID_PinCapsChange, 0, PCEVENT_VERB_SUPPORT, STATUS_SUCCESS},
        {"no verb", &KSEVENTSETID_PinCapsChange, 0, PCEVENT_VERB_NONE, STATUS_INVALID_PARAMETER},
        {"another set", &KSPROPSETID_Pin, 0, PCEVENT_VERB_SUPPORT, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        item.Set = c.Set;
        item.Id = c.Id;
        request.Verb = c.Verb;
        // An add with no entry is unsuccessful, remove and support succeed, and a missing verb or
        // a different set is an invalid parameter.
        EXPECT_EQ(EventHandler_PinCapsChange(&request), c.Status) << c.Name;
    }

    // An add of another event id is refused before it reaches the list.
    KSEVENT_ENTRY entry = {};
    item.Set = &KSEVENTSETID_PinCapsChange;
    // JACKINFOCHANGE is in the same set, but only FORMATCHANGE is accepted, so this add fails even
    // with an entry given.
    item.Id = KSEVENT_PINCAPS_JACKINFOCHANGE;
    request.Verb = PCEVENT_VERB_ADD;
    request.EventEntry = &entry;
    EXPECT_EQ(EventHandler_PinCapsChange(&request), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace filtertest

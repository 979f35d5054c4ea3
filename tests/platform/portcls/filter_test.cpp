// Requests on a filter handle: dispatch to the miniport's automation table
// with staging buffers, the port's own pin properties, and client events.
#include "portcls_fixture.h"

#include <atomic>
#include <thread>

namespace pctest {
namespace {

class FilterTest : public PortClsTest {
protected:
    void SetUp() override
    {
        PortClsTest::SetUp();
        Install();
        Filter = Open(L"Wave");
    }
    HANDLE Filter = nullptr;
};

TEST_F(FilterTest, PropertyDispatchStatusesAndSizes)
{
    // A bare KSPROPERTY is 24 bytes: a 16-byte GUID, then Id and Flags; the first case sends 23 of
    // them.
    const auto value = PropertyBytes(PropSetTest, PropValue, KSPROPERTY_TYPE_GET);
    struct Case {
        const char* What;
        std::vector<uint8_t> In;
        ULONG OutBytes;
        NTSTATUS Status;
        ULONG Returned;
    } cases[] = {
        {"input shorter than a KSPROPERTY", std::vector<uint8_t>(value.begin(), value.begin() + 23), 4,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"size query", value, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"short output", value, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"exact output", value, 4, STATUS_SUCCESS, 4},
        {"larger output", value, 16, STATUS_SUCCESS, 4},
        {"unknown id", PropertyBytes(PropSetTest, 9, KSPROPERTY_TYPE_GET), 4, STATUS_NOT_FOUND, 0},
        {"unknown set", PropertyBytes(KSPROPSETID_Audio, 0, KSPROPERTY_TYPE_GET), 4, STATUS_NOT_FOUND, 0},
        {"set on a get-only item", PropertyBytes(PropSetTest, PropValue, KSPROPERTY_TYPE_SET), 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"get on a set-only item", PropertyBytes(PropSetTest, PropSetOnly, KSPROPERTY_TYPE_GET), 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"get and set on a get-only item",
         PropertyBytes(PropSetTest, PropValue, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"basic support without the flag", PropertyBytes(PropSetTest, PropShort, KSPROPERTY_TYPE_BASICSUPPORT), 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"basic support", PropertyBytes(PropSetTest, PropValue, KSPROPERTY_TYPE_BASICSUPPORT), 4, STATUS_SUCCESS,
         4},
        {"no verb", PropertyBytes(PropSetTest, PropValue, 0), 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"node property of a filter without nodes",
         PropertyBytes(PropSetTest, PropValue, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, PinInstance(0)), 4,
         STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        // Request fills the output buffer with 0x11 before sending it, so any byte the call does
        // not write still reads 0x11 afterwards.
        Reply r = Request(Filter, IOCTL_KS_PROPERTY, c.In, c.OutBytes);
        EXPECT_EQ(r.Status, c.Status) << c.What;
        EXPECT_EQ(r.Returned, c.Returned) << c.What;
        if (r.Status != STATUS_SUCCESS) { // a failure leaves the caller's buffer alone
            EXPECT_EQ(r.Bytes, std::vector<uint8_t>(c.OutBytes, 0x11)) << c.What;
        }
    }
    Reply r = Get(Filter, PropSetTest, PropValue, 16);
    EXPECT_EQ(As<ULONG>(r.Bytes), TestValue);
    // The handler writes 4 bytes; the other 12 bytes of the 16-byte buffer keep the 0x11 fill.
    EXPECT_EQ(std::vector<uint8_t>(r.Bytes.begin() + 4, r.Bytes.end()), std::vector<uint8_t>(12, 0x11));

    // Only the bytes the handler reports reach the caller: no staging fill.
    r = Get(Filter, PropSetTest, PropShort, 8);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Returned, 2u);
    EXPECT_EQ(r.Bytes, (std::vector<uint8_t>{0xAB, 0xCD, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));

    // A set carries its value in the output buffer, writes nothing back and
    // reports the value's size as the bytes of the request.
    r = Set(Filter, PropSetTest, PropSetOnly, BytesOf(ULONG(77)));
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Returned, 4u);
    EXPECT_EQ(Wave->SetOnlyValue, 77u);
    EXPECT_EQ(Wave->LastRequestorMode, KernelMode); // a thread of the system's own
    {
        standin::kernel::UserCaller caller({1000, false});
        r = Set(Filter, PropSetTest, PropSetOnly, BytesOf(ULONG(78)));
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        EXPECT_EQ(Wave->LastRequestorMode, UserMode); // a program's request comes from user mode
    }

    // Buffers that are not there, and handles that are not filters.
    ULONG returned = 0;
    // A null input buffer with a stated length of 24 is refused.
    EXPECT_EQ(standin::ks::DeviceIoControl(Filter, IOCTL_KS_PROPERTY, nullptr, 24, nullptr, 0, &returned),
              STATUS_INVALID_PARAMETER);
    // A null output buffer with a stated length of 4 is refused in the same way.
    EXPECT_EQ(standin::ks::DeviceIoControl(Filter, IOCTL_KS_PROPERTY, value.data(), 24, nullptr, 4, &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(standin::ks::DeviceIoControl(reinterpret_cast<HANDLE>(0x7ff0), IOCTL_KS_PROPERTY, value.data(), 24,
                                           nullptr, 0, &returned),
              STATUS_INVALID_HANDLE);
    // The filter accepts only property requests here; a method request is refused with
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(standin::ks::DeviceIoControl(Filter, IOCTL_KS_METHOD, value.data(), 24, nullptr, 0, &returned),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(FilterTest, PortAnswersPinProperties)
{
    // The port answers these pin properties from the miniport's descriptor; the wave filter has 2
    // pin types, pin 0 a sink and pin 1 a speaker output.
    EXPECT_EQ(As<ULONG>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, 4).Bytes), 2u);
    EXPECT_EQ(As<ULONG>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 4, PinInstance(1)).Bytes),
              ULONG(KSPIN_DATAFLOW_OUT));
    EXPECT_EQ(As<ULONG>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, 4, PinInstance(0)).Bytes),
              ULONG(KSPIN_COMMUNICATION_SINK));
    EXPECT_TRUE(IsEqualGUID(As<GUID>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, 16, PinInstance(1)).Bytes),
                            KSNODETYPE_SPEAKER));
    // Pin 0 allows one instance, and none is open at this point.
    const auto instances = As<KSPIN_CINSTANCES>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, 8,
                                                    PinInstance(0)).Bytes);
    EXPECT_EQ(instances.PossibleCount, 1u);
    EXPECT_EQ(instances.CurrentCount, 0u);

    // Bad requests get a status.
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 4, PinInstance(2)).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 4).Status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 2, PinInstance(0)).Status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 64, PinInstance(0)).Status, STATUS_NOT_FOUND);

    // Data ranges: the audio range, then its attribute list, each 8-aligned.
    Reply r = Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, 0, PinInstance(0));
    ASSERT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
    // 8 bytes for the KSMULTIPLE_ITEM head, 88 for the KSDATARANGE_AUDIO, then 32 for the
    // attribute list, which is its own 8-byte head and one 24-byte KSATTRIBUTE; so the range
    // starts at offset 8, the list at 96, and its attribute at 104.
    const ULONG expected = 8 + 88 + 32;
    EXPECT_EQ(r.Returned, expected);
    r = Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, r.Returned, PinInstance(0));
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    const auto head = As<KSMULTIPLE_ITEM>(r.Bytes);
    EXPECT_EQ(head.Size, expected);
    EXPECT_EQ(head.Count, 2u);
    const auto range = As<KSDATARANGE_AUDIO>(r.Bytes, 8);
    EXPECT_EQ(range.MaximumSampleFrequency, 192000u);
    EXPECT_EQ(range.DataRange.Flags, ULONG(KSDATARANGE_ATTRIBUTES));
    const auto list = As<KSMULTIPLE_ITEM>(r.Bytes, 96);
    EXPECT_EQ(list.Size, 32u);
    EXPECT_TRUE(IsEqualGUID(As<KSATTRIBUTE>(r.Bytes, 104).Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
}

// The client's ranges for a data intersection: KSP_PIN's tail, a
// KSMULTIPLE_ITEM and the ranges.
std::vector<uint8_t> IntersectionInstance(ULONG PinId, const KSDATARANGE_AUDIO& Range, ULONG ListSize = 0)
{
    // KSP_PIN's tail holds the pin id; the ranges follow it, headed by a KSMULTIPLE_ITEM whose
    // Size counts the head itself plus one range, unless ListSize overrides that Size to give a
    // false one.
    std::vector<uint8_t> out = PinInstance(PinId);
    KSMULTIPLE_ITEM head{ListSize ? ListSize : ULONG(8 + sizeof(Range)), 1};
    const auto h = BytesOf(head), r = BytesOf(Range);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST_F(FilterTest, DataIntersectionFallsBackToThePortsOwn)
{
    KSDATARANGE_AUDIO client = RenderRange;
    // With Flags at 0 the client's range carries no attribute list, so its head's Size is 8 plus
    // one KSDATARANGE_AUDIO.
    client.DataRange.Flags = 0;
    client.MaximumChannels = 8;
    client.MaximumSampleFrequency = 96000;
    client.MaximumBitsPerSample = 24;
    Reply r = Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, 0, IntersectionInstance(0, client));
    ASSERT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.Returned, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    // 82 is the size the first call reported for a KSDATAFORMAT_WAVEFORMATEX.
    r = Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, 82, IntersectionInstance(0, client));
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    const auto format = As<KSDATAFORMAT_WAVEFORMATEX>(r.Bytes);
    // The format takes the lower maximum of the two ranges: 2 channels from the port's range,
    // 96000 Hz and 24 bits from the client's; nBlockAlign is therefore 2 × 24 / 8 = 6.
    EXPECT_EQ(format.WaveFormatEx.nChannels, 2);
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 96000u);
    EXPECT_EQ(format.WaveFormatEx.wBitsPerSample, 24);
    EXPECT_EQ(format.WaveFormatEx.nBlockAlign, 6);

    // A rate band of 384000 to 768000 Hz lies wholly above the port's maximum of 192000, so
    // nothing matches.
    client.MinimumSampleFrequency = 384000;
    client.MaximumSampleFrequency = 768000;
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, 82, IntersectionInstance(0, client))
                  .Status,
              STATUS_NO_MATCH);
    // A list whose size claims more than was sent.
    EXPECT_EQ(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, 82,
                  IntersectionInstance(0, client, 4096))
                  .Status,
              STATUS_INVALID_PARAMETER);
}

// Enables the format-change event for a pin (KSE_PIN) with an event handle.
NTSTATUS Enable(HANDLE Filter, HANDLE Event, ULONG PinId, ULONG Flags = KSEVENT_TYPE_ENABLE,
                const GUID& Set = KSEVENTSETID_PinCapsChange)
{
    // KSE_PIN is a KSEVENT followed by the pin id; the event data asks to be told through an event
    // handle.
    KSE_PIN e{};
    e.Event.Set = Set;
    e.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
    e.Event.Flags = Flags;
    e.PinId = PinId;
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = Event;
    ULONG returned = 0;
    return standin::ks::DeviceIoControl(Filter, IOCTL_KS_ENABLE_EVENT, &e, sizeof(e), &data, sizeof(data),
                                        &returned);
}

NTSTATUS Disable(HANDLE Filter, HANDLE Event)
{
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = Event;
    ULONG returned = 0;
    return standin::ks::DeviceIoControl(Filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0, &returned);
}

bool Signalled(HANDLE Event)
{
    return KeReadStateEvent(standin::ks::EventOf(Event)) != 0;
}

TEST_F(FilterTest, EventsAreSignalledByPinAndFreedOnDisableAndClose)
{
    // Event entries are allocated from pool under this tag, so its block count equals the number
    // of enabled entries.
    const ULONG entryTag = standin::pool::MakeTag("PcEv");
    HANDLE first = standin::ks::CreateEventHandle(true);
    HANDLE second = standin::ks::CreateEventHandle(true);
    ASSERT_EQ(Enable(Filter, first, 0), STATUS_SUCCESS);
    HANDLE other = Open(L"Wave");
    ASSERT_EQ(Enable(other, second, 1), STATUS_SUCCESS);
    EXPECT_EQ(standin::pool::Usage(entryTag).Blocks, 2u);
    // The miniport sees every enable as PCEVENT_VERB_ADD, here one per filter handle.
    EXPECT_EQ(Wave->EventVerbs, (std::vector<ULONG>{PCEVENT_VERB_ADD, PCEVENT_VERB_ADD}));

    GUID set = KSEVENTSETID_PinCapsChange;
    // The arguments name the event set and id, mark a pin event for pin 0, and mark it as not a
    // node event, with node id ULONG(-1).
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    EXPECT_TRUE(Signalled(first));
    // The second entry was enabled for pin 1, so raising the event for pin 0 passes over it.
    EXPECT_FALSE(Signalled(second)); // another pin's entry
    KeClearEvent(standin::ks::EventOf(first));
    // The event is raised with the other id and as not a pin event, so first's entry does not
    // match.
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_JACKINFOCHANGE, FALSE, 0, FALSE, ULONG(-1));
    EXPECT_FALSE(Signalled(first)); // another event id

    EXPECT_EQ(Disable(Filter, first), STATUS_SUCCESS);
    // A second disable of the same event handle finds no entry, and the pool count drops by one,
    // not by two.
    EXPECT_EQ(Disable(Filter, first), STATUS_NOT_FOUND);
    EXPECT_EQ(standin::pool::Usage(entryTag).Blocks, 1u);
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    EXPECT_FALSE(Signalled(first));

    Close(other); // closing the handle disables its events
    EXPECT_EQ(standin::pool::Usage(entryTag).Blocks, 0u);
    EXPECT_EQ(Wave->EventVerbs.back(), ULONG(PCEVENT_VERB_REMOVE));
    // The event is raised for pin 1, where second's entry was; closing other already removed that
    // entry.
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 1, FALSE, ULONG(-1));
    EXPECT_FALSE(Signalled(second));

    // Refusals: a handle that is no event, an unknown event, a pin out of
    // range, a verb that does not enable.
    EXPECT_EQ(Enable(Filter, reinterpret_cast<HANDLE>(0x7ff0), 0), STATUS_INVALID_HANDLE);
    // PropSetTest is used here as the event set, which the filter does not know.
    EXPECT_EQ(Enable(Filter, first, 0, KSEVENT_TYPE_ENABLE, PropSetTest), STATUS_NOT_FOUND);
    EXPECT_EQ(Enable(Filter, first, 5), STATUS_INVALID_PARAMETER);
    // A verb that only queries a buffer, or that adds buffering to an enable, is not taken.
    EXPECT_EQ(Enable(Filter, first, 0, KSEVENT_TYPE_QUERYBUFFER), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Enable(Filter, first, 0, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ENABLEBUFFERED),
              STATUS_INVALID_DEVICE_REQUEST);

    // A one-shot event is signalled once.
    ASSERT_EQ(Enable(Filter, first, 0, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT), STATUS_SUCCESS);
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    EXPECT_TRUE(Signalled(first));
    KeClearEvent(standin::ks::EventOf(first));
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    EXPECT_FALSE(Signalled(first));
    EXPECT_EQ(Disable(Filter, first), STATUS_SUCCESS);
    EXPECT_EQ(standin::pool::Usage(entryTag).Blocks, 0u);

    // An event still enabled when its client closes the event handle stays
    // valid until the filter handle goes.
    ASSERT_EQ(Enable(Filter, first, 0), STATUS_SUCCESS);
    // The filter's entry still points at first's event, which must outlive the closed handle;
    // raising the event here must not touch freed memory, and the entry itself goes when TearDown
    // closes the filter.
    standin::ks::CloseEventHandle(first);
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    // second's entry was removed with other, so only its handle remains to close.
    standin::ks::CloseEventHandle(second);
}

// The engine raises the event from its own thread while clients come and
// go: an entry leaves the list before it is freed.
TEST_F(FilterTest, EventsComeAndGoWhileTheyAreRaised)
{
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        GUID set = KSEVENTSETID_PinCapsChange;
        while (!stop.load())
            Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    });
    HANDLE event = standin::ks::CreateEventHandle(false);
    // Odd rounds disable the event directly; even rounds also open a second handle, enable on it
    // and close it, so entries leave the list both through disable and through closing a handle
    // while the raiser walks the list.
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(Enable(Filter, event, 0), STATUS_SUCCESS);
        if (i % 2) {
            ASSERT_EQ(Disable(Filter, event), STATUS_SUCCESS);
        } else {
            HANDLE other = Open(L"Wave");
            ASSERT_EQ(Enable(other, event, 0), STATUS_SUCCESS);
            Close(other);
            ASSERT_EQ(Disable(Filter, event), STATUS_SUCCESS);
        }
    }
    // The raiser thread is joined before the event handle closes, so no raise can reach the event
    // after it is closed.
    stop = true;
    raiser.join();
    standin::ks::CloseEventHandle(event);
    // Every entry from the 500 rounds has been freed.
    EXPECT_EQ(standin::pool::Usage(standin::pool::MakeTag("PcEv")).Blocks, 0u);
}

TEST_F(FilterTest, ClosingTheFilterEndsItsEventsWhileAPinLives)
{
    HANDLE event = standin::ks::CreateEventHandle(true);
    ASSERT_EQ(Enable(Filter, event, 0), STATUS_SUCCESS);
    HANDLE pin = nullptr;
    // The pin is created on the filter handle, then outlives it.
    ASSERT_EQ(CreatePin(Filter, ConnectBytes(0, 2, 48000, 16), pin), STATUS_SUCCESS);
    Close(Filter);
    EXPECT_EQ(standin::pool::Usage(standin::pool::MakeTag("PcEv")).Blocks, 0u);
    GUID set = KSEVENTSETID_PinCapsChange;
    Wave->PortEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
    EXPECT_FALSE(Signalled(event));
    // Closing the filter must leave the pin working: its connection state can still be read.
    EXPECT_EQ(Get(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 4).Status, STATUS_SUCCESS);
    standin::ks::CloseEventHandle(event);
}

} // namespace
} // namespace pctest

// Pins: the checks of a connection request, state steps, the cyclic
// buffer's pages, notification events, packets and positions, and what
// closing a pin undoes.
#include "portcls_fixture.h"

namespace pctest {
namespace {

class PinTest : public PortClsTest {
protected:
    void SetUp() override
    {
        PortClsTest::SetUp();
        Install();
        Filter = Open(L"Wave");
    }

    // Pin 0, with 2 channels, 48000 Hz and 16 bits, fits the wave pin's range; every test opens
    // its pin this way.
    HANDLE NewPin()
    {
        HANDLE pin = nullptr;
        EXPECT_EQ(CreatePin(Filter, ConnectBytes(0, 2, 48000, 16), pin), STATUS_SUCCESS);
        return pin;
    }

    // The state as the request carries it: a ULONG, so that a value no
    // KSSTATE names can be sent without making one.
    NTSTATUS SetState(HANDLE Pin, ULONG State)
    {
        return Set(Pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, BytesOf(State)).Status;
    }

    Reply Buffer(HANDLE Pin, ULONG Bytes, ULONG Notifications = 0)
    {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION p{};
        p.Property.Set = KSPROPSETID_RtAudio;
        // A nonzero notification count selects the property id with notifications; the reply is
        // sized for a KSRTAUDIO_BUFFER.
        p.Property.Id = Notifications ? KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION : KSPROPERTY_RTAUDIO_BUFFER;
        p.Property.Flags = KSPROPERTY_TYPE_GET;
        p.RequestedBufferSize = Bytes;
        p.NotificationCount = Notifications;
        return Request(Pin, IOCTL_KS_PROPERTY, BytesOf(p), sizeof(KSRTAUDIO_BUFFER));
    }

    HANDLE Filter = nullptr;
};

TEST_F(PinTest, CreationRefusals)
{
    // ConnectBytes lays the connect header in the first 72 bytes, then the 64-byte KSDATAFORMAT,
    // whose first field is FormatSize, then the wave format, and, when attributes are given, their
    // list after 88 bytes of format.
    auto lying = ConnectBytes(0, 2, 48000, 16);
    lying[72] = 200; // FormatSize beyond what was sent
    auto longList = ConnectBytes(0, 2, 48000, 16, {KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE});
    longList[72 + 88] = 64; // the attribute list claims more than was sent
    auto truncated = ConnectBytes(0, 2, 48000, 16);
    // Cut to 40 bytes of format, short of the 64 a KSDATAFORMAT needs.
    truncated.resize(72 + 40);
    auto extra = ConnectBytes(0, 2, 48000, 16);
    // cbSize sits 16 bytes into WAVEFORMATEX, which begins 64 bytes into the format.
    extra[72 + 64 + 16] = 22; // cbSize: extra bytes the format does not hold
    struct Case {
        const char* What;
        std::vector<uint8_t> Connect;
        NTSTATUS Status;
    } cases[] = {
        {"truncated format", truncated, STATUS_INVALID_PARAMETER},
        {"format size that lies", lying, STATUS_INVALID_PARAMETER},
        {"wave format shorter than its cbSize", extra, STATUS_INVALID_PARAMETER},
        {"attribute list larger than given", longList, STATUS_INVALID_PARAMETER},
        {"pin out of range", ConnectBytes(2, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"bridge pin", ConnectBytes(1, 2, 48000, 16), STATUS_INVALID_DEVICE_REQUEST},
        {"rate outside the range", ConnectBytes(0, 2, 22050, 16), STATUS_NO_MATCH},
        {"too many channels", ConnectBytes(0, 6, 48000, 16), STATUS_NO_MATCH},
        {"bits outside the range", ConnectBytes(0, 2, 48000, 8), STATUS_NO_MATCH},
        {"attribute the range does not name", ConnectBytes(0, 2, 48000, 16, {AttributeUnknown}), STATUS_NO_MATCH},
    };
    for (const auto& c : cases) {
        HANDLE pin = nullptr;
        EXPECT_EQ(CreatePin(Filter, c.Connect, pin), c.Status) << c.What;
    }
    // Every refusal above comes before the miniport is asked for a stream.
    EXPECT_EQ(Wave->NewStreamCalls, 0u);

    HANDLE pin = nullptr;
    ASSERT_EQ(CreatePin(Filter, ConnectBytes(0, 2, 48000, 16, {KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}), pin),
              STATUS_SUCCESS);
    // One instance per filter and globally.
    HANDLE second = nullptr;
    EXPECT_EQ(CreatePin(Filter, ConnectBytes(0, 2, 48000, 16), second), STATUS_INSUFFICIENT_RESOURCES);
    // The limit holds across filters: a second handle on the same filter is refused too, until the
    // first pin closes.
    EXPECT_EQ(CreatePin(Open(L"Wave"), ConnectBytes(0, 2, 48000, 16), second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(As<KSPIN_CINSTANCES>(Get(Filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, 8, PinInstance(0)).Bytes)
                  .CurrentCount,
              1u);
    Close(pin);
    EXPECT_EQ(CreatePin(Filter, ConnectBytes(0, 2, 48000, 16), second), STATUS_SUCCESS);
    // The topology filter has no pin to instantiate.
    EXPECT_EQ(CreatePin(Open(L"Topo"), ConnectBytes(0, 2, 48000, 16), pin), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PinTest, StatesMoveOneStepAtATime)
{
    HANDLE pin = NewPin();
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(Get(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 4).Bytes), ULONG(KSSTATE_RUN));
    ASSERT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // RUN from STOP passes through ACQUIRE and PAUSE, and the way back to ACQUIRE passes through
    // PAUSE, with the miniport told of each step.
    EXPECT_EQ(Wave->States, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                   KSSTATE_ACQUIRE}));
    // A failing step stops there, with its status.
    Wave->States.clear();
    Wave->FailState = KSSTATE_RUN;
    // Going from ACQUIRE to RUN, the PAUSE step succeeds, then RUN fails, so the pin stays in
    // PAUSE.
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(As<ULONG>(Get(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 4).Bytes),
              ULONG(KSSTATE_PAUSE));
    // 7 is not a KSSTATE value, so it is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(SetState(pin, 7), STATUS_INVALID_PARAMETER);
    // Closing takes the pin back to STOP.
    Wave->States.clear();
    Close(pin);
    EXPECT_EQ(Wave->States, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_STOP}));
}

TEST_F(PinTest, BufferPagesLieBelowTheLimitAndAreFreed)
{
    HANDLE pin = NewPin();
    // 3 pages and 100 bytes need 4 pages; the size reported back is the exact size asked for, not
    // rounded up.
    Reply r = Buffer(pin, 3 * PAGE_SIZE + 100);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    const auto buffer = As<KSRTAUDIO_BUFFER>(r.Bytes);
    EXPECT_EQ(buffer.ActualBufferSize, 3 * PAGE_SIZE + 100);
    TestWaveStream* stream = Wave->LastStream;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(buffer.BufferAddress, stream->Buffer); // the client sees the stream's memory
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.BufferAddress) % PAGE_SIZE, 0u);
    ASSERT_EQ(stream->PageAddresses.size(), 4u);
    for (auto address : stream->PageAddresses) {
        // Every page lies wholly below 4 GiB: its last byte, not only its start, is at or under
        // 0xFFFFFFFF.
        EXPECT_LE(address.QuadPart + PAGE_SIZE - 1, 0xFFFFFFFFLL);
        EXPECT_EQ(address.QuadPart % PAGE_SIZE, 0);
    }
    EXPECT_EQ(static_cast<PUCHAR>(buffer.BufferAddress)[3 * PAGE_SIZE + 99], 0); // zeroed
    EXPECT_EQ(standin::portcls::OutstandingPages(), 4u);

    // A second buffer replaces the first; none while the pin runs.
    ASSERT_EQ(Buffer(pin, 100, 2).Status, STATUS_SUCCESS);
    // The 100-byte buffer fits in one page, and the old buffer's pages are freed through a single
    // free call.
    EXPECT_EQ(stream->FreeCalls, 1u);
    EXPECT_EQ(stream->Notifications, 2u);
    EXPECT_EQ(standin::portcls::OutstandingPages(), 1u);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Buffer(pin, 100).Status, STATUS_INVALID_DEVICE_STATE);

    // No pages below a limit under the simulated memory.
    Wave->HighAddress = 0x00FFFFFF;
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // The lowered limit makes allocation fail; the previous buffer is freed before the attempt, so
    // it is gone even though the new one fails.
    EXPECT_EQ(Buffer(pin, 100).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(standin::portcls::OutstandingPages(), 0u); // the old buffer was freed first
    ASSERT_EQ(Buffer(pin, 0).Status, STATUS_UNSUCCESSFUL);
    Wave->HighAddress = 0xFFFFFFFF;
    // With the limit restored, a new buffer with notifications succeeds, so the close below has
    // pages to free.
    ASSERT_EQ(Buffer(pin, 100, 2).Status, STATUS_SUCCESS);
    Close(pin); // frees it with the matching call
    EXPECT_EQ(standin::portcls::OutstandingPages(), 0u);
}

TEST_F(PinTest, PageMisuseIsAnAssertion)
{
    HANDLE pin = NewPin();
    ASSERT_EQ(Buffer(pin, 100).Status, STATUS_SUCCESS);
    TestWaveStream* stream = Wave->LastStream;
    std::vector<std::string> failures;
    // The failure handler collects assertion texts instead of stopping the process; the previous
    // handler is put back afterwards.
    auto previous = standin::kernel::SetFailureHandler(
        [&](const standin::kernel::Failure& f) { failures.push_back(f.Text); });
    EXPECT_EQ(stream->PortStream->MapAllocatedPages(stream->Mdl, MmCached), nullptr); // mapped twice
    stream->PortStream->FreePagesFromMdl(stream->Mdl);                                  // still mapped
    MDL foreign{};
    EXPECT_EQ(stream->PortStream->MapAllocatedPages(&foreign, MmCached), nullptr);
    // Page index 1 lies past the single page of a 100-byte buffer.
    EXPECT_EQ(stream->PortStream->GetPhysicalPageAddress(stream->Mdl, 1).QuadPart, 0);
    standin::kernel::SetFailureHandler(std::move(previous));
    EXPECT_EQ(failures.size(), 4u);
    EXPECT_EQ(standin::portcls::OutstandingPages(), 1u); // nothing freed by the misuse
}

TEST_F(PinTest, NotificationEventsPacketsAndPositions)
{
    HANDLE pin = NewPin();
    TestWaveStream* stream = Wave->LastStream;
    EXPECT_EQ(As<BOOL>(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT, 4).Bytes), TRUE);
    HANDLE event = standin::ks::CreateEventHandle(false);
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY p{};
    p.Property.Set = KSPROPSETID_RtAudio;
    p.Property.Id = KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.NotificationEvent = event;
    ASSERT_EQ(Request(pin, IOCTL_KS_PROPERTY, BytesOf(p), 0).Status, STATUS_SUCCESS);
    // The stream already holds one event and refuses another; the port passes its status through.
    EXPECT_EQ(Request(pin, IOCTL_KS_PROPERTY, BytesOf(p), 0).Status, STATUS_UNSUCCESSFUL); // the miniport's
    ASSERT_EQ(stream->Events.size(), 1u);
    EXPECT_EQ(stream->Events[0], standin::ks::EventOf(event));
    standin::ks::CloseEventHandle(event); // the registration keeps the event alive
    stream->Notify();
    p.NotificationEvent = reinterpret_cast<HANDLE>(0x7ff0);
    EXPECT_EQ(Request(pin, IOCTL_KS_PROPERTY, BytesOf(p), 0).Status, STATUS_INVALID_HANDLE);

    // The requests of a playing stream take nothing from pool.
    const ULONG64 allocations = standin::pool::AllocationCount();
    // The fields are the packet number 5, then two zeros.
    KSRTAUDIO_SETWRITEPACKET_INFO info{5, 0, 0};
    EXPECT_EQ(Set(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, BytesOf(info)).Status, STATUS_SUCCESS);
    EXPECT_EQ(stream->Packets, std::vector<ULONG>{5});
    EXPECT_EQ(As<ULONG>(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, 4).Bytes), 1u);
    // A zero-length output asks for the size and gets STATUS_BUFFER_OVERFLOW.
    EXPECT_EQ(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, 0).Status, STATUS_BUFFER_OVERFLOW);
    const auto presentation = As<KSAUDIO_PRESENTATION_POSITION>(
        Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, 16).Bytes);
    EXPECT_EQ(presentation.u64PositionInBlocks, 7u);
    const auto position = As<KSAUDIO_POSITION>(Get(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, 16).Bytes);
    EXPECT_EQ(position.WriteOffset, 200u);
    const auto latency = As<KSRTAUDIO_HWLATENCY>(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, 12).Bytes);
    EXPECT_EQ(latency.CodecDelay, 3u);
    // No pool allocation is counted across all of these requests.
    EXPECT_EQ(standin::pool::AllocationCount(), allocations);
    // This property is set-only, so a get of it is refused; the next id is not in the stream's
    // table, so it is not found.
    EXPECT_EQ(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, 12).Status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Get(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_GETREADPACKET, 12).Status, STATUS_NOT_FOUND);

    // Closing unregisters what is left.
    Close(pin);
    EXPECT_EQ(standin::portcls::LiveObjects().count("pctest::TestWaveStream"), 0u);
}

// Requests made of the right set, id and verb but otherwise of arbitrary
// bytes and sizes: each gets a status, never more bytes than it gave room
// for (the sanitizer build also sees every read and write).
TEST_F(PinTest, ArbitraryRequestsGetAStatus)
{
    HANDLE pin = NewPin();
    HANDLE handles[] = {Filter, pin};
    struct Target {
        const GUID* Set;
        ULONG Ids;
    } targets[] = {{&KSPROPSETID_Pin, 17}, {&PropSetTest, 4}, {&KSPROPSETID_Connection, 2}, {&KSPROPSETID_Audio, 6},
                   {&KSPROPSETID_RtAudio, 13}};
    const ULONG verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
    const ULONG inSizes[] = {24, 28, 32, 36, 40, 48, 64, 200};
    const ULONG outSizes[] = {0, 1, 4, 16, 200};
    // The fixed seed makes RtlRandomEx produce the same bytes on every run.
    ULONG seed = 1234;
    for (HANDLE h : handles) {
        for (const auto& t : targets) {
            for (ULONG id = 0; id < t.Ids; ++id) {
                const bool buffer = IsEqualGUID(*t.Set, KSPROPSETID_RtAudio) &&
                                    (id == KSPROPERTY_RTAUDIO_BUFFER || id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION);
                for (ULONG verb : verbs) {
                    for (ULONG in : inSizes) {
                        for (ULONG out : outSizes) {
                            std::vector<uint8_t> input(in);
                            for (auto& b : input)
                                b = uint8_t(RtlRandomEx(&seed));
                            KSPROPERTY p{};
                            p.Set = *t.Set;
                            p.Id = id;
                            p.Flags = verb;
                            // The first 24 bytes become a valid KSPROPERTY, so the request reaches
                            // the handler with random bytes after the header.
                            std::memcpy(input.data(), &p, sizeof(p));
                            // For the buffer ids, the requested size sits at offset 32, after the
                            // 24-byte header and an 8-byte base address; it is overwritten only
                            // when the input reaches far enough.
                            if (buffer && in >= 40) { // a modest size: the allocation is not the point
                                const ULONG size = 4096;
                                std::memcpy(input.data() + 32, &size, sizeof(size));
                            }
                            // 0x5A prefills the output buffer, so a failed call that writes
                            // anything shows up as a changed byte.
                            Reply r = Request(h, IOCTL_KS_PROPERTY, input, out, nullptr, 0x5A);
                            if (NT_SUCCESS(r.Status)) {
                                EXPECT_LE(r.Returned, out);
                            } else if (r.Status != STATUS_BUFFER_OVERFLOW) {
                                EXPECT_EQ(r.Returned, 0u);
                                EXPECT_EQ(r.Bytes, std::vector<uint8_t>(out, 0x5A));
                            }
                        }
                    }
                }
            }
            // The random requests may have changed the pin's state, so it is put back to STOP
            // before the next set.
            SetState(pin, KSSTATE_STOP); // whatever the arbitrary requests did
        }
    }
}

} // namespace
} // namespace pctest

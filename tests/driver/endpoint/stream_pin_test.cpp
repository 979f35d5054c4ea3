// The render stream as the audio engine reaches it: a pin created on the
// wave filter the driver's start registered with the port class driver,
// which gives the stream its own port stream and forwards the real-time
// audio requests.
#include <standin/portcls.h>

#include "stream_fixture.h"
#include "tssupport/driver_frame.h"

namespace streamtest {
namespace {

// Copies the object representation of Value byte for byte. This lets a property header or a
// KSPIN_CONNECT be sent as a raw input buffer, or have further bytes appended after it.
template <class T>
std::vector<uint8_t> BytesOf(const T& Value)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &Value, sizeof(T));
    return out;
}

// Builds a bare KS property header. Verb goes into Flags, so one helper serves both GET and SET
// requests.
KSPROPERTY Property(const GUID& Set, ULONG Id, ULONG Verb)
{
    KSPROPERTY p = {};
    p.Set = Set;
    p.Id = Id;
    p.Flags = Verb;
    return p;
}
KSPROPERTY RtAudio(ULONG Id, ULONG Verb) { return Property(KSPROPSETID_RtAudio, Id, Verb); }

class StreamPinTest : public StreamTest {
protected:
    // The wave filter is found by matching its reference string among the audio-category
    // interfaces. If none matches, link stays empty and the OpenFilter assertion fails the test.
    void SetUp() override
    {
        // The driver itself installs the filter and starts the engine.
        ASSERT_NO_FATAL_FAILURE(StartEngine(true));
        ASSERT_EQ(m_Frame.Bring(), STATUS_SUCCESS);

        std::wstring link;
        for (const auto& i : standin::io::InterfacesOfClass(KSCATEGORY_AUDIO))
            if (i.ReferenceString == SpeakerMiniports.WaveName)
                link = i.SymbolicLink;
        ASSERT_EQ(standin::ks::OpenFilter(link, &m_FilterHandle), STATUS_SUCCESS);
    }

    // The filter handle is closed before the driver frame is taken down. The check for outstanding
    // port-class pages runs only after the base teardown, so it sees everything the stream
    // released.
    void TearDown() override
    {
        if (m_FilterHandle != nullptr)
            standin::ks::Close(m_FilterHandle);
        m_Frame.TakeDown();
        StreamTest::TearDown();
        EXPECT_EQ(standin::portcls::OutstandingPages(), 0u);
    }

    // The count of returned bytes is discarded, so callers judge a request only by its status.
    NTSTATUS Request(HANDLE Handle, const std::vector<uint8_t>& In, void* Out, ULONG OutBytes)
    {
        ULONG returned = 0;
        return standin::ks::DeviceIoControl(Handle, IOCTL_KS_PROPERTY, In.data(), ULONG(In.size()), Out, OutBytes,
                                            &returned);
    }
    NTSTATUS SetPinState(HANDLE Pin, KSSTATE State)
    {
        // The KSSTATE travels as a ULONG in the output buffer of a SET request.
        ULONG value = State;
        return Request(Pin, BytesOf(Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET)),
                       &value, sizeof value);
    }
    NTSTATUS WritePacket(HANDLE Pin, ULONG Number)
    {
        // Flags and end-of-stream length stay zero, so each packet is an ordinary full packet.
        KSRTAUDIO_SETWRITEPACKET_INFO info = {Number, 0, 0};
        return Request(Pin, BytesOf(RtAudio(KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET)), &info,
                       sizeof info);
    }

    tsrtest::DriverFrame m_Frame;
    HANDLE m_FilterHandle = nullptr;
};

TEST_F(StreamPinTest, APinOfTheRegisteredFilterPlaysItsPacketsIntoTheRing)
{
    // The filter's own default format: 48 kHz, 24 bits in 32.
    KSPIN_CONNECT request = {};
    request.Interface.Set = KSINTERFACESETID_Standard;
    request.Medium.Set = KSMEDIUMSETID_Standard;
    request.PinId = 0;
    request.Priority.PriorityClass = KSPRIORITY_NORMAL;
    // Pin creation takes the connect structure followed directly by the data format, so both go
    // into one contiguous buffer.
    std::vector<uint8_t> connect = BytesOf(request);
    const auto format = BytesOf(SpeakerHostPinSupportedDeviceFormats[0]);
    connect.insert(connect.end(), format.begin(), format.end());
    HANDLE pin = nullptr;
    ASSERT_EQ(standin::ks::CreatePin(m_FilterHandle, connect.data(), ULONG(connect.size()), &pin), STATUS_SUCCESS);

    // 9600 bytes with two notifications means two packets of 4800 bytes each. At 8 bytes per
    // frame, each packet is 600 frames (12.5 ms at 48 kHz).
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION bufferRequest = {
        RtAudio(KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET), nullptr, 9600, 2};
    KSRTAUDIO_BUFFER buffer = {};
    ASSERT_EQ(Request(pin, BytesOf(bufferRequest), &buffer, sizeof buffer), STATUS_SUCCESS);
    ASSERT_EQ(buffer.ActualBufferSize, 9600u);
    uint8_t* cyclic = static_cast<uint8_t*>(buffer.BufferAddress);

    HANDLE event = standin::ks::CreateEventHandle(false);
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY eventRequest = {
        RtAudio(KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET), event};
    ASSERT_EQ(Request(pin, BytesOf(eventRequest), nullptr, 0), STATUS_SUCCESS);

    // Two packets pre-rolled, as the audio engine starts a stream.
    for (ULONG i = 0; i < 9600; ++i)
        cyclic[i] = ContentByte(7, i);
    // A copy is kept because the stream may overwrite the cyclic buffer, and the ring is compared
    // against this content after the run.
    const std::vector<uint8_t> packets(cyclic, cyclic + 9600);
    ASSERT_EQ(WritePacket(pin, 0), STATUS_SUCCESS);
    ASSERT_EQ(WritePacket(pin, 1), STATUS_SUCCESS);
    // The ring position is taken before RUN, so only bytes the stream writes from now on are
    // compared.
    const ULONGLONG ring = RingWritten();
    ASSERT_EQ(SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

    // 13 ms at 48 kHz is 624 frames. That is past the 600-frame end of packet 0 but short of
    // packet 1's end at 1200. So the event is set and the packet count reads 1.
    AdvanceMs(13);
    EXPECT_TRUE(standin::ks::WaitEvent(event, 0));
    ULONG count = 0;
    ASSERT_EQ(Request(pin, BytesOf(RtAudio(KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET)), &count,
                      sizeof count),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    // 384 bytes per millisecond is 48 frames of 8 bytes each. So 13 ms hands over exactly the
    // first 4992 bytes of the pre-rolled packets.
    EXPECT_EQ(RingBytes(ring, RingWritten()), std::vector<uint8_t>(packets.begin(), packets.begin() + 13 * 384));

    // Closing the pin takes the stream back to STOP and frees everything.
    EXPECT_EQ(standin::ks::Close(pin), STATUS_SUCCESS);
    standin::ks::CloseEventHandle(event);
    EXPECT_EQ(Events("StreamSummary").size(), 1u);
    auto ends = Events("NetStreamEnd");
    ASSERT_EQ(ends.size(), 1u);
    // 624 is the frame count of the 13 ms run.
    EXPECT_EQ(ends[0].Get("FinalDevPos"), 624);
    EXPECT_EQ(standin::portcls::OutstandingPages(), 0u);
    // The pool usage under this tag returns to the fixture's baseline, so the pin's close released
    // every block its stream took.
    EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, m_BaseMwrs);
}

} // namespace
} // namespace streamtest

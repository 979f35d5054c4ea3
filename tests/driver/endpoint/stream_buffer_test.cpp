// The render stream's object: creation and its refusals, the interfaces it
// answers for, cyclic buffers with and without notifications, and the
// notification event list.
#include "stream_fixture.h"

namespace streamtest {
namespace {

using StreamObjectTest = StreamTest;
using StreamBufferTest = StreamTest;
using StreamEventTest = StreamTest;

// Each refusal must return its status, leave m_Stream null, and keep the MWRS block count at the
// fixture's baseline.
TEST_F(StreamObjectTest, InitRefusesWhatItCannotUse)
{
    struct Case {
        const char* Name;
        std::vector<uint8_t> Format;
        bool NoMiniport;
        NTSTATUS Expected;
    };
    // A subtype GUID in the major-format field makes the format not audio.
    auto notAudio = DataFormat(48000, 32, 24);
    reinterpret_cast<PKSDATAFORMAT>(notAudio.data())->MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    // The last argument is FormatSize: 82 holds a KSDATAFORMAT and an 18-byte WAVEFORMATEX, 70
    // holds only 6 bytes of the wave format, and 104 falls 8 short of an extensible format placed
    // after the DirectSound header.
    const std::vector<Case> cases = {
        {"no data format", {}, false, STATUS_UNSUCCESSFUL},
        {"not audio", notAudio, false, STATUS_UNSUCCESSFUL},
        {"no wave format specifier", DataFormat(48000, 32, 24, KSDATAFORMAT_SPECIFIER_NONE), false,
         STATUS_UNSUCCESSFUL},
        {"no miniport", DataFormat(48000, 32, 24), true, STATUS_INVALID_PARAMETER},
        // cbSize 22 asks for 40 bytes; only 18 are there.
        {"extensible in a plain-sized format", DataFormat(48000, 32, 24, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 82),
         false, STATUS_INVALID_PARAMETER},
        {"format shorter than a WAVEFORMATEX", DataFormat(48000, 32, 24, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 70),
         false, STATUS_INVALID_PARAMETER},
        // Under the DirectSound specifier the wave format starts 8 bytes later.
        {"DirectSound format 8 bytes short", DataFormat(48000, 32, 24, KSDATAFORMAT_SPECIFIER_DSOUND, 104), false,
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // For the no-miniport case a null filter is passed in place of m_Filter.
        EXPECT_EQ(CreateStream(c.Format, c.NoMiniport ? nullptr : m_Filter), c.Expected);
        EXPECT_EQ(m_Stream, nullptr);
        EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, m_BaseMwrs) << standin::pool::LeakReport();
    }
    // Every refused stream was taken back from the filter: it admits one now.
    CreateDefaultStream();
}

// A failed timer or format-copy allocation must give STATUS_INSUFFICIENT_RESOURCES and leave the
// MWRS count at the baseline, and the filter must admit a stream afterwards.
TEST_F(StreamObjectTest, InitFailsCleanlyWithoutPool)
{
    const struct {
        const char* Name;
        ULONG Tag;
    } cases[] = {{"timer", standin::pool::TimerTag}, {"format copy", MWRS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the first allocation with this tag fails, once per case.
        standin::pool::FailNthAllocation(1, c.Tag);
        EXPECT_EQ(CreateStream(DataFormat(48000, 32, 24)), STATUS_INSUFFICIENT_RESOURCES);
        standin::pool::ClearFaults();
        EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, m_BaseMwrs);
    }
    CreateDefaultStream();
}

// Under the DirectSound specifier the wave format is read 8 bytes further on, and the logged
// values show it was read from there.
TEST_F(StreamObjectTest, FormatIsReadWhereItsSpecifierPutsIt)
{
    // Exactly as long as a DirectSound description with an extensible format.
    ASSERT_EQ(CreateStream(DataFormat(96000, 24, 24, KSDATAFORMAT_SPECIFIER_DSOUND)), STATUS_SUCCESS);
    // The stream logs one Format event with what it read.
    auto formats = Events("Format");
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].Get("SamplesPerSec"), 96000);
    EXPECT_EQ(formats[0].Get("BitsPerSample"), 24);
    EXPECT_EQ(formats[0].Get("Channels"), 2);
    // 6 is 2 channels of 3 bytes, and 96000 frames of 6 bytes a second make 576000.
    EXPECT_EQ(formats[0].Get("BlockAlign"), 6);
    EXPECT_EQ(formats[0].Get("AvgBytesPerSec"), 576000);
    EXPECT_EQ(formats[0].Get("QpcFrequency"), 10000000);
    // The private copy is the whole extensible format.
    EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u);
}

TEST_F(StreamObjectTest, AnswersForItsThreeInterfacesOnly)
{
    CreateDefaultStream();
    const struct {
        const GUID* Iid;
        PVOID Expected;
    } cases[] = {
        {&IID_IUnknown, static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(m_Stream)},
        {&IID_IMiniportWaveRTStream, static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(m_Stream)},
        {&IID_IMiniportWaveRTStreamNotification, static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(m_Stream)},
        {&IID_IMiniportWaveRTOutputStream, static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(m_Stream)},
        {&IID_IMiniportWaveRT, nullptr},
    };
    for (const auto& c : cases) {
        PVOID object = reinterpret_cast<PVOID>(1);
        // The non-delegating query is called directly, so no outer object takes part.
        const NTSTATUS status = m_Stream->NonDelegatingQueryInterface(*c.Iid, &object);
        EXPECT_EQ(object, c.Expected);
        if (c.Expected == nullptr) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The reference it added is the caller's.
        EXPECT_EQ(static_cast<PUNKNOWN>(object)->Release(), 1u);
    }

    // The format cannot be changed after creation.
    EXPECT_EQ(m_Stream->SetFormat(AsFormat(m_Format)), STATUS_NOT_SUPPORTED);
    KSRTAUDIO_HWREGISTER reg = {};
    // No hardware position or clock register is handed out.
    EXPECT_EQ(m_Stream->GetPositionRegister(&reg), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_Stream->GetClockRegister(&reg), STATUS_NOT_IMPLEMENTED);
    // Preset to nonzero values so a zero sum shows all three latencies were written.
    KSRTAUDIO_HWLATENCY latency = {1, 2, 3};
    m_Stream->GetHWLatency(&latency);
    EXPECT_EQ(latency.FifoSize + latency.ChipsetDelay + latency.CodecDelay, 0u);
}

TEST_F(StreamBufferTest, SizesAreRoundedToFramesAndPeriods)
{
    CreateDefaultStream(); // block align 8
    struct Case {
        ULONG Notifications; // 0: a buffer without notifications
        ULONG Requested;
        NTSTATUS Expected;
        ULONG Size;
        ULONG PerNotification;
    };
    // With 8-byte frames: 9604 rounds down to 9600; 9600 in 2 periods gives 4800 each; 9609 passes
    // the divisibility check (3 × 3203) and then rounds to 9608, 3202 a period; 9601 is odd and
    // refused for 2 notifications; 4 bytes rounds to zero frames and is refused, as is 0.
    const Case cases[] = {
        {0, 9604, STATUS_SUCCESS, 9600, 0},
        {2, 9600, STATUS_SUCCESS, 9600, 4800},
        // Divisibility is checked before rounding.
        {3, 9609, STATUS_SUCCESS, 9608, 3202},
        {2, 9601, STATUS_INVALID_PARAMETER, 0, 0},
        {0, 4, STATUS_UNSUCCESSFUL, 0, 0},
        {2, 4, STATUS_UNSUCCESSFUL, 0, 0},
        {0, 0, STATUS_UNSUCCESSFUL, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Notifications << " x " << c.Requested);
        // Events are cleared per case so the NotificationBuffer check sees only this case's.
        m_Engine->ClearEvents();
        // The page request count before the call shows that refusals ask for no pages.
        const size_t requests = m_PortStream.PageRequests.size();
        Buffer b;
        // Offset 1 and MmNotMapped must be replaced with 0 and MmCached on success.
        ULONG offset = 1;
        MEMORY_CACHING_TYPE cache = MmNotMapped;
        const NTSTATUS status =
            c.Notifications == 0
                ? m_Stream->AllocateAudioBuffer(c.Requested, &b.Mdl, &b.Size, &offset, &cache)
                : m_Stream->AllocateBufferWithNotification(c.Notifications, c.Requested, &b.Mdl, &b.Size, &offset,
                                                           &cache);
        ASSERT_EQ(status, c.Expected);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(m_PortStream.PageRequests.size(), requests); // refused before any pages
            continue;
        }
        EXPECT_EQ(b.Size, c.Size);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(cache, MmCached);
        EXPECT_EQ(m_PortStream.CacheTypeAsked(), MmCached);
        // The port is asked for exactly the rounded size.
        EXPECT_EQ(m_PortStream.PageRequests.back(), c.Size);
        // The highest acceptable address is 0xFFFFFFFF, keeping pages below 4 GiB.
        EXPECT_EQ(m_PortStream.HighAddresses.back(), 0xFFFFFFFF); // below 4 GiB
        // The packet queue holds four periods.
        EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u + 4u * c.PerNotification);
        // The MWRS bytes checked above are 40 for the format copy plus four periods of queue: 9600
        // in 2 notifications gives 40 + 4 × 4800 = 19240, and a plain buffer, with 0 per
        // notification, stays at 40.
        auto announced = Events("NotificationBuffer");
        if (c.Notifications == 0) {
            EXPECT_TRUE(announced.empty());
            m_Stream->FreeAudioBuffer(b.Mdl, b.Size);
        } else {
            ASSERT_EQ(announced.size(), 1u);
            EXPECT_EQ(announced[0].Get("BufferBytes"), c.Size);
            EXPECT_EQ(announced[0].Get("NotificationCount"), c.Notifications);
            EXPECT_EQ(announced[0].Get("BytesPerNotification"), c.PerNotification);
            m_Stream->FreeBufferWithNotification(b.Mdl, b.Size);
        }
        EXPECT_EQ(m_PortStream.OutstandingPages(), 0u);
        EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u);
    }
    // One unmapping per successful case: 9604, 9600 and 9609.
    EXPECT_EQ(m_PortStream.Unmapped, 3);
}

TEST_F(StreamBufferTest, ZeroNotificationsIsAnInvalidParameter)
{
    CreateDefaultStream();
    Buffer b;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache;
    // A notification count of 0 is refused outright, not treated as a buffer without
    // notifications.
    EXPECT_EQ(m_Stream->AllocateBufferWithNotification(0, 9600, &b.Mdl, &b.Size, &offset, &cache),
              STATUS_INVALID_PARAMETER);
}

TEST_F(StreamBufferTest, PacketQueueLargerThan32BitsIsRefused)
{
    CreateDefaultStream();
    // Four periods of 2 GiB, and of 1 GiB + 8, do not fit 32 bits (the
    // second would wrap to 32 bytes).
    for (ULONG size : {0x80000000u, 0x40000008u}) {
        SCOPED_TRACE(size);
        Buffer b;
        ULONG offset = 0;
        MEMORY_CACHING_TYPE cache;
        EXPECT_EQ(m_Stream->AllocateBufferWithNotification(1, size, &b.Mdl, &b.Size, &offset, &cache),
                  STATUS_INSUFFICIENT_RESOURCES);
        // The size check comes before any page request, and only the 40-byte format copy remains.
        EXPECT_TRUE(m_PortStream.PageRequests.empty());
        EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u);
    }
}

TEST_F(StreamBufferTest, FailedAllocationsKeepNothing)
{
    CreateDefaultStream();
    Buffer b;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache;

    // No pages: the packet queue made for them goes too.
    m_PortStream.FailPages = true;
    // With page allocation failing, both buffer kinds fail and only the 40-byte format copy stays
    // in MWRS.
    EXPECT_EQ(m_Stream->AllocateBufferWithNotification(2, 9600, &b.Mdl, &b.Size, &offset, &cache),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Stream->AllocateAudioBuffer(9600, &b.Mdl, &b.Size, &offset, &cache), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u);
    m_PortStream.FailPages = false;

    // Pages that cannot be mapped are given back: the stream could not read
    // what the audio engine writes into them.
    m_PortStream.FailMap = true;
    EXPECT_EQ(m_Stream->AllocateBufferWithNotification(2, 9600, &b.Mdl, &b.Size, &offset, &cache),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Stream->AllocateAudioBuffer(9600, &b.Mdl, &b.Size, &offset, &cache), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_PortStream.OutstandingPages(), 0u);
    EXPECT_EQ(standin::pool::Usage(MWRS).Bytes, 40u);
    m_PortStream.FailMap = false;

    // No pool for the packet queue.
    standin::pool::FailNthAllocation(1, MWRS);
    // The queue allocation is the first MWRS allocation of this call, and it fails before any
    // pages are asked for.
    EXPECT_EQ(m_Stream->AllocateBufferWithNotification(2, 9600, &b.Mdl, &b.Size, &offset, &cache),
              STATUS_INSUFFICIENT_RESOURCES);
    standin::pool::ClearFaults();
    // Four page requests in all: two under FailPages and two under FailMap; the failed queue
    // allocation asked for none.
    EXPECT_EQ(m_PortStream.PageRequests.size(), 4u);
}

TEST_F(StreamEventTest, EventListKeepsEachEventOnce)
{
    CreateDefaultStream();
    // 9600 bytes in 2 notifications is 4800 a period, 600 frames of 8 bytes.
    AllocateNotificationBuffer(2, 9600);
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);

    // An empty list has nothing to remove.
    EXPECT_EQ(m_Stream->UnregisterNotificationEvent(&a), STATUS_NOT_FOUND); // empty list
    EXPECT_EQ(m_Stream->RegisterNotificationEvent(&a), STATUS_SUCCESS);
    // A second registration of the same event is refused.
    EXPECT_EQ(m_Stream->RegisterNotificationEvent(&a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Stream->UnregisterNotificationEvent(&b), STATUS_NOT_FOUND);
    // The list entry for b cannot be allocated, so its registration fails and b stays off the
    // list.
    standin::pool::FailNthAllocation(1, MWRS);
    EXPECT_EQ(m_Stream->RegisterNotificationEvent(&b), STATUS_INSUFFICIENT_RESOURCES);
    standin::pool::ClearFaults();
    EXPECT_EQ(m_Stream->RegisterNotificationEvent(&b), STATUS_SUCCESS);

    // One period: each registered event is signalled once, in list order.
    Run();
    AdvanceMs(13); // 600 frames take 12.5 ms; the tick at 13 ms sees them
    auto notes = Events("Notify");
    // One period gives one Notify event, covering both registered events.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Get("EventsSignaled"), 2);
    // A state of 1 means signalled.
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    EXPECT_EQ(KeReadStateEvent(&b), 1);

    EXPECT_EQ(m_Stream->UnregisterNotificationEvent(&a), STATUS_SUCCESS);
    EXPECT_EQ(m_Stream->UnregisterNotificationEvent(&a), STATUS_NOT_FOUND);
    // The second period ends at 25 ms and is seen by the tick at 26 ms.
    AdvanceMs(13);
    notes = Events("Notify");
    ASSERT_EQ(notes.size(), 2u);
    // Only b remains, so one event is signalled.
    EXPECT_EQ(notes[1].Get("EventsSignaled"), 1);
}

// An event still registered when the stream is released must not leave its list entry behind.
TEST_F(StreamEventTest, EventsStillRegisteredAreFreedWithTheStream)
{
    CreateDefaultStream();
    KEVENT a;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    // The event is registered without any buffer being allocated first.
    ASSERT_EQ(m_Stream->RegisterNotificationEvent(&a), STATUS_SUCCESS);
    ReleaseStream();
    // Back at the baseline, so the entry went with the stream.
    EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, m_BaseMwrs) << standin::pool::LeakReport();
}

} // namespace
} // namespace streamtest

// The speaker's wave filter: its formats and modes, intersection, the one
// render stream it admits, and its place as the engine's formats listener.
#include "filter_fixture.h"

namespace filtertest {
namespace {

using WaveFilter = FilterFixture;

// A pin creation request: KSPIN_CONNECT, the format, and (when given) its
// attribute list at the next multiple of 8 bytes, flagged in the format.
std::vector<uint8_t> Connect(ULONG PinId, KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format,
                             const std::vector<uint8_t>& Attributes = {})
{
    // Interface, medium and priority are the standard streaming, any-instance and normal values,
    // so only the pin id and format vary between requests.
    KSPIN_CONNECT c = {};
    c.Interface.Set = KSINTERFACESETID_Standard;
    c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c.Medium.Set = KSMEDIUMSETID_Standard;
    c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c.PinId = PinId;
    c.Priority.PriorityClass = KSPRIORITY_NORMAL;
    c.Priority.PrioritySubClass = 1;
    // The attributes flag on the format is what tells the receiver that a list follows it.
    if (!Attributes.empty())
        Format.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
    const size_t formatBytes = Format.DataFormat.FormatSize;
    // The list begins past the KSPIN_CONNECT at the format's size rounded up to 8: a 104-byte
    // format needs no padding, an 82-byte one is padded to 88.
    const size_t listAt = sizeof(c) + ((formatBytes + 7) & ~size_t(7));
    // Without attributes the buffer ends right after the format, with no padding.
    std::vector<uint8_t> bytes(Attributes.empty() ? sizeof(c) + formatBytes : listAt + Attributes.size());
    std::memcpy(bytes.data(), &c, sizeof(c));
    // At most the struct is copied, and a smaller FormatSize copies only its first bytes, so a
    // shortened format really is cut off in the request.
    std::memcpy(bytes.data() + sizeof(c), &Format, std::min(formatBytes, sizeof(Format)));
    if (!Attributes.empty())
        std::memcpy(bytes.data() + listAt, Attributes.data(), Attributes.size());
    return bytes;
}

// A data format followed by an attribute list, as NewStream gets it.
std::vector<uint8_t> FormatWithAttributes(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& Format,
                                          const std::vector<uint8_t>& Attributes)
{
    std::vector<uint8_t> bytes = Connect(0, Format, Attributes);
    // Dropping the KSPIN_CONNECT leaves the format at offset 0 and the list at the format's
    // rounded-up size, the layout NewStream reads; the pin id 0 given above goes with it.
    bytes.erase(bytes.begin(), bytes.begin() + sizeof(KSPIN_CONNECT));
    return bytes;
}

// The render pin's table must hold 36 stereo PCM rows, each a full extensible format with
// consistent derived fields, and its single mode's default format must point at row 0.
TEST_F(WaveFilter, FormatTableHoldsTheThirtySixStereoPcmRows)
{
    const PinFormatsAndModes& render = SpeakerMiniports.PinFormatsAndModesTable[KSPIN_WAVE_RENDER_SINK_SYSTEM];
    ASSERT_EQ(render.WaveFormatsCount, 36u);
    for (ULONG i = 0; i < render.WaveFormatsCount; ++i) {
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& row = render.WaveFormats[i];
        const WAVEFORMATEX& w = row.WaveFormatExt.Format;
        SCOPED_TRACE(i);
        // 104 bytes is a 64-byte KSDATAFORMAT followed by a 40-byte WAVEFORMATEXTENSIBLE.
        EXPECT_EQ(row.DataFormat.FormatSize, 104u);
        EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.nChannels, 2);
        // For the 32-bit container at 48000 Hz this is 8 bytes a frame, and the next line makes it
        // 384000 bytes a second.
        EXPECT_EQ(w.nBlockAlign, 2 * w.wBitsPerSample / 8);
        EXPECT_EQ(w.nAvgBytesPerSec, w.nSamplesPerSec * w.nBlockAlign);
        // 22 is the extension past WAVEFORMATEX: valid bits 2, channel mask 4, subformat 16.
        EXPECT_EQ(w.cbSize, 22);
        EXPECT_EQ(row.WaveFormatExt.dwChannelMask, ULONG(KSAUDIO_SPEAKER_STEREO));
        EXPECT_TRUE(IsEqualGUID(row.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        if (w.nSamplesPerSec > 384000) { // DoP carriers: 24 valid bits only
            EXPECT_EQ(row.WaveFormatExt.Samples.wValidBitsPerSample, 24);
        }
    }
    // Row 0, the default mode's format: 48 kHz, 32-bit container, 24 bits.
    EXPECT_EQ(render.WaveFormats[0].WaveFormatExt.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(render.WaveFormats[0].WaveFormatExt.Format.wBitsPerSample, 32);
    EXPECT_EQ(render.WaveFormats[0].WaveFormatExt.Samples.wValidBitsPerSample, 24);
    ASSERT_EQ(render.ModeAndDefaultFormatCount, 1u);
    // The default format is the table's own row 0, compared by address.
    EXPECT_EQ(render.ModesAndDefaultFormats[0].DefaultFormat, &render.WaveFormats[0].DataFormat);
}

// GetModes takes a capacity in count, gives back the number of modes there, and treats a null
// array as a count query.
TEST_F(WaveFilter, GetModes)
{
    PMINIPORTAUDIOSIGNALPROCESSING modes = nullptr;
    ASSERT_EQ(m_WaveMiniport->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes)),
              STATUS_SUCCESS);

    ULONG count = 0;
    // With a null array only the count is filled in: pin 0 has one mode.
    EXPECT_EQ(modes->GetModes(0, nullptr, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);

    GUID mode[2] = {};
    count = 0;
    // An array with capacity 0 is too small, and count is set to the 1 it would need.
    EXPECT_EQ(modes->GetModes(0, mode, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    // With room for 2, one mode is written and count reports 1.
    EXPECT_EQ(modes->GetModes(0, mode, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(IsEqualGUID(mode[0], AUDIO_SIGNALPROCESSINGMODE_DEFAULT));

    count = 5;
    // Pin 1, the bridge pin, has no modes and gets STATUS_NOT_SUPPORTED, while pin 2 gets
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(modes->GetModes(1, nullptr, &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(modes->GetModes(2, nullptr, &count), STATUS_INVALID_PARAMETER);
    modes->Release();
}

TEST_F(WaveFilter, DataRangeIntersection)
{
    // The pin's own first data range is the miniport's side in every case; only the client's range
    // varies.
    const KSDATARANGE_AUDIO& own = *reinterpret_cast<const KSDATARANGE_AUDIO*>(
        SpeakerWaveMiniportFilterDescriptor.Pins[0].KsPinDescriptor.DataRanges[0]);
    KSDATARANGE_AUDIO stereo = own;
    KSDATARANGE_AUDIO surround = own;
    surround.MaximumChannels = 6;
    KSDATARANGE_AUDIO other = own;
    other.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    // A bare KSDATARANGE: no channel count of its own, though the bytes
    // behind it would read as 2.
    KSDATARANGE_AUDIO bare = own;
    // With FormatSize cut to a bare KSDATARANGE the channel count lies outside the range, so it
    // must not be read even though the copied bytes behind it still say 2.
    bare.DataRange.FormatSize = sizeof(KSDATARANGE);

    struct Case {
        const char* Name;
        KSDATARANGE_AUDIO* Range;
        ULONG OutBytes;
        NTSTATUS Status;
        ULONG Length;
    } cases[] = {
        {"size query", &stereo, 0, STATUS_BUFFER_OVERFLOW, 82},
        {"short buffer", &stereo, 81, STATUS_BUFFER_TOO_SMALL, 0},
        {"same channels", &stereo, 82, STATUS_NOT_IMPLEMENTED, 0},
        {"other channels", &surround, 104, STATUS_NO_MATCH, 0},
        {"other specifier", &other, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"range too short for channels", &bare, 82, STATUS_NO_MATCH, 0},
    };
    PMINIPORTWAVERT miniport = static_cast<PMINIPORTWAVERT>(WaveObject());
    // 82 bytes is a KSDATAFORMAT with a plain 18-byte WAVEFORMATEX, reported for a size query; 81
    // is one byte short. A large enough buffer for the same channel count still gets
    // STATUS_NOT_IMPLEMENTED, leaving the result to PortCls, as does another specifier even with
    // no buffer; a different channel count, or a range too short to hold one, is STATUS_NO_MATCH.
    for (const Case& c : cases) {
        uint8_t out[128] = {};
        ULONG length = 0;
        // The client's range comes first and the miniport's own range second.
        EXPECT_EQ(miniport->DataRangeIntersection(0, &c.Range->DataRange,
                                                  const_cast<PKSDATARANGE>(&own.DataRange), c.OutBytes, out, &length),
                  c.Status)
            << c.Name;
        // Only the size query reports a length; every other case leaves it at 0.
        EXPECT_EQ(length, c.Length) << c.Name;
    }
}

// The filter admits one render stream: a second is refused both by NewStream directly and by pin
// creation while the first pin is open, and admitted once it is closed.
TEST_F(WaveFilter, OneRenderStreamAtATime)
{
    const auto format = WaveFormat(48000, 32, 24);
    const std::vector<uint8_t> connect =
        Connect(KSPIN_WAVE_RENDER_SINK_SYSTEM, format, ModeList(AUDIO_SIGNALPROCESSINGMODE_DEFAULT));
    // The creation request carries an attribute list naming the default mode.
    ASSERT_EQ(standin::ks::CreatePin(m_Wave, connect.data(), ULONG(connect.size()), &m_Pin), STATUS_SUCCESS);

    // While it lives the filter admits no second stream.
    PMINIPORTWAVERTSTREAM stream = reinterpret_cast<PMINIPORTWAVERTSTREAM>(1);
    // NewStream with no port stream is refused with STATUS_INSUFFICIENT_RESOURCES and clears the
    // out pointer, which starts at 1 to show it.
    EXPECT_EQ(WaveObject()->NewStream(&stream, nullptr, KSPIN_WAVE_RENDER_SINK_SYSTEM, FALSE,
                                      const_cast<PKSDATAFORMAT>(&format.DataFormat)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream, nullptr);
    HANDLE second = nullptr;
    // A second pin creation fails and writes no handle.
    EXPECT_FALSE(NT_SUCCESS(standin::ks::CreatePin(m_Wave, connect.data(), ULONG(connect.size()), &second)));
    EXPECT_EQ(second, nullptr);

    // Once it is gone, the next one is admitted.
    ASSERT_EQ(standin::ks::Close(m_Pin), STATUS_SUCCESS);
    m_Pin = nullptr;
    // The same request succeeds again, so closing the pin gave the stream slot back.
    ASSERT_EQ(standin::ks::CreatePin(m_Wave, connect.data(), ULONG(connect.size()), &m_Pin), STATUS_SUCCESS);
}

// Each refused NewStream call must clear the out pointer, and none may leave a stream allocation
// behind.
TEST_F(WaveFilter, NewStreamRefusals)
{
    const auto good = WaveFormat(48000, 32, 24);
    const auto surround = WaveFormat(48000, 32, 24, true, 6);
    // The second attribute's id is the PCM subtype, which is not the processing-mode attribute.
    const std::vector<uint8_t> otherAttribute = FormatWithAttributes(
        good, AttributeList({{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
                             {KSDATAFORMAT_SUBTYPE_PCM, AUDIO_SIGNALPROCESSINGMODE_DEFAULT}}));
    auto truncated = good; // tagged extensible, sized as a plain wave format
    // FormatSize now covers only a plain wave format, 82 bytes, while the wave format's cbSize
    // still asks for 22 more.
    truncated.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    std::vector<uint8_t> shortList = FormatWithAttributes(good, ModeList(AUDIO_SIGNALPROCESSINGMODE_DEFAULT));
    // The list starts at 104, the extensible format's size, already on an 8-byte boundary; its
    // Size is set to 4, less than the 8-byte KSMULTIPLE_ITEM header itself.
    reinterpret_cast<KSMULTIPLE_ITEM*>(shortList.data() + 104)->Size = 4;

    struct Case {
        const char* Name;
        const void* Format;
        ULONG Pin;
        BOOLEAN Capture;
        NTSTATUS Status;
    } cases[] = {
        {"capture", &good, 0, TRUE, STATUS_NOT_SUPPORTED},
        {"bridge pin", &good, 1, FALSE, STATUS_NOT_SUPPORTED},
        {"format of no row", &surround, 0, FALSE, STATUS_NO_MATCH},
        {"extensible format cut short", &truncated, 0, FALSE, STATUS_INVALID_PARAMETER},
        {"attribute of another kind", otherAttribute.data(), 0, FALSE, STATUS_NOT_SUPPORTED},
        {"attribute list shorter than its header", shortList.data(), 0, FALSE, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        PMINIPORTWAVERTSTREAM stream = reinterpret_cast<PMINIPORTWAVERTSTREAM>(1);
        EXPECT_EQ(WaveObject()->NewStream(&stream, nullptr, c.Pin, c.Capture,
                                          static_cast<PKSDATAFORMAT>(const_cast<void*>(c.Format))),
                  c.Status)
            << c.Name;
        EXPECT_EQ(stream, nullptr) << c.Name;
    }
    // No MWRS-tagged block remains, so none of the refusals left an allocation behind.
    EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, 0u);
}

// The wave miniport answers for IUnknown, IMiniport and IMiniportWaveRT with one pointer, refuses
// the topology interface, and describes its DMA.
TEST_F(WaveFilter, InterfacesAndDeviceDescription)
{
    PVOID object = reinterpret_cast<PVOID>(1);
    // The out pointer starts at 1 and is cleared by the refusal.
    EXPECT_EQ(m_WaveMiniport->QueryInterface(IID_IMiniportTopology, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveRT}) {
        ASSERT_EQ(m_WaveMiniport->QueryInterface(*iid, &object), STATUS_SUCCESS);
        EXPECT_EQ(object, static_cast<PVOID>(static_cast<PMINIPORTWAVERT>(WaveObject())));
        static_cast<PUNKNOWN>(object)->Release();
    }

    DEVICE_DESCRIPTION d;
    // The 0xCC fill shows that every field checked below was written.
    std::memset(&d, 0xCC, sizeof(d));
    ASSERT_EQ(static_cast<PMINIPORTWAVERT>(WaveObject())->GetDeviceDescription(&d), STATUS_SUCCESS);
    // Bus-master scatter/gather DMA limited to 32-bit addresses on PCI, with the largest length a
    // ULONG can hold.
    EXPECT_TRUE(d.Master);
    EXPECT_TRUE(d.ScatterGather);
    EXPECT_TRUE(d.Dma32BitAddresses);
    EXPECT_FALSE(d.Dma64BitAddresses);
    EXPECT_EQ(d.InterfaceType, PCIBus);
    EXPECT_EQ(d.MaximumLength, 0xFFFFFFFFu);
    EXPECT_EQ(d.Version, 0u);
}

// Creation succeeds, then Init must fail with STATUS_INSUFFICIENT_RESOURCES when its first
// MNWR-tagged allocation, the stream array, fails.
TEST_F(WaveFilter, InitWithoutPoolForTheStreamArrayFails)
{
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, POOL_FLAG_NON_PAGED, AdapterUnknown(), nullptr,
                                   &SpeakerMiniports),
              STATUS_SUCCESS);
    PMINIPORTWAVERT miniport = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
    // The fault is armed after creation, so it reaches Init and not the factory.
    standin::pool::FailNthAllocation(1, MNWR);
    EXPECT_EQ(miniport->Init(AdapterUnknown(), nullptr, reinterpret_cast<PPORTWAVERT>(m_WavePort)),
              STATUS_INSUFFICIENT_RESOURCES);
    standin::pool::ClearFaults();
    // Both references go: the one the query added and the one from creation.
    miniport->Release();
    unknown->Release();
}

// Atomic because the formats-changed callback can run off the test thread, which polls this
// counter.
std::atomic<int> g_LaterListenerCalls{0};
VOID LaterListener(PVOID Context)
{
    // Context is the counter given at registration; each call adds one.
    static_cast<std::atomic<int>*>(Context)->fetch_add(1);
}

TEST_F(WaveFilter, GoingAwayLeavesAListenerThatRegisteredLater)
{
    // Another filter takes the engine's formats-changed callback after this
    // one; this one going away must not silence it.
    g_LaterListenerCalls = 0;
    // Registering now makes this callback the engine's listener in place of the wave filter's.
    NetSetFormatsChangedCallback(NetEngine(), LaterListener, &g_LaterListenerCalls);
    const uint64_t filtersBefore = standin::pool::Usage(MNWR).Blocks;
    // The MNWR block count must fall, showing the filter was destroyed and its teardown ran.
    RemoveWave();
    ASSERT_LT(standin::pool::Usage(MNWR).Blocks, filtersBefore) << "the wave filter was not destroyed";

    // A capability change after the teardown must still reach the later listener; WaitUntil polls
    // until it has been called at least once.
    SendCaps(PcmBitOf(48000, 32, 24), 0);
    EXPECT_TRUE(tsrtest::WaitUntil([] { return g_LaterListenerCalls.load() > 0; }));
    // The callback is removed by its context so it cannot reach later tests.
    NetClearFormatsChangedCallback(NetEngine(), &g_LaterListenerCalls);
}

} // namespace
} // namespace filtertest

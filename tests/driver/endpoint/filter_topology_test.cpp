// The speaker's topology filter: its jack, asked the way Windows asks, and
// the miniport's own operations.
#include "filter_fixture.h"

namespace filtertest {
namespace {

#pragma pack(push, 1)
// Mirror of the jack description's value: an 8-byte KSMULTIPLE_ITEM header and one 28-byte
// KSJACK_DESCRIPTION, packed to 36 bytes, the size the handler is expected to report.
struct JackValue {
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION Jack;
};
// The same header with one 8-byte KSJACK_DESCRIPTION2, 16 bytes in all.
struct Jack2Value {
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION2 Jack;
};
#pragma pack(pop)

using TopologyFilter = FilterFixture;

// Asks the topology filter for both jack descriptions of the line-out destination pin through the
// full property path, checks every field, and checks what the handler leaves untouched in an
// oversized buffer.
TEST_F(TopologyFilter, JackDescriptionIsAnIntegratedStereoSpeakerThatIsAlwaysConnected)
{
    // A buffer of exactly the size and a larger one: the same 36 bytes, and
    // only those count as returned; the rest of the caller's buffer is left.
    for (ULONG size : {36u, 64u}) {
        // The 0xCC fill marks bytes the handler never writes, so the tail check below can tell
        // them apart from zeroed ones.
        std::vector<uint8_t> value(size, 0xCC);
        ULONG returned = 0;
        ASSERT_EQ(Property(m_Topology, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET,
                           PinInstance(KSPIN_TOPO_LINEOUT_DEST), value.data(), size, &returned),
                  STATUS_SUCCESS)
            << size;
        EXPECT_EQ(returned, 36u) << size;
        JackValue v;
        std::memcpy(&v, value.data(), sizeof(v));
        EXPECT_EQ(v.Header.Size, 36u);
        EXPECT_EQ(v.Header.Count, 1u);
        // A mapping of 3 sets the front-left and front-right speaker bits, the two channels of a
        // stereo output.
        EXPECT_EQ(v.Jack.ChannelMapping, 3u);
        EXPECT_EQ(v.Jack.Color, 0x00B3C98Cu);
        EXPECT_EQ(v.Jack.ConnectionType, eConnTypeUnknown);
        EXPECT_EQ(v.Jack.GeoLocation, eGeoLocFront);
        EXPECT_EQ(v.Jack.GenLocation, eGenLocPrimaryBox);
        EXPECT_EQ(v.Jack.PortConnection, ePortConnIntegratedDevice);
        EXPECT_EQ(v.Jack.IsConnected, TRUE);
        // With the 64-byte buffer this checks the 28 bytes after the value; with 36 bytes the loop
        // does not run.
        for (ULONG i = 36; i < size; ++i)
            ASSERT_EQ(value[i], 0xCC) << i;
    }

    // The second description is asked for with 32 bytes, twice its size, and only 16 must be
    // reported.
    std::vector<uint8_t> value(32, 0xCC);
    ULONG returned = 0;
    ASSERT_EQ(Property(m_Topology, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET,
                       PinInstance(KSPIN_TOPO_LINEOUT_DEST), value.data(), 32, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    Jack2Value v2;
    std::memcpy(&v2, value.data(), sizeof(v2));
    EXPECT_EQ(v2.Header.Size, 16u);
    EXPECT_EQ(v2.Header.Count, 1u);
    // Both words of the second description are zero: no state flags and no capability bits are
    // set.
    EXPECT_EQ(v2.Jack.DeviceStateInfo, 0u);
    EXPECT_EQ(v2.Jack.JackCapabilities, 0u);
}

// For each jack property, a null buffer of length 0 is a size query answered with
// STATUS_BUFFER_OVERFLOW and the full size (36 or 16), while a buffer one byte under that size
// gets STATUS_BUFFER_TOO_SMALL and nothing reported.
TEST_F(TopologyFilter, JackSizeQueriesAndShortBuffers)
{
    struct Case {
        ULONG Id;
        ULONG ValueBytes;
        NTSTATUS Status;
        ULONG Returned;
    } cases[] = {
        {KSPROPERTY_JACK_DESCRIPTION, 0, STATUS_BUFFER_OVERFLOW, 36},
        {KSPROPERTY_JACK_DESCRIPTION, 35, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_JACK_DESCRIPTION2, 0, STATUS_BUFFER_OVERFLOW, 16},
        {KSPROPERTY_JACK_DESCRIPTION2, 15, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        // One spare byte keeps the vector non-empty when ValueBytes is 0, though in that case a
        // null pointer is passed instead of its data.
        std::vector<uint8_t> value(c.ValueBytes + 1);
        ULONG returned = 0;
        EXPECT_EQ(Property(m_Topology, KSPROPSETID_Jack, c.Id, KSPROPERTY_TYPE_GET,
                           PinInstance(KSPIN_TOPO_LINEOUT_DEST), c.ValueBytes ? value.data() : nullptr, c.ValueBytes,
                           &returned),
                  c.Status)
            << c.Id << " " << c.ValueBytes;
        // returned is the only answer a size query gives, so it is checked even when the status is
        // a failure.
        EXPECT_EQ(returned, c.Returned) << c.Id << " " << c.ValueBytes;
    }
}

// Basic-support queries for both jack properties, with room for the full 40-byte description, for
// 4 bytes, and for 2 bytes.
TEST_F(TopologyFilter, BasicSupportOfTheJackProperties)
{
    for (ULONG id : {ULONG(KSPROPERTY_JACK_DESCRIPTION), ULONG(KSPROPERTY_JACK_DESCRIPTION2)}) {
        KSPROPERTY_DESCRIPTION d;
        // The 0xCC fill shows that every field checked below was written rather than left over.
        std::memset(&d, 0xCC, sizeof(d));
        ULONG returned = 0;
        ASSERT_EQ(Property(m_Topology, KSPROPSETID_Jack, id, KSPROPERTY_TYPE_BASICSUPPORT,
                           PinInstance(KSPIN_TOPO_LINEOUT_DEST), &d, sizeof(d), &returned),
                  STATUS_SUCCESS);
        // 40 bytes is the whole KSPROPERTY_DESCRIPTION: access flags 4, description size 4, type
        // identifier 24, member-list count 4, reserved 4.
        EXPECT_EQ(returned, 40u);
        // Only get and basic support are granted, so the jack properties are read-only.
        EXPECT_EQ(d.AccessFlags, ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET));
        EXPECT_EQ(d.DescriptionSize, 40u);
        // A null type set, zero id and flags, and no member lists: the description carries no
        // value ranges.
        EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, GUID_NULL));
        EXPECT_EQ(d.PropTypeSet.Id, 0u);
        EXPECT_EQ(d.PropTypeSet.Flags, 0u);
        EXPECT_EQ(d.MembersListCount, 0u);
        EXPECT_EQ(d.Reserved, 0u);

        // Room for the access flags only.
        ULONG flags = 0;
        // A buffer of one ULONG receives just the access flags, returned is 4, and the call still
        // succeeds.
        ASSERT_EQ(Property(m_Topology, KSPROPSETID_Jack, id, KSPROPERTY_TYPE_BASICSUPPORT,
                           PinInstance(KSPIN_TOPO_LINEOUT_DEST), &flags, sizeof(flags), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(flags, ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET));

        // Not even room for those.
        uint8_t tiny[2] = {};
        // Fewer bytes than the access flags need is refused, and returned stays 0.
        EXPECT_EQ(Property(m_Topology, KSPROPSETID_Jack, id, KSPROPERTY_TYPE_BASICSUPPORT,
                           PinInstance(KSPIN_TOPO_LINEOUT_DEST), tiny, sizeof(tiny), &returned),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, 0u);
    }
}

// Every verb, pin and instance shape here is refused with STATUS_INVALID_DEVICE_REQUEST for both
// jack properties, basic support included: the wave-out source pin, pin 2, an instance with no pin
// id, and one with only 2 of its 4 bytes.
TEST_F(TopologyFilter, PinsWithoutAJackAreRefused)
{
    struct Case {
        const char* Name;
        std::vector<uint8_t> Instance;
        ULONG Verb;
    } cases[] = {
        {"pin 0", PinInstance(KSPIN_TOPO_WAVEOUT_SOURCE), KSPROPERTY_TYPE_GET},
        {"pin 0 basic support", PinInstance(KSPIN_TOPO_WAVEOUT_SOURCE), KSPROPERTY_TYPE_BASICSUPPORT},
        {"pin 2", PinInstance(2), KSPROPERTY_TYPE_GET},
        {"no pin id", {}, KSPROPERTY_TYPE_GET},
        {"short pin id", {1, 0}, KSPROPERTY_TYPE_GET},
    };
    for (const Case& c : cases) {
        for (ULONG id : {ULONG(KSPROPERTY_JACK_DESCRIPTION), ULONG(KSPROPERTY_JACK_DESCRIPTION2)}) {
            std::vector<uint8_t> value(64);
            ULONG returned = 0;
            EXPECT_EQ(Property(m_Topology, KSPROPSETID_Jack, id, c.Verb, c.Instance, value.data(), 64, &returned),
                      STATUS_INVALID_DEVICE_REQUEST)
                << c.Name << " id " << id;
        }
    }
}

TEST_F(TopologyFilter, HandlerRefusesOtherVerbsSetsAndIds)
{
    struct Case {
        const char* Name;
        const GUID* Set;
        ULONG Id;
        ULONG Verb;
    } cases[] = {
        {"set of the jack description", &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_SET},
        {"set of the jack description 2", &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_SET},
        {"another jack id", &KSPROPSETID_Jack, KSPROPERTY_JACK_SINK_INFO, KSPROPERTY_TYPE_GET},
        {"another set", &KSPROPSETID_Audio, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET},
    };
    for (const Case& c : cases) {
        // The request is built for the property handler itself, on the line-out destination pin
        // with a 64-byte value, so what is tested is the handler's own check of verb, set and id.
        DirectPropertyRequest r(m_TopologyMiniport, *c.Set, c.Id, c.Verb, KSPIN_TOPO_LINEOUT_DEST,
                                std::vector<uint8_t>(64));
        EXPECT_EQ(PropertyHandler_SpeakerTopoFilter(&r.Request), STATUS_INVALID_DEVICE_REQUEST) << c.Name;
        // ValueSize stays 64: a refused request does not change the size it was given.
        EXPECT_EQ(r.Request.ValueSize, 64u) << c.Name;
    }
}

// GetDescription hands out the static filter descriptor, DataRangeIntersection is not implemented
// for any output size, and QueryInterface answers only the three miniport interfaces.
TEST_F(TopologyFilter, MiniportDescribesItselfAndLeavesIntersectionToPortCls)
{
    PMINIPORTTOPOLOGY miniport = static_cast<PMINIPORTTOPOLOGY>(TopologyObject());
    PPCFILTER_DESCRIPTOR description = nullptr;
    ASSERT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    // The pointer itself is compared, so the miniport returns the descriptor object and not a
    // copy.
    EXPECT_EQ(description, &SpeakerTopoMiniportFilterDescriptor);

    KSDATARANGE range = {};
    range.FormatSize = sizeof(range);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    uint8_t out[128];
    ULONG length = 0;
    // Output sizes 0, 64 and 128 all get STATUS_NOT_IMPLEMENTED, the size query included.
    for (ULONG outBytes : {0u, 64u, 128u})
        EXPECT_EQ(miniport->DataRangeIntersection(0, &range, &range, outBytes, out, &length), STATUS_NOT_IMPLEMENTED);

    // Only the miniport interfaces are answered.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(m_TopologyMiniport->QueryInterface(IID_IMiniportWaveRT, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology}) {
        ASSERT_EQ(m_TopologyMiniport->QueryInterface(*iid, &object), STATUS_SUCCESS);
        // Each accepted interface yields the same pointer as the IMiniportTopology view; the
        // Release drops the reference the query added.
        EXPECT_EQ(object, static_cast<PVOID>(miniport));
        static_cast<PUNKNOWN>(object)->Release();
    }
}

// An adapter that is not the driver's adapter object.
struct ForeignUnknown final : IUnknown {
    // Refuses every interface, so a miniport looking for IAdapterCommon through it gets
    // STATUS_NOINTERFACE and a null pointer.
    NTSTATUS QueryInterface(REFIID, PVOID* Object) override
    {
        *Object = nullptr;
        return STATUS_NOINTERFACE;
    }
    // Fixed counts suffice: the object lives on the test's stack and is never freed through
    // Release.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

// Creating the miniport needs no adapter, but Init given an adapter that does not yield
// IAdapterCommon must fail, log the failure, and keep no reference that would stop the object from
// being destroyed.
TEST_F(TopologyFilter, InitWithoutAnAdapterObjectFailsAndHoldsNothing)
{
    standin::debugprint::Capture capture;
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateTopologyMiniport(&unknown, CLSID_PortTopology, nullptr, POOL_FLAG_NON_PAGED, nullptr, nullptr,
                                     &SpeakerMiniports),
              STATUS_SUCCESS);
    PMINIPORTTOPOLOGY miniport = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
    ForeignUnknown foreign;
    // Init passes on the STATUS_NOINTERFACE returned by the foreign object's QueryInterface.
    EXPECT_EQ(miniport->Init(&foreign, nullptr, reinterpret_cast<PPORTTOPOLOGY>(m_TopologyPort)), STATUS_NOINTERFACE);
    EXPECT_NE(capture.Text().find("Tessora: Init: CMiniportTopologySimpleAudioSample::Init failed, 0x"),
              std::string::npos);
    // Dropping the query's reference and then the creation's reference must run the destructor,
    // whose trace is checked next; a reference kept by the failed Init would leave that trace out.
    miniport->Release();
    unknown->Release();
    EXPECT_NE(capture.Text().find("Tessora: [CMiniportTopology::~CMiniportTopology]\n"), std::string::npos);
}

TEST_F(TopologyFilter, FactoriesFailWithoutPool)
{
    for (PFNCREATEMINIPORT factory : {SpeakerMiniports.TopologyFactory, SpeakerMiniports.WaveFactory}) {
        // The first MNWR-tagged allocation fails, and each factory must report it as
        // STATUS_INSUFFICIENT_RESOURCES.
        standin::pool::FailNthAllocation(1, MNWR);
        PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
        EXPECT_EQ(factory(&unknown, CLSID_PortTopology, nullptr, POOL_FLAG_NON_PAGED, AdapterUnknown(), nullptr,
                          &SpeakerMiniports),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Clearing the fault keeps it from reaching the next factory or later tests.
        standin::pool::ClearFaults();
    }
}

} // namespace
} // namespace filtertest

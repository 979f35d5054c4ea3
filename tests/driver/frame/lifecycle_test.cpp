// The driver's lifecycle in order: load, add, start, stop, surprise removal,
// removal, power, unload, and the failures of load and start unwinding.
#include "frame_fixture.h"

#include "minwavert.h"
#include "trace.h"

#include <cstring>

namespace frametest {
namespace {

using standin::pool::TagUsage;

TEST_F(FrameTest, LoadAddStartStopStartRemoveUnloadKeepTheirOrder)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    EXPECT_TRUE(InOrder({"[DriverEntry]", "event NetDriverInit", "[AddDevice]", "[StartDevice]",
                         "[CAdapterCommon::Init]", "[InstallSubDevice TopologySpeaker]",
                         "[InstallSubDevice WaveSpeaker]", "[CAdapterCommon::ConnectTopologies]",
                         "[CAdapterCommon::AttachEtwHelper]", "event NetStart"}));
    // Miniport mode under the adapter frame's tag; two subdevices and
    // PortCls's extension; only the Plug and Play entry is the driver's own.
    EXPECT_EQ(WdfDriverGlobals->DriverFlags & WdfDriverInitNoDispatchOverride, ULONG(WdfDriverInitNoDispatchOverride));
    EXPECT_EQ(WdfDriverGlobals->DriverTag, SyAu);
    EXPECT_EQ(standin::portcls::MaxSubdevicesOf(Fdo()), 2u);
    EXPECT_EQ(Fdo()->Size, sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(m_Driver.MajorFunction[IRP_MJ_PNP], &DispatchPnp);
    EXPECT_EQ(m_Driver.MajorFunction[IRP_MJ_POWER], &PcDispatchIrp);
    EXPECT_NE(m_Driver.DriverUnload, nullptr);
    ASSERT_NE(RegistryPathCopy.Buffer, nullptr);
    EXPECT_EQ(std::wstring(RegistryPathCopy.Buffer), ServiceKey);
    EXPECT_EQ(RegistryPathCopy.MaximumLength, m_Path.Length + sizeof(WCHAR));

    EXPECT_NE(AdapterWord(), nullptr);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);
    EXPECT_EQ(standin::portcls::PhysicalConnections(), 1u);
    EXPECT_TRUE(ReceiveHello());

    // Stop: the engine first, then the adapter object's clean-up, then
    // PortCls; the object goes once PortCls lets go of it.
    ClearLog();
    EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(InOrder({"event NetStop", "[CAdapterCommon::Cleanup]", "[CAdapterCommon::~CAdapterCommon]"}));
    EXPECT_EQ(AdapterWord(), nullptr);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 0u);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), 0u);

    // A new start makes a new adapter object and starts the engine again.
    ClearLog();
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(InOrder({"[StartDevice]", "[CAdapterCommon::Init]", "event NetStart"}));
    EXPECT_NE(AdapterWord(), nullptr);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);
    EXPECT_TRUE(ReceiveHello());

    EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Fdo(), nullptr);
    ClearLog();
    Unload();
    EXPECT_EQ(Count("[DriverUnload]"), 1u);
    EXPECT_FALSE(TraceEnabled()); // unregistered last
    ExpectNothingLeft();
}

TEST_F(FrameTest, SurpriseRemovalThenRemovalCleansUpOnce)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    ClearLog();
    EXPECT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(AdapterWord(), nullptr);
    EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(InOrder({"event NetStop", "[CAdapterCommon::Cleanup]", "[CAdapterCommon::~CAdapterCommon]"}));
    EXPECT_EQ(Count("[CAdapterCommon::Cleanup]"), 1u);
    EXPECT_EQ(Count("[CAdapterCommon::~CAdapterCommon]"), 1u);
    Unload();
    ExpectNothingLeft();
}

TEST_F(FrameTest, OtherPlugAndPlayRequestsGoToPortClsAlone)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    ClearLog();
    for (UCHAR minor : {UCHAR(IRP_MN_QUERY_CAPABILITIES), UCHAR(IRP_MN_QUERY_STOP_DEVICE),
                        UCHAR(IRP_MN_CANCEL_STOP_DEVICE), UCHAR(IRP_MN_QUERY_REMOVE_DEVICE)})
        EXPECT_EQ(Pnp(minor), STATUS_SUCCESS);
    EXPECT_EQ(Count("event NetStop"), 0u);
    EXPECT_EQ(Count("[CAdapterCommon::Cleanup]"), 0u);
    EXPECT_NE(AdapterWord(), nullptr);
    EXPECT_EQ(standin::kernel::LiveSystemThreads(), 1u); // the sender thread
}

TEST_F(FrameTest, ReturnToD0GreetsTheReceiverAtOnce)
{
    // The clock stands still: no HELLO falls due by time.
    standin::clock::UseManual();
    ASSERT_NO_FATAL_FAILURE(Bring());
    ASSERT_TRUE(ReceiveHello());
    ASSERT_TRUE(tsrtest::WaitUntil([] { return Status().HellosSent >= 1; }));
    const ULONG before = Status().HellosSent;

    EXPECT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Count("[CAdapterCommon::PowerChangeState]"), 2u);
    EXPECT_TRUE(ReceiveHello());
    EXPECT_TRUE(tsrtest::WaitUntil([&] { return Status().HellosSent == before + 1; }));
}

TEST_F(FrameTest, AStopWhileTheOldAdapterLivesMakesTheStartBusy)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON old = AdapterWord();
    old->AddRef(); // someone still holds the old object
    EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Count("NewAdapterCommon failed, only one instance is allowed"), 1u);
    EXPECT_EQ(AdapterWord(), nullptr);

    old->Release(); // the last reference: the claim is free again
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_NE(AdapterWord(), nullptr);
    EXPECT_TRUE(ReceiveHello());
}

// A KS property request: In starts with its KSPROPERTY.
NTSTATUS KsRequest(HANDLE Handle, const void* In, ULONG InBytes, void* Value, ULONG ValueBytes)
{
    ULONG returned = 0;
    return standin::ks::DeviceIoControl(Handle, IOCTL_KS_PROPERTY, In, InBytes, Value, ValueBytes, &returned);
}

KSPROPERTY KsProp(const GUID& Set, ULONG Id, ULONG Verb)
{
    KSPROPERTY p = {};
    p.Set = Set;
    p.Id = Id;
    p.Flags = Verb;
    return p;
}

size_t GlitchReports()
{
    size_t n = 0;
    for (const auto& e : standin::portcls::MiniportEvents())
        n += e.Type == eMINIPORT_GLITCH_REPORT ? 1 : 0;
    return n;
}

TEST_F(FrameTest, AStreamStillRunningAfterAStopNeverReachesTheFreedAdapter)
{
    // The stream's timer runs on the manual clock, so the period that starts
    // after the stop falls exactly where the test puts it.
    standin::clock::UseManual();
    ASSERT_NO_FATAL_FAILURE(Bring());
    std::wstring link;
    for (const auto& i : standin::io::InterfacesOfClass(KSCATEGORY_AUDIO))
        if (i.ReferenceString == L"WaveSpeaker")
            link = i.SymbolicLink;
    HANDLE filter = nullptr;
    ASSERT_EQ(standin::ks::OpenFilter(link, &filter), STATUS_SUCCESS);

    // The filter's default format (48 kHz, 24 in 32): 10 ms packets of 3840 bytes.
    KSPIN_CONNECT request = {};
    request.Interface.Set = KSINTERFACESETID_Standard;
    request.Medium.Set = KSMEDIUMSETID_Standard;
    request.Priority.PriorityClass = KSPRIORITY_NORMAL;
    std::vector<uint8_t> connect(sizeof request);
    std::memcpy(connect.data(), &request, sizeof request);
    const auto* format = reinterpret_cast<const uint8_t*>(&SpeakerHostPinSupportedDeviceFormats[0]);
    connect.insert(connect.end(), format, format + sizeof(SpeakerHostPinSupportedDeviceFormats[0]));
    HANDLE pin = nullptr;
    ASSERT_EQ(standin::ks::CreatePin(filter, connect.data(), ULONG(connect.size()), &pin), STATUS_SUCCESS);
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION withNotification = {
        KsProp(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET), nullptr, 7680,
        2};
    KSRTAUDIO_BUFFER buffer = {};
    ASSERT_EQ(KsRequest(pin, &withNotification, sizeof withNotification, &buffer, sizeof buffer), STATUS_SUCCESS);

    // One packet, then nothing: every later period is an underrun, which the
    // stream reports through the adapter object.
    const KSPROPERTY writePacket = KsProp(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET);
    KSRTAUDIO_SETWRITEPACKET_INFO packet = {0, 0, 0};
    ASSERT_EQ(KsRequest(pin, &writePacket, sizeof writePacket, &packet, sizeof packet), STATUS_SUCCESS);
    const KSPROPERTY state = KsProp(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    ULONG run = KSSTATE_RUN;
    ASSERT_EQ(KsRequest(pin, &state, sizeof state, &run, sizeof run), STATUS_SUCCESS);
    standin::portcls::ClearMiniportEvents();
    standin::clock::Advance(15 * 10000);
    EXPECT_EQ(GlitchReports(), 1u);

    // The stop destroys the adapter object while the pin stays open and the
    // stream's timer keeps running.
    ClearLog();
    EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(InOrder({"[CAdapterCommon::Cleanup]", "[CAdapterCommon::~CAdapterCommon]"}));
    standin::portcls::ClearMiniportEvents();
    standin::clock::Advance(30 * 10000); // three more underruns, with no adapter to report them to
    EXPECT_EQ(GlitchReports(), 0u);

    EXPECT_EQ(standin::ks::Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(standin::ks::Close(filter), STATUS_SUCCESS);
    // The instance count came back with the destroyed object: a start succeeds.
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_NE(AdapterWord(), nullptr);
}

struct EntryFailure {
    const char* Step;
    std::function<void()> Inject;
    NTSTATUS Status;
    const char* Message;
};

TEST_F(FrameTest, EachFailedStepOfDriverEntryUnwindsEverything)
{
    const EntryFailure cases[] = {
        {"registry path copy", [] { standin::pool::FailNthAllocation(1, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "Registry path copy error 0xc000009a"},
        {"Winsock Kernel registration",
         [] { standin::wsk::FailStep(standin::wsk::Step::Register, STATUS_NOT_SUPPORTED); }, STATUS_NOT_SUPPORTED,
         "WskRegister failed, 0xc00000bb"},
        // The framework's driver object is allocated under the driver's tag,
        // after the registry path copy.
        {"framework driver object", [] { standin::pool::FailNthAllocation(2, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "WdfDriverCreate failed, 0xc000009a"},
        // PortCls refuses a driver object without a driver extension.
        {"PortCls", [this] { m_Driver.DriverExtension = nullptr; }, STATUS_INVALID_PARAMETER,
         "PcInitializeAdapterDriver failed, 0xc000000d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        ClearLog();
        c.Inject();
        EXPECT_EQ(Load(), c.Status);
        EXPECT_EQ(Count(c.Message), 1u);
        EXPECT_FALSE(TraceEnabled());
        // The dispatch table and unload routine are not the driver's.
        EXPECT_EQ(m_Driver.MajorFunction[IRP_MJ_PNP], nullptr);
        EXPECT_EQ(m_Driver.DriverUnload, nullptr);
        ExpectNothingLeft();
        standin::pool::ClearFaults();
        standin::wsk::Reset();
        m_Driver.DriverExtension = &m_Extension;
    }
    // Nothing of the failed loads stands in the way of the next one.
    ASSERT_NO_FATAL_FAILURE(Bring());
    EXPECT_TRUE(ReceiveHello());
}

struct StartFailure {
    const char* Step;
    std::function<void()> Inject;
    NTSTATUS Status;
    const char* Message;     // nullptr: the step prints nothing of its own
    bool AdapterKept;        // the extension holds the adapter object afterwards
    size_t SubdevicesLeft;   // until the removal
};

TEST_F(FrameTest, EachFailedStepOfStartUnwindsWithTheRemoval)
{
    const StartFailure cases[] = {
        {"adapter object", [] { standin::pool::FailNthAllocation(1, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "NewAdapterCommon failed, 0xc000009a", false, 0},
        // The framework device comes from the driver's tag after the adapter.
        {"framework device", [] { standin::pool::FailNthAllocation(2, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "WdfDeviceMiniportCreate failed, 0xc000009a", true, 0},
        {"topology miniport", [] { standin::pool::FailNthAllocation(1, MNWR); }, STATUS_INSUFFICIENT_RESOURCES,
         nullptr, true, 0},
        // The wave filter fails after the topology filter stood: the topology
        // filter is taken down again.
        {"wave miniport", [] { standin::pool::FailNthAllocation(2, MNWR); }, STATUS_INSUFFICIENT_RESOURCES,
         "[CAdapterCommon::UnregisterSubdevice]", true, 0},
        {"topology cache entry", [] { standin::pool::FailNthAllocation(3, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "Insufficient memory to cache subdevice", true, 0},
        {"wave cache entry", [] { standin::pool::FailNthAllocation(4, SyAu); }, STATUS_INSUFFICIENT_RESOURCES,
         "Insufficient memory to cache subdevice", true, 0},
        // The engine's start fails: the endpoint stays registered until the
        // removal.
        {"engine start", [] { standin::pool::FailEveryAllocation(TsNt); }, STATUS_INSUFFICIENT_RESOURCES, nullptr,
         true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Step);
        ClearLog();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(Add(), STATUS_SUCCESS);
        c.Inject();
        EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), c.Status);
        if (c.Message != nullptr) {
            EXPECT_EQ(Count(c.Message), 1u);
        }
        EXPECT_EQ(AdapterWord() != nullptr, c.AdapterKept);
        EXPECT_EQ(standin::portcls::RegisteredSubdevices(), c.SubdevicesLeft);
        EXPECT_EQ(standin::kernel::LiveSystemThreads(), 0u);
        standin::pool::ClearFaults();
        EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        Unload();
        ExpectNothingLeft();
    }
}

TEST_F(FrameTest, UnloadWithoutADriverObjectOnlyReleasesThePathAndTheProvider)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ClearLog();
    DriverUnload(nullptr);
    EXPECT_EQ(RegistryPathCopy.Buffer, nullptr);
    EXPECT_EQ(RegistryPathCopy.Length, 0);
    EXPECT_FALSE(TraceEnabled());
    // The framework's driver object and the engine's registration stay.
    EXPECT_EQ(standin::wdf::LiveObjects(), 1u);
    EXPECT_NE(WdfGetDriver(), nullptr);

    // What a real unload would have done, so that the next test starts clean.
    NetDriverUnload(NetEngine());
    WdfDriverMiniportUnload(WdfGetDriver());
    StandinWdfVersionUnbind(WdfDriverGlobals);
    WdfDriverGlobals = nullptr;
    m_Driver.DriverUnload = nullptr;
    m_Loaded = false;
    ExpectNothingLeft();
}

TEST_F(FrameTest, TheRegistryPathCopyTakesTheCountedLengthOnly)
{
    // A counted string need not end where its buffer has a NUL.
    m_PathText = ServiceKey + L"Trailing";
    m_Path.Buffer = m_PathText.data();
    m_Path.Length = USHORT(ServiceKey.size() * sizeof(WCHAR));
    m_Path.MaximumLength = USHORT(m_PathText.size() * sizeof(WCHAR));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_NE(RegistryPathCopy.Buffer, nullptr);
    EXPECT_EQ(RegistryPathCopy.Length, m_Path.Length);
    EXPECT_EQ(std::wstring(RegistryPathCopy.Buffer), ServiceKey);
    // The engine finds its receiver below the right key.
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(ReceiveHello());
}

} // namespace
} // namespace frametest

namespace frametest {
namespace {

TEST_F(FrameTest, ARegistryPathTooLongForItsCopyFailsTheLoad)
{
    // The copy needs room for a terminator past the longest counted string.
    m_PathText.assign(0x7FFF, L'x');
    m_Path.Buffer = m_PathText.data();
    m_Path.Length = 0xFFFE;
    m_Path.MaximumLength = 0xFFFE;
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Count("Registry path copy error 0xc000009a"), 1u);
    ExpectNothingLeft();
}

} // namespace
} // namespace frametest

// The adapter object of a started device: its interfaces, the subdevice
// cache, endpoint removal, idle power and the miniport event channel.
#include "frame_fixture.h"

#include "minipairs.h"

#include <zwapi.h>

namespace frametest {
namespace {

TEST_F(FrameTest, TheAdapterAnswersForItsTwoInterfacesOnly)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON adapter = AdapterWord();
    // Preset to a non-null value so the check below shows that a refused query clears the out
    // pointer.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(adapter->QueryInterface(IID_IPortWaveRT, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);

    for (const GUID* iid : {&IID_IUnknown, &IID_IAdapterCommon, &IID_IAdapterPowerManagement}) {
        ASSERT_EQ(adapter->QueryInterface(*iid, &object), STATUS_SUCCESS);
        ASSERT_NE(object, nullptr);
        // Each successful query added a reference, so releasing it here leaves the adapter's count
        // as it was.
        static_cast<PUNKNOWN>(object)->Release();
    }
    EXPECT_EQ(adapter->FunctionalDevice(), Fdo());
    EXPECT_EQ(adapter->PhysicalDevice(), m_Pdo);
    EXPECT_NE(adapter->FrameworkDevice(), nullptr);
}

TEST_F(FrameTest, ASecondAdapterObjectIsRefusedWhileTheFirstLives)
{
    PUNKNOWN first = nullptr;
    PUNKNOWN second = nullptr;
    ASSERT_EQ(NewAdapterCommon(&first, IID_IAdapterCommon, nullptr, POOL_FLAG_NON_PAGED), STATUS_SUCCESS);
    EXPECT_EQ(NewAdapterCommon(&second, IID_IAdapterCommon, nullptr, POOL_FLAG_NON_PAGED), STATUS_DEVICE_BUSY);
    // One block under the SyAu tag, the first object's: the refused call returned
    // STATUS_DEVICE_BUSY before allocating.
    EXPECT_EQ(standin::pool::Usage(SyAu).Blocks, 1u); // nothing allocated for the refused one
    first->Release();
    ASSERT_EQ(NewAdapterCommon(&second, IID_IAdapterCommon, nullptr, POOL_FLAG_NON_PAGED), STATUS_SUCCESS);
    second->Release();
    // A failed allocation gives the claim back.
    standin::pool::FailNthAllocation(1, SyAu);
    // The first allocation under SyAu fails, so creation reports STATUS_INSUFFICIENT_RESOURCES;
    // the success on the next call shows the busy claim was released.
    EXPECT_EQ(NewAdapterCommon(&first, IID_IAdapterCommon, nullptr, POOL_FLAG_NON_PAGED),
              STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(NewAdapterCommon(&first, IID_IAdapterCommon, nullptr, POOL_FLAG_NON_PAGED), STATUS_SUCCESS);
    first->Release();
    // Once both objects are released, the tag holds no blocks.
    EXPECT_EQ(standin::pool::Usage(SyAu).Blocks, 0u);
}

TEST_F(FrameTest, ReinstallingACachedEndpointOnlyConnectsItAgain)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON adapter = AdapterWord();
    // Clearing the log makes the counts below see only what this install printed.
    ClearLog();
    PUNKNOWN topology = nullptr;
    PUNKNOWN wave = nullptr;
    PUNKNOWN waveMiniport = nullptr;
    ASSERT_EQ(adapter->InstallEndpointFilters(nullptr, &SpeakerMiniports, nullptr, &topology, &wave, nullptr,
                                              &waveMiniport),
              STATUS_SUCCESS);
    // Bring already installed the speaker endpoint, so neither subdevice is installed again. The
    // topologies are still connected once, and the registered count stays at the two from start.
    EXPECT_EQ(Count("[InstallSubDevice TopologySpeaker]") + Count("[InstallSubDevice WaveSpeaker]"), 0u);
    EXPECT_EQ(Count("[CAdapterCommon::ConnectTopologies]"), 1u);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);

    // The cache gives the same objects.
    PUNKNOWN cachedWave = nullptr;
    PUNKNOWN cachedWaveMiniport = nullptr;
    ASSERT_EQ(adapter->GetFilters(&SpeakerMiniports, nullptr, nullptr, &cachedWave, &cachedWaveMiniport),
              STATUS_SUCCESS);
    EXPECT_EQ(cachedWave, wave);
    EXPECT_EQ(cachedWaveMiniport, waveMiniport);
    // All five pointers hold a reference, including the two GetFilters returned from the cache, so
    // each is released.
    for (PUNKNOWN u : {topology, wave, waveMiniport, cachedWave, cachedWaveMiniport})
        u->Release();
}

TEST_F(FrameTest, RemovingTheEndpointTakesItDownAndAlwaysSucceeds)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON adapter = AdapterWord();
    PUNKNOWN topology = nullptr;
    PUNKNOWN wave = nullptr;
    ASSERT_EQ(adapter->GetFilters(&SpeakerMiniports, &topology, nullptr, &wave, nullptr), STATUS_SUCCESS);

    // Removal unregisters both subdevices and the physical connection, and drops the endpoint from
    // the cache, so GetFilters then reports STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(adapter->RemoveEndpointFilters(&SpeakerMiniports, topology, wave), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 0u);
    EXPECT_EQ(standin::portcls::PhysicalConnections(), 0u);
    PUNKNOWN none = nullptr;
    EXPECT_EQ(adapter->GetFilters(&SpeakerMiniports, &none, nullptr, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);

    // Again, with every step failing: nothing is cached or registered any more.
    EXPECT_EQ(adapter->RemoveEndpointFilters(&SpeakerMiniports, topology, wave), STATUS_SUCCESS);
    // The references from GetFilters are held until after the second removal, which is passed the
    // same objects.
    topology->Release();
    wave->Release();

    // And the endpoint can be installed again.
    EXPECT_EQ(adapter->InstallEndpointFilters(nullptr, &SpeakerMiniports, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    // A fresh install registers both subdevices and connects them again, as after start.
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);
    EXPECT_EQ(standin::portcls::PhysicalConnections(), 1u);
}

TEST_F(FrameTest, IdleRequestsAreCountedAndOnlyTheFirstAndLastReachThePort)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON adapter = AdapterWord();
    for (BOOL enable : {FALSE, FALSE, TRUE, TRUE})
        EXPECT_EQ(adapter->SetIdlePowerManagement(&SpeakerMiniports, enable), STATUS_SUCCESS);
    // A worked trace with FALSE as a request outstanding: the count goes 0 to 1 (false reaches the
    // port), 1 to 2, 2 to 1, then 1 to 0 (true reaches the port), giving {false, true}.
    EXPECT_EQ(standin::portcls::IdlePowerSettings(Fdo()), (std::vector<bool>{false, true}));
    // An enable without a request outstanding changes nothing: the next
    // request is again the first.
    EXPECT_EQ(adapter->SetIdlePowerManagement(&SpeakerMiniports, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::IdlePowerSettings(Fdo()).size(), 2u);
    EXPECT_EQ(adapter->SetIdlePowerManagement(&SpeakerMiniports, FALSE), STATUS_SUCCESS);
    // The count was back at zero, so this FALSE took it to 1 and reached the port again.
    EXPECT_EQ(standin::portcls::IdlePowerSettings(Fdo()), (std::vector<bool>{false, true, false}));
}

TEST_F(FrameTest, MiniportEventsGoThroughTheWavePortsHelper)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    standin::portcls::ClearMiniportEvents();
    // The four data arguments arrive in order, so Data[3] holds the last one, 4.
    EXPECT_EQ(AdapterWord()->WriteMiniportEvent(eMINIPORT_GLITCH_REPORT, 1, 2, 3, 4), STATUS_SUCCESS);
    auto events = standin::portcls::MiniportEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, int(eMINIPORT_GLITCH_REPORT));
    EXPECT_EQ(events[0].Data[3], 4u);

    // Without a helper the event goes nowhere, and that is no failure.
    AdapterWord()->AttachEtwHelper(nullptr);
    // With no helper attached the call still reports success, and the recorded list keeps only the
    // earlier event.
    EXPECT_EQ(AdapterWord()->WriteMiniportEvent(eMINIPORT_GLITCH_REPORT, 1, 2, 3, 4), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::MiniportEvents().size(), 1u);
}

TEST_F(FrameTest, APowerChangeToTheSameOrAnUnknownStateChangesNothing)
{
    // A manual clock keeps HELLOs from being sent on a timer, so any further HELLO comes from the
    // power change.
    standin::clock::UseManual();
    ASSERT_NO_FATAL_FAILURE(Bring());
    // The HELLO sent at start is read off the socket first, so ReceiveHello below can only see a
    // new one.
    ASSERT_TRUE(ReceiveHello());
    ASSERT_TRUE(tsrtest::WaitUntil([] { return Status().HellosSent >= 1; }));
    PADAPTERPOWERMANAGEMENT power = nullptr;
    ASSERT_EQ(AdapterWord()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)),
              STATUS_SUCCESS);
    // The count before the power changes; the test expects exactly one more at its end.
    const ULONG before = Status().HellosSent;

    POWER_STATE state;
    state.DeviceState = PowerDeviceD0; // already there
    power->PowerChangeState(state);
    state.DeviceState = PowerDeviceMaximum; // not a device state: not stored
    power->PowerChangeState(state);
    state.DeviceState = PowerDeviceD0; // still D0: no greeting
    power->PowerChangeState(state);
    // QueryPowerChangeState accepts D0 with STATUS_SUCCESS.
    EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);

    // Only the way back from a real low-power state greets the receiver.
    state.DeviceState = PowerDeviceD2;
    power->PowerChangeState(state);
    state.DeviceState = PowerDeviceD0;
    // D2 was stored as a low-power state, so returning to D0 sends one HELLO.
    power->PowerChangeState(state);
    EXPECT_TRUE(ReceiveHello());
    EXPECT_TRUE(tsrtest::WaitUntil([&] { return Status().HellosSent == before + 1; }));
    // Releases the reference QueryInterface took.
    power->Release();
}

} // namespace
} // namespace frametest

namespace frametest {
namespace {

// Returns null on any failure. With Create, ZwCreateKey also opens a key that already exists, with
// all access; otherwise the key is opened for reading only.
HANDLE OpenKey(HANDLE Parent, const wchar_t* Name, bool Create)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, Parent, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS status = Create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                                   : ZwOpenKey(&key, KEY_READ, &attributes);
    return NT_SUCCESS(status) ? key : nullptr;
}

// Data is taken by value so callers can pass braced lists such as {7}.
NTSTATUS SetBinary(HANDLE Key, const wchar_t* Name, std::vector<UCHAR> Data)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return ZwSetValueKey(Key, &name, 0, REG_BINARY, Data.data(), ULONG(Data.size()));
}

// The value's bytes; empty when it is not there.
std::vector<UCHAR> ReadValue(HANDLE Key, const wchar_t* Name)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // The buffer holds a KEY_VALUE_PARTIAL_INFORMATION header followed by the data; the 400-byte
    // value read below fits.
    std::vector<UCHAR> buffer(4096);
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(Key, &name, KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()),
                                    &length)))
        return {};
    // The value's bytes start at Data in the header, and DataLength bytes are copied out.
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    return std::vector<UCHAR>(info->Data, info->Data + info->DataLength);
}

// The settings key of the KSCATEGORY_AUDIO interface with this reference string.
HANDLE InterfaceKey(PDEVICE_OBJECT Pdo, const wchar_t* Reference)
{
    // Registering an interface that already exists gives back its symbolic link, which opens its
    // settings key. The link string is freed once the key is open; callers check the key for null.
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Reference);
    UNICODE_STRING link = {};
    if (!NT_SUCCESS(IoRegisterDeviceInterface(Pdo, &KSCATEGORY_AUDIO, &reference, &link)))
        return nullptr;
    HANDLE key = nullptr;
    IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key);
    RtlFreeUnicodeString(&link);
    return key;
}

TEST_F(FrameTest, AFilterNamingATemplateTakesItsSettingsAndItsPropertiesAreSet)
{
    ASSERT_NO_FATAL_FAILURE(Bring());
    PADAPTERCOMMON adapter = AdapterWord();
    PUNKNOWN topology = nullptr;
    PUNKNOWN wave = nullptr;
    // The cached speaker endpoint is removed first, so the install below runs in full and copies
    // the template.
    ASSERT_EQ(adapter->GetFilters(&SpeakerMiniports, &topology, nullptr, &wave, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(adapter->RemoveEndpointFilters(&SpeakerMiniports, topology, wave), STATUS_SUCCESS);
    topology->Release();
    wave->Release();

    // The template's settings: a tree of subkeys (one value larger than the
    // first enumeration buffer) and a value of the key itself, which stays.
    const std::vector<UCHAR> large(400, 0x5A);
    {
        // The template is a second KSCATEGORY_AUDIO interface of the same PDO, found by its
        // reference string.
        HANDLE templateKey = InterfaceKey(m_Pdo, L"TopologyTemplate");
        ASSERT_NE(templateKey, nullptr);
        ASSERT_EQ(SetBinary(templateKey, L"Direct", {7}), STATUS_SUCCESS);
        HANDLE ep = OpenKey(templateKey, L"EP", true);
        HANDLE zero = OpenKey(ep, L"0", true);
        ASSERT_NE(zero, nullptr);
        ASSERT_EQ(SetBinary(zero, L"Mode", {42}), STATUS_SUCCESS);
        ASSERT_EQ(SetBinary(zero, L"Large", large), STATUS_SUCCESS);
        ASSERT_EQ(SetBinary(ep, L"Count", {1}), STATUS_SUCCESS);
        for (HANDLE h : {zero, ep, templateKey})
            ZwClose(h);
    }

    // Static because the property table is reached through the pair, which lives on past this
    // test.
    static ULONG propertyValue = 5;
    static const DEVPROPKEY propertyKey = {{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}},
                                           2};
    static const InterfaceProperty property = {&propertyKey, DEVPROP_TYPE_UINT32, sizeof(ULONG), &propertyValue};
    static MiniportPair pair = SpeakerMiniports; // the miniports may keep a pointer to it
    // A copy of the speaker pair that names the template and carries one interface property.
    pair.TopologyTemplateName = L"TopologyTemplate";
    pair.TopologyPropertyCount = 1;
    pair.TopologyProperties = &property;
    ASSERT_EQ(adapter->InstallEndpointFilters(nullptr, &pair, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);

    HANDLE key = InterfaceKey(m_Pdo, L"TopologySpeaker");
    ASSERT_NE(key, nullptr);
    // A value of the template key itself is not copied to the installed filter's key.
    EXPECT_TRUE(ReadValue(key, L"Direct").empty());
    HANDLE ep = OpenKey(key, L"EP", false);
    HANDLE zero = OpenKey(ep, L"0", false);
    ASSERT_NE(zero, nullptr);
    // The subkey tree arrives whole: Count on EP, and both values on EP\0, including the large
    // one.
    EXPECT_EQ(ReadValue(ep, L"Count"), std::vector<UCHAR>{1});
    EXPECT_EQ(ReadValue(zero, L"Mode"), std::vector<UCHAR>{42});
    EXPECT_EQ(ReadValue(zero, L"Large"), large);
    for (HANDLE h : {zero, ep, key})
        ZwClose(h);

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, L"TopologySpeaker");
    UNICODE_STRING link = {};
    // Registering again gives the link string needed to read the property back.
    ASSERT_EQ(IoRegisterDeviceInterface(m_Pdo, &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
    ULONG value = 0;
    ULONG required = 0;
    DEVPROPTYPE type = 0;
    // The property was set as a four-byte unsigned value, so it reads back as 5 with type
    // DEVPROP_TYPE_UINT32.
    EXPECT_EQ(IoGetDeviceInterfacePropertyData(&link, &propertyKey, 0, 0, sizeof(value), &value, &required, &type),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(type, ULONG(DEVPROP_TYPE_UINT32));
    RtlFreeUnicodeString(&link);
}

} // namespace
} // namespace frametest

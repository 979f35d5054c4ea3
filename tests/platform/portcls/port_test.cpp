// Ports and subdevices: binding a miniport, the interfaces a subdevice
// registers in the store and how clients find them, physical connections,
// power, the ETW helper, and the objects' lifetimes. Device objects and
// device interfaces underneath.
#include "portcls_fixture.h"

#include <standin/etw.h>

namespace pctest {
namespace {

TEST_F(PortClsTest, DeviceStackAndExtension)
{
    // The functional device sits directly above the physical one, so both the bottom of its stack
    // and its lower device are the physical device, and its stack size is one more than the
    // physical device's.
    EXPECT_EQ(standin::io::BottomOfStack(Functional), Physical);
    EXPECT_EQ(standin::io::LowerDeviceOf(Functional), Physical);
    EXPECT_EQ(Physical->AttachedDevice, Functional);
    EXPECT_EQ(Functional->StackSize, 2);
    EXPECT_EQ(Driver.DeviceObject, Functional); // linked into its driver
    EXPECT_EQ(standin::io::InstanceIdOf(Physical), InstanceId);
    // Only the physical device carries the instance id; the functional device reports an empty
    // one.
    EXPECT_EQ(standin::io::InstanceIdOf(Functional), L"");
    auto* extension = static_cast<const UCHAR*>(Functional->DeviceExtension);
    ASSERT_NE(extension, nullptr);
    // All 64 bytes of the extension requested in SetUp start out zeroed.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(extension[i], 0) << i;
    // The objects are accounted to the kernel's own tag (freed in TearDown).
    EXPECT_EQ(standin::pool::Usage(standin::io::DeviceTag).Blocks, 2u);
}

TEST_F(PortClsTest, DeviceInterfaceRegistrationAndProperties)
{
    UNICODE_STRING reference, link{}, again{};
    RtlInitUnicodeString(&reference, L"RenderOut");
    // The link is built from the instance id with each backslash turned into '#', then the braced
    // identifier and the reference string, as the next check spells out for "ROOT\MEDIA\0000" and
    // "RenderOut".
    ASSERT_EQ(IoRegisterDeviceInterface(Physical, &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
    const std::wstring text(link.Buffer, link.Length / sizeof(WCHAR));
    EXPECT_EQ(text, L"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\RenderOut");
    // Registering the same device, category and reference a second time succeeds and hands back an
    // equal string, which the caller frees on its own.
    ASSERT_EQ(IoRegisterDeviceInterface(Physical, &KSCATEGORY_AUDIO, &reference, &again), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(again.Buffer, again.Length / sizeof(WCHAR)), text);
    RtlFreeUnicodeString(&again);
    EXPECT_EQ(again.Buffer, nullptr);

    // Registration alone does not list the interface; only enabling it through
    // IoSetDeviceInterfaceState makes it appear.
    EXPECT_TRUE(standin::io::InterfacesOfClass(KSCATEGORY_AUDIO).empty()); // registered, not enabled
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    auto enabled = standin::io::InterfacesOfClass(KSCATEGORY_AUDIO);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].SymbolicLink, text);
    EXPECT_EQ(enabled[0].InstanceId, InstanceId);
    EXPECT_EQ(enabled[0].ReferenceString, L"RenderOut");
    // Resetting clears every enabled state but keeps the registrations, so the interface shows up
    // again only when disabled ones are asked for, and it is then enabled once more.
    standin::io::ResetInterfaceStates(); // a new boot
    EXPECT_TRUE(standin::io::InterfacesOfClass(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(standin::io::InterfacesOfClass(KSCATEGORY_AUDIO, false).size(), 1u);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);

    const DEVPROPKEY key = {{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}, 7};
    ULONG value = 42, read = 0, required = 0;
    DEVPROPTYPE type = 0;
    // A key that was never set reads as not found, before any buffer size matters.
    EXPECT_EQ(IoGetDeviceInterfacePropertyData(&link, &key, 0, 0, 4, &read, &required, &type),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(IoSetDeviceInterfacePropertyData(&link, &key, 0, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32,
                                               4, &value),
              STATUS_SUCCESS);
    // A 2-byte buffer is too small for the stored 4-byte value, and the call still reports the
    // needed size through required.
    EXPECT_EQ(IoGetDeviceInterfacePropertyData(&link, &key, 0, 0, 2, &read, &required, &type),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(required, 4u);
    ASSERT_EQ(IoGetDeviceInterfacePropertyData(&link, &key, 0, 0, 4, &read, &required, &type), STATUS_SUCCESS);
    EXPECT_EQ(read, 42u);
    EXPECT_EQ(type, ULONG(DEVPROP_TYPE_UINT32));

    // Bad links: none, unknown, too long; a device that is no physical device.
    UNICODE_STRING unknown, tooLong;
    RtlInitUnicodeString(&unknown, L"\\??\\ROOT#MEDIA#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\RenderOut");
    // Appending 300 characters to a valid link gives a name that matches no registration.
    std::wstring longText = text + std::wstring(300, L'x');
    tooLong.Buffer = longText.data();
    tooLong.Length = tooLong.MaximumLength = USHORT(longText.size() * sizeof(WCHAR));
    EXPECT_EQ(IoSetDeviceInterfaceState(nullptr, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&tooLong, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING longReference, out{};
    std::wstring longName(300, L'n');
    longReference.Buffer = longName.data();
    longReference.Length = longReference.MaximumLength = USHORT(longName.size() * sizeof(WCHAR));
    // A reference string of 300 characters is refused as an invalid name, and out is left
    // untouched.
    EXPECT_EQ(IoRegisterDeviceInterface(Physical, &KSCATEGORY_AUDIO, &longReference, &out),
              STATUS_OBJECT_NAME_INVALID);
    // Only the physical device may register interfaces; the functional device is refused, and out
    // stays null.
    EXPECT_EQ(IoRegisterDeviceInterface(Functional, &KSCATEGORY_AUDIO, &reference, &out),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(out.Buffer, nullptr);
    RtlFreeUnicodeString(&link);
}

TEST_F(PortClsTest, SubdevicesRegisterTheirCategoriesAndOpen)
{
    // Install leaves the wave port and the topology port both registered, which is why two
    // subdevices are counted below.
    Install();
    // Defaults: a WaveRT filter with a sink input pin renders; a topology
    // filter is a topology.
    EXPECT_FALSE(Link(KSCATEGORY_RENDER, L"Wave").empty());
    EXPECT_FALSE(Link(KSCATEGORY_REALTIME, L"Wave").empty());
    EXPECT_TRUE(Link(KSCATEGORY_CAPTURE, L"Wave").empty());
    EXPECT_TRUE(Link(KSCATEGORY_TOPOLOGY, L"Wave").empty());
    EXPECT_FALSE(Link(KSCATEGORY_TOPOLOGY, L"Topo").empty());
    EXPECT_TRUE(Link(KSCATEGORY_RENDER, L"Topo").empty());
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 2u);

    HANDLE filter = nullptr;
    // The filter handle goes into Handles, so TearDown closes it; a link that matches nothing
    // fails with not found.
    EXPECT_EQ(standin::ks::OpenFilter(Link(KSCATEGORY_RENDER, L"Wave"), &filter), STATUS_SUCCESS);
    Handles.push_back(filter);
    EXPECT_EQ(standin::ks::OpenFilter(L"\\??\\nothing", &filter), STATUS_OBJECT_NAME_NOT_FOUND);
    // A port that is already registered cannot be registered again under another name.
    EXPECT_EQ(PcRegisterSubdevice(Functional, L"Again", WavePort), STATUS_INVALID_DEVICE_STATE);

    // Unregistering disables the interfaces and ends new opens; the open
    // handle still works.
    const std::wstring link = Link(KSCATEGORY_AUDIO, L"Wave");
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(WavePort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)),
              STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterSubdevice(Functional, WavePort), STATUS_SUCCESS);
    // The second unregister finds nothing left and fails with not found rather than succeeding
    // twice.
    EXPECT_EQ(unregister->UnregisterSubdevice(Functional, WavePort), STATUS_NOT_FOUND);
    unregister->Release();
    EXPECT_TRUE(Link(KSCATEGORY_AUDIO, L"Wave").empty());
    EXPECT_EQ(standin::ks::OpenFilter(link, &filter), STATUS_OBJECT_NAME_NOT_FOUND);
    // Handles[0] is the filter opened before unregistering, and it still answers a property
    // request.
    EXPECT_EQ(Get(Handles[0], PropSetTest, PropValue, 4).Status, STATUS_SUCCESS);
}

TEST_F(PortClsTest, ObjectsLiveUntilTheLastReferenceGoes)
{
    Install();
    // LiveObjects counts live objects by their type name, one port of each kind plus the wave
    // miniport.
    auto live = standin::portcls::LiveObjects();
    EXPECT_EQ(live["standin::portcls::detail::CPortWaveRT"], 1u);
    EXPECT_EQ(live["standin::portcls::detail::CPortTopology"], 1u);
    EXPECT_EQ(live["pctest::TestWaveMiniport"], 1u);
    HANDLE filter = Open(L"Wave");
    // After the test's own references are dropped, the port and miniport stay alive through the
    // references they hold on each other.
    ReleaseInstalled();
    // The miniport holds the port's events, the registration holds the port:
    // removal of the device breaks the cycle, the open handle defers it.
    standin::portcls::RemoveDevice(Functional);
    // Even after removal the open filter keeps the miniport alive, and closing it frees every
    // remaining object.
    EXPECT_EQ(standin::portcls::LiveObjects()["pctest::TestWaveMiniport"], 1u);
    Close(filter);
    EXPECT_EQ(standin::portcls::LiveObjectCount(), 0u);
}

TEST_F(PortClsTest, PortInitBindsOneMiniport)
{
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    // The output is preset to a non-null value to show that a failing PcNewPort writes null;
    // IID_IPort is not a port class id.
    PPORT none = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&none, IID_IPort), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    PMINIPORT builtin = nullptr;
    // A port class id is not accepted as a built-in miniport.
    EXPECT_EQ(PcNewMiniport(&builtin, CLSID_PortWaveRT), STATUS_INVALID_PARAMETER);

    // A port answers its interfaces, and a WaveRT port its ETW helper.
    for (const GUID* iid : {&IID_IPort, &IID_IPortWaveRT, &IID_IPortEvents, &IID_IUnregisterSubdevice,
                            &IID_IUnregisterPhysicalConnection, &IID_IPortClsPower, &IID_IPortClsEtwHelper}) {
        PUNKNOWN u = nullptr;
        EXPECT_EQ(port->QueryInterface(*iid, reinterpret_cast<PVOID*>(&u)), STATUS_SUCCESS);
        if (u)
            u->Release();
    }
    // A WaveRT port does not answer the topology port's interface.
    PUNKNOWN topology = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, reinterpret_cast<PVOID*>(&topology)),
              STATUS_INVALID_PARAMETER);

    // The object is given one reference, handed on to otherUnknown by QueryInterface, and the
    // original reference is then dropped, so otherUnknown holds the last one.
    auto* other = new NotAMiniport;
    other->NonDelegatingAddRef();
    PUNKNOWN otherUnknown = nullptr;
    other->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&otherUnknown));
    other->NonDelegatingRelease();
    // Init refuses an object that offers no miniport interface.
    EXPECT_EQ(port->Init(Functional, nullptr, otherUnknown, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    otherUnknown->Release();

    auto* failing = new TestWaveMiniport;
    failing->AddRef();
    // The miniport's Init returns this status, and the port passes it back from its own Init.
    failing->InitStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(port->Init(Functional, nullptr, static_cast<IMiniportWaveRT*>(failing), nullptr, nullptr),
              STATUS_DEVICE_NOT_READY);
    failing->Release(); // the port let go of it: this was the last reference
    EXPECT_EQ(standin::portcls::LiveObjects().count("pctest::TestWaveMiniport"), 0u);

    // A port that has not been Init-ed cannot be registered.
    EXPECT_EQ(PcRegisterSubdevice(Functional, L"Early", port), STATUS_INVALID_DEVICE_STATE);
    auto* miniport = new TestWaveMiniport;
    miniport->AddRef();
    ASSERT_EQ(port->Init(Functional, nullptr, static_cast<IMiniportWaveRT*>(miniport), nullptr, nullptr),
              STATUS_SUCCESS);
    // A port binds one miniport only: a second Init fails even with the same miniport.
    EXPECT_EQ(port->Init(Functional, nullptr, static_cast<IMiniportWaveRT*>(miniport), nullptr, nullptr),
              STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(PcRegisterSubdevice(Functional, L"Late", port), STATUS_SUCCESS);
    // The registration "Late" keeps the port, and through it the miniport, until TearDown removes
    // the device.
    miniport->Release();
    port->Release();
}

TEST_F(PortClsTest, PhysicalConnectionsAreCheckedAndAnswered)
{
    Install();
    // Pin 2 is refused on either side, while wave pin 1 to topology pin 0 is accepted and counted.
    EXPECT_EQ(PcRegisterPhysicalConnection(Functional, WavePort, 2, TopoPort, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterPhysicalConnection(Functional, WavePort, 1, TopoPort, 2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcRegisterPhysicalConnection(Functional, WavePort, 1, TopoPort, 0), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::PhysicalConnections(), 1u);

    HANDLE wave = Open(L"Wave");
    // A zero-byte buffer gets STATUS_BUFFER_OVERFLOW with the needed size in Returned, and the
    // second request asks for exactly that size.
    Reply r = Get(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, 0, PinInstance(1));
    ASSERT_EQ(r.Status, STATUS_BUFFER_OVERFLOW);
    r = Get(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, r.Returned, PinInstance(1));
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    const auto head = As<KSPIN_PHYSICALCONNECTION>(r.Bytes);
    EXPECT_EQ(head.Size, r.Returned);
    EXPECT_EQ(head.Pin, 0u);
    // The symbolic link starts after the Size and Pin fields, 8 bytes in, and is a null-terminated
    // wide string naming the topology filter.
    const std::wstring link(reinterpret_cast<const wchar_t*>(r.Bytes.data() + 8));
    EXPECT_EQ(link, Link(KSCATEGORY_AUDIO, L"Topo"));
    // Pin 0 of the wave filter has no registered connection, so even a 64-byte buffer gets not
    // found.
    EXPECT_EQ(Get(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, 64, PinInstance(0)).Status,
              STATUS_NOT_FOUND);

    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    ASSERT_EQ(TopoPort->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unregister)),
              STATUS_SUCCESS);
    // Unregistering goes through the topology port, and a repeat finds nothing and fails with not
    // found.
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(Functional, WavePort, 1, TopoPort, 0), STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(Functional, WavePort, 1, TopoPort, 0), STATUS_NOT_FOUND);
    unregister->Release();
    EXPECT_EQ(standin::portcls::PhysicalConnections(), 0u);
}

TEST_F(PortClsTest, PowerChangesReachTheRegisteredAdapter)
{
    // Before an adapter is registered, a power change for the device reports not found.
    EXPECT_EQ(standin::portcls::ChangeDevicePower(Functional, PowerDeviceD3), STATUS_NOT_FOUND);
    auto* adapter = new TestPowerAdapter;
    adapter->NonDelegatingAddRef();
    PUNKNOWN unknown = nullptr;
    adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown));
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknown, Functional), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::ChangeDevicePower(Functional, PowerDeviceD3), STATUS_SUCCESS);
    // When the adapter's query fails, its status is returned and no change follows, so the
    // recorded calls end with a query for D0 and no matching 'C'.
    adapter->QueryStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(standin::portcls::ChangeDevicePower(Functional, PowerDeviceD0), STATUS_DEVICE_BUSY);
    const std::vector<std::pair<char, DEVICE_POWER_STATE>> expected = {
        {'Q', PowerDeviceD3}, {'C', PowerDeviceD3}, {'Q', PowerDeviceD0}};
    EXPECT_EQ(adapter->Calls, expected);

    Install();
    PPORTCLSPOWER power = nullptr;
    ASSERT_EQ(WavePort->QueryInterface(IID_IPortClsPower, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    // Each idle power setting is recorded per device in the order given, which gives false then
    // true.
    EXPECT_EQ(power->SetIdlePowerManagement(Functional, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(power->SetIdlePowerManagement(Functional, TRUE), STATUS_SUCCESS);
    power->Release();
    EXPECT_EQ(standin::portcls::IdlePowerSettings(Functional), (std::vector<bool>{false, true}));

    unknown->Release();
    adapter->NonDelegatingRelease(); // the registration keeps it until the device goes
    EXPECT_EQ(standin::portcls::LiveObjects()["pctest::TestPowerAdapter"], 1u);
}

// A bare device with no driver and no extension is enough for a power registration.
TEST_F(PortClsTest, DeletingTheDeviceReleasesItsPowerRegistration)
{
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &device), STATUS_SUCCESS);
    auto* adapter = new TestPowerAdapter;
    adapter->NonDelegatingAddRef();
    PUNKNOWN unknown = nullptr;
    adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown));
    // The test keeps no reference of its own here, so after unknown is released the registration
    // holds the only one.
    adapter->NonDelegatingRelease();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknown, device), STATUS_SUCCESS);
    unknown->Release();
    EXPECT_EQ(standin::portcls::LiveObjects()["pctest::TestPowerAdapter"], 1u);
    // Deleting the device drops the registration's reference, which frees the adapter.
    IoDeleteDevice(device);
    EXPECT_EQ(standin::portcls::LiveObjects().count("pctest::TestPowerAdapter"), 0u);
}

TEST_F(PortClsTest, EtwHelperWritesThroughThePortDriversProvider)
{
    Install();
    standin::etw::RecordingSession session;
    // The session records the port driver's events for the named provider, and the earlier
    // miniport events are cleared so only this test's event is counted.
    session.Enable("Standin.PortCls.MiniportEvents", 0);
    standin::portcls::ClearMiniportEvents();
    PPORTCLSETWHELPER helper = nullptr;
    ASSERT_EQ(WavePort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&helper)), STATUS_SUCCESS);
    EXPECT_EQ(helper->MiniportWriteEtwEvent(eMINIPORT_GLITCH_REPORT, 11, 0, 1, 0), STATUS_SUCCESS);
    helper->Release();
    PUNKNOWN none = nullptr;
    // A topology port offers no ETW helper.
    EXPECT_EQ(TopoPort->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<PVOID*>(&none)),
              STATUS_INVALID_PARAMETER);

    const auto events = session.Named("MiniportEvent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Find("EventType")->Unsigned(), 7u);
    // Data1 and Data3 record the second and fourth arguments passed to MiniportWriteEtwEvent, and
    // the same event also reaches the port driver's own list.
    EXPECT_EQ(events[0].Find("Data1")->Unsigned(), 11u);
    EXPECT_EQ(events[0].Find("Data3")->Unsigned(), 1u);
    ASSERT_EQ(standin::portcls::MiniportEvents().size(), 1u);
    EXPECT_EQ(standin::portcls::MiniportEvents()[0].Data[0], 11u);
}

} // namespace
} // namespace pctest

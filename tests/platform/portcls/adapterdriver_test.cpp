// The port class driver's side of an adapter driver: the dispatch table it
// fills, the device it adds, and what it does for Plug and Play and power
// requests that reach the device through the I/O manager.
#include "portcls_fixture.h"

namespace pctest {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion at this routine, so the IRP stays
// with Send, which can still read its final status and must free it itself.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request sent to the top of the device's stack, as the Plug and Play or
// power manager sends it; the final status.
NTSTATUS Send(PDEVICE_OBJECT Top, UCHAR Major, UCHAR Minor, DEVICE_POWER_STATE Power = PowerDeviceUnspecified)
{
    // The IRP gets one stack location per device in the stack below Top; the completion routine
    // set next uses the caller's location above them.
    PIRP irp = IoAllocateIrp(Top->StackSize, FALSE);
    // Seeding STATUS_NOT_SUPPORTED means a request that no driver in the stack handles comes back
    // with exactly that status, which the IRP_MN_QUERY_ID check relies on.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Set for success, error and cancel, so every outcome stops in KeepIrp and no path frees the
    // IRP before Send reads it.
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Major;
    next->MinorFunction = Minor;
    // The power fields are written for every request; for Plug and Play requests the state stays
    // at the PowerDeviceUnspecified default.
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = Power;
    // Each request is expected to finish synchronously; a pending IRP would be freed below while
    // still in use.
    EXPECT_NE(IoCallDriver(Top, irp), STATUS_PENDING);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// All of the adapter's state is static because PortCls calls AddDevice and StartDevice as plain
// function pointers with no context argument; SetUp resets Calls and StartStatus for each test.
struct Adapter {
    static inline std::vector<std::string> Calls;
    static inline NTSTATUS StartStatus = STATUS_SUCCESS;
    static inline TestPowerAdapter* Power = nullptr;

    static NTSTATUS AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
    {
        Calls.push_back("add");
        // The adapter asks for room for 2 subdevices and no extension bytes of its own, which the
        // dispatch-table test reads back as MaxSubdevicesOf 2.
        return PcAddAdapterDevice(Driver, Pdo, StartDevice, 2, 0);
    }
    static NTSTATUS StartDevice(PDEVICE_OBJECT Device, PIRP Irp, PRESOURCELIST Resources)
    {
        // Records the resource count, which is 0 in these tests, for example "start 0".
        Calls.push_back("start " + std::to_string(Resources->NumberOfEntries()));
        EXPECT_NE(Irp, nullptr);
        // The adapter registers for power management only if the test has installed a power
        // adapter beforehand.
        if (Power != nullptr) {
            EXPECT_EQ(PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(Power), Device),
                      STATUS_SUCCESS);
        }
        return StartStatus;
    }
};

class AdapterDriverTest : public ::testing::Test {
protected:
    // Performs the steps the system takes when loading the driver: PcInitializeAdapterDriver fills
    // the dispatch table and the extension's AddDevice, that AddDevice is then called on a new
    // PDO, and the resulting FDO is read back as the device attached above the PDO.
    void SetUp() override
    {
        Adapter::Calls.clear();
        Adapter::StartStatus = STATUS_SUCCESS;
        driver_.DriverExtension = &extension_;
        // The pool's block count is taken before any device exists, so TearDown can require every
        // block allocated since to be freed again.
        pool_ = standin::pool::TotalUsage().Blocks;
        pdo_ = standin::io::CreatePhysicalDevice(InstanceId);
        ASSERT_EQ(PcInitializeAdapterDriver(&driver_, nullptr, Adapter::AddDevice), STATUS_SUCCESS);
        ASSERT_EQ(extension_.AddDevice(&driver_, pdo_), STATUS_SUCCESS);
        fdo_ = pdo_->AttachedDevice;
        ASSERT_NE(fdo_, nullptr);
    }
    void TearDown() override
    {
        // The remove test has already detached the FDO, so the FDO is removed here only while it
        // is still attached.
        if (pdo_->AttachedDevice != nullptr)
            Send(fdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        IoDeleteDevice(pdo_);
        // Drops the test's own reference, taken in the power test after new, once the FDO no
        // longer holds its registration.
        if (Adapter::Power)
            Adapter::Power->Release();
        Adapter::Power = nullptr;
        driver_.DriverUnload(&driver_);
        EXPECT_EQ(standin::portcls::LiveObjectCount(), 0u);
        EXPECT_EQ(standin::pool::TotalUsage().Blocks, pool_) << standin::pool::LeakReport();
    }

    // Declared first, so the temporary machine root is constructed before, and destroyed after,
    // every device the test makes.
    tsrtest::TempMachineRoot root_{"adapterdriver-test"};
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    ULONG64 pool_ = 0;
};

TEST_F(AdapterDriverTest, DriverObjectAndDeviceArePortClss)
{
    EXPECT_NE(driver_.DriverUnload, nullptr);
    for (UCHAR major : {IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        EXPECT_EQ(driver_.MajorFunction[major], &PcDispatchIrp) << int(major);
    EXPECT_EQ(fdo_->DriverObject, &driver_);
    // The device's size counts the DEVICE_OBJECT together with PortCls's fixed extension, because
    // the adapter asked for 0 extra bytes.
    EXPECT_EQ(fdo_->Size, sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(fdo_->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(fdo_->StackSize, 2);
    EXPECT_EQ(standin::portcls::MaxSubdevicesOf(fdo_), 2u);
    PDEVICE_OBJECT physical = nullptr;
    EXPECT_EQ(PcGetPhysicalDeviceObject(fdo_, &physical), STATUS_SUCCESS);
    EXPECT_EQ(physical, pdo_);
    // PortCls's words and the driver's must fit.
    EXPECT_EQ(PcAddAdapterDevice(&driver_, pdo_, Adapter::StartDevice, 2, 5 * sizeof(ULONG_PTR)),
              STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterDriverTest, StartGivesAnEmptyResourceListAndReportsTheDriversStatus)
{
    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    Adapter::StartStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_DEVICE_NOT_READY);
    // Each of the two starts calls the driver again; the second one returns the driver's
    // STATUS_DEVICE_NOT_READY unchanged.
    EXPECT_EQ(Adapter::Calls, (std::vector<std::string>{"add", "start 0", "start 0"}));
    // A request PortCls does not handle keeps the status it came with.
    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, 0x0B /* IRP_MN_QUERY_ID */), STATUS_NOT_SUPPORTED);
}

TEST_F(AdapterDriverTest, PowerReachesTheAdapterAndStopDropsItsRegistration)
{
    // The test holds a reference of its own; TearDown releases it after the FDO is gone.
    Adapter::Power = new TestPowerAdapter;
    Adapter::Power->AddRef();
    ASSERT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(fdo_, IRP_MJ_POWER, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Send(fdo_, IRP_MJ_POWER, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Send(fdo_, IRP_MJ_POWER, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    using Call = std::pair<char, DEVICE_POWER_STATE>;
    // 'Q' marks a query of the state and 'C' a change to it, each with the device state that was
    // requested.
    EXPECT_EQ(Adapter::Power->Calls,
              (std::vector<Call>{{'Q', PowerDeviceD3}, {'C', PowerDeviceD3}, {'C', PowerDeviceD0}}));
    Adapter::Power->QueryStatus = STATUS_DEVICE_BUSY;
    // The adapter's refusal of a query reaches the sender as its status.
    EXPECT_EQ(Send(fdo_, IRP_MJ_POWER, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_DEVICE_BUSY);

    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    Adapter::Power->Calls.clear();
    EXPECT_EQ(Send(fdo_, IRP_MJ_POWER, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    // The set-power request still succeeds after the stop, but it no longer reaches the adapter.
    EXPECT_TRUE(Adapter::Power->Calls.empty()); // no longer registered
}

TEST_F(AdapterDriverTest, RemoveUnregistersSubdevicesAndDeletesTheDevice)
{
    ASSERT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    PPORT port = nullptr;
    // The topology port is bound to the FDO and registered under "Topo"; the test then releases
    // its own references, so from here on the registration keeps the port and the miniport alive.
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    auto* topo = new TestTopologyMiniport;
    topo->AddRef();
    ASSERT_EQ(port->Init(fdo_, nullptr, static_cast<IMiniportTopology*>(topo), nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterSubdevice(fdo_, L"Topo", port), STATUS_SUCCESS);
    port->Release();
    topo->Release();
    // The number of live devices is taken after registration, so the remove below must account for
    // exactly one device: the FDO.
    const size_t devices = standin::io::LiveDevices();
    ASSERT_EQ(standin::portcls::RegisteredSubdevices(), 1u);

    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 0u);
    // Removing the device also takes its audio interfaces away, so none of class KSCATEGORY_AUDIO
    // is left.
    EXPECT_TRUE(standin::io::InterfacesOfClass(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(pdo_->AttachedDevice, nullptr);
    EXPECT_EQ(driver_.DeviceObject, nullptr);
    EXPECT_EQ(standin::io::LiveDevices(), devices - 1);
}

} // namespace
} // namespace pctest

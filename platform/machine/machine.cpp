// The machine's Plug and Play manager and I/O manager: loads a device's
// driver image, calls its entry point, adds and starts its device, sends
// the Plug and Play and power requests a user or the system makes, and at
// the end removes every device, unloads every driver and accounts for what
// was left alive.
#include "machine_private.h"

#include <standin/kernel.h>
#include <standin/portcls.h>
#include <standin/store.h>
#include <standin/text.h>
#include <standin/wdf.h>

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace standin::machine {
namespace {

constexpr std::wstring_view HostnameKey =
    L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::string Narrow(std::wstring_view Text)
{
    return standin::text::Utf8FromWide(Text);
}

// A loaded image and the driver object the I/O manager made for it.
struct Image {
    void* Handle = nullptr;
    DRIVER_OBJECT Driver{};
    DRIVER_EXTENSION Extension{};
    std::wstring ServiceKey; // the registry path handed to the entry point
    std::wstring DriverName;
    std::wstring ServiceName;
    std::string Path; // the file it was mapped from
    UNICODE_STRING RegistryPath{};
};

struct Device {
    std::wstring Service;
    PDEVICE_OBJECT Pdo = nullptr;
    DEVICE_POWER_STATE Power = PowerDeviceUnspecified;
};

void SetCounted(UNICODE_STRING& Out, std::wstring& Text)
{
    Out.Buffer = reinterpret_cast<PWCH>(Text.data());
    Out.Length = USHORT(Text.size() * sizeof(WCHAR));
    Out.MaximumLength = Out.Length;
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}


NTSTATUS SendPnp(PDEVICE_OBJECT Pdo, UCHAR Minor)
{
    return SendIrp(Pdo, IRP_MJ_PNP, Minor);
}

NTSTATUS SendPower(PDEVICE_OBJECT Pdo, UCHAR Minor, DEVICE_POWER_STATE State)
{
    POWER_STATE s;
    s.DeviceState = State;
    return SendIrp(Pdo, IRP_MJ_POWER, Minor, s);
}

} // namespace

NTSTATUS SendIrp(PDEVICE_OBJECT Pdo, UCHAR Major, UCHAR Minor, POWER_STATE PowerState)
{
    PDEVICE_OBJECT top = Pdo;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Major;
    next->MinorFunction = Minor;
    if (Major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

struct Machine::State {
    std::mutex Lock;
    bool Loaded = false;
    std::wstring Hostname;
    std::map<std::wstring, std::unique_ptr<Image>> Images; // by service name
    std::map<std::wstring, Device> Devices;                // by instance id
    // What was alive before the first boot, so that only the machine's own
    // leftovers count.
    bool HaveBaseline = false;
    pool::TagUsage PoolBaseline;
    size_t ObjectBaseline = 0;
    ULONG64 ThreadBaseline = 0;
    size_t DeviceBaseline = 0;
    size_t FrameworkBaseline = 0;

    // Files of images unloaded while something of them stayed alive: they
    // stay mapped, and the same file cannot be loaded again before the
    // process ends.
    std::vector<std::string> StillMapped;

    Image* LoadImage(const DeviceNode& Node, ULONG& Problem);
    // Loads the device's driver if needed, adds the device and starts it;
    // on failure the problem code is recorded and returned in Problem.
    NTSTATUS AddAndStart(const DeviceNode& Node, ULONG& Problem);
    // Query remove and remove of a running device, its driver unloaded
    // when no other device uses it; false when the device refused.
    bool RemoveAndUnload(std::wstring_view InstanceId, Device& Dev, bool Removed,
                         std::optional<LeakReport>* Leaks);
    bool ImageInUse(std::wstring_view ServiceName) const;
    // Calls a loaded driver's unload routine and closes its image. The
    // report covers the whole machine, so it is filled only when no other
    // driver stays loaded; otherwise the image stays mapped to be safe.
    void UnloadImage(std::wstring_view ServiceName, std::optional<LeakReport>* Report);
    // What is alive now beyond what was before the first boot.
    LeakReport Account() const;
    // Closes an image, or keeps it mapped for the rest of the process.
    void Close(std::unique_ptr<Image> Loaded, bool KeepMapped);
    void TearDown(std::wstring_view InstanceId, Device& Dev, bool Removed, ULONG Problem);
    NTSTATUS StartDevice(std::wstring_view InstanceId, Device& Dev);
    Device* Find(std::wstring_view InstanceId);
    // The device a request is for: STATUS_NO_SUCH_DEVICE when the tree has
    // none, STATUS_INVALID_DEVICE_STATE when it has no stack or (with
    // Required) is in another state.
    NTSTATUS Target(std::wstring_view InstanceId, const DeviceState* Required, Device*& Dev);
    LeakReport UnloadLocked();
    NTSTATUS BootLocked();
};

Image* Machine::State::LoadImage(const DeviceNode& Node, ULONG& Problem)
{
    if (auto it = Images.find(Node.Driver.ServiceName); it != Images.end())
        return it->second.get();
    const std::string path = DriversFolder() + "/" + Narrow(Node.Driver.ImageName);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        Problem = ProblemDriverFailedLoad;
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "FxDriverEntry"));
    if (entry == nullptr) {
        dlclose(handle);
        Problem = ProblemDriverFailedLoad;
        return nullptr;
    }
    auto image = std::make_unique<Image>();
    image->Handle = handle;
    image->Path = path;
    image->ServiceName = Node.Driver.ServiceName;
    image->ServiceKey = ServiceKeyPath(Node.Driver.ServiceName);
    image->DriverName = L"\\Driver\\" + Node.Driver.ServiceName;
    SetCounted(image->RegistryPath, image->ServiceKey);
    DRIVER_OBJECT& d = image->Driver;
    d.Type = 4; // IO_TYPE_DRIVER
    d.Size = CSHORT(sizeof(DRIVER_OBJECT));
    d.DriverExtension = &image->Extension;
    d.DriverInit = reinterpret_cast<PVOID>(entry);
    SetCounted(d.DriverName, image->DriverName);
    image->Extension.DriverObject = &d;
    SetCounted(image->Extension.ServiceKeyName, image->ServiceName);
    // A copy of the path: the entry point may keep what it is given only
    // for the duration of the call, and must not change it.
    UNICODE_STRING path16 = image->RegistryPath;
    const NTSTATUS status = entry(&d, &path16);
    if (!NT_SUCCESS(status)) {
        // A failed entry leaves nothing the I/O manager would unload.
        dlclose(handle);
        Problem = ProblemFailedDriverEntry;
        return nullptr;
    }
    Image* out = image.get();
    Images.emplace(Node.Driver.ServiceName, std::move(image));
    return out;
}

Device* Machine::State::Find(std::wstring_view InstanceId)
{
    auto it = Devices.find(std::wstring(InstanceId));
    return it == Devices.end() ? nullptr : &it->second;
}

NTSTATUS Machine::State::Target(std::wstring_view InstanceId, const DeviceState* Required, Device*& Dev)
{
    Dev = Find(InstanceId);
    auto node = FindDevice(InstanceId);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    if (Dev == nullptr || Dev->Pdo == nullptr || (Required != nullptr && node->State != *Required))
        return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

// The device's stack goes: every driver has had its remove request (the
// function driver deletes its own device object), the physical device
// object is deleted.
void Machine::State::TearDown(std::wstring_view InstanceId, Device& Dev, bool Removed, ULONG Problem)
{
    if (Dev.Pdo->AttachedDevice != nullptr)
        SendPnp(Dev.Pdo, IRP_MN_REMOVE_DEVICE);
    IoDeleteDevice(Dev.Pdo);
    Dev.Pdo = nullptr;
    detail::RecordState(InstanceId, Problem ? DeviceState::Failed : (Removed ? DeviceState::Removed : DeviceState::Installed),
                        Problem);
    detail::RecordPower(InstanceId, PowerDeviceUnspecified);
}

NTSTATUS Machine::State::StartDevice(std::wstring_view InstanceId, Device& Dev)
{
    NTSTATUS status = SendPnp(Dev.Pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        // A device that fails to start is removed, and keeps the reason.
        TearDown(InstanceId, Dev, false, ProblemFailedStart);
        return status;
    }
    Dev.Power = PowerDeviceD0;
    detail::RecordState(InstanceId, DeviceState::Started, ProblemNone);
    detail::RecordPower(InstanceId, PowerDeviceD0);
    return STATUS_SUCCESS;
}

NTSTATUS Machine::State::AddAndStart(const DeviceNode& Node, ULONG& Problem)
{
    Problem = ProblemNone;
    NTSTATUS status = STATUS_SUCCESS;
    Image* image = nullptr;
    if (Node.Driver.ServiceName.empty() || Node.Driver.ImageName.empty()) {
        // Registered, but no driver has been installed on it.
        Problem = ProblemFailedInstall;
        status = STATUS_DRIVER_UNABLE_TO_LOAD;
    } else if ((image = LoadImage(Node, Problem)) == nullptr) {
        status = Problem == ProblemDriverFailedLoad ? STATUS_DRIVER_UNABLE_TO_LOAD : STATUS_UNSUCCESSFUL;
    } else if (image->Extension.AddDevice == nullptr) {
        Problem = ProblemFailedAdd;
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        Device dev;
        dev.Service = Node.Driver.ServiceName;
        dev.Pdo = io::CreatePhysicalDevice(Node.InstanceId);
        if (dev.Pdo == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            Problem = ProblemFailedAdd;
        } else {
            status = image->Extension.AddDevice(&image->Driver, dev.Pdo);
            if (!NT_SUCCESS(status)) {
                Problem = ProblemFailedAdd;
                IoDeleteDevice(dev.Pdo);
            } else {
                Device& placed = Devices[Node.InstanceId] = dev;
                status = StartDevice(Node.InstanceId, placed);
                if (!NT_SUCCESS(status)) {
                    Devices.erase(Node.InstanceId);
                    Problem = ProblemFailedStart;
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        detail::RecordState(Node.InstanceId, DeviceState::Failed, Problem);
        detail::RecordPower(Node.InstanceId, PowerDeviceUnspecified);
    }
    return status;
}

bool Machine::State::RemoveAndUnload(std::wstring_view InstanceId, Device& Dev, bool Removed,
                                     std::optional<LeakReport>* Leaks)
{
    if (!NT_SUCCESS(SendPnp(Dev.Pdo, IRP_MN_QUERY_REMOVE_DEVICE))) {
        SendPnp(Dev.Pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return false;
    }
    const std::wstring service = Dev.Service;
    TearDown(InstanceId, Dev, Removed, ProblemNone);
    Devices.erase(std::wstring(InstanceId));
    if (!ImageInUse(service))
        UnloadImage(service, Leaks);
    return true;
}

bool Machine::State::ImageInUse(std::wstring_view ServiceName) const
{
    for (const auto& [id, dev] : Devices)
        if (dev.Service == ServiceName && dev.Pdo != nullptr)
            return true;
    return false;
}

NTSTATUS Machine::State::BootLocked()
{
    if (!HaveBaseline) {
        PoolBaseline = pool::TotalUsage();
        ObjectBaseline = portcls::LiveObjectCount();
        ThreadBaseline = kernel::LiveSystemThreads();
        DeviceBaseline = io::LiveDevices();
        FrameworkBaseline = wdf::LiveObjects();
        HaveBaseline = true;
    }
    store::CreateKeyTree(HostnameKey);
    store::SetString(HostnameKey, L"Hostname", Hostname);
    io::ResetInterfaceStates();
    Loaded = true;

    NTSTATUS first = STATUS_SUCCESS;
    size_t installed = 0, started = 0;
    for (const DeviceNode& node : machine::Devices()) {
        ++installed;
        ULONG problem = ProblemNone;
        const NTSTATUS status = AddAndStart(node, problem);
        if (NT_SUCCESS(status))
            ++started;
        else if (NT_SUCCESS(first))
            first = status;
    }
    return installed > 0 && started == 0 ? first : STATUS_SUCCESS;
}

LeakReport Machine::State::Account() const
{
    LeakReport r;
    const pool::TagUsage pool = pool::TotalUsage();
    if (pool.Blocks > PoolBaseline.Blocks) {
        r.PoolBlocks = pool.Blocks - PoolBaseline.Blocks;
        r.PoolBytes = pool.Bytes > PoolBaseline.Bytes ? pool.Bytes - PoolBaseline.Bytes : 0;
        r.PoolDetail = pool::LeakReport();
    }
    const size_t objects = portcls::LiveObjectCount();
    if (objects > ObjectBaseline) {
        r.ComObjects = objects - ObjectBaseline;
        for (auto& [name, count] : portcls::LiveObjects())
            r.ComDetail += (r.ComDetail.empty() ? "" : ", ") + name + " " + std::to_string(count);
    }
    const ULONG64 threads = kernel::LiveSystemThreads();
    r.SystemThreads = threads > ThreadBaseline ? size_t(threads - ThreadBaseline) : 0;
    const size_t devices = io::LiveDevices();
    r.DeviceObjects = devices > DeviceBaseline ? devices - DeviceBaseline : 0;
    const size_t framework = wdf::LiveObjects();
    r.FrameworkObjects = framework > FrameworkBaseline ? framework - FrameworkBaseline : 0;
    return r;
}

void Machine::State::Close(std::unique_ptr<Image> Loaded, bool KeepMapped)
{
    if (!KeepMapped) {
        dlclose(Loaded->Handle);
        return;
    }
    // The driver object stays valid for what still refers to it, for the
    // rest of the process.
    static auto* kept = new std::vector<std::unique_ptr<Image>>;
    StillMapped.push_back(Loaded->Path);
    kept->push_back(std::move(Loaded));
}

namespace {

// System threads a driver ended in its unload routine may still be on
// their way out; give them a moment before counting.
void LetThreadsEnd(ULONG64 Baseline)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kernel::LiveSystemThreads() > Baseline && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

void Machine::State::UnloadImage(std::wstring_view ServiceName, std::optional<LeakReport>* Report)
{
    auto it = Images.find(std::wstring(ServiceName));
    if (it == Images.end())
        return;
    std::unique_ptr<Image> image = std::move(it->second);
    Images.erase(it);
    const bool leftDevices = image->Driver.DeviceObject != nullptr;
    if (image->Driver.DriverUnload != nullptr)
        image->Driver.DriverUnload(&image->Driver);
    if (!Images.empty()) {
        // What is alive may belong to the drivers still loaded.
        Close(std::move(image), true);
        return;
    }
    LetThreadsEnd(ThreadBaseline);
    LeakReport r = Account();
    Close(std::move(image), !r.Clean() || leftDevices);
    if (Report != nullptr)
        *Report = std::move(r);
}

LeakReport Machine::State::UnloadLocked()
{
    for (auto& [id, dev] : Devices)
        if (dev.Pdo != nullptr)
            TearDown(id, dev, false, ProblemNone);
    Devices.clear();
    bool leftDevices = false;
    for (auto& [service, image] : Images) {
        if (image->Driver.DeviceObject != nullptr)
            leftDevices = true; // a driver that kept device objects past removal
        if (image->Driver.DriverUnload != nullptr)
            image->Driver.DriverUnload(&image->Driver);
    }
    Loaded = false;
    LetThreadsEnd(ThreadBaseline);
    LeakReport r = Account();

    // An image whose objects or threads outlive it keeps its code mapped:
    // closing it would leave them pointing at unmapped code.
    const bool keepMapped = !r.Clean() || leftDevices;
    for (auto& [service, image] : Images)
        Close(std::move(image), keepMapped);
    Images.clear();
    return r;
}

Machine::Machine() : state_(std::make_unique<State>()) {}

Machine::~Machine()
{
    std::lock_guard guard(state_->Lock);
    if (state_->Loaded)
        state_->UnloadLocked();
}

NTSTATUS Machine::Boot(std::wstring_view Hostname)
{
    std::lock_guard guard(state_->Lock);
    if (state_->Loaded)
        return STATUS_INVALID_DEVICE_STATE;
    state_->Hostname = std::wstring(Hostname);
    return state_->BootLocked();
}

NTSTATUS Machine::SetPower(std::wstring_view InstanceId, DEVICE_POWER_STATE State)
{
    std::lock_guard guard(state_->Lock);
    Device* dev = nullptr;
    const DeviceState started = DeviceState::Started;
    if (NTSTATUS status = state_->Target(InstanceId, &started, dev); !NT_SUCCESS(status))
        return status;
    if (State != PowerDeviceD0 && State != PowerDeviceD3)
        return STATUS_INVALID_PARAMETER;
    if (dev->Power == State)
        return STATUS_SUCCESS;
    // Going down is asked first; coming back up is not refused.
    if (State == PowerDeviceD3) {
        NTSTATUS status = SendPower(dev->Pdo, IRP_MN_QUERY_POWER, State);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = SendPower(dev->Pdo, IRP_MN_SET_POWER, State);
    if (NT_SUCCESS(status)) {
        dev->Power = State;
        detail::RecordPower(InstanceId, State);
    }
    return status;
}

NTSTATUS Machine::Stop(std::wstring_view InstanceId)
{
    std::lock_guard guard(state_->Lock);
    Device* dev = nullptr;
    const DeviceState started = DeviceState::Started;
    if (NTSTATUS status = state_->Target(InstanceId, &started, dev); !NT_SUCCESS(status))
        return status;
    NTSTATUS status = SendPnp(dev->Pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(dev->Pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    status = SendPnp(dev->Pdo, IRP_MN_STOP_DEVICE);
    detail::RecordState(InstanceId, DeviceState::Stopped, ProblemNone);
    return status;
}

NTSTATUS Machine::Start(std::wstring_view InstanceId)
{
    std::lock_guard guard(state_->Lock);
    Device* dev = nullptr;
    const DeviceState stopped = DeviceState::Stopped;
    if (NTSTATUS status = state_->Target(InstanceId, &stopped, dev); !NT_SUCCESS(status))
        return status;
    NTSTATUS status = state_->StartDevice(InstanceId, *dev);
    if (!NT_SUCCESS(status))
        state_->Devices.erase(std::wstring(InstanceId));
    return status;
}

NTSTATUS Machine::SurpriseRemove(std::wstring_view InstanceId)
{
    std::lock_guard guard(state_->Lock);
    Device* dev = nullptr;
    if (NTSTATUS status = state_->Target(InstanceId, nullptr, dev); !NT_SUCCESS(status))
        return status;
    SendPnp(dev->Pdo, IRP_MN_SURPRISE_REMOVAL);
    state_->TearDown(InstanceId, *dev, true, ProblemNone);
    detail::RecordState(InstanceId, DeviceState::Removed, ProblemDeviceNotThere);
    state_->Devices.erase(std::wstring(InstanceId));
    return STATUS_SUCCESS;
}

NTSTATUS Machine::Remove(std::wstring_view InstanceId)
{
    std::lock_guard guard(state_->Lock);
    Device* dev = nullptr;
    if (NTSTATUS status = state_->Target(InstanceId, nullptr, dev); !NT_SUCCESS(status))
        return status;
    NTSTATUS status = SendPnp(dev->Pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(dev->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    state_->TearDown(InstanceId, *dev, true, ProblemNone);
    state_->Devices.erase(std::wstring(InstanceId));
    return STATUS_SUCCESS;
}

NTSTATUS Machine::InstallDevice(std::wstring_view InstanceId, bool& RebootNeeded)
{
    std::lock_guard guard(state_->Lock);
    RebootNeeded = false;
    if (!state_->Loaded)
        return STATUS_INVALID_DEVICE_STATE;
    const auto node = FindDevice(InstanceId);
    if (!node)
        return STATUS_NO_SUCH_DEVICE;
    // The device leaves its old driver first, as for any driver update.
    if (Device* dev = state_->Find(InstanceId);
        dev != nullptr && dev->Pdo != nullptr && !state_->RemoveAndUnload(InstanceId, *dev, false, nullptr)) {
        RebootNeeded = true;
        return STATUS_SUCCESS;
    }
    // A driver still loaded for other devices keeps its old code until the
    // machine restarts; the device starts on it meanwhile.
    if (state_->Images.count(node->Driver.ServiceName) != 0)
        RebootNeeded = true;
    const std::string path = DriversFolder() + "/" + Narrow(node->Driver.ImageName);
    for (const auto& kept : state_->StillMapped) {
        if (kept == path && state_->Images.count(node->Driver.ServiceName) == 0) {
            detail::RecordState(InstanceId, DeviceState::Installed, ProblemNone);
            RebootNeeded = true;
            return STATUS_SUCCESS;
        }
    }
    ULONG problem = ProblemNone;
    if (!NT_SUCCESS(state_->AddAndStart(*node, problem)) && !state_->ImageInUse(node->Driver.ServiceName))
        state_->UnloadImage(node->Driver.ServiceName, nullptr); // a driver left without a device goes
    return STATUS_SUCCESS;
}

NTSTATUS Machine::UninstallDevice(std::wstring_view InstanceId, bool& RebootNeeded,
                                  std::optional<LeakReport>* Leaks)
{
    std::lock_guard guard(state_->Lock);
    RebootNeeded = false;
    Device* dev = state_->Find(InstanceId);
    if (dev == nullptr || dev->Pdo == nullptr) {
        // No stack to remove; a driver the device loaded but that has no
        // device left goes.
        const auto node = FindDevice(InstanceId);
        if (node && !node->Driver.ServiceName.empty() && !state_->ImageInUse(node->Driver.ServiceName))
            state_->UnloadImage(node->Driver.ServiceName, Leaks);
        return STATUS_SUCCESS;
    }
    RebootNeeded = !state_->RemoveAndUnload(InstanceId, *dev, true, Leaks);
    return STATUS_SUCCESS;
}

LeakReport Machine::Unload()
{
    std::lock_guard guard(state_->Lock);
    if (!state_->Loaded)
        return {};
    return state_->UnloadLocked();
}

LeakReport Machine::Reboot()
{
    std::lock_guard guard(state_->Lock);
    LeakReport r;
    if (state_->Loaded)
        r = state_->UnloadLocked();
    state_->BootLocked();
    return r;
}

bool Machine::Loaded() const
{
    std::lock_guard guard(state_->Lock);
    return state_->Loaded;
}

PDEVICE_OBJECT Machine::FunctionalDevice(std::wstring_view InstanceId) const
{
    std::lock_guard guard(state_->Lock);
    Device* dev = state_->Find(InstanceId);
    return dev && dev->Pdo ? dev->Pdo->AttachedDevice : nullptr;
}

PDEVICE_OBJECT Machine::PhysicalDevice(std::wstring_view InstanceId) const
{
    std::lock_guard guard(state_->Lock);
    Device* dev = state_->Find(InstanceId);
    return dev ? dev->Pdo : nullptr;
}

PDRIVER_OBJECT Machine::DriverObjectOf(std::wstring_view ServiceName) const
{
    std::lock_guard guard(state_->Lock);
    auto it = state_->Images.find(std::wstring(ServiceName));
    return it == state_->Images.end() ? nullptr : &it->second->Driver;
}

} // namespace standin::machine

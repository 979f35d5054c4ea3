// The framework through its loader stub: this test program links the stub
// and is the image, so FxDriverEntry binds and calls the DriverEntry below.
#include <ntrtl.h>
#include <standin/kernel.h>
#include <standin/wdf.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The stub's entry point, called directly as a loader would call it; the file's header says it
// binds this image and then calls the DriverEntry defined below.
extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// Each test's body for DriverEntry. When it is empty, DriverEntry succeeds without creating a
// framework driver. TearDown clears it so one test's body never runs in the next test.
std::function<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)> g_Entry;
// Given to the framework as DriverPoolTag, so the tests can count the driver's pool blocks with
// standin::pool::Usage(Tag).
constexpr ULONG Tag = standin::pool::MakeTag("WtDr");

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return g_Entry ? g_Entry(DriverObject, RegistryPath) : STATUS_SUCCESS;
}

namespace {

// Installed as DriverUnload by CreateMiniportDriver. When no framework driver exists, WdfGetDriver
// returns null and nothing is unloaded.
VOID ImageUnload(PDRIVER_OBJECT)
{
    if (WDFDRIVER driver = WdfGetDriver())
        WdfDriverMiniportUnload(driver);
}

// The order in which the framework's callbacks fired. SetUp clears it.
std::vector<std::string> g_Calls;
VOID OnUnload(WDFDRIVER) { g_Calls.push_back("EvtDriverUnload"); }
VOID OnCleanup(WDFOBJECT) { g_Calls.push_back("EvtCleanup"); }

class Wdf : public ::testing::Test {
protected:
    // Links the driver object and its extension to each other as a loader would. It records the
    // bound-image and live-object counts so tests compare against these baselines rather than
    // absolute numbers. It also collects each reported failure's text in failures_ so tests can
    // count misuse.
    void SetUp() override
    {
        driver_.DriverExtension = &extension_;
        extension_.DriverObject = &driver_;
        RtlInitUnicodeString(&path_, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\wdftest");
        images_ = standin::wdf::BoundImages();
        objects_ = standin::wdf::LiveObjects();
        g_Calls.clear();
        previous_ = standin::kernel::SetFailureHandler(
            [this](const standin::kernel::Failure& f) { failures_.push_back(f.Text); });
    }
    void TearDown() override
    {
        standin::kernel::SetFailureHandler(previous_);
        g_Entry = nullptr;
    }

    // The usual miniport-mode entry.
    static NTSTATUS CreateMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
    {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
        config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
        config.DriverPoolTag = Tag;
        config.EvtDriverUnload = OnUnload;
        NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
        DriverObject->DriverUnload = ImageUnload;
        return status;
    }

    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    UNICODE_STRING path_{};
    size_t images_ = 0;
    size_t objects_ = 0;
    std::vector<std::string> failures_;
    standin::kernel::FailureHandler previous_;
};

TEST_F(Wdf, FrameworkRefusesAnotherVersion)
{
    // Three versions that differ from the one served: older minor, newer minor and another major.
    // Each is refused.
    for (auto [major, minor] : {std::pair{1u, 13u}, std::pair{1u, 17u}, std::pair{2u, 15u}}) {
        // A non-null seed, so the check below proves the bind writes nullptr when it fails.
        PWDF_DRIVER_GLOBALS globals = reinterpret_cast<PWDF_DRIVER_GLOBALS>(1);
        EXPECT_EQ(StandinWdfVersionBind(&driver_, &path_, major, minor, &globals), STATUS_REVISION_MISMATCH)
            << major << "." << minor;
        EXPECT_EQ(globals, nullptr);
    }
    EXPECT_EQ(standin::wdf::BoundImages(), images_);
}

TEST_F(Wdf, StubBindsCallsDriverEntryAndUnbindsAfterUnload)
{
    for (auto& f : driver_.MajorFunction)
        f = reinterpret_cast<PDRIVER_DISPATCH>(0x1234); // the port driver's, as far as the framework knows
    bool entered = false;
    g_Entry = [&](PDRIVER_OBJECT d, PUNICODE_STRING p) {
        entered = true;
        // Inside DriverEntry the image is already bound (one more than the baseline), but no
        // framework driver exists yet.
        EXPECT_EQ(standin::wdf::BoundImages(), images_ + 1);
        EXPECT_EQ(WdfGetDriver(), nullptr);
        return CreateMiniportDriver(d, p);
    };
    ASSERT_EQ(FxDriverEntry(&driver_, &path_), STATUS_SUCCESS);
    EXPECT_TRUE(entered);
    WDFDRIVER driver = WdfGetDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(WdfDriverWdmGetDriverObject(driver), &driver_);
    // Exactly one block is charged to the driver's own tag rather than the default tag.
    EXPECT_EQ(standin::pool::Usage(Tag).Blocks, 1u); // the driver object, under the driver's tag
    for (auto& f : driver_.MajorFunction)
        EXPECT_EQ(f, reinterpret_cast<PDRIVER_DISPATCH>(0x1234));
    EXPECT_NE(driver_.DriverUnload, &ImageUnload); // the stub stands in front

    // Devices over the port driver's device objects; one deleted by the
    // driver, one left for the miniport unload.
    DEVICE_OBJECT fdo{}, pdo{};
    fdo.DriverObject = &driver_;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = OnCleanup;
    WDFDEVICE first = nullptr, second = nullptr;
    // Both devices sit over the same fdo and pdo. Only the first has a cleanup callback.
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, &attributes, &fdo, &pdo, &pdo, &first), STATUS_SUCCESS);
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, &fdo, &pdo, &pdo, &second), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceWdmGetDeviceObject(first), &fdo);
    // Three new objects: the driver and the two devices.
    EXPECT_EQ(standin::wdf::LiveObjects(), objects_ + 3);
    // Runs the first device's EvtCleanup only; the second device has no attributes and so records
    // nothing.
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(first));
    EXPECT_EQ(g_Calls, std::vector<std::string>{"EvtCleanup"});
    EXPECT_TRUE(failures_.empty());

    // The unload chain must delete the second device, then call EvtDriverUnload. It must free
    // everything under both tags and unbind the image, returning every count to its baseline.
    driver_.DriverUnload(&driver_);
    EXPECT_EQ(g_Calls, (std::vector<std::string>{"EvtCleanup", "EvtDriverUnload"}));
    EXPECT_EQ(standin::wdf::LiveObjects(), objects_);
    EXPECT_EQ(standin::wdf::BoundImages(), images_);
    EXPECT_EQ(standin::pool::Usage(Tag).Blocks, 0u);
    EXPECT_EQ(standin::pool::Usage(standin::wdf::DefaultTag).Blocks, 0u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(Wdf, FailedDriverEntryUnbinds)
{
    g_Entry = [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_INSUFFICIENT_RESOURCES; };
    // The stub passes DriverEntry's failure status through and unbinds the image, leaving nothing
    // in the framework's default pool.
    EXPECT_EQ(FxDriverEntry(&driver_, &path_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(standin::wdf::BoundImages(), images_);
    EXPECT_EQ(standin::pool::Usage(standin::wdf::DefaultTag).Blocks, 0u);
}

TEST_F(Wdf, MisuseIsAnAssertionAndChangesNothing)
{
    g_Entry = [&](PDRIVER_OBJECT d, PUNICODE_STRING p) {
        // A second WdfDriverCreate in the same image fails with STATUS_INVALID_DEVICE_STATE and
        // reports one failure (checked at 159).
        EXPECT_EQ(CreateMiniportDriver(d, p), STATUS_SUCCESS);
        // One framework driver per image.
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
        config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        EXPECT_EQ(WdfDriverCreate(d, p, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE),
                  STATUS_INVALID_DEVICE_STATE);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(FxDriverEntry(&driver_, &path_), STATUS_SUCCESS);
    ASSERT_EQ(failures_.size(), 1u);
    WDFDRIVER driver = WdfGetDriver();

    DEVICE_OBJECT fdo{};
    fdo.DriverObject = &driver_;
    WDFDEVICE device = nullptr;
    // The device is created with nullptr for the two lower device objects.
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, &fdo, nullptr, nullptr, &device),
              STATUS_SUCCESS);
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(device));
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(device)); // twice
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(driver)); // the driver object is not deleted this way
    // 1 from the second create, plus the repeated device delete, plus the driver delete, gives 3.
    // The first device delete raises no failure.
    EXPECT_EQ(failures_.size(), 3u);
    // Deleting the driver through WdfObjectDelete did not remove it.
    EXPECT_EQ(WdfGetDriver(), driver);
    // The unload still cleans up completely after the misuse.
    driver_.DriverUnload(&driver_);
    EXPECT_EQ(standin::wdf::LiveObjects(), objects_);
    EXPECT_EQ(standin::wdf::BoundImages(), images_);
}

TEST_F(Wdf, OnlyMiniportDriversAreServed)
{
    g_Entry = [](PDRIVER_OBJECT d, PUNICODE_STRING p) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
        // Without WdfDriverInitNoDispatchOverride the create returns STATUS_NOT_SUPPORTED.
        // DriverEntry returns that status, so nothing stays bound or alive.
        return WdfDriverCreate(d, p, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    };
    EXPECT_EQ(FxDriverEntry(&driver_, &path_), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(standin::wdf::BoundImages(), images_);
    EXPECT_EQ(standin::wdf::LiveObjects(), objects_);
}

} // namespace

// The framework's loader stub, linked into every image that uses the
// framework: the image's only exported entry. It binds the framework
// version the image was built for, calls the image's DriverEntry, and
// unbinds after the image's unload routine (or when DriverEntry fails).
#include <standin/wdf.h>

#ifndef FX_STUB_VERSION_MINOR
#define FX_STUB_VERSION_MINOR KMDF_VERSION_MINOR
#endif

#define FX_HIDDEN __attribute__((visibility("hidden")))

// Declared extern "C" by the framework header; hidden, so each image has its own.
FX_HIDDEN PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;

namespace {

FX_HIDDEN PDRIVER_UNLOAD ImageUnload = nullptr;

VOID StubDriverUnload(PDRIVER_OBJECT DriverObject)
{
    if (ImageUnload != nullptr)
        ImageUnload(DriverObject);
    ImageUnload = nullptr;
    StandinWdfVersionUnbind(WdfDriverGlobals);
    WdfDriverGlobals = nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject,
                                                                          PUNICODE_STRING RegistryPath)
{
    NTSTATUS status =
        StandinWdfVersionBind(DriverObject, RegistryPath, KMDF_VERSION_MAJOR, FX_STUB_VERSION_MINOR, &WdfDriverGlobals);
    if (!NT_SUCCESS(status))
        return status;
    status = DriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        StandinWdfVersionUnbind(WdfDriverGlobals);
        WdfDriverGlobals = nullptr;
        return status;
    }
    // The stub's unload routine stands in front of the image's, so that the
    // framework is unbound after it.
    if (DriverObject->DriverUnload != nullptr) {
        ImageUnload = DriverObject->DriverUnload;
        WdfDriverGlobals->DisplaceDriverUnload = TRUE;
        DriverObject->DriverUnload = StubDriverUnload;
    }
    return STATUS_SUCCESS;
}

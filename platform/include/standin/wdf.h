#pragma once
// Controls of the stand-in driver framework for the machine and tests. Not
// part of the Windows surface.
#include <wdf.h>

#include <cstddef>

namespace standin::wdf {

// The framework version this framework library serves; the loader stub of
// an image built for another one is refused.
constexpr ULONG VersionMajor = 1;
constexpr ULONG VersionMinor = 15;
// The framework's pool tag, used when a driver names none.
constexpr ULONG DefaultTag = ULONG('F') | ULONG('x') << 8 | ULONG('D') << 16 | ULONG('r') << 24;

// Framework objects (drivers and devices) alive now, every image together.
size_t LiveObjects();
// Images bound and not yet unbound.
size_t BoundImages();

} // namespace standin::wdf

// The bind call of the loader stub: STATUS_REVISION_MISMATCH (and no
// globals) for a version other than the library's, STATUS_INVALID_DEVICE_STATE
// for a driver object already bound; otherwise the image's framework state.
extern "C" NTSTATUS StandinWdfVersionBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                          ULONG Major, ULONG Minor, PWDF_DRIVER_GLOBALS* Globals);
// Frees the image's framework state; the stub calls it after the image's
// unload routine, or when DriverEntry fails. State whose framework driver
// object was never deleted is kept (it shows as a leak).
extern "C" VOID StandinWdfVersionUnbind(PWDF_DRIVER_GLOBALS Globals);

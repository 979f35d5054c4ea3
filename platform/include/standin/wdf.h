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

} // namespace standin::wdf

// The bind call of the loader stub: STATUS_REVISION_MISMATCH (and no
// globals) for a version other than the library's; otherwise the image's
// framework state, freed when the image's driver object is deleted.
extern "C" NTSTATUS StandinWdfVersionBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                          ULONG Major, ULONG Minor, PWDF_DRIVER_GLOBALS* Globals);
// Frees an image's framework state (the machine calls it after unload).
extern "C" VOID StandinWdfVersionUnbind(PWDF_DRIVER_GLOBALS Globals);

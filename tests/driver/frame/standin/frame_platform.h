#pragma once
// The adapter driver's side of the port class driver and the framework in
// miniport mode, as small as the driver frame's tests need them: what
// PcInitializeAdapterDriver puts into the driver object, the device that
// PcAddAdapterDevice creates, what PcDispatchIrp does with Plug and Play
// requests, and the framework's driver and device objects. Each call is
// written to the test's order log, and each can be told to fail.
#include <wdm.h>

#include <functional>
#include <string>

namespace framedouble {

// Receives one line per platform call ("PcDispatchIrp 0x04", ...).
void SetLog(std::function<void(const std::string&)> Log);

enum class Call { WdfDriverCreate, WdfDeviceMiniportCreate, PcInitializeAdapterDriver, PcAddAdapterDevice };
// The next call of the kind fails with Status and does nothing else.
void FailNext(Call What, NTSTATUS Status);
void ClearFaults();

// Framework objects alive (the driver object and devices).
size_t LiveFrameworkObjects();
// The framework driver object's configuration, as WdfDriverCreate got it.
ULONG DriverInitFlags();
ULONG DriverPoolTag();
// The MaxObjects and extension size PcAddAdapterDevice was given.
ULONG MaxObjects();
ULONG ExtensionSize();

} // namespace framedouble

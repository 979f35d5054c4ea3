#pragma once
// What the machine's sources share.
#include <standin/machine.h>

namespace standin::machine::detail {

// Writes a device's state, problem code and power state to its Enum key.
void RecordState(std::wstring_view InstanceId, DeviceState State, ULONG Problem);
void RecordPower(std::wstring_view InstanceId, DEVICE_POWER_STATE Power);

} // namespace standin::machine::detail

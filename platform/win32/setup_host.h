#pragma once
// The set-up functions' word to the running machine.
#include <tshost/protocol.h>

#include <ntdef.h>

#include <string_view>

namespace standin::win32 {

// Asks the host of the machine root to act on a device. Answered is false
// when no host runs there (the machine is not running: the tree alone
// changes, and the host acts on it when it boots).
struct HostAnswer {
    bool Answered = false;
    NTSTATUS Status = 0;
    bool RebootNeeded = false;
};
HostAnswer AskHost(tshost::MachineRequest Request, std::wstring_view InstanceId);
// Whether a host runs on the machine root.
bool HostRuns();

} // namespace standin::win32

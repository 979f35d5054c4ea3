#pragma once
// What the host's socket asks of the machine itself: power and Plug and Play
// requests on its devices, and a reboot. The machine implements it; the
// platform's system-call entry checks who asks.
#include <tshost/protocol.h>

#include <standin/syscall.h>

namespace tshost {

using MachineResult = standin::syscall::MachineResult;
using MachineControl = standin::syscall::MachineRequests;

} // namespace tshost

#pragma once
// What the host's socket asks of the machine itself: power and Plug and Play
// requests on its devices, and a reboot. The machine implements it; the
// server only checks who asks.
#include <tshost/protocol.h>

#include <ntdef.h>

#include <string>

namespace tshost {

struct MachineResult {
    NTSTATUS Status = 0;
    std::string Message;
    bool RebootNeeded = false;
};

class MachineControl {
public:
    virtual ~MachineControl() = default;
    // InstanceId empty: every device of the machine.
    virtual MachineResult Request(MachineRequest Request, const std::string& InstanceId) = 0;
};

} // namespace tshost

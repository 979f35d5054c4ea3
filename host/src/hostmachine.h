#pragma once
// The machine the host runs: its devices, the driver images they use, and
// the power and Plug and Play requests of the socket.
#include "hostlog.h"
#include "machinecontrol.h"

#include <memory>
#include <mutex>
#include <string>

namespace tshost {

class HostMachine : public MachineControl {
public:
    // Reads the device tree, loads each installed driver image and starts
    // its devices. Null with a sentence in Error when the machine cannot boot.
    static std::unique_ptr<HostMachine> Boot(HostLog& Log, std::string& Error);
    // Unloads every driver in order.
    virtual void Shutdown() = 0;
};

} // namespace tshost

#include "hostmachine.h"

namespace tshost {

namespace {

// A machine with no devices: what the host runs until the machine library
// (device tree, image loading, Plug and Play) is linked in. It boots, serves
// programs, and answers machine requests with a clear refusal.
class EmptyMachine final : public HostMachine {
public:
    explicit EmptyMachine(HostLog& Log) : m_Log(Log) { m_Log.Info("no device tree: the machine has no devices"); }
    MachineResult Request(MachineRequest, const std::string&) override
    {
        return {static_cast<NTSTATUS>(0xC00000BB), "This machine has no devices to change."};
    }
    void Shutdown() override {}

private:
    HostLog& m_Log;
};

} // namespace

std::unique_ptr<HostMachine> HostMachine::Boot(HostLog& Log, std::string&)
{
    return std::make_unique<EmptyMachine>(Log);
}

} // namespace tshost

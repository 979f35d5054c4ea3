/*
 * Runs the host's device machine and carries out the socket's machine requests. When the machine
 * library is built in, PnpMachine wraps one standin::machine::Machine behind a mutex, so requests,
 * reboots and shutdown never overlap. After each boot or install it logs every device's state, and
 * it sends each unload's leak report to the log. Without the library, EmptyMachine answers every
 * request with STATUS_NOT_SUPPORTED. HostMachine::Boot picks one of the two and boots it.
 */
#include "hostmachine.h"

#include "text.h"

#include <ntstatus.h>

#ifdef TSHOST_HAVE_MACHINE
#include <standin/machine.h>
#endif

#include <optional>
#include <unistd.h>

namespace tshost {

namespace {

#ifdef TSHOST_HAVE_MACHINE

std::string HostName()
{
    // The buffer is zeroed and one byte is held back, so the name ends in a zero even when
    // gethostname truncates it; a failure or an empty name gives "localhost".
    char Name[256] = {};
    if (::gethostname(Name, sizeof(Name) - 1) != 0 || Name[0] == 0)
        return "localhost";
    return Name;
}

class PnpMachine final : public HostMachine {
public:
    explicit PnpMachine(HostLog& Log) : m_Log(Log) {}

    NTSTATUS Boot()
    {
        // The name is kept so that a reboot boots under the same one.
        m_Hostname = ToUtf16(HostName());
        const NTSTATUS St = m_Machine.Boot(m_Hostname);
        // Devices are described even after a failed boot, so the log shows which one failed.
        Describe();
        return St;
    }

    MachineResult Request(MachineRequest Request, const std::string& InstanceId) override
    {
        std::lock_guard Guard(m_Lock);
        // A reboot unloads every driver, logs what leaked, and boots again under the stored name.
        if (Request == MachineRequest::Reboot) {
            Account(m_Machine.Unload());
            const NTSTATUS St = m_Machine.Boot(m_Hostname);
            Describe();
            return {St, NT_SUCCESS(St) ? "" : "The machine did not boot again."};
        }
        if (Request == MachineRequest::InstallDevice || Request == MachineRequest::UninstallDevice)
            return Setup(Request, InstanceId);
        std::vector<std::wstring> Targets;
        // With no instance id the request goes to every device, in the order Devices() gives. The
        // first failure ends the loop, so later devices are left untouched while earlier ones keep
        // the change.
        if (InstanceId.empty()) {
            for (const auto& D : standin::machine::Devices())
                Targets.push_back(D.InstanceId);
            if (Targets.empty())
                return {STATUS_NO_SUCH_DEVICE, "This machine has no devices."};
        } else {
            Targets.push_back(ToUtf16(InstanceId));
        }
        for (const auto& Id : Targets) {
            NTSTATUS St = STATUS_SUCCESS;
            switch (Request) {
            case MachineRequest::PowerD3: St = m_Machine.SetPower(Id, PowerDeviceD3); break;
            case MachineRequest::PowerD0: St = m_Machine.SetPower(Id, PowerDeviceD0); break;
            case MachineRequest::PnpStop: St = m_Machine.Stop(Id); break;
            case MachineRequest::PnpStart: St = m_Machine.Start(Id); break;
            case MachineRequest::SurpriseRemoval: St = m_Machine.SurpriseRemove(Id); break;
            case MachineRequest::Remove: St = m_Machine.Remove(Id); break;
            // These three return before the loop; they are listed so the switch names every
            // request.
            case MachineRequest::Reboot:
            case MachineRequest::InstallDevice:
            case MachineRequest::UninstallDevice: break;
            }
            if (!NT_SUCCESS(St)) {
                const std::string Name = ToUtf8(Id);
                // Two statuses get their own reason, and any other failure reads as a refusal.
                // Example: a missing device X gives "The request failed for X: there is no such
                // device."
                const char* Why = St == STATUS_NO_SUCH_DEVICE          ? "there is no such device"
                                  : St == STATUS_INVALID_DEVICE_STATE ? "the device is not in a state for it"
                                                                       : "the device refused it";
                return {St, "The request failed for " + Name + ": " + Why + "."};
            }
        }
        // An empty result is the success reply.
        return {};
    }

    void Shutdown() override
    {
        std::lock_guard Guard(m_Lock);
        Account(m_Machine.Unload());
    }

private:
    // A driver installed on a device, or a device uninstalled, by the
    // set-up functions of a program.
    MachineResult Setup(MachineRequest Request, const std::string& InstanceId)
    {
        // Install and uninstall need a named device; unlike the other requests, they never fan out
        // to every device.
        if (InstanceId.empty())
            return {STATUS_INVALID_PARAMETER, "Name the device to install or uninstall."};
        const std::wstring Id = ToUtf16(InstanceId);
        MachineResult Res;
        if (Request == MachineRequest::InstallDevice) {
            // RebootNeeded is filled by the machine and goes back to the caller with the status.
            Res.Status = m_Machine.InstallDevice(Id, Res.RebootNeeded);
            m_Log.Info("driver installed on " + InstanceId + (Res.RebootNeeded ? " (takes effect at restart)" : ""));
            Describe();
        } else {
            // Only an uninstall yields a leak report, and it is logged only when the machine fills
            // it.
            std::optional<standin::machine::LeakReport> Leaks;
            Res.Status = m_Machine.UninstallDevice(Id, Res.RebootNeeded, &Leaks);
            m_Log.Info("device " + InstanceId + " uninstalled" + (Res.RebootNeeded ? " (removed at restart)" : ""));
            if (Leaks)
                Account(*Leaks);
        }
        if (!NT_SUCCESS(Res.Status))
            Res.Message = "The request failed for " + InstanceId + ".";
        return Res;
    }

    void Describe()
    {
        for (const auto& D : standin::machine::Devices()) {
            std::string Line = "device " + ToUtf8(D.InstanceId) + " (" + ToUtf8(D.HardwareId) + ", " +
                               ToUtf8(D.Driver.ImageName) + "): " + standin::machine::StateName(D.State);
            // A device with a problem code is logged as an error, so it counts in the log's
            // Errors().
            if (D.Problem != standin::machine::ProblemNone) {
                Line += ", problem " + std::to_string(D.Problem);
                m_Log.Error(Line);
            } else {
                m_Log.Info(Line);
            }
        }
    }

    void Account(const standin::machine::LeakReport& R)
    {
        if (R.Clean())
            m_Log.Info("drivers unloaded, nothing left alive");
        else
            m_Log.Error("drivers unloaded with leaks:\n" + R.Text());
    }

    HostLog& m_Log;
    std::mutex m_Lock;
    standin::machine::Machine m_Machine;
    std::wstring m_Hostname;
};

#else

// Without the machine library the host has no devices: it boots, serves
// programs, and refuses machine requests with a sentence.
class EmptyMachine final : public HostMachine {
public:
    explicit EmptyMachine(HostLog& Log) { Log.Info("no device tree: the machine has no devices"); }
    MachineResult Request(MachineRequest, const std::string&) override
    {
        return {STATUS_NOT_SUPPORTED, "This machine has no devices to change."};
    }
    void Shutdown() override {}
};

#endif

} // namespace

std::unique_ptr<HostMachine> HostMachine::Boot(HostLog& Log, std::string& Error)
{
#ifdef TSHOST_HAVE_MACHINE
    // A failed boot is logged, but the machine is still returned and Error is left as it was, so
    // the host goes on serving.
    auto M = std::make_unique<PnpMachine>(Log);
    const NTSTATUS St = M->Boot();
    if (!NT_SUCCESS(St)) {
        // The host still serves: a program can ask for a reboot once the
        // fault is mended, and the log says which device failed.
        Log.Error("the machine booted with no device started (status " + std::to_string(St) + ")");
    }
    (void)Error;
    return M;
#else
    (void)Error;
    return std::make_unique<EmptyMachine>(Log);
#endif
}

} // namespace tshost

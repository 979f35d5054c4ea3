// Prints the device tree of the machine root named by TESSORA_ROOT, one
// device a line: instance id, state, problem code, device power state.
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>

#include <cstdio>

int main()
{
    if (!standin::store::SetMachineRootFromEnvironment("TESSORA_ROOT"))
        return 2;
    for (const auto& d : standin::machine::Devices()) {
        const std::string id = standin::text::Utf8FromWide(d.InstanceId);
        std::printf("%s %s %lu D%d\n", id.c_str(), standin::machine::StateName(d.State),
                    static_cast<unsigned long>(d.Problem), int(d.Power) - 1);
    }
    return 0;
}

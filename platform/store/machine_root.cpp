// Where this machine's persistent state lives, and the SOFTWARE-hive switch.
#include "registry_db.h"

#include <standin/store.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace standin::store {
namespace {

struct RootState {
    std::mutex Lock;
    // Empty until set. While empty, MachineRoot computes DefaultRoot again on each call.
    std::string Root;
};

RootState& State()
{
    static RootState* state = new RootState; // lives until the process ends
    return *state;
}

// Starts true; only SetSoftwareHiveLoaded changes it.
std::atomic<bool> g_SoftwareHiveLoaded{true};

// Example: with XDG_RUNTIME_DIR=/run/user/1000 the root is /run/user/1000/winroot. With it and
// TMPDIR unset and uid 1000, it is /tmp/winroot-1000. Empty variables count as unset.
std::string DefaultRoot()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/winroot";
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    return base + "/winroot-" + std::to_string(getuid());
}

} // namespace

void SetMachineRoot(const std::string& Path)
{
    {
        auto& s = State();
        std::lock_guard guard(s.Lock);
        s.Root = Path;
    }
    // Closing after the lock is dropped makes the next registry access open the file under the new
    // root.
    db::Close();
}

bool SetMachineRootFromEnvironment(const char* Variable)
{
    const char* value = Variable ? std::getenv(Variable) : nullptr;
    // A null variable name, or an unset or empty value, leaves the root unchanged and returns
    // false.
    if (!value || !*value)
        return false;
    SetMachineRoot(value);
    return true;
}

std::string MachineRoot()
{
    auto& s = State();
    std::lock_guard guard(s.Lock);
    return s.Root.empty() ? DefaultRoot() : s.Root;
}

std::string RegistryPath()
{
    return MachineRoot() + "/registry.db";
}

void SetSoftwareHiveLoaded(bool Loaded)
{
    g_SoftwareHiveLoaded = Loaded;
}

bool SoftwareHiveLoaded()
{
    return g_SoftwareHiveLoaded;
}

} // namespace standin::store

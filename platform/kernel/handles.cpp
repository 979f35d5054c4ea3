#include <standin/object.h>

#include <mutex>
#include <unordered_map>

namespace standin {
namespace {

struct HandleTable {
    std::mutex Lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> Entries;
    uintptr_t Next = 4; // Windows handles are multiples of four; 0 is never valid
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable; // lives until the process ends
    return *table;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> Object)
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    uintptr_t value = t.Next;
    t.Next += 4;
    t.Entries.emplace(value, std::move(Object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE Handle)
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    auto it = t.Entries.find(reinterpret_cast<uintptr_t>(Handle));
    return it == t.Entries.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE Handle)
{
    std::shared_ptr<KernelObject> dropped; // released outside the lock
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    auto it = t.Entries.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == t.Entries.end())
        return false;
    dropped = std::move(it->second);
    t.Entries.erase(it);
    return true;
}

size_t OpenHandleCount()
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    return t.Entries.size();
}

} // namespace standin

/*
 * Keeps the process-wide handle table. InsertHandle gives each kernel object a new handle value,
 * LookupHandle shares a reference to it, and TakeHandle or RemoveHandle take the entry out. One
 * mutex guards the map and the counter for the whole body of every call, and the two counts report
 * how many entries remain, either all of them or those a predicate accepts.
 */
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
    // Values only grow and an erased value is not handed out again, so a stale handle finds no
    // entry rather than a newer object.
    t.Next += 4;
    t.Entries.emplace(value, std::move(Object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE Handle)
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    auto it = t.Entries.find(reinterpret_cast<uintptr_t>(Handle));
    // The caller gets its own shared reference, so the object stays alive even if another thread
    // removes the handle meanwhile.
    return it == t.Entries.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> TakeHandle(HANDLE Handle, bool (*Accepts)(const KernelObject&))
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    auto it = t.Entries.find(reinterpret_cast<uintptr_t>(Handle));
    // A null Accepts takes any object; an object that Accepts rejects stays in the table and the
    // caller gets null.
    if (it == t.Entries.end() || (Accepts != nullptr && !Accepts(*it->second)))
        return nullptr;
    std::shared_ptr<KernelObject> object = std::move(it->second);
    t.Entries.erase(it);
    return object;
}

bool RemoveHandle(HANDLE Handle)
{
    // The reference goes here, outside the table's lock.
    return TakeHandle(Handle, nullptr) != nullptr;
}

size_t OpenHandleCount()
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    return t.Entries.size();
}

size_t OpenHandleCount(bool (*Counts)(const KernelObject&))
{
    auto& t = Table();
    std::lock_guard guard(t.Lock);
    size_t n = 0;
    for (const auto& [value, object] : t.Entries)
        n += Counts(*object) ? 1 : 0;
    return n;
}

} // namespace standin

// The process's handle table: what CreateFileW, GetStdHandle and the
// registry's keys hand out, and CloseHandle takes back.
#include "win32_private.h"

#include <map>
#include <mutex>

namespace standin::win32 {
namespace {

struct Table {
    std::mutex Lock;
    std::map<ULONG_PTR, std::shared_ptr<HandleObject>> Objects;
    ULONG_PTR Next = 0x100;
};

Table& TheTable()
{
    static Table* t = new Table; // lives until the process ends
    return *t;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> Object)
{
    auto& t = TheTable();
    std::lock_guard guard(t.Lock);
    const ULONG_PTR value = t.Next;
    t.Next += 4;
    t.Objects.emplace(value, std::move(Object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle)
{
    auto& t = TheTable();
    std::lock_guard guard(t.Lock);
    const auto it = t.Objects.find(reinterpret_cast<ULONG_PTR>(Handle));
    return it == t.Objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE Handle)
{
    auto& t = TheTable();
    std::lock_guard guard(t.Lock);
    const auto it = t.Objects.find(reinterpret_cast<ULONG_PTR>(Handle));
    if (it == t.Objects.end())
        return nullptr;
    auto object = std::move(it->second);
    t.Objects.erase(it);
    return object;
}

} // namespace standin::win32

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // The object goes when its last user lets go of it (a request in
    // flight on another thread keeps it alive until it returns).
    if (!standin::win32::RemoveHandle(hObject))
        return standin::win32::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

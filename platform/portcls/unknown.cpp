// PortCls's standard unknown, and the register of live objects built on it
// that lets a test prove every object was released.
#include "portcls_private.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <unordered_set>

namespace {

// The constructor inserts each CUnknown and the destructor removes it, so Objects holds the
// objects constructed and not yet destroyed.
struct LiveRegister {
    std::mutex Lock;
    std::unordered_set<const CUnknown*> Objects;
};

LiveRegister& Live()
{
    static auto* live = new LiveRegister; // lives until the process ends
    return *live;
}

std::string Demangle(const char* Name)
{
    int status = 0;
    char* text = abi::__cxa_demangle(Name, nullptr, nullptr, &status);
    // A failed demangle falls back to the raw name; freeing a null result does nothing.
    std::string out = (status == 0 && text != nullptr) ? text : Name;
    std::free(text);
    return out;
}

} // namespace

CUnknown::CUnknown(PUNKNOWN OuterUnknown)
    : m_RefCount(0), m_UnknownOuter(OuterUnknown ? OuterUnknown : &m_Inner), m_Inner(this)
{
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    live.Objects.insert(this);
}

CUnknown::~CUnknown()
{
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    live.Objects.erase(this);
}

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only IID_IUnknown is answered here, with the inner interface and a new reference; any other
    // IID clears *Object.
    if (IsEqualGUID(Iid, IID_IUnknown)) {
        *Object = static_cast<IUnknown*>(&m_Inner);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return ULONG(InterlockedIncrement(&m_RefCount));
}

ULONG CUnknown::NonDelegatingRelease()
{
    const LONG left = InterlockedDecrement(&m_RefCount);
    if (left < 0)
        StandinAssertionTrap("object released more often than referenced", __FILE__, __LINE__);
    if (left == 0) {
        // Guards against a release from inside the destructor deleting twice.
        m_RefCount = 1;
        delete this;
    }
    // A count that went negative is reported as 0.
    return ULONG(left < 0 ? 0 : left);
}

namespace standin::portcls {

std::map<std::string, size_t> LiveObjects()
{
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    std::map<std::string, size_t> out;
    for (const CUnknown* object : live.Objects)
        ++out[Demangle(typeid(*object).name())];
    return out;
}

size_t LiveObjectCount()
{
    auto& live = Live();
    std::lock_guard guard(live.Lock);
    return live.Objects.size();
}

} // namespace standin::portcls

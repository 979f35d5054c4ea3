// Provider registration, sessions and event delivery.
#include "etw_private.h"

#include <wdm.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

// The time stamp source; bound weakly so that the event path works even in
// a process whose kernel does not provide the performance counter.
NTHALAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) __attribute__((weak));

namespace standin::etw {

namespace {

// Returns ticks from the kernel performance counter when that weak symbol is bound; otherwise the
// address is null and the steady clock is used instead.
LONGLONG Timestamp()
{
    if (KeQueryPerformanceCounter != nullptr)
        return KeQueryPerformanceCounter(nullptr).QuadPart;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The fallback is put into 100-nanosecond units, so 1,500,000 ns since the clock's epoch
    // becomes 15000.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

// Level 0 asks for every level, so it ranks above any other.
unsigned LevelRank(UCHAR Level) { return Level == 0 ? 256u : Level; }

} // namespace

Registry& Registry::Get()
{
    // The registry is built once on first use and never deleted, so every later call, including
    // ones from static destructors, gets the same object.
    static Registry* r = new Registry;
    return *r;
}

bool SameName(const std::string& A, const std::string& B)
{
    // Compares byte by byte without regard to case, checking lengths first so std::equal never
    // reads past the end of B; each char is cast to unsigned char because std::tolower is
    // undefined for negative values other than EOF.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool Registry::Matches(const Enablement& E, const Registration& R)
{
    // A by-name enablement matches only after the provider has set a name through
    // EtwSetInformation, so an unnamed provider never matches even an empty enablement name.
    if (E.ByName)
        return !R.Name.empty() && SameName(E.Name, R.Name);
    return IsEqualGUID(E.Id, R.Id);
}

const Enablement* Registry::Find(const SessionEntry& Entry, const Registration& R)
{
    // Searches from the newest entry back, so when a GUID enablement and a name enablement in one
    // session both match a provider, the one added last applies.
    for (auto it = Entry.Enables.rbegin(); it != Entry.Enables.rend(); ++it)
        if (Matches(*it, R))
            return &*it;
    return nullptr;
}

bool Passes(UCHAR EventLevel, ULONGLONG EventKeyword, UCHAR Level, ULONGLONG Any, ULONGLONG All)
{
    // A mask level of 0 admits every level; otherwise higher numbers are more verbose, so a mask
    // of 3 rejects an event at level 4 and admits one at level 2.
    if (Level != 0 && EventLevel > Level)
        return false;
    if (EventKeyword == 0)
        return true;
    // Example: keyword 0x6 with Any 0x2 and All 0x4 passes; with All 0x5 it fails, because 0x6 &
    // 0x5 is 0x4.
    return (EventKeyword & Any) != 0 && (EventKeyword & All) == All;
}

void Registry::Notify(Registration& R)
{
    // Sessions combine as the highest-ranked level, the union of the any-masks and the
    // intersection of the all-masks; sessions at level 2 (any 0x1, all 0x3) and level 0 (any 0x4,
    // all 0x1) give level 0, any 0x5, all 0x1.
    bool any = false;
    UCHAR level = 0;
    ULONGLONG anyMask = 0;
    ULONGLONG allMask = ~0ull;
    for (auto& [id, entry] : Sessions) {
        const Enablement* e = Find(entry, R);
        if (e == nullptr)
            continue;
        // The first match always sets the level, because the initial 0 would otherwise outrank
        // every real level.
        if (!any || LevelRank(e->Level) > LevelRank(level))
            level = e->Level;
        anyMask |= e->Any;
        allMask &= e->All;
        any = true;
    }
    if (!any) {
        // A disable is sent only when the provider was enabled, so a provider that no session ever
        // enabled gets no disable callback.
        if (R.Enabled) {
            R.Enabled = false;
            R.Callback(&R.Id, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, R.Context);
        }
        return;
    }
    // An enable is sent on every call, even when already enabled, so a changed setting in any
    // session reaches the provider; the callback is not checked for null here, so callers check
    // it.
    R.Enabled = true;
    R.Callback(&R.Id, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, anyMask, allMask, nullptr, R.Context);
}

void Registry::NotifyMatching(const Enablement& E)
{
    // A callback may unregister its provider; work from a snapshot of handles.
    std::vector<REGHANDLE> handles;
    for (auto& [h, r] : Providers)
        if (Matches(E, r))
            handles.push_back(h);
    for (REGHANDLE h : handles) {
        auto it = Providers.find(h);
        // The handle is looked up again because an earlier callback in this loop may have
        // unregistered this provider, and Notify needs a non-null callback.
        if (it != Providers.end() && it->second.Callback != nullptr)
            Notify(it->second);
    }
}

// ---------------------------------------------------------------------------
// Sessions

Session::Session()
{
    // Session ids come from an ever-increasing counter; the new entry starts with no enablements,
    // and its Owner is the pointer that event delivery calls.
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    m_Id = r.NextSession++;
    r.Sessions[m_Id].Owner = this;
}

// Stop erases the registry entry, so a second Stop finds nothing and returns.
Session::~Session() { Stop(); }

static void EnableImpl(uint64_t Id, Enablement E)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Sessions.find(Id);
    if (it == r.Sessions.end())
        return; // stopped
    auto& list = it->second.Enables;
    // An existing enablement of the same kind and key is replaced, not duplicated; a GUID entry
    // never replaces a name entry or the reverse.
    std::erase_if(list, [&](const Enablement& x) {
        return x.ByName == E.ByName && (E.ByName ? SameName(x.Name, E.Name) : IsEqualGUID(x.Id, E.Id));
    });
    // Pushed to the back so that Find, which searches newest first, picks this entry, and before
    // NotifyMatching so that Notify sees the new settings.
    list.push_back(E);
    r.NotifyMatching(E);
}

static void DisableImpl(uint64_t Id, const Enablement& E)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Sessions.find(Id);
    if (it == r.Sessions.end())
        return;
    // Only an entry of the same kind and key is removed; when none is, no provider is notified,
    // and otherwise Notify recomputes the combination and disables providers no session enables
    // any more.
    auto removed = std::erase_if(it->second.Enables, [&](const Enablement& x) {
        return x.ByName == E.ByName && (E.ByName ? SameName(x.Name, E.Name) : IsEqualGUID(x.Id, E.Id));
    });
    if (removed != 0)
        r.NotifyMatching(E);
}

void Session::Enable(const GUID& ProviderId, UCHAR Level, ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword)
{
    Enablement e;
    e.Id = ProviderId;
    e.Level = Level;
    e.Any = MatchAnyKeyword;
    e.All = MatchAllKeyword;
    EnableImpl(m_Id, e);
}

void Session::Enable(std::string_view ProviderName, UCHAR Level, ULONGLONG MatchAnyKeyword,
                     ULONGLONG MatchAllKeyword)
{
    Enablement e;
    e.ByName = true;
    e.Name = std::string(ProviderName);
    e.Level = Level;
    e.Any = MatchAnyKeyword;
    e.All = MatchAllKeyword;
    EnableImpl(m_Id, e);
}

void Session::Disable(const GUID& ProviderId)
{
    // DisableImpl reads only the kind and the key, so the level and masks are left at their
    // defaults.
    Enablement e;
    e.Id = ProviderId;
    DisableImpl(m_Id, e);
}

void Session::Disable(std::string_view ProviderName)
{
    Enablement e;
    e.ByName = true;
    e.Name = std::string(ProviderName);
    DisableImpl(m_Id, e);
}

void Session::CaptureState()
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Sessions.find(m_Id);
    if (it == r.Sessions.end())
        return;
    // Handles are snapshotted and both the provider and this session are looked up again on each
    // step, because a callback may unregister a provider or stop this session through the
    // recursive lock.
    std::vector<REGHANDLE> handles;
    for (auto& [h, reg] : r.Providers)
        if (Registry::Find(it->second, reg) != nullptr)
            handles.push_back(h);
    for (REGHANDLE h : handles) {
        auto p = r.Providers.find(h);
        if (p == r.Providers.end())
            continue;
        auto s = r.Sessions.find(m_Id);
        if (s == r.Sessions.end())
            return;
        // The capture-state callback gets this session's own enablement, not the combination, and
        // does not change the provider's Enabled flag.
        const Enablement* e = Registry::Find(s->second, p->second);
        if (e != nullptr)
            p->second.Callback(&p->second.Id, EVENT_CONTROL_CODE_CAPTURE_STATE, e->Level, e->Any, e->All, nullptr,
                               p->second.Context);
    }
}

void Session::Stop()
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Sessions.find(m_Id);
    if (it == r.Sessions.end())
        return;
    // The enablements are moved out and the session erased before notifying, so each Notify leaves
    // this session out of the combination and disables providers only it enabled.
    std::vector<Enablement> enables = std::move(it->second.Enables);
    r.Sessions.erase(it);
    for (auto& e : enables)
        r.NotifyMatching(e);
}

ULONG64 Session::Malformed() const
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    // Read under the registry lock because event writing increments this count while holding that
    // lock.
    return m_Malformed;
}

// ---------------------------------------------------------------------------
// Controls

void FailRegister(NTSTATUS Status, ULONG Count)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    // The next Count calls to EtwRegister return Status without registering; a count of 0 turns
    // the fault off.
    r.FailStatus = Status;
    r.FailLeft = Count;
}

void ClearFaults() { FailRegister(STATUS_SUCCESS, 0); }

Counters GetCounters()
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    return r.Count;
}

size_t RegisteredProviders()
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    return r.Providers.size();
}

bool IsRegistered(const GUID& ProviderId)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    // A linear scan, since providers are keyed by handle and several registrations may share one
    // GUID.
    return std::any_of(r.Providers.begin(), r.Providers.end(),
                       [&](auto& p) { return IsEqualGUID(p.second.Id, ProviderId); });
}

} // namespace standin::etw

// ---------------------------------------------------------------------------
// The provider side

using standin::etw::Registry;

NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     PREGHANDLE RegHandle)
{
    // With a non-null RegHandle, every failure leaves it at 0.
    if (RegHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *RegHandle = 0;
    if (ProviderId == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    // Counts attempts that pass the parameter checks, injected failures included.
    ++r.Count.RegisterCalls;
    if (r.FailLeft != 0) {
        --r.FailLeft;
        return r.FailStatus;
    }
    standin::etw::Registration reg;
    // Handles start at 1 and only grow, so 0 is never a registered handle and no handle is reused.
    reg.Handle = r.NextHandle++;
    reg.Id = *ProviderId;
    reg.Callback = EnableCallback;
    reg.Context = CallbackContext;
    auto& stored = r.Providers[reg.Handle] = reg;
    *RegHandle = stored.Handle;
    // The callback may run before EtwRegister returns, with *RegHandle already set; only GUID
    // enablements can match here, since the provider has no name yet.
    if (stored.Callback != nullptr)
        r.Notify(stored);
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    ++r.Count.UnregisterCalls;
    r.Count.LastUnregisterHandle = RegHandle;
    // Unregistering sends no disable callback; an unknown handle, 0 included, is still counted and
    // recorded.
    NTSTATUS status = r.Providers.erase(RegHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    r.Count.LastUnregisterStatus = status;
    return status;
}

NTSTATUS EtwSetInformation(REGHANDLE RegHandle, EVENT_INFO_CLASS InformationClass, PVOID EventInformation,
                           ULONG InformationLength)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Providers.find(RegHandle);
    if (it == r.Providers.end())
        return STATUS_INVALID_HANDLE;
    if (InformationClass != EventProviderSetTraits)
        return STATUS_NOT_SUPPORTED;
    // Traits: UINT16 size (covering the whole blob), the name with its NUL.
    auto bytes = static_cast<const unsigned char*>(EventInformation);
    // At least three bytes are needed: two size bytes and the name's NUL.
    if (bytes == nullptr || InformationLength < 3)
        return STATUS_INVALID_PARAMETER;
    // The size is little-endian and must equal the length passed, so the name "Ab" gives 2 + 2 + 1
    // = 5.
    ULONG size = bytes[0] | (bytes[1] << 8);
    if (size != InformationLength)
        return STATUS_INVALID_PARAMETER;
    auto name = reinterpret_cast<const char*>(bytes + 2);
    // If no NUL lies within the blob, strnlen returns its full bound and the traits are rejected.
    size_t len = strnlen(name, size - 2);
    if (len == size - 2)
        return STATUS_INVALID_PARAMETER;
    auto& reg = it->second;
    reg.Name.assign(name, len);
    // Only a by-name enablement can newly apply once a name is set, since GUID enablements were
    // already sent at registration.
    bool wanted = false;
    for (auto& [id, entry] : r.Sessions)
        for (auto& e : entry.Enables)
            wanted = wanted || (e.ByName && Registry::Matches(e, reg));
    if (wanted && reg.Callback != nullptr)
        r.Notify(reg);
    return STATUS_SUCCESS;
}

BOOLEAN EtwProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword)
{
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Providers.find(RegHandle);
    if (it == r.Providers.end())
        return FALSE;
    // Each session is tested with its own masks rather than the combination, and one accepting
    // session is enough.
    for (auto& [id, entry] : r.Sessions) {
        const auto* e = Registry::Find(entry, it->second);
        if (e != nullptr && standin::etw::Passes(Level, Keyword, e->Level, e->Any, e->All))
            return TRUE;
    }
    return FALSE;
}

BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor)
{
    if (EventDescriptor == nullptr)
        return FALSE;
    return EtwProviderEnabled(RegHandle, EventDescriptor->Level, EventDescriptor->Keyword);
}

NTSTATUS EtwWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId,
                          LPCGUID RelatedActivityId, ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData)
{
    UNREFERENCED_PARAMETER(ActivityId);
    UNREFERENCED_PARAMETER(RelatedActivityId);
    if (EventDescriptor == nullptr || (UserDataCount != 0 && UserData == nullptr))
        return STATUS_INVALID_PARAMETER;
    // The time stamp is taken before waiting for the registry lock.
    LONGLONG stamp = standin::etw::Timestamp();
    auto& r = Registry::Get();
    std::lock_guard lock(r.Lock);
    auto it = r.Providers.find(RegHandle);
    if (it == r.Providers.end())
        return STATUS_INVALID_HANDLE;
    // Counted for every write to a registered handle, even one that no session wants.
    ++r.Count.EventsWritten;

    std::vector<standin::etw::Session*> targets;
    for (auto& [id, entry] : r.Sessions) {
        const auto* e = Registry::Find(entry, it->second);
        if (e != nullptr &&
            standin::etw::Passes(EventDescriptor->Level, EventDescriptor->Keyword, e->Level, e->Any, e->All))
            targets.push_back(entry.Owner);
    }
    // Decoding is skipped when no session wants the event, so a malformed event with no consumer
    // is not counted anywhere.
    if (targets.empty())
        return STATUS_SUCCESS;

    standin::etw::Event event;
    event.Timestamp = stamp;
    // The event is decoded once and shared by every target; on failure each target's malformed
    // count rises instead, and EventsDelivered counts per session.
    bool ok = standin::etw::Decode(it->second, EventDescriptor, UserDataCount, UserData, event);
    for (auto* s : targets) {
        if (!ok) {
            Registry::AddMalformed(*s);
            continue;
        }
        Registry::Deliver(*s, event);
        ++r.Count.EventsDelivered;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EtwWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId, ULONG UserDataCount,
                  PEVENT_DATA_DESCRIPTOR UserData)
{
    // The related-activity id is passed as null; both activity ids go unused.
    return EtwWriteTransfer(RegHandle, EventDescriptor, ActivityId, nullptr, UserDataCount, UserData);
}

#pragma once
// Internal state of the etw stand-in: registered providers and the sessions
// that enable them.
#include <standin/etw.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin::etw {

struct Enablement {
    bool ByName = false;
    GUID Id{};
    std::string Name;
    UCHAR Level = 0;
    ULONGLONG Any = 0;
    ULONGLONG All = 0;
};

struct Registration {
    REGHANDLE Handle = 0;
    GUID Id{};
    PETWENABLECALLBACK Callback = nullptr;
    PVOID Context = nullptr;
    std::string Name; // from the provider's traits
    bool Enabled = false;
};

struct SessionEntry {
    Session* Owner = nullptr;
    std::vector<Enablement> Enables;
};

// One per process, never destroyed (providers may unregister from static
// destructors).
struct Registry {
    static Registry& Get();

    // Recursive: an enable callback may call back into ETW.
    std::recursive_mutex Lock;
    std::map<REGHANDLE, Registration> Providers;
    std::map<uint64_t, SessionEntry> Sessions;
    REGHANDLE NextHandle = 1;
    uint64_t NextSession = 1;
    Counters Count;
    NTSTATUS FailStatus = STATUS_SUCCESS;
    ULONG FailLeft = 0;

    static bool Matches(const Enablement& E, const Registration& R);
    // The enablement of Entry that applies to R, or null.
    static const Enablement* Find(const SessionEntry& Entry, const Registration& R);
    // Tells R's provider the combination of every session that enables it
    // (or that none does any more). Called with Lock held.
    void Notify(Registration& R);
    // Re-notifies every provider that E applies to.
    void NotifyMatching(const Enablement& E);

    static void Deliver(Session& S, const Event& E) { S.Deliver(E); }
    static void AddMalformed(Session& S) { ++S.m_Malformed; }
};

// Whether an event of this level and keyword passes a session's (or a
// provider's combined) level and keyword masks; keyword 0 always passes.
bool Passes(UCHAR EventLevel, ULONGLONG EventKeyword, UCHAR Level, ULONGLONG Any, ULONGLONG All);

// Decodes a self-describing event; false when its metadata or payload is
// malformed.
bool Decode(const Registration& R, PCEVENT_DESCRIPTOR Descriptor, ULONG Count, const EVENT_DATA_DESCRIPTOR* Data,
            Event& Out);

bool SameName(const std::string& A, const std::string& B);

} // namespace standin::etw

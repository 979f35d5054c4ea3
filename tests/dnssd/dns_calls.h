/*
 * BrowseCall and ResolveCall each pass themselves as the query context, so an object must stay
 * alive, at the same address, until its last callback has run. Start fills a version-1 request and
 * gives the client the object's Cancel, which tests then pass to the matching cancel call. Tests
 * read the copied results through Saw, FailuresSeen and CallCount, or by holding Lock themselves.
 */
#pragma once
// A test's side of the DNS-SD client: a browse and a resolution whose
// callbacks copy what arrives (under a lock; they run on the client's
// threads) and free what they were given.
#include <windns.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsrtest {

struct BrowseCall {
    struct Ptr {
        std::wstring Owner;
        std::wstring Target;
        DWORD Ttl = 0;
    };
    // The mutex is mutable so the const readers can lock it.
    mutable std::mutex Lock;
    std::vector<Ptr> Records;
    std::vector<DWORD> Failures; // non-zero statuses, in order
    DNS_SERVICE_CANCEL Cancel{};

    DNS_STATUS Start(const wchar_t* Query)
    {
        DNS_SERVICE_BROWSE_REQUEST R{};
        R.Version = DNS_QUERY_REQUEST_VERSION1;
        R.QueryName = Query;
        R.pBrowseCallback = &BrowseCall::Callback;
        R.pQueryContext = this;
        // The client's status is returned as it is; pending means results will arrive through
        // Callback.
        return DnsServiceBrowse(&R, &Cancel);
    }
    // Whether a record naming Target with a TTL of 0 (left) or not arrived.
    bool Saw(const std::wstring& Target, bool Left = false) const
    {
        std::lock_guard<std::mutex> L(Lock);
        for (const auto& P : Records)
            if (P.Target == Target && (P.Ttl == 0) == Left)
                return true;
        return false;
    }
    std::vector<DWORD> FailuresSeen() const
    {
        std::lock_guard<std::mutex> L(Lock);
        return Failures;
    }
    static VOID WINAPI Callback(DWORD Status, PVOID Context, PDNS_RECORD Records)
    {
        auto* Self = static_cast<BrowseCall*>(Context);
        {
            std::lock_guard<std::mutex> L(Self->Lock);
            // A single call may carry both a failure status and records, and both are recorded.
            if (Status != 0)
                Self->Failures.push_back(Status);
            for (PDNS_RECORD R = Records; R; R = R->pNext)
                if (R->wType == DNS_TYPE_PTR)
                    Self->Records.push_back({R->pName, R->Data.PTR.pNameHost, R->dwTtl});
        }
        if (Records)
            DnsFree(Records, DnsFreeRecordList);
    }
};

struct ResolveCall {
    mutable std::mutex Lock;
    int Calls = 0;
    DWORD Status = 0;
    bool HadInstance = false;
    std::wstring InstanceName, HostName;
    std::optional<IP4_ADDRESS> Ip4;
    WORD Port = 0;
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> Properties;
    DNS_SERVICE_CANCEL Cancel{};
    std::wstring Query;

    DNS_STATUS Start(const std::wstring& Name)
    {
        // The name is kept in the member so the request's QueryName points at storage that lives
        // as long as this object, not the caller's argument.
        Query = Name;
        DNS_SERVICE_RESOLVE_REQUEST R{};
        R.Version = DNS_QUERY_REQUEST_VERSION1;
        R.QueryName = Query.data();
        R.pResolveCompletionCallback = &ResolveCall::Callback;
        R.pQueryContext = this;
        return DnsServiceResolve(&R, &Cancel);
    }
    int CallCount() const
    {
        std::lock_guard<std::mutex> L(Lock);
        return Calls;
    }
    static VOID WINAPI Callback(DWORD Status, PVOID Context, PDNS_SERVICE_INSTANCE I)
    {
        auto* Self = static_cast<ResolveCall*>(Context);
        std::lock_guard<std::mutex> L(Self->Lock);
        // Every callback is counted, so a second one shows up as Calls == 2. Status and
        // HadInstance always reflect the latest callback.
        ++Self->Calls;
        Self->Status = Status;
        Self->HadInstance = I != nullptr;
        if (I) {
            Self->InstanceName = I->pszInstanceName;
            Self->HostName = I->pszHostName;
            if (I->ip4Address)
                Self->Ip4 = *I->ip4Address;
            Self->Port = I->wPort;
            for (DWORD k = 0; k < I->dwPropertyCount; ++k)
                Self->Properties.push_back(
                    {I->keys[k], I->values[k] ? std::optional<std::wstring>(I->values[k]) : std::nullopt});
            DnsServiceFreeInstance(I);
        }
    }
};

} // namespace tsrtest

// The DNS-SD client of windns.h over an embedded avahi-core responder that
// publishes nothing. avahi's callbacks run on its poll thread; the caller's
// callbacks run on one dispatcher thread of their own, so a caller may
// cancel or start requests from inside a callback.
#include "records.h"
#include "server.h"

#include <standin/mdns.h>
#include <standin/text.h>

#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/lookup.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace standin::mdns {

namespace {

// Numeric DNS_STATUS values returned alongside the windns.h constants; PtrTtl is the TTL put on
// the PTR record of an instance that appeared.
constexpr DNS_STATUS ErrorOutOfMemory = 14;
constexpr DNS_STATUS ErrorInvalidParameter = 87;
constexpr DNS_STATUS ErrorCancelled = 1223;
constexpr DNS_STATUS DnsServerFailure = 9002;
constexpr DWORD PtrTtl = 4500;

// Lowercases byte by byte, so the result has the same length and offsets as the input;
// SplitInstance searches the lowered copy and cuts the original at the same positions.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Strips one trailing dot, so "local." and "local" split alike.
std::string DropDot(std::string s)
{
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// "_svc._proto.domain" -> type "_svc._proto" and domain.
bool SplitServiceType(const std::string& Query, std::string* Type, std::string* Domain)
{
    // The type is the first two labels and the domain is the rest. For "_http._tcp.local." First
    // is 5 and Second is 10, giving Type "_http._tcp" and Domain "local". A query with fewer than
    // three labels, or with an empty domain, is rejected.
    const std::string Q = DropDot(Query);
    const size_t First = Q.find('.');
    if (First == std::string::npos)
        return false;
    const size_t Second = Q.find('.', First + 1);
    if (Second == std::string::npos)
        return false;
    *Type = Q.substr(0, Second);
    *Domain = Q.substr(Second + 1);
    // avahi's strict check constrains the type's form, so a query whose first two labels are not a
    // service type fails here.
    return avahi_is_valid_service_type_strict(Type->c_str()) && !Domain->empty() &&
           avahi_is_valid_domain_name(Domain->c_str());
}

// "instance._svc._proto.domain": the instance is everything before the
// service type, dots included, so the last "._udp." or "._tcp." and the
// label before it delimit it.
bool SplitInstance(const std::string& Query, std::string* Name, std::string* Type, std::string* Domain)
{
    const std::string Q = DropDot(Query);
    const std::string L = Lower(Q);
    // The later of the two protocol markers wins. For "My.Printer._ipp._tcp.local", Proto is 15
    // and Service below is 10. That gives Name "My.Printer", Type the nine bytes from 11,
    // "_ipp._tcp", and Domain from 21, "local".
    size_t Proto = L.rfind("._udp.");
    const size_t Tcp = L.rfind("._tcp.");
    if (Proto == std::string::npos || (Tcp != std::string::npos && Tcp > Proto))
        Proto = Tcp;
    // A Proto of 0 would leave nothing before the marker, and it would make Proto - 1 wrap.
    if (Proto == std::string::npos || Proto == 0)
        return false;
    const size_t Service = L.rfind("._", Proto - 1);
    // A Service of 0 means the query starts with the service label, so there is no instance name.
    if (Service == std::string::npos || Service == 0)
        return false;
    *Name = Q.substr(0, Service);
    *Type = Q.substr(Service + 1, Proto + 5 - (Service + 1));
    *Domain = Q.substr(Proto + 6);
    return avahi_is_valid_service_name(Name->c_str()) && avahi_is_valid_service_type_strict(Type->c_str()) &&
           !Domain->empty() && avahi_is_valid_domain_name(Domain->c_str());
}

// Joins the three parts with dots; a null part becomes empty, but its dots stay.
std::wstring FullName(const char* Name, const char* Type, const char* Domain)
{
    return standin::text::WideFromUtf8(std::string(Name ? Name : "") + "." + (Type ? Type : "") + "." + (Domain ? Domain : ""));
}

// One pending browse or resolve. It is owned by shared pointers in m_Requests and in posted
// callbacks, while avahi holds only its raw address as userdata. Browser or Resolver is the avahi
// object that calls back with it, and it is freed under the poll lock.
struct Request {
    uint64_t Id = 0;
    bool IsBrowse = false;
    PDNS_SERVICE_BROWSE_CALLBACK BrowseCallback = nullptr;
    PDNS_SERVICE_RESOLVE_COMPLETE ResolveCallback = nullptr;
    void* Context = nullptr;
    std::wstring QueryName;
    AvahiSServiceBrowser* Browser = nullptr;
    AvahiSServiceResolver* Resolver = nullptr;
};

// Runs the caller's callbacks, in the order they were posted.
class Dispatcher {
public:
    // Clears m_Stop, so a dispatcher stopped by Reset runs again when the engine restarts.
    void Start()
    {
        std::lock_guard<std::mutex> L(m_Lock);
        m_Stop = false;
        m_Thread = std::thread([this] { Run(); });
    }
    void Post(std::function<void()> F)
    {
        {
            std::lock_guard<std::mutex> L(m_Lock);
            m_Queue.push_back(std::move(F));
        }
        // Notifying after the lock is released lets the woken thread take the lock at once.
        m_Wake.notify_one();
    }
    // Runs what is queued, then ends the thread.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> L(m_Lock);
            if (!m_Thread.joinable())
                return;
            m_Stop = true;
        }
        m_Wake.notify_one();
        // A callback that calls Reset runs on this very thread, and a thread cannot join itself.
        // So the thread is detached and left to drain the queue and return.
        if (m_Thread.get_id() == std::this_thread::get_id())
            m_Thread.detach();
        else
            m_Thread.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> L(m_Lock);
        for (;;) {
            // Waits for work or for a stop. Once stopped, it keeps popping until the queue is
            // empty, so every callback posted before Stop still runs.
            m_Wake.wait(L, [&] { return m_Stop || !m_Queue.empty(); });
            if (m_Queue.empty())
                return;
            auto F = std::move(m_Queue.front());
            m_Queue.pop_front();
            // The lock is released while the callback runs, so the callback can post, cancel or
            // start requests without deadlocking.
            L.unlock();
            F();
            L.lock();
        }
    }
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<std::function<void()>> m_Queue;
    std::thread m_Thread;
    bool m_Stop = false;
};

class Client {
public:
    static Client& Get()
    {
        // Never destroyed: callbacks may still be due while statics go. The
        // engine itself ends at exit, after the callbacks already due.
        static Client* C = [] {
            auto* P = new Client;
            // Registered once, on first use, so exit stops the engine and then drains the
            // callbacks already posted.
            std::atexit([] { Get().Reset(); });
            return P;
        }();
        return *C;
    }

    // Validates the request, parses the service type, starts the engine if needed and creates an
    // avahi browser. On success the handle holds the request's id and DNS_REQUEST_PENDING is
    // returned; records arrive later through OnBrowse.
    DNS_STATUS Browse(PDNS_SERVICE_BROWSE_REQUEST Req, PDNS_SERVICE_CANCEL Cancel)
    {
        if (!Req || !Cancel || Req->Version != DNS_QUERY_REQUEST_VERSION1 || !Req->QueryName || !Req->pBrowseCallback)
            return ErrorInvalidParameter;
        const std::wstring Query = Req->QueryName;
        std::string Type, Domain;
        if (!SplitServiceType(standin::text::Utf8FromWide(Query), &Type, &Domain))
            return ErrorInvalidParameter;
        auto R = std::make_shared<Request>();
        R->IsBrowse = true;
        R->BrowseCallback = Req->pBrowseCallback;
        R->Context = Req->pQueryContext;
        R->QueryName = Query;
        // Held for the whole call so that Reset cannot stop the engine between EnsureStarted and
        // the use of m_Server. Locks are always taken in this order: start lock, poll lock, then
        // m_Lock.
        std::lock_guard<std::mutex> Start(m_StartLock);
        if (!EnsureStarted())
            return DnsServerFailure;
        m_Server->Lock();
        // The request is registered before the poll lock is released. avahi's callbacks need that
        // lock, so none can reach OnBrowse before Running is able to find the request.
        R->Browser = avahi_s_service_browser_new(m_Server->Get(), Interface(Req->InterfaceIndex), AVAHI_PROTO_INET,
                                                 Type.c_str(), Domain.c_str(), AvahiLookupFlags(0), &OnBrowse, R.get());
        // If avahi refuses to create the browser, for example for an unknown interface index, the
        // result is an invalid parameter and nothing is registered.
        const DNS_STATUS Result = R->Browser ? Register(R, Cancel) : ErrorInvalidParameter;
        m_Server->Unlock();
        return Result;
    }

    // Works like Browse, but with a one-shot resolver. The completion comes from OnResolve, from
    // Cancel, or right away for a name no instance can have.
    DNS_STATUS Resolve(PDNS_SERVICE_RESOLVE_REQUEST Req, PDNS_SERVICE_CANCEL Cancel)
    {
        if (!Req || !Cancel || Req->Version != DNS_QUERY_REQUEST_VERSION1 || !Req->QueryName ||
            !Req->pResolveCompletionCallback)
            return ErrorInvalidParameter;
        std::string Name, Type, Domain;
        // The name is parsed before the engine starts. An invalid name is reported only once the
        // engine is running, through the dispatcher like any other result.
        const bool Valid = SplitInstance(standin::text::Utf8FromWide(Req->QueryName), &Name, &Type, &Domain);
        auto R = std::make_shared<Request>();
        R->ResolveCallback = Req->pResolveCompletionCallback;
        R->Context = Req->pQueryContext;
        std::lock_guard<std::mutex> Start(m_StartLock);
        if (!EnsureStarted())
            return DnsServerFailure;
        if (!Valid) {
            // No instance can have this name (an empty or over-long label,
            // no service type): answered at once, as a name that does not
            // exist. The handle cancels nothing.
            {
                std::lock_guard<std::mutex> L(m_Lock);
                // Uses up an id without registering a request. A later Cancel finds nothing, yet
                // still returns success because the handle is nonzero.
                Cancel->reserved = reinterpret_cast<PVOID>(uintptr_t(m_NextId++));
            }
            m_Dispatch.Post([R] { R->ResolveCallback(DNS_ERROR_RCODE_NAME_ERROR, R->Context, nullptr); });
            return DNS_REQUEST_PENDING;
        }
        m_Server->Lock();
        // IPv4 only: the address must be one a UDP socket of the sender can reach.
        R->Resolver = avahi_s_service_resolver_new(m_Server->Get(), Interface(Req->InterfaceIndex), AVAHI_PROTO_INET,
                                                   Name.c_str(), Type.c_str(), Domain.c_str(), AVAHI_PROTO_INET,
                                                   AvahiLookupFlags(0), &OnResolve, R.get());
        // A resolver that avahi refuses is reported as an invalid parameter and leaves nothing
        // registered.
        const DNS_STATUS Result = R->Resolver ? Register(R, Cancel) : ErrorInvalidParameter;
        m_Server->Unlock();
        return Result;
    }

    // Removes the request only if its kind matches Browse, so a resolve handle passed to the
    // browse cancel leaves that resolve running. The avahi object is freed under the poll lock, so
    // no avahi callback for it can follow. ErrorCancelled is queued behind any results already
    // posted.
    DNS_STATUS Cancel(PDNS_SERVICE_CANCEL Handle, bool Browse)
    {
        if (!Handle)
            return ErrorInvalidParameter;
        const uint64_t Id = reinterpret_cast<uintptr_t>(Handle->reserved);
        std::lock_guard<std::mutex> Start(m_StartLock);
        // Before the engine's first start, no handle can have been issued.
        if (!m_Server)
            return ErrorInvalidParameter;
        m_Server->Lock();
        std::shared_ptr<Request> R;
        {
            std::lock_guard<std::mutex> L(m_Lock);
            auto It = m_Requests.find(Id);
            if (It != m_Requests.end() && It->second->IsBrowse == Browse) {
                R = It->second;
                m_Requests.erase(It);
            }
        }
        if (R) {
            if (R->Browser)
                avahi_s_service_browser_free(R->Browser);
            if (R->Resolver)
                avahi_s_service_resolver_free(R->Resolver);
            R->Browser = nullptr;
            R->Resolver = nullptr;
            m_Dispatch.Post([R] {
                if (R->IsBrowse)
                    R->BrowseCallback(ErrorCancelled, R->Context, nullptr);
                else
                    R->ResolveCallback(ErrorCancelled, R->Context, nullptr);
            });
        }
        m_Server->Unlock();
        // A resolution that already completed has had its one callback;
        // cancelling it is not an error.
        Handle->reserved = nullptr;
        // The handle was zeroed above, so cancelling it a second time gives Id 0 and
        // ErrorInvalidParameter. A first cancel of handle 5 whose request already finished returns
        // 0.
        return R || Id != 0 ? 0 : ErrorInvalidParameter;
    }

    // Stops the engine once the start lock is released, drops every pending request without a
    // callback, then stops the dispatcher. A later Browse or Resolve starts everything afresh.
    void Reset()
    {
        std::unique_ptr<Server> S;
        {
            std::lock_guard<std::mutex> Start(m_StartLock);
            S = std::move(m_Server);
        }
        if (S)
            S->Stop(); // no avahi callback after this
        {
            std::lock_guard<std::mutex> L(m_Lock);
            m_Requests.clear();
        }
        // Done last, so callbacks posted before the engine stopped are still delivered.
        m_Dispatch.Stop();
    }

private:
    // Index 0 means any interface; other indices go to avahi unchanged.
    static AvahiIfIndex Interface(ULONG Index) { return Index == 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(Index); }

    // The caller holds m_StartLock. The responder uses default options, so it publishes nothing,
    // and it runs on the interfaces MachineInterfaces lists. The error text is dropped and the
    // caller reports DnsServerFailure. The dispatcher starts only after the responder does.
    bool EnsureStarted()
    {
        if (m_Server)
            return true;
        auto S = std::make_unique<Server>();
        Server::Options O;
        O.Interfaces = MachineInterfaces();
        std::string Error;
        if (!S->Start(O, &Error))
            return false;
        m_Dispatch.Start();
        m_Server = std::move(S);
        return true;
    }

    // The caller holds the poll lock. Ids start at 1 and only grow, so a handle holding 0 never
    // names a request.
    DNS_STATUS Register(const std::shared_ptr<Request>& R, PDNS_SERVICE_CANCEL Cancel)
    {
        std::lock_guard<std::mutex> L(m_Lock);
        R->Id = m_NextId++;
        m_Requests[R->Id] = R;
        Cancel->reserved = reinterpret_cast<PVOID>(uintptr_t(R->Id));
        return DNS_REQUEST_PENDING;
    }

    // The request behind an avahi callback, while it is still running.
    std::shared_ptr<Request> Running(const Request* Raw)
    {
        // Matching the stored pointer as well as the id makes this return null for a request that
        // Cancel or Finish has already removed.
        std::lock_guard<std::mutex> L(m_Lock);
        auto It = m_Requests.find(Raw->Id);
        return It != m_Requests.end() && It->second.get() == Raw ? It->second : nullptr;
    }

    // Works like Running but also removes the entry. Whichever of OnResolve, a browse failure or
    // Cancel gets the request first delivers its final callback.
    std::shared_ptr<Request> Finish(const Request* Raw)
    {
        std::lock_guard<std::mutex> L(m_Lock);
        auto It = m_Requests.find(Raw->Id);
        if (It == m_Requests.end() || It->second.get() != Raw)
            return nullptr;
        auto R = It->second;
        m_Requests.erase(It);
        return R;
    }

    // On the poll thread, lock held.
    static void OnBrowse(AvahiSServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent Event, const char* Name,
                         const char* Type, const char* Domain, AvahiLookupResultFlags, void* Ctx)
    {
        // Each NEW or REMOVE event becomes one PTR record from the query name to the instance's
        // full name, with TTL 0 for a removal. A FAILURE ends the browse with DnsServerFailure,
        // and any other event is ignored.
        auto& C = Get();
        auto* Raw = static_cast<Request*>(Ctx);
        if (Event == AVAHI_BROWSER_NEW || Event == AVAHI_BROWSER_REMOVE) {
            auto R = C.Running(Raw);
            if (!R)
                return;
            PDNS_RECORD Record = NewPtrRecord(R->QueryName, FullName(Name, Type, Domain),
                                              Event == AVAHI_BROWSER_NEW ? PtrTtl : 0);
            // If the record cannot be allocated, the event is dropped.
            if (Record)
                C.m_Dispatch.Post([R, Record] { R->BrowseCallback(0, R->Context, Record); });
        } else if (Event == AVAHI_BROWSER_FAILURE) {
            auto R = C.Finish(Raw);
            if (!R)
                return;
            avahi_s_service_browser_free(R->Browser);
            R->Browser = nullptr;
            C.m_Dispatch.Post([R] { R->BrowseCallback(DnsServerFailure, R->Context, nullptr); });
        }
    }

    static void OnResolve(AvahiSServiceResolver* Resolver, AvahiIfIndex Interface, AvahiProtocol,
                          AvahiResolverEvent Event, const char* Name, const char* Type, const char* Domain,
                          const char* HostName, const AvahiAddress* Address, uint16_t Port, AvahiStringList* Txt,
                          AvahiLookupResultFlags, void* Ctx)
    {
        auto& C = Get();
        // Finish removes the request, so this is its one completion and Cancel can no longer find
        // it.
        auto R = C.Finish(static_cast<Request*>(Ctx));
        if (!R)
            return;
        // The strings of the answer belong to the resolver: it is freed last.
        R->Resolver = nullptr;
        if (Event != AVAHI_RESOLVER_FOUND) {
            avahi_s_service_resolver_free(Resolver);
            // No answer in avahi's own time: as far as multicast DNS can
            // tell, no such instance.
            C.m_Dispatch.Post([R] { R->ResolveCallback(DNS_ERROR_RCODE_NAME_ERROR, R->Context, nullptr); });
            return;
        }
        InstanceData D;
        D.InstanceName = FullName(Name, Type, Domain);
        D.HostName = standin::text::WideFromUtf8(HostName ? HostName : "");
        // Only an IPv4 address is kept; otherwise Ip4 stays empty and the instance carries no
        // address.
        if (Address && Address->proto == AVAHI_PROTO_INET)
            D.Ip4 = Address->data.ipv4.address;
        D.Port = Port;
        // avahi's unspecified interface is negative, and it is reported as 0.
        D.InterfaceIndex = Interface > 0 ? DWORD(Interface) : 0;
        // avahi keeps a received list last string first.
        AvahiStringList* InOrder = avahi_string_list_reverse(avahi_string_list_copy(Txt));
        for (AvahiStringList* T = InOrder; T; T = avahi_string_list_get_next(T)) {
            const std::string S(reinterpret_cast<const char*>(avahi_string_list_get_text(T)),
                                avahi_string_list_get_size(T));
            if (S.empty())
                continue;
            const size_t Eq = S.find('=');
            if (Eq == std::string::npos)
                D.Properties.push_back({standin::text::WideFromUtf8(S), std::nullopt});
            else
                D.Properties.push_back({standin::text::WideFromUtf8(S.substr(0, Eq)), standin::text::WideFromUtf8(S.substr(Eq + 1))});
        }
        avahi_string_list_free(InOrder);
        avahi_s_service_resolver_free(Resolver);
        PDNS_SERVICE_INSTANCE I = NewInstance(D);
        // A failed allocation still completes the request, with ErrorOutOfMemory and no instance.
        const DWORD Status = I ? 0 : ErrorOutOfMemory;
        C.m_Dispatch.Post([R, I, Status] { R->ResolveCallback(Status, R->Context, I); });
    }

    std::mutex m_StartLock; // the engine's start and end, and requests against it
    std::unique_ptr<Server> m_Server;
    std::mutex m_Lock; // m_Requests; taken after the poll lock
    std::map<uint64_t, std::shared_ptr<Request>> m_Requests;
    // The next id to hand out, shared by registered requests and by handles for invalid resolve
    // names.
    uint64_t m_NextId = 1;
    Dispatcher m_Dispatch;
};

} // namespace

// Shuts the engine down now; the next request starts it again.
void ResetClient()
{
    Client::Get().Reset();
}

} // namespace standin::mdns

using standin::mdns::Client;

// The four exported functions forward to the single Client. The two cancel functions differ only
// in the request kind they accept.
DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel)
{
    return Client::Get().Browse(pRequest, pCancel);
}

DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle)
{
    return Client::Get().Cancel(pCancelHandle, true);
}

DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel)
{
    return Client::Get().Resolve(pRequest, pCancel);
}

DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle)
{
    return Client::Get().Cancel(pCancelHandle, false);
}

// Receiver discovery: browsing for "_tessora._udp.local" instances and
// resolving them with the DNS-SD client, for `tsrctl list` and for choosing
// a receiver by name.
#include "discovery.h"

#include <windns.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const WCHAR* ServiceName = L"_tessora._udp.local";
// Carries the leading dot, so stripping it from "Den._tessora._udp.local" leaves "Den".
constexpr const WCHAR* ServiceSuffix = L"._tessora._udp.local";
// BrowseReceivers sleeps for this long while answers arrive, then cancels the browse.
constexpr DWORD BrowseMs = 2000;
// CommandList resolves names one after another, so a full list of 16 unanswered names can take
// about 16 s.
constexpr DWORD ListResolveMs = 1000;
constexpr DWORD ByNameResolveMs = 3000;
// The cap CollectInstanceNames keeps; later distinct names are dropped.
constexpr size_t MaxInstances = 16;

WCHAR Fold(WCHAR c)
{
    // Folds to lower case, ASCII A to Z only.
    return c >= L'A' && c <= L'Z' ? WCHAR(c - L'A' + L'a') : c;
}

// Filled by the browse callback, read once by the main thread. It lives
// for the whole process: the browse may call back briefly after the cancel.
struct BrowseCollector {
    std::mutex Lock;
    std::vector<std::wstring> Names;
};

BrowseCollector g_Collector;

// Names are added only when Status is 0, and the record list is freed here whatever the status.
VOID WINAPI BrowseCallback(DWORD Status, PVOID Context, PDNS_RECORD Records)
{
    auto* Collector = static_cast<BrowseCollector*>(Context);
    if (Status == 0) {
        // Locked because the callback runs while the main thread may be clearing or copying Names.
        std::lock_guard<std::mutex> Guard(Collector->Lock);
        CollectInstanceNames(Records, &Collector->Names);
    }
    if (Records)
        DnsFree(Records, DnsFreeRecordList);
}

// Shared by the waiting thread and the resolve callback; whichever drops
// the last reference frees it, so a callback after the waiter gave up is
// harmless.
struct ResolveContext {
    // One reference for the waiting thread and one for the callback.
    std::atomic<int> References{2};
    std::mutex Lock;
    std::condition_variable Signalled;
    bool Done = false;
    // Stays as the result when the callback never sets it.
    DWORD Status = ERROR_TIMEOUT;
    ResolvedReceiver Result;
};

void Release(ResolveContext* Context)
{
    // fetch_sub returns the value before the decrement, so 1 means this caller held the last
    // reference.
    if (Context->References.fetch_sub(1) == 1)
        delete Context;
}

VOID WINAPI ResolveCallback(DWORD Status, PVOID Context, PDNS_SERVICE_INSTANCE Instance)
{
    auto* C = static_cast<ResolveContext*>(Context);
    {
        std::lock_guard<std::mutex> Guard(C->Lock);
        C->Status = Status;
        // On failure, Result keeps its default-constructed value.
        if (Status == 0 && Instance)
            C->Result = ReceiverFromInstance(*Instance);
        // Done is set under the lock so the waiter's predicate cannot miss it.
        C->Done = true;
    }
    if (Instance)
        DnsServiceFreeInstance(Instance);
    C->Signalled.notify_all();
    // The context may be deleted by this call, so nothing touches C afterwards.
    Release(C);
}

} // namespace

bool EqualIgnoringCase(const std::wstring& A, const std::wstring& B)
{
    // Different lengths fail at once; otherwise units are compared after folding.
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (Fold(A[i]) != Fold(B[i]))
            return false;
    return true;
}

void CollectInstanceNames(const DNS_RECORD* Records, std::vector<std::wstring>* Names)
{
    for (const DNS_RECORD* R = Records; R; R = R->pNext) {
        // Records of other types, and PTR records without a target name, are skipped.
        if (R->wType != DNS_TYPE_PTR || !R->Data.PTR.pNameHost)
            continue;
        const std::wstring Name = InstanceNameFromDnsName(R->Data.PTR.pNameHost);
        // Empty names are skipped, and once 16 are held every further name is ignored, but the
        // walk continues.
        if (Name.empty() || Names->size() >= MaxInstances)
            continue;
        bool Known = false;
        for (const auto& Existing : *Names)
            Known = Known || EqualIgnoringCase(Existing, Name);
        if (!Known)
            Names->push_back(Name);
    }
}

std::wstring InstanceNameFromDnsName(const WCHAR* DnsName)
{
    std::wstring Name = DnsName;
    // Only one trailing dot is removed.
    if (!Name.empty() && Name.back() == L'.')
        Name.pop_back();
    const std::wstring Suffix = ServiceSuffix;
    // The name must be strictly longer than the suffix, so a name equal to the suffix alone is
    // returned unchanged rather than empty.
    if (Name.size() > Suffix.size() && EqualIgnoringCase(Name.substr(Name.size() - Suffix.size()), Suffix))
        Name.resize(Name.size() - Suffix.size());
    return Name;
}

uint32_t TxtNumber(const WCHAR* Value)
{
    if (!Value)
        return 0;
    // Converted to UTF-8 for strtoll; any non-digit after the number, ASCII or not, leaves End
    // short of the terminator, and the result is 0.
    const std::string Text = Utf8(std::wstring(Value));
    const char* Begin = Text.c_str();
    char* End = nullptr;
    errno = 0;
    long long N = std::strtoll(Begin, &End, 10);
    // "1" gives 1, while "1x", "" and "x" give 0.
    if (End == Begin || *End != '\0')
        return 0;
    // The conversion of a 32-bit long: out of range saturates.
    N = N > INT32_MAX ? INT32_MAX : N < INT32_MIN ? INT32_MIN : N;
    return uint32_t(int32_t(N));
}

ResolvedReceiver ReceiverFromInstance(const DNS_SERVICE_INSTANCE& Instance)
{
    ResolvedReceiver R;
    if (Instance.pszInstanceName)
        R.Name = InstanceNameFromDnsName(Instance.pszInstanceName);
    // Without an IPv4 address, both the address and the port keep their default values.
    if (Instance.ip4Address) {
        std::memcpy(R.Receiver.ReceiverAddress, Instance.ip4Address, sizeof(R.Receiver.ReceiverAddress));
        R.Receiver.ReceiverPort = Instance.wPort;
    }
    // The loop also stops at once when keys is null; a null values array or entry reads as empty
    // text.
    for (DWORD i = 0; i < Instance.dwPropertyCount && Instance.keys; ++i) {
        if (!Instance.keys[i])
            continue;
        const std::wstring Key = Instance.keys[i];
        const WCHAR* Value = Instance.values ? Instance.values[i] : nullptr;
        const std::wstring Text = Value ? Value : L"";
        // Unknown keys are ignored, and a repeated key overwrites the earlier one.
        if (EqualIgnoringCase(Key, L"id"))
            R.Id = Text;
        else if (EqualIgnoringCase(Key, L"model"))
            R.Model = Text;
        else if (EqualIgnoringCase(Key, L"txtvers"))
            R.TxtVers = TxtNumber(Text.c_str());
        else if (EqualIgnoringCase(Key, L"pv"))
            R.Pv = TxtNumber(Text.c_str());
    }
    return R;
}

DWORD BrowseReceivers(std::vector<std::wstring>* Names)
{
    DNS_SERVICE_BROWSE_REQUEST Request{};
    Request.Version = DNS_QUERY_REQUEST_VERSION1;
    Request.InterfaceIndex = 0;
    Request.QueryName = ServiceName;
    Request.pBrowseCallback = BrowseCallback;
    Request.pQueryContext = &g_Collector;
    {
        // What an earlier browse of this process collected is not this one's.
        std::lock_guard<std::mutex> Guard(g_Collector.Lock);
        // Late callbacks from an earlier cancelled browse can still add names after this clear.
        g_Collector.Names.clear();
    }
    DNS_SERVICE_CANCEL Cancel{};
    const DNS_STATUS Result = DnsServiceBrowse(&Request, &Cancel);
    // Any status other than pending means no browse is running, so the status is returned as the
    // error.
    if (Result != DNS_REQUEST_PENDING)
        return DWORD(Result);
    std::this_thread::sleep_for(std::chrono::milliseconds(BrowseMs));
    DnsServiceBrowseCancel(&Cancel);
    // The copy is taken under the lock after the cancel, so a callback arriving later changes
    // g_Collector but not Names.
    std::lock_guard<std::mutex> Guard(g_Collector.Lock);
    *Names = g_Collector.Names;
    return 0;
}

DWORD ResolveReceiver(const std::wstring& Name, DWORD LimitMs, ResolvedReceiver* Out)
{
    // QueryName points into Query, which lives until this function returns.
    std::wstring Query = Name + ServiceSuffix;
    auto* Context = new ResolveContext;
    DNS_SERVICE_RESOLVE_REQUEST Request{};
    Request.Version = DNS_QUERY_REQUEST_VERSION1;
    Request.InterfaceIndex = 0;
    Request.QueryName = Query.data();
    Request.pResolveCompletionCallback = ResolveCallback;
    Request.pQueryContext = Context;
    DNS_SERVICE_CANCEL Cancel{};
    const DNS_STATUS Result = DnsServiceResolve(&Request, &Cancel);
    if (Result != DNS_REQUEST_PENDING) {
        // Both references are dropped here, which deletes the context.
        Release(Context); // no callback will come
        Release(Context);
        return DWORD(Result);
    }
    DWORD Status = ERROR_TIMEOUT;
    bool Done;
    {
        std::unique_lock<std::mutex> Guard(Context->Lock);
        // The predicate covers a callback that finished before the wait began, as well as spurious
        // wakeups; wait_for returns its final value.
        Done = Context->Signalled.wait_for(Guard, std::chrono::milliseconds(LimitMs), [&] { return Context->Done; });
        if (Done) {
            Status = Context->Status;
            if (Status == 0)
                *Out = Context->Result;
        }
    }
    // After a timeout, a callback may still arrive; its Release then frees the context.
    if (!Done)
        DnsServiceResolveCancel(&Cancel);
    Release(Context);
    return Status;
}

// Returns 0 with Out filled, or prints why and returns 1; Out is cleared first, so a failure
// leaves it empty.
int ResolveReceiverByName(const std::wstring& Name, ResolvedReceiver* Out)
{
    *Out = {};
    ResolvedReceiver R;
    const DWORD Result = ResolveReceiver(Name, ByNameResolveMs, &R);
    const std::string Text = Utf8(Name);
    // A timeout, a name error, or an answer without an IPv4 address are all reported as not found.
    if (Result == DWORD(ERROR_TIMEOUT) || Result == DWORD(DNS_ERROR_RCODE_NAME_ERROR) ||
        (Result == 0 && !AddressIsSet(R.Receiver.ReceiverAddress))) {
        PrintErr("没有找到接收端「%s」：tsrctl list 看看有哪些（名字要完全一致）\n", Text.c_str());
        return 1;
    }
    if (Result != 0) {
        PrintErr("解析「%s」失败（错误 %lu）；可以改用 tsrctl receiver IPv4\n", Text.c_str(), static_cast<unsigned long>(Result));
        return 1;
    }
    // Only txtvers 1 with pv 1 is accepted; absent keys parse as 0 and are rejected.
    if (R.TxtVers != 1 || R.Pv != 1) {
        PrintErr("「%s」的协议版本（txtvers %u，pv %u）与本机不同，不能使用\n", Text.c_str(), R.TxtVers, R.Pv);
        return 1;
    }
    *Out = R;
    return 0;
}

// Returns 1 only when the browse fails. Names that did not resolve, lacked an address or have
// another version are only counted.
int CommandList()
{
    std::vector<std::wstring> Names;
    const DWORD Browse = BrowseReceivers(&Names);
    if (Browse != 0) {
        PrintErr("浏览 %s 失败（错误 %ld）\n", "_tessora._udp.local", static_cast<long>(Browse));
        return 1;
    }
    unsigned Listed = 0, OtherVersion = 0, NoAddress = 0;
    for (const auto& Name : Names) {
        ResolvedReceiver R;
        const DWORD Result = ResolveReceiver(Name, ListResolveMs, &R);
        // Each name gets its own 1 s limit, one after another.
        if (Result != 0 || !AddressIsSet(R.Receiver.ReceiverAddress)) {
            ++NoAddress;
        } else if (R.TxtVers == 1 && R.Pv == 1) {
            PrintOut("%-32s %-21s %-24s pv %u\n", Utf8(Name).c_str(), FormatAddress(R.Receiver.ReceiverAddress, R.Receiver.ReceiverPort).Text,
                     R.Model.empty() ? "-" : Utf8(R.Model).c_str(), R.Pv);
            ++Listed;
        } else {
            ++OtherVersion;
        }
    }
    // When names were found but none listed, only the count lines below explain why.
    if (Names.empty())
        PrintOut("局域网里没有找到接收端（接收端开着 Tessora 音源、与这台电脑在同一网段时才能找到；这台电脑的网络如果设成了「公用网络」，改成「专用网络」再试）\n");
    if (OtherVersion > 0)
        PrintOut("另有 %u 台协议版本与本机不同，没有列出\n", OtherVersion);
    if (NoAddress > 0)
        PrintOut("另有 %u 台没有在 %lu ms 内给出 IPv4 地址，没有列出\n", NoAddress, static_cast<unsigned long>(ListResolveMs));
    if (Listed > 0)
        PrintOut("选定：以管理员身份运行 tsrctl receiver <名字>（名字含空格时加引号）\n");
    return 0;
}

// Pool: zero-filled blocks accounted per tag, with the checks of a checked
// kernel (tag on free, double free, paged pool above APC_LEVEL) and fault
// injection for tests.
#include "kernel_private.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace standin {
namespace {

// Parameter 1 of BAD_POOL_CALLER, saying what was wrong.
constexpr ULONG_PTR PoolFreedTwice = 0x07;
constexpr ULONG_PTR PoolWrongTag = 0x0A;
constexpr ULONG_PTR PoolBadIrql = 0x08;
constexpr ULONG_PTR PoolBadFlags = 0x0B;
constexpr ULONG_PTR PoolNotAllocated = 0x46;
// Only the latest 4096 freed addresses are kept; an older double free is reported as an address
// that is not a pool block.
constexpr size_t RememberedFrees = 4096;
// Fill for blocks asked for uninitialized, so they do not come back zeroed like all the others.
constexpr uint8_t UninitializedFill = 0xCD;

// What Free needs from a live block: its tag to check, its size to account, and whether it is
// paged for the IRQL rule.
struct Block {
    ULONG Tag;
    SIZE_T Bytes;
    bool Paged;
};

struct Pool {
    std::mutex Lock;
    std::unordered_map<void*, Block> Live;
    // Usage is kept per tag in tag order; an entry stays when its blocks drop to zero.
    std::map<ULONG, pool::TagUsage> Usage;
    // Recently freed addresses, to tell a double free from a wild pointer.
    std::unordered_set<void*> Freed;
    std::deque<void*> FreedOrder;
    ULONG64 Allocations = 0;
    ULONG64 Injected = 0;
    // Counts down on each allocation that matches NthTag, where tag 0 matches any tag; the
    // allocation that brings it to zero fails.
    ULONG64 NthCountdown = 0; // 0: off
    ULONG NthTag = 0;
    std::unordered_set<ULONG> FailingTags;
};

Pool& ThePool()
{
    static auto* pool = new Pool; // lives until the process ends
    return *pool;
}

// Tags in FailingTags always fail. Example: FailNthAllocation(3, 0) lets two allocations of any
// tag through and fails the third, after which the countdown is off.
bool InjectFailureLocked(Pool& p, ULONG tag)
{
    if (p.FailingTags.count(tag))
        return true;
    if (p.NthCountdown != 0 && (p.NthTag == 0 || p.NthTag == tag)) {
        if (--p.NthCountdown == 0)
            return true;
    }
    return false;
}

PVOID Allocate(POOL_FLAGS flags, SIZE_T bytes, ULONG tag)
{
    auto& p = ThePool();
    {
        // Injection is decided under the lock, which is then dropped while memory is allocated and
        // filled, and taken again to record the block.
        std::lock_guard guard(p.Lock);
        if (InjectFailureLocked(p, tag)) {
            ++p.Injected;
            return nullptr;
        }
    }
    // Cache-aligned requests get 64-byte alignment, all others 16.
    const size_t align = (flags & POOL_FLAG_CACHE_ALIGNED) ? 64 : 16;
    void* mem = nullptr;
    // A zero-byte request asks for one byte so that a distinct pointer comes back to record; the
    // fill below still writes zero bytes.
    if (posix_memalign(&mem, align, std::max<SIZE_T>(bytes, 1)) != 0)
        return nullptr;
    if (flags & POOL_FLAG_UNINITIALIZED)
        std::memset(mem, UninitializedFill, bytes);
    else
        std::memset(mem, 0, bytes);

    std::lock_guard guard(p.Lock);
    p.Live[mem] = Block{tag, bytes, (flags & POOL_FLAG_PAGED) != 0};
    // The allocator may hand out a recently freed address again; dropping it from both lists keeps
    // Freed and FreedOrder in step, and stops the eviction below from removing a newer entry.
    if (p.Freed.erase(mem))
        p.FreedOrder.erase(std::find(p.FreedOrder.begin(), p.FreedOrder.end(), mem));
    auto& use = p.Usage[tag];
    use.Blocks++;
    use.Bytes += bytes;
    ++p.Allocations;
    return mem;
}

void Free(PVOID ptr, ULONG tag, bool checkTag)
{
    if (ptr == nullptr)
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "freeing a NULL pool block", PoolNotAllocated);
    auto& p = ThePool();
    std::unique_lock guard(p.Lock);
    auto it = p.Live.find(ptr);
    if (it == p.Live.end()) {
        bool twice = p.Freed.count(ptr) != 0;
        // The lock is released before every bug check so that a failure handler can still use the
        // pool.
        guard.unlock();
        if (twice)
            STANDIN_BUGCHECK(BAD_POOL_CALLER, "pool block freed twice", PoolFreedTwice,
                             reinterpret_cast<ULONG_PTR>(ptr));
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "freeing an address that is not a pool block", PoolNotAllocated,
                         reinterpret_cast<ULONG_PTR>(ptr));
    }
    const Block block = it->second;
    // ExFreePool passes checkTag false and skips this test.
    if (checkTag && block.Tag != tag) {
        guard.unlock();
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "pool block freed with the wrong tag", PoolWrongTag,
                         reinterpret_cast<ULONG_PTR>(ptr), block.Tag, tag);
    }
    if (block.Paged && KeGetCurrentIrql() > APC_LEVEL) {
        guard.unlock();
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "paged pool freed above APC_LEVEL", PoolBadIrql, KeGetCurrentIrql());
    }
    // Only after every check passes is the block forgotten and its tag's usage reduced.
    p.Live.erase(it);
    auto& use = p.Usage[block.Tag];
    use.Blocks--;
    use.Bytes -= block.Bytes;
    p.Freed.insert(ptr);
    p.FreedOrder.push_back(ptr);
    // When more than 4096 addresses are remembered, the oldest is forgotten from both lists.
    if (p.FreedOrder.size() > RememberedFrees) {
        p.Freed.erase(p.FreedOrder.front());
        p.FreedOrder.pop_front();
    }
    guard.unlock();
    // The memory is released outside the lock, after the block is no longer recorded as live.
    std::free(ptr);
}

} // namespace

namespace detail {

PVOID KernelAllocate(SIZE_T Bytes, ULONG Tag)
{
    // The kernel's own blocks are always nonpaged and skip the flag, tag and IRQL checks of
    // ExAllocatePool2.
    return Allocate(POOL_FLAG_NON_PAGED, Bytes, Tag);
}

void KernelFree(PVOID P, ULONG Tag)
{
    Free(P, Tag, true);
}

} // namespace detail

namespace pool {

std::string TagText(ULONG Tag)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((Tag >> (8 * i)) & 0xFF);
        // The low byte comes first and unprintable bytes show as '?': a tag whose bytes, low to
        // high, are 'a', 'b', 'c', 'd' prints "abcd".
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

TagUsage Usage(ULONG Tag)
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    auto it = p.Usage.find(Tag);
    // A tag never used reports zero blocks and bytes.
    return it == p.Usage.end() ? TagUsage{} : it->second;
}

TagUsage TotalUsage()
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    TagUsage total;
    for (auto& [tag, use] : p.Usage) {
        total.Blocks += use.Blocks;
        total.Bytes += use.Bytes;
    }
    return total;
}

ULONG64 AllocationCount()
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    return p.Allocations;
}

std::string LeakReport()
{
    std::vector<std::pair<void*, Block>> blocks;
    {
        auto& p = ThePool();
        std::lock_guard guard(p.Lock);
        blocks.assign(p.Live.begin(), p.Live.end());
    }
    // Sorted by tag, then by address, so blocks of one tag sit together in the report.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
        return a.second.Tag != b.second.Tag ? a.second.Tag < b.second.Tag : a.first < b.first;
    });
    std::string report;
    for (auto& [address, block] : blocks) {
        char line[96];
        // Each line reads tag, size, address; snprintf cuts a line off at 95 characters.
        std::snprintf(line, sizeof line, "%s %zu %p\n", TagText(block.Tag).c_str(), size_t(block.Bytes), address);
        report += line;
    }
    return report;
}

void FailNthAllocation(ULONG64 N, ULONG Tag)
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    // Replaces any earlier countdown; N of 0 turns it off.
    p.NthCountdown = N;
    p.NthTag = Tag;
}

void FailEveryAllocation(ULONG Tag)
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    // Stays until ClearFaults, which clears every failing tag at once.
    p.FailingTags.insert(Tag);
}

void ClearFaults()
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    p.NthCountdown = 0;
    p.NthTag = 0;
    p.FailingTags.clear();
}

ULONG64 InjectedFailures()
{
    auto& p = ThePool();
    std::lock_guard guard(p.Lock);
    return p.Injected;
}

} // namespace pool
} // namespace standin

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    const POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // Exactly one kind bit must be set: kinds & (kinds - 1) is zero only for a single bit.
    // Example: PAGED together with NON_PAGED is refused.
    if (kinds == 0 || (kinds & (kinds - 1)) != 0)
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "ExAllocatePool2 needs exactly one pool type flag",
                         standin::PoolBadFlags, ULONG_PTR(Flags));
    if (Tag == 0)
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "ExAllocatePool2 with a zero tag", standin::PoolBadFlags);
    const KIRQL irql = KeGetCurrentIrql();
    // Paged pool may be asked for up to APC_LEVEL, the nonpaged kinds up to DISPATCH_LEVEL.
    if ((kinds & POOL_FLAG_PAGED) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(BAD_POOL_CALLER, "pool allocated at too high an IRQL", standin::PoolBadIrql, irql,
                         ULONG_PTR(Flags));
    return standin::Allocate(Flags, NumberOfBytes, Tag);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    standin::Free(P, Tag, true);
}

VOID NTAPI ExFreePool(PVOID P)
{
    // Frees without a tag, so the tag check is skipped; the other checks still apply.
    standin::Free(P, 0, false);
}

// Simulated physical memory: page frames handed out to WaveRT buffers so
// that a buffer's pages have addresses a device could reach, and so that a
// limit on the highest address can be honoured or refused.
#include "portcls_private.h"

#include <algorithm>
#include <set>

namespace standin::portcls::detail {
namespace {

// The simulated machine's memory for such buffers: 256 MiB from 256 MiB up,
// plenty for cyclic audio buffers.
constexpr ULONG64 FirstFrame = 0x10000000ULL >> PAGE_SHIFT;
constexpr ULONG64 EndFrame = 0x20000000ULL >> PAGE_SHIFT;

struct Frames {
    std::mutex Lock;
    std::set<ULONG64> Used;
};

Frames& TheFrames()
{
    static auto* frames = new Frames; // lives until the process ends
    return *frames;
}

} // namespace

bool AllocateFrames(ULONG64 HighFrame, size_t Count, std::vector<ULONG64>& Out)
{
    Out.clear();
    auto& f = TheFrames();
    std::lock_guard guard(f.Lock);
    const ULONG64 last = std::min(HighFrame, EndFrame - 1);
    // Lowest free frames first, so that buffers stay low where they can.
    ULONG64 frame = FirstFrame;
    auto used = f.Used.begin();
    while (Out.size() < Count && frame <= last) {
        while (used != f.Used.end() && *used < frame)
            ++used;
        if (used != f.Used.end() && *used == frame) {
            ++frame;
            continue;
        }
        Out.push_back(frame++);
    }
    if (Out.size() < Count) {
        Out.clear();
        return false;
    }
    f.Used.insert(Out.begin(), Out.end());
    return true;
}

void FreeFrames(const std::vector<ULONG64>& List)
{
    auto& f = TheFrames();
    std::lock_guard guard(f.Lock);
    for (ULONG64 frame : List)
        f.Used.erase(frame);
}

} // namespace standin::portcls::detail

namespace standin::portcls {

size_t OutstandingPages()
{
    auto& f = portcls::detail::TheFrames();
    std::lock_guard guard(f.Lock);
    return f.Used.size();
}

} // namespace standin::portcls

namespace standin::portcls::detail {

bool AllocateContiguousFrames(ULONG64 LowFrame, ULONG64 HighFrame, size_t Count, std::vector<ULONG64>& Out)
{
    Out.clear();
    if (Count == 0)
        return false;
    auto& f = TheFrames();
    std::lock_guard guard(f.Lock);
    const ULONG64 last = std::min(HighFrame, EndFrame - 1);
    ULONG64 start = std::max(LowFrame, FirstFrame);
    while (start + Count - 1 <= last) {
        auto used = f.Used.lower_bound(start);
        if (used == f.Used.end() || *used >= start + Count) {
            for (size_t i = 0; i < Count; ++i)
                Out.push_back(start + i);
            f.Used.insert(Out.begin(), Out.end());
            return true;
        }
        start = *used + 1;
    }
    return false;
}

} // namespace standin::portcls::detail

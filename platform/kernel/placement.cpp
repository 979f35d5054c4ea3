// Which processor the timer thread and the real-time threads run on. A timer
// callback that readies a waiting thread (the way a stream's timer hands its
// bytes to a sender thread) costs least when that thread runs on the
// callback's own processor: the timer thread goes back to sleep and the
// readied thread takes the processor over. Readied on another processor, it
// costs an interprocessor interrupt and that processor's way out of idle,
// which on a virtual machine is as much again as the tick itself.
#include "kernel_private.h"

#include <sched.h>

namespace standin::detail {
namespace {

struct Placement {
    cpu_set_t Allowed; // the process's processors, as first seen
    int Shared = -1;   // -1: leave every thread where it is
};

const Placement& ThePlacement()
{
    static const Placement p = [] {
        Placement q;
        CPU_ZERO(&q.Allowed);
        if (sched_getaffinity(0, sizeof q.Allowed, &q.Allowed) != 0 || CPU_COUNT(&q.Allowed) < 2)
            return q;
        // Whichever processor the first caller is on, so that several
        // processes of this kind spread out instead of piling onto one.
        const int here = sched_getcpu();
        if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &q.Allowed))
            q.Shared = here;
        return q;
    }();
    return p;
}

} // namespace

bool PlaceThread(pthread_t Thread, bool RealTime)
{
    const Placement& p = ThePlacement();
    if (p.Shared < 0)
        return false;
    cpu_set_t set;
    if (RealTime) {
        CPU_ZERO(&set);
        CPU_SET(p.Shared, &set);
    } else {
        set = p.Allowed;
    }
    // Best effort: where it is refused the thread only costs more.
    return pthread_setaffinity_np(Thread, sizeof set, &set) == 0 && RealTime;
}

} // namespace standin::detail

namespace standin::kernel {

int RealTimeProcessor()
{
    return detail::ThePlacement().Shared;
}

} // namespace standin::kernel

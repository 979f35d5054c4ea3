// Which processor the timer thread and the real-time threads run on: a
// machine policy, off unless the host turns it on. A timer callback that
// readies a waiting thread (a periodic timer handing work to a worker
// thread) costs least when that thread runs on the callback's own
// processor: the timer thread goes back to sleep and the readied thread
// takes the processor over. Readied on another processor, it costs an
// interprocessor interrupt and that processor's way out of idle, which on a
// virtual machine is as much again as the tick itself.
#include "kernel_private.h"

#include <mutex>
#include <sched.h>

namespace standin::detail {
namespace {

struct Placement {
    Placement()
    {
        if (sched_getaffinity(0, sizeof Allowed, &Allowed) != 0)
            CPU_ZERO(&Allowed);
    }
    cpu_set_t Allowed; // the process's processors, as first seen

    std::mutex Lock; // guards what follows
    int Processor = kernel::NoProcessor;
    bool TimerPlaced = false; // the timer thread runs at its real-time policy
    pthread_t Timer{};
};

Placement& ThePlacement()
{
    static Placement p;
    return p;
}

// Both best effort: where the machine refuses, the thread only costs more.
bool KeepOnProcessor(const Placement& p, pthread_t Thread)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(p.Processor, &one);
    return pthread_setaffinity_np(Thread, sizeof one, &one) == 0;
}

void GiveEveryProcessor(const Placement& p, pthread_t Thread)
{
    if (CPU_COUNT(&p.Allowed) > 0)
        pthread_setaffinity_np(Thread, sizeof p.Allowed, &p.Allowed);
}

} // namespace

bool PlaceRealTimeThread(pthread_t Thread, bool WasPlaced)
{
    Placement& p = ThePlacement();
    std::lock_guard guard(p.Lock);
    if (p.Processor != kernel::NoProcessor)
        return KeepOnProcessor(p, Thread);
    if (WasPlaced)
        GiveEveryProcessor(p, Thread);
    return false;
}

void ReleaseThread(pthread_t Thread)
{
    Placement& p = ThePlacement();
    std::lock_guard guard(p.Lock);
    GiveEveryProcessor(p, Thread);
}

void PlaceTimerThread()
{
    Placement& p = ThePlacement();
    std::lock_guard guard(p.Lock);
    p.Timer = pthread_self();
    p.TimerPlaced = true;
    if (p.Processor != kernel::NoProcessor)
        KeepOnProcessor(p, p.Timer);
}

} // namespace standin::detail

namespace standin::kernel {

bool SetRealTimeProcessor(int Processor)
{
    detail::Placement& p = detail::ThePlacement();
    std::lock_guard guard(p.Lock);
    if (Processor != NoProcessor &&
        (Processor < 0 || Processor >= CPU_SETSIZE || !CPU_ISSET(Processor, &p.Allowed)))
        return false;
    p.Processor = Processor;
    // The timer thread lives as long as the process: it follows at once.
    if (p.TimerPlaced && Processor != NoProcessor)
        detail::KeepOnProcessor(p, p.Timer);
    else if (p.TimerPlaced)
        detail::GiveEveryProcessor(p, p.Timer);
    return true;
}

int RealTimeProcessor()
{
    detail::Placement& p = detail::ThePlacement();
    std::lock_guard guard(p.Lock);
    return p.Processor;
}

} // namespace standin::kernel

#pragma once
// Controls of the stand-in kernel for the host and for tests: the manual
// clock, pool accounting and fault injection, and the hook that observes
// assertions and bug checks. Not part of the Windows surface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <wdm.h>

namespace standin {

namespace clock {

// Switches interrupt time and the performance counter to a clock that only
// moves when Advance is called. It starts at the real interrupt time of the
// moment of the switch. Switching again while manual keeps the current value.
void UseManual();
// Back to CLOCK_MONOTONIC.
void UseReal();
bool IsManual();
// Current interrupt time (100 ns units), whichever clock is in use.
ULONG64 Now();
// Moves the manual clock forward by Units (100 ns). The clock stops at every
// timer deadline on the way, and each due timer callback has returned before
// the clock moves on, so a 1 ms periodic timer advanced by 1 s delivers 1000
// ticks, each seeing its own deadline as the time. Waits whose timeout has
// been reached are released. Returns once every callback due at the final
// time has returned.
void Advance(ULONG64 Units);
// Returns once every timer callback due at the current manual time has run.
void Settle();

} // namespace clock

namespace pool {

struct TagUsage {
    ULONG64 Blocks = 0; // outstanding
    ULONG64 Bytes = 0;  // outstanding
};

// Four characters as they lie in memory: MakeTag("Abcd") == 'dcbA'.
constexpr ULONG MakeTag(const char (&t)[5])
{
    return ULONG(uint8_t(t[0])) | ULONG(uint8_t(t[1])) << 8 | ULONG(uint8_t(t[2])) << 16 |
           ULONG(uint8_t(t[3])) << 24;
}
std::string TagText(ULONG Tag);

TagUsage Usage(ULONG Tag);
TagUsage TotalUsage();
// Successful allocations since the process started (every tag).
ULONG64 AllocationCount();
// Every outstanding block, one line each ("tag size address"), sorted by tag;
// empty when nothing is outstanding.
std::string LeakReport();

// The Nth allocation from now (1 = the next one) fails; with a non-zero Tag,
// the Nth allocation with that tag.
void FailNthAllocation(ULONG64 N, ULONG Tag = 0);
// Every allocation with Tag fails until cleared.
void FailEveryAllocation(ULONG Tag);
void ClearFaults();
// Allocations refused by fault injection so far.
ULONG64 InjectedFailures();

// Tags the kernel itself uses for the objects it allocates for a driver.
constexpr ULONG IrpTag = MakeTag("Irp ");
constexpr ULONG MdlTag = MakeTag("Mdl ");
constexpr ULONG TimerTag = MakeTag("ExTm");

} // namespace pool

namespace kernel {

// A broken rule: an assertion (RtlAssert, the assertion trap, a rule of the
// kernel's own) or a bug check.
struct Failure {
    enum class Kind { Assertion, BugCheck };
    Kind Type = Kind::Assertion;
    ULONG Code = 0;            // bug-check code; 0 for assertions
    std::string Text;          // the expression or description
    std::string File;
    ULONG Line = 0;
    ULONG_PTR Parameters[4] = {};
};

// The default handler prints the failure to stderr and aborts. A test can
// install its own: when it returns, an assertion continues (as after
// "ignore" in a debugger) and the checked operation does nothing; a bug
// check still aborts. Returns the previous handler (empty = default).
using FailureHandler = std::function<void(const Failure&)>;
FailureHandler SetFailureHandler(FailureHandler Handler);

// The priority last set with KeSetPriorityThread (8 for a new thread).
KPRIORITY ThreadPriority(PKTHREAD Thread);
// Whether the last priority change took effect in the machine's scheduler.
bool ThreadRealTime(PKTHREAD Thread);
// System threads created and not yet ended.
ULONG64 LiveSystemThreads();
// Where real-time threads run: a machine policy that the host sets, not
// kernel behaviour. By default (NoProcessor) the kernel schedules as Windows
// does: every thread stays wherever the scheduler puts it. Set to a
// processor, the timer thread and every thread that runs at a real-time
// priority (16 and up, where the machine grants the real-time policy) are
// kept on that processor, so that a timer callback that readies such a
// thread hands it the callback's own processor instead of waking another
// one out of idle. The timer thread follows a change at once, other threads
// the next time their priority is set; a thread that leaves the real-time
// range gets the process's processors back.
constexpr int NoProcessor = -1;
// Returns false, and changes nothing, for a processor this process may not
// run on; NoProcessor turns the placement off.
bool SetRealTimeProcessor(int Processor);
// The processor in force, or NoProcessor. A yardstick that should see the
// same processor's timer as the real-time threads runs there too.
int RealTimeProcessor();

// The next ObReferenceObjectByHandle fails with Status and does nothing else.
void FailNextObjectReference(NTSTATUS Status);

// Who the current thread acts for. A thread is the system's own unless it
// is inside a UserCaller scope: then the requests it makes come from user
// mode (an IRP's RequestorMode) and SeCaptureSubjectContext takes the
// caller's tokens, an impersonated one as the client token.
struct CallerToken {
    uint32_t UserId = 0;
    bool Administrator = false;
};
class UserCaller {
public:
    explicit UserCaller(CallerToken Process);
    UserCaller(CallerToken Process, CallerToken Impersonated);
    ~UserCaller(); // the thread acts for whom it acted before
    UserCaller(const UserCaller&) = delete;
    UserCaller& operator=(const UserCaller&) = delete;

private:
    UserCaller(CallerToken Process, const CallerToken* Impersonated);
    void* m_State;
    void* m_Previous;
};
// True inside a UserCaller scope of this thread.
bool ActsForUser();
// Subject contexts captured and not yet released, every thread together.
size_t CapturedSubjectContexts();

// Waits that include Object, have begun and are not yet satisfied, every
// thread together (a wait that timed out counts until it returns): lets a
// test move the manual clock only once a thread is known to be waiting.
size_t WaitsOn(PVOID Object);

} // namespace kernel

} // namespace standin

// Assertions and bug checks: every broken rule reaches one handler.
#include "kernel_private.h"

#include <cstdio>
#include <cstdlib>

namespace standin {
namespace {

// Allocated once and never deleted, so the lock still works for failures reported while static
// objects are being destroyed.
std::mutex& HandlerLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// Holds the installed handler, guarded by HandlerLock; it starts default-constructed, which Report
// treats as no handler while it tests false.
kernel::FailureHandler& Handler()
{
    static auto* handler = new kernel::FailureHandler;
    return *handler;
}

// Bug checks print their code and four parameters in hex; assertions print only their text, file
// and line.
void PrintFailure(const kernel::Failure& f)
{
    if (f.Type == kernel::Failure::Kind::BugCheck) {
        std::fprintf(stderr, "*** STOP: 0x%08X (0x%lX, 0x%lX, 0x%lX, 0x%lX) %s at %s:%u\n", unsigned(f.Code),
                     (unsigned long)f.Parameters[0], (unsigned long)f.Parameters[1],
                     (unsigned long)f.Parameters[2], (unsigned long)f.Parameters[3], f.Text.c_str(),
                     f.File.c_str(), unsigned(f.Line));
    } else {
        std::fprintf(stderr, "*** Assertion failed: %s\n***   Source File: %s, line %u\n", f.Text.c_str(),
                     f.File.c_str(), unsigned(f.Line));
    }
    std::fflush(stderr);
}

void Report(const kernel::Failure& f)
{
    // The handler is taken under the lock but called after the lock is released, so a handler may
    // install another handler or report a failure of its own without blocking on this mutex.
    kernel::FailureHandler handler;
    {
        std::lock_guard guard(HandlerLock());
        handler = Handler();
    }
    // With a handler installed, Report returns to its caller; without one, the failure is printed
    // and the process aborts.
    if (handler) {
        handler(f);
        return;
    }
    PrintFailure(f);
    std::abort();
}

} // namespace

namespace kernel {

FailureHandler SetFailureHandler(FailureHandler NewHandler)
{
    std::lock_guard guard(HandlerLock());
    // Returns the previous handler so that a caller can put it back later.
    FailureHandler old = std::move(Handler());
    Handler() = std::move(NewHandler);
    return old;
}

} // namespace kernel

namespace detail {

void Assertion(const char* Text, const char* File, ULONG Line)
{
    kernel::Failure f;
    f.Type = kernel::Failure::Kind::Assertion;
    // A null Text or File becomes an empty string, since a std::string may not be built from a
    // null pointer.
    f.Text = Text ? Text : "";
    f.File = File ? File : "";
    f.Line = Line;
    Report(f);
}

void BugCheck(ULONG Code, const char* Text, const char* File, ULONG Line, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
              ULONG_PTR P4)
{
    kernel::Failure f;
    f.Type = kernel::Failure::Kind::BugCheck;
    f.Code = Code;
    f.Text = Text ? Text : "";
    f.File = File ? File : "";
    f.Line = Line;
    f.Parameters[0] = P1;
    f.Parameters[1] = P2;
    f.Parameters[2] = P3;
    f.Parameters[3] = P4;
    Report(f);
    // A bug check never returns, whatever the handler did.
    PrintFailure(f);
    std::abort();
}

} // namespace detail
} // namespace standin

VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage)
{
    // With a message the text becomes message, colon, expression: message "bad size" and
    // expression "n < 4" report "bad size: n < 4".
    std::string text = static_cast<const char*>(VoidFailedAssertion);
    if (MutableMessage)
        text = std::string(MutableMessage) + ": " + text;
    standin::detail::Assertion(text.c_str(), static_cast<const char*>(VoidFileName), LineNumber);
}

VOID NTAPI StandinAssertionTrap(PCSTR Expression, PCSTR FileName, ULONG LineNumber)
{
    standin::detail::Assertion(Expression, FileName, LineNumber);
}

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    // No source location is known here, so the file is empty, the line is 0 and the text names the
    // entry point.
    standin::detail::BugCheck(BugCheckCode, "KeBugCheckEx", "", 0, P1, P2, P3, P4);
}

VOID NTAPI KeBugCheck(ULONG BugCheckCode)
{
    standin::detail::BugCheck(BugCheckCode, "KeBugCheck", "", 0);
}

VOID NTAPI DbgBreakPoint(VOID)
{
    standin::detail::Assertion("DbgBreakPoint", "", 0);
}

// The calling thread's security subject context: the tokens of whom the
// thread acts for, captured, locked, unlocked and released in pairs, and the
// one question asked of a token, whether it is an administrator's.
#include "kernel_private.h"

#include <unordered_map>

namespace standin::detail {
namespace {

// The address of a Token is the PACCESS_TOKEN handed out in subject contexts.
struct Token {
    kernel::CallerToken Who;
};

// The system's own token: a thread outside any caller scope.
Token& SystemToken()
{
    static auto* token = new Token{{0, true}}; // lives until the process ends
    return *token;
}

// It is owned by one UserCaller. Its tokens are shared so that captures can outlive the scope that
// made them.
struct CallerState {
    std::shared_ptr<Token> Primary;
    std::shared_ptr<Token> Client; // empty: no impersonation
};

// This points to the innermost UserCaller on this thread. Null means the thread uses the system
// token.
thread_local const CallerState* t_Caller = nullptr;

// The shared pointers keep the captured tokens alive until the context is released.
struct Capture {
    std::shared_ptr<Token> Primary; // empty: the system token
    std::shared_ptr<Token> Client;
    bool Locked = false;
};

// Keyed by the context's address, so a given context can be captured only once at a time.
struct Captures {
    std::mutex Lock;
    std::unordered_map<PSECURITY_SUBJECT_CONTEXT, Capture> Contexts;
};

Captures& TheCaptures()
{
    static auto* captures = new Captures; // lives until the process ends
    return *captures;
}

} // namespace
} // namespace standin::detail

namespace standin::kernel {

using namespace detail;

UserCaller::UserCaller(CallerToken Process) : UserCaller(Process, nullptr) {}

UserCaller::UserCaller(CallerToken Process, CallerToken Impersonated) : UserCaller(Process, &Impersonated) {}

// The new state replaces the thread's current caller, and the previous one is kept. The destructor
// puts that one back, so it must run on the same thread, in the reverse order of construction.
UserCaller::UserCaller(CallerToken Process, const CallerToken* Impersonated)
    : m_State(new CallerState{std::make_shared<Token>(Token{Process}),
                              Impersonated ? std::make_shared<Token>(Token{*Impersonated}) : nullptr}),
      m_Previous(const_cast<CallerState*>(t_Caller))
{
    t_Caller = static_cast<CallerState*>(m_State);
}

UserCaller::~UserCaller()
{
    // Tokens a capture still holds stay alive with it.
    t_Caller = static_cast<CallerState*>(m_Previous);
    delete static_cast<CallerState*>(m_State);
}

bool ActsForUser()
{
    return t_Caller != nullptr;
}

// This counts contexts captured but not yet released, so a check of zero shows every capture was
// paired with a release.
size_t CapturedSubjectContexts()
{
    auto& c = TheCaptures();
    std::lock_guard guard(c.Lock);
    return c.Contexts.size();
}

} // namespace standin::kernel

using namespace standin::detail;

// The tokens are copied before the table lock is taken. Without a caller, the system token is used
// and there is no client. A context that is already captured is left unchanged.
VOID NTAPI SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    PAGED_CODE();
    if (SubjectContext == nullptr) {
        Assertion("SeCaptureSubjectContext without a context", __FILE__, __LINE__);
        return;
    }
    Capture capture;
    if (t_Caller != nullptr) {
        capture.Primary = t_Caller->Primary;
        capture.Client = t_Caller->Client;
    }
    auto& c = TheCaptures();
    {
        std::lock_guard guard(c.Lock);
        if (c.Contexts.count(SubjectContext) != 0) {
            // Its tokens would never be released.
            Assertion("SeCaptureSubjectContext on a context that is captured and not released", __FILE__, __LINE__);
            return;
        }
        SubjectContext->PrimaryToken = capture.Primary ? capture.Primary.get() : &SystemToken();
        SubjectContext->ClientToken = capture.Client ? capture.Client.get() : nullptr;
        // The impersonation level depends only on whether a client token exists.
        SubjectContext->ImpersonationLevel = capture.Client ? SecurityImpersonation : SecurityAnonymous;
        SubjectContext->ProcessAuditId = PsGetCurrentProcessId();
        c.Contexts.emplace(SubjectContext, std::move(capture));
    }
}

// Locking only sets a flag, and it requires a captured context that is not already locked. A
// locked context cannot be released until it is unlocked.
VOID NTAPI SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    PAGED_CODE();
    auto& c = TheCaptures();
    std::lock_guard guard(c.Lock);
    auto it = c.Contexts.find(SubjectContext);
    if (it == c.Contexts.end()) {
        Assertion("SeLockSubjectContext on a context that is not captured", __FILE__, __LINE__);
        return;
    }
    if (it->second.Locked) {
        Assertion("SeLockSubjectContext on a context that is already locked", __FILE__, __LINE__);
        return;
    }
    it->second.Locked = true;
}

VOID NTAPI SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    PAGED_CODE();
    auto& c = TheCaptures();
    std::lock_guard guard(c.Lock);
    auto it = c.Contexts.find(SubjectContext);
    if (it == c.Contexts.end() || !it->second.Locked) {
        Assertion("SeUnlockSubjectContext on a context that is not locked", __FILE__, __LINE__);
        return;
    }
    it->second.Locked = false;
}

// The context must be captured and unlocked. Afterwards its token pointers are cleared, and it may
// be captured again.
VOID NTAPI SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    PAGED_CODE();
    Capture released; // its tokens go once the table's lock is dropped
    auto& c = TheCaptures();
    std::lock_guard guard(c.Lock);
    auto it = c.Contexts.find(SubjectContext);
    if (it == c.Contexts.end()) {
        Assertion("SeReleaseSubjectContext on a context that is not captured", __FILE__, __LINE__);
        return;
    }
    if (it->second.Locked) {
        Assertion("SeReleaseSubjectContext on a context that is still locked", __FILE__, __LINE__);
        return;
    }
    released = std::move(it->second);
    c.Contexts.erase(it);
    SubjectContext->PrimaryToken = nullptr;
    SubjectContext->ClientToken = nullptr;
}

// The system token is recognised by its address. Any other token is looked up among every captured
// context. A token that no capture holds triggers an assertion and gives FALSE.
BOOLEAN NTAPI SeTokenIsAdmin(PACCESS_TOKEN Token)
{
    PAGED_CODE();
    if (Token == &SystemToken())
        return TRUE;
    auto& c = TheCaptures();
    std::lock_guard guard(c.Lock);
    for (const auto& [context, capture] : c.Contexts) {
        for (const auto* held : {capture.Primary.get(), capture.Client.get()}) {
            if (held != nullptr && held == Token)
                return held->Who.Administrator ? TRUE : FALSE;
        }
    }
    Assertion("SeTokenIsAdmin on a token that no captured context holds", __FILE__, __LINE__);
    return FALSE;
}

// The calling thread's subject context, SeTokenIsAdmin, the pairing rules of
// capture, lock, unlock and release, and kernel mutexes.
#include <ntddk.h>
#include <standin/kernel.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

// What an access check does: the client token if there is one, else the
// primary token.
bool AdminOfCurrentThread()
{
    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    // Lock after capture and unlock before release. BrokenPairingIsLoud checks that this order is
    // enforced.
    SeLockSubjectContext(&context);
    const PACCESS_TOKEN token = context.ClientToken ? context.ClientToken : context.PrimaryToken;
    const bool admin = SeTokenIsAdmin(token) != FALSE;
    SeUnlockSubjectContext(&context);
    SeReleaseSubjectContext(&context);
    return admin;
}

TEST(Security, TheThreadsCallerDecidesTheTokens)
{
    using standin::kernel::CallerToken;
    using standin::kernel::UserCaller;
    // With no UserCaller in scope the thread acts for the system, whose token counts as admin.
    EXPECT_FALSE(standin::kernel::ActsForUser());
    EXPECT_TRUE(AdminOfCurrentThread()); // the system itself
    {
        UserCaller user(CallerToken{1000, false});
        EXPECT_TRUE(standin::kernel::ActsForUser());
        EXPECT_FALSE(AdminOfCurrentThread());
        {
            // UserCaller scopes nest: the inner one replaces the outer for its lifetime, and
            // leaving it brings the outer back.
            UserCaller root(CallerToken{0, true});
            EXPECT_TRUE(AdminOfCurrentThread());
        }
        EXPECT_FALSE(AdminOfCurrentThread()); // the outer scope again
        // Another thread acts for nobody but the system.
        bool other = false;
        // The caller is set per thread, so a fresh thread sees only the system.
        std::thread([&] { other = !standin::kernel::ActsForUser() && AdminOfCurrentThread(); }).join();
        EXPECT_TRUE(other);
    }
    EXPECT_FALSE(standin::kernel::ActsForUser());

    // An impersonating thread: the client token is the impersonated one.
    UserCaller impersonating(CallerToken{0, true}, CallerToken{1000, false});
    // Given two tokens, UserCaller makes the first the primary token and the second the
    // impersonated client token.
    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    ASSERT_NE(context.ClientToken, nullptr);
    EXPECT_EQ(context.ImpersonationLevel, SecurityImpersonation);
    EXPECT_FALSE(SeTokenIsAdmin(context.ClientToken));
    EXPECT_TRUE(SeTokenIsAdmin(context.PrimaryToken));
    SeReleaseSubjectContext(&context);
    EXPECT_FALSE(AdminOfCurrentThread());
    // Every capture above has been released, so none remain counted.
    EXPECT_EQ(standin::kernel::CapturedSubjectContexts(), 0u);
}

TEST(Security, BrokenPairingIsLoud)
{
    std::vector<std::string> seen;
    // Sends failure reports into seen instead of to the previous handler, which is put back at the
    // end.
    auto previous =
        standin::kernel::SetFailureHandler([&](const standin::kernel::Failure& f) { seen.push_back(f.Text); });
    standin::kernel::UserCaller user({1000, false});
    SECURITY_SUBJECT_CONTEXT context{};

    // One step of the pairing script: the call to make, and whether it must report exactly one
    // failure.
    struct Step {
        const char* What;
        void (*Call)(PSECURITY_SUBJECT_CONTEXT);
        bool Loud;
    };
    // The steps run in order on one context, so each outcome depends on the state the earlier
    // steps left. For example, "lock twice" is loud only because "lock" has just succeeded.
    const Step steps[] = {
        {"release without capture", SeReleaseSubjectContext, true},
        {"lock without capture", SeLockSubjectContext, true},
        {"capture", SeCaptureSubjectContext, false},
        {"capture twice", SeCaptureSubjectContext, true},
        {"unlock without lock", SeUnlockSubjectContext, true},
        {"lock", SeLockSubjectContext, false},
        {"lock twice", SeLockSubjectContext, true},
        {"release while locked", SeReleaseSubjectContext, true},
        {"unlock", SeUnlockSubjectContext, false},
        {"release", SeReleaseSubjectContext, false},
        {"release twice", SeReleaseSubjectContext, true},
    };
    PACCESS_TOKEN released = nullptr;
    for (const auto& step : steps) {
        const size_t before = seen.size();
        // Keeps the primary token just before the valid release, so its use after release can be
        // checked below.
        if (std::string(step.What) == "release")
            released = context.PrimaryToken;
        step.Call(&context);
        // A loud step adds exactly one report and a quiet step adds none.
        EXPECT_EQ(seen.size(), before + (step.Loud ? 1 : 0)) << step.What;
    }
    EXPECT_EQ(standin::kernel::CapturedSubjectContexts(), 0u);

    // A token of a released context is no token any more.
    const size_t before = seen.size();
    // Using a token from a released context is itself reported as a failure.
    EXPECT_FALSE(SeTokenIsAdmin(released));
    EXPECT_EQ(seen.size(), before + 1);
    standin::kernel::SetFailureHandler(std::move(previous));
}

TEST(Mutex, OwnerMayAcquireAgainOthersWaitForTheLastRelease)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // A free mutex reads 1, and each acquire by the owner lowers it, so two acquires give -1.
    // KeReleaseMutex returns the state before the release: first -1, then 0.
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ASSERT_EQ(KeWaitForMutexObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0); // recursive
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); // held at the waiter's level
    EXPECT_EQ(KeReadStateMutex(&m), -1);

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        LARGE_INTEGER zero{};
        // A zero timeout only polls, so while the test thread owns the mutex this returns at once
        // with a timeout.
        EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        acquired = true;
        KeReleaseMutex(&m, FALSE);
    });
    // Waits until the other thread is blocked in its untimed wait before releasing.
    ASSERT_TRUE(WaitFor([&] { return standin::kernel::WaitsOn(&m) == 1; }));
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    // One release of a mutex acquired twice leaves it owned.
    EXPECT_FALSE(acquired.load()); // still held once
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(m.OwnerThread, nullptr);
}

TEST(Mutex, ReleaseByAThreadThatDoesNotOwnItIsABugCheck)
{
    UseThreadsafeDeathTests();
    // Releasing a mutex that nobody owns must abort with output containing this bug-check code.
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            KeReleaseMutex(&m, FALSE);
        },
        "0x00000011");
    // Here the mutex is owned, but by the test thread, so a release from another thread must fail
    // the same way.
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
            std::thread([&] { KeReleaseMutex(&m, FALSE); }).join();
        },
        "0x00000011");
}

} // namespace

// Futex words that the dispatcher and the timer thread sleep on. A sleeper
// reads the word under its own lock, drops the lock and sleeps while the
// word still reads that value; a waker changes the word and wakes it. Unlike
// a condition variable this needs no lock held around the wake, and the
// sleeper takes its lock again uncontended.
#include "kernel_private.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace standin::detail {
namespace {

uint32_t* Address(std::atomic<uint32_t>& Word)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return reinterpret_cast<uint32_t*>(&Word);
}

} // namespace

void SleepOnWord(std::atomic<uint32_t>& Word, uint32_t Seen, const ULONG64* Until)
{
    timespec ts{};
    if (Until) {
        // Interrupt time is CLOCK_MONOTONIC in 100 ns units.
        ts.tv_sec = time_t(*Until / 10'000'000ULL);
        ts.tv_nsec = long(*Until % 10'000'000ULL) * 100;
    }
    syscall(SYS_futex, Address(Word), FUTEX_WAIT_BITSET_PRIVATE, Seen, Until ? &ts : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void WakeWord(std::atomic<uint32_t>& Word, bool All)
{
    Word.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, Address(Word), FUTEX_WAKE_PRIVATE, All ? INT_MAX : 1, nullptr, nullptr, 0);
}

} // namespace standin::detail

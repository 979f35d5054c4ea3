// How late the kernel's 1 ms high-resolution timer fires on this machine:
// median, 99th percentile and maximum lateness over a run (10 s by default,
// or the number of seconds given as the first argument).
#include <ntddk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr LONGLONG Period = 10'000; // 1 ms in 100 ns units

struct Run {
    std::vector<ULONG64> Lateness; // 100 ns units
    size_t Count = 0;
    ULONG64 Expected = 0;
    ULONG64 End = 0;
    ULONG64 Skipped = 0; // grid points passed over by a late tick
    KEVENT Done;
};

VOID OnTick(PEX_TIMER, PVOID context)
{
    auto* run = static_cast<Run*>(context);
    const ULONG64 now = KeQueryInterruptTime();
    if (run->Count < run->Lateness.size())
        run->Lateness[run->Count++] = now > run->Expected ? now - run->Expected : 0;
    // The same rule as the timer: the next deadline is the next grid point
    // that lies ahead.
    run->Expected += Period;
    while (run->Expected <= now) {
        run->Expected += Period;
        ++run->Skipped;
    }
    if (now >= run->End)
        KeSetEvent(&run->Done, IO_NO_INCREMENT, FALSE);
}

double Micro(ULONG64 units)
{
    return double(units) / 10.0;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Run run;
    run.Lateness.resize(size_t(seconds) * 1000 + 1000);
    KeInitializeEvent(&run.Done, NotificationEvent, FALSE);

    PEX_TIMER timer = ExAllocateTimer(OnTick, &run, EX_TIMER_HIGH_RESOLUTION);
    if (timer == nullptr) {
        std::fprintf(stderr, "ExAllocateTimer failed\n");
        return 1;
    }
    const ULONG64 start = KeQueryInterruptTime();
    run.Expected = start + Period;
    run.End = start + ULONG64(seconds) * 10'000'000ULL;
    ExSetTimer(timer, -Period, Period, nullptr);
    KeWaitForSingleObject(&run.Done, Executive, KernelMode, FALSE, nullptr);
    ExDeleteTimer(timer, TRUE, TRUE, nullptr);

    std::vector<ULONG64> late(run.Lateness.begin(), run.Lateness.begin() + run.Count);
    if (late.empty()) {
        std::fprintf(stderr, "no ticks\n");
        return 1;
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double q) { return late[std::min(late.size() - 1, size_t(q * double(late.size())))]; };
    std::printf("timer lateness over %d s, 1 ms period: %zu ticks, %llu grid points skipped\n", seconds, late.size(),
                (unsigned long long)run.Skipped);
    std::printf("median %.1f us, p99 %.1f us, max %.1f us\n", Micro(at(0.5)), Micro(at(0.99)), Micro(late.back()));
    return 0;
}

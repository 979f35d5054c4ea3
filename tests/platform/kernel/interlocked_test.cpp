/*
 * Checks what each Interlocked call returns on LONG, LONG64 and pointer targets. Increment,
 * Decrement and Add return the new value; ExchangeAdd, Exchange and CompareExchange return the old
 * one.
 */
#include <ntddk.h>

#include <gtest/gtest.h>

namespace {

TEST(Interlocked, ReturnValuesFollowWindows)
{
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5); // old value
    EXPECT_EQ(InterlockedAdd(&v, 2), 10);        // new value
    // Compare-exchange stores only when the current value equals the comparand but always returns
    // the old value. So 10 comes back twice and only the second call stores 1.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 10); // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 10), 10);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchange(&v, 7), 1);

    LONG64 w = 1LL << 40;
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 1), 1LL << 40);
    EXPECT_EQ(InterlockedAdd64(&w, 1), (1LL << 40) + 2);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 3, (1LL << 40) + 2), (1LL << 40) + 2);
    EXPECT_EQ(InterlockedExchange64(&w, 4), 3);

    int a = 0, b = 0;
    PVOID p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
    EXPECT_EQ(p, nullptr);
}

} // namespace

/*
 * Tests pool accounting, injected allocation failures and the checks on freeing. ExAllocatePool2
 * blocks are zero-filled and counted per tag through Usage, AllocationCount and LeakReport until
 * freed. FailNthAllocation and FailEveryAllocation make chosen allocations return null, optionally
 * for only one tag. The Pool fixture clears these faults in TearDown so none carries into later
 * tests. Death tests expect a double free, a free under another tag, or a paged allocation at
 * DISPATCH_LEVEL to stop the kernel.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include <algorithm>

#include "kernel_test_util.h"

using namespace kernel_test;
using standin::pool::MakeTag;

namespace {

constexpr ULONG TagA = MakeTag("TkpA");
constexpr ULONG TagB = MakeTag("TkpB");

class Pool : public ::testing::Test {
protected:
    void TearDown() override { standin::pool::ClearFaults(); }
};

TEST_F(Pool, BlocksAreZeroFilledAndAccountedPerTag)
{
    const ULONG64 count = standin::pool::AllocationCount();
    auto* p = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, TagA));
    auto* q = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_PAGED, 28, TagA));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::count(p, p + 100, 0), 100);
    EXPECT_EQ(std::count(q, q + 28, 0), 28);
    EXPECT_EQ(standin::pool::AllocationCount(), count + 2);
    EXPECT_EQ(standin::pool::Usage(TagA).Blocks, 2u);
    // Paged and non-paged blocks count under the same tag: 100 + 28 = 128 bytes in two blocks.
    EXPECT_EQ(standin::pool::Usage(TagA).Bytes, 128u);

    const std::string report = standin::pool::LeakReport();
    // The report lists each live block by tag and size, so both entries show until freed.
    EXPECT_NE(report.find("TkpA 100 "), std::string::npos) << report;
    EXPECT_NE(report.find("TkpA 28 "), std::string::npos) << report;

    ExFreePoolWithTag(p, TagA);
    // ExFreePool without a tag releases the accounting just as the tagged free does.
    ExFreePool(q);
    EXPECT_EQ(standin::pool::Usage(TagA).Blocks, 0u);
    EXPECT_EQ(standin::pool::Usage(TagA).Bytes, 0u);
    EXPECT_EQ(standin::pool::LeakReport().find("TkpA"), std::string::npos);
}

TEST_F(Pool, NthAllocationFails)
{
    struct Case {
        ULONG64 n;
        ULONG onlyTag;
        std::vector<ULONG> tags;        // allocations in order
        std::vector<bool> expectFailure;
    };
    // n counts allocations made after the FailNthAllocation call, only those with onlyTag when it
    // is nonzero, and just that one fails. In the third row the second TagB allocation is index 3
    // overall.
    const Case cases[] = {
        {1, 0, {TagA, TagB}, {true, false}},
        {3, 0, {TagA, TagB, TagA, TagB}, {false, false, true, false}},
        {2, TagB, {TagB, TagA, TagA, TagB, TagB}, {false, false, false, true, false}},
    };
    for (const auto& c : cases) {
        standin::pool::FailNthAllocation(c.n, c.onlyTag);
        const ULONG64 injected = standin::pool::InjectedFailures();
        for (size_t i = 0; i < c.tags.size(); ++i) {
            PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, c.tags[i]);
            EXPECT_EQ(p == nullptr, bool(c.expectFailure[i])) << "case n=" << c.n << " allocation " << i;
            if (p)
                ExFreePoolWithTag(p, c.tags[i]);
        }
        // Each case adds exactly one injected failure; the allocations after it succeed.
        EXPECT_EQ(standin::pool::InjectedFailures(), injected + 1);
    }
}

TEST_F(Pool, EveryAllocationWithATagFailsUntilCleared)
{
    standin::pool::FailEveryAllocation(TagA);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA), nullptr);
    PVOID other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagB);
    EXPECT_NE(other, nullptr);
    ExFreePoolWithTag(other, TagB);

    // The kernel's own objects can be made to fail the same way.
    standin::pool::FailEveryAllocation(standin::pool::IrpTag);
    // With the IRP tag failing, IoAllocateIrp returns null instead of an IRP.
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);

    // One ClearFaults removes both the TagA and the IRP-tag faults.
    standin::pool::ClearFaults();
    PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, TagA);
}

TEST(PoolDeathTest, DoubleFreeIsCaught)
{
    UseThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, TagA);
            ExFreePoolWithTag(p, TagA);
            ExFreePoolWithTag(p, TagA);
        },
        "STOP: 0x000000C2 \\(0x7,.*freed twice");
}

TEST(PoolDeathTest, FreeWithTheWrongTagIsCaught)
{
    UseThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, TagA);
            ExFreePoolWithTag(p, TagB);
        },
        "STOP: 0x000000C2 \\(0xA,.*wrong tag");
}

TEST(PoolDeathTest, PagedPoolAtDispatchLevelIsCaught)
{
    UseThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePool2(POOL_FLAG_PAGED, 16, TagA);
        },
        "STOP: 0x000000C2 \\(0x8,");
}

} // namespace

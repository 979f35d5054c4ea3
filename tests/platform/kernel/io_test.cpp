/*
 * Tests IRP completion routines and MDL chaining. ProviderCompletes acts as the lower driver: it
 * moves to the next stack location, fills IoStatus and calls IoCompleteRequest. That call is
 * expected to run the routine from IoSetCompletionRoutine only when the flag for success, error or
 * cancel matches. KeepIrp records each call in a Completion and returns
 * STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with the test for reuse. The death tests
 * expect a stop for an IRP that no routine keeps and for one completed twice.
 */
#include <ntddk.h>
#include <standin/kernel.h>

#include "kernel_test_util.h"

using namespace kernel_test;

namespace {

// Filled by KeepIrp: how often it ran, with which IRP, and the status it saw.
struct Completion {
    int Calls = 0;
    PIRP Irp = nullptr;
    NTSTATUS Status = 0;
};

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<Completion*>(context);
    ++c->Calls;
    c->Irp = irp;
    c->Status = irp->IoStatus.Status;
    // Claims the IRP, so completion hands it back instead of finishing it, and the test can reuse
    // or free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// What a provider does with an IRP it is handed: takes the caller's next
// location and completes it later.
void ProviderCompletes(PIRP irp, NTSTATUS status, bool cancelled = false)
{
    // The caller put its routine in the next location; making that location current is what a
    // lower driver holding the IRP would see.
    IoSetNextIrpStackLocation(irp);
    irp->Cancel = cancelled ? TRUE : FALSE;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 42;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST(Irps, CompletionRoutineRunsPerFlagsAndKeepsTheIrp)
{
    struct Case {
        bool onSuccess, onError, onCancel;
        NTSTATUS status;
        bool cancelled;
    };
    // Each row enables just the flag its outcome needs; STATUS_CANCELLED with Cancel set reaches
    // the routine through onCancel alone. The last row enables all three for an error status.
    const Case cases[] = {
        {true, false, false, STATUS_SUCCESS, false},
        {false, true, false, STATUS_CANCELLED, false},
        {false, false, true, STATUS_CANCELLED, true},
        {true, true, true, STATUS_UNSUCCESSFUL, false},
    };
    // Comparing IRP-tag block counts before and after shows that IoFreeIrp releases the single IRP
    // reused by every case.
    const ULONG64 irpsBefore = standin::pool::Usage(standin::pool::IrpTag).Blocks;
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    for (const auto& c : cases) {
        // Reuse sets the given status and CurrentLocation back to 2 for a one-location IRP, so
        // each case starts as if newly allocated.
        IoReuseIrp(irp, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(irp->CurrentLocation, 2);
        Completion done;
        IoSetCompletionRoutine(irp, KeepIrp, &done, c.onSuccess, c.onError, c.onCancel);
        ProviderCompletes(irp, c.status, c.cancelled);
        EXPECT_EQ(done.Calls, 1);
        EXPECT_EQ(done.Irp, irp);
        EXPECT_EQ(done.Status, c.status);
        EXPECT_EQ(irp->IoStatus.Information, 42u);
    }
    IoFreeIrp(irp);
    EXPECT_EQ(standin::pool::Usage(standin::pool::IrpTag).Blocks, irpsBefore);
}

TEST(IrpsDeathTest, AnIrpNobodyKeepsIsCaught)
{
    UseThreadsafeDeathTests();
    // With only onSuccess set, an error completion leaves the IRP with no owner, and the stop text
    // must say it was not kept.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            Completion done;
            IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, FALSE, FALSE);
            ProviderCompletes(irp, STATUS_UNSUCCESSFUL); // error: the routine is not asked
        },
        "STOP: 0x00000044.*not kept");
}

TEST(IrpsDeathTest, CompletingAKeptIrpAgainIsCaught)
{
    UseThreadsafeDeathTests();
    // Once KeepIrp has kept the IRP, completing it a second time must stop the kernel.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            Completion done;
            IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, TRUE, TRUE);
            ProviderCompletes(irp, STATUS_SUCCESS);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "STOP: 0x00000044");
}

TEST(Mdls, DescribeANonPagedBufferAndChainOnAnIrp)
{
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 3 * PAGE_SIZE, standin::pool::MakeTag("TkMd")));
    ASSERT_NE(buffer, nullptr);
    PIRP irp = IoAllocateIrp(1, FALSE);
    PVOID va = buffer + PAGE_SIZE + 100;
    // Passing the IRP chains the MDLs on it. The first becomes irp->MdlAddress, and the second,
    // allocated with the secondary flag TRUE, is linked after it through Next.
    PMDL first = IoAllocateMdl(va, 1000, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer, 64, TRUE, FALSE, irp);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);

    // va sits 100 bytes past buffer + PAGE_SIZE. So StartVa is the page holding va and the byte
    // offset is va's place in that page, and for non-paged memory the system address is va itself.
    MmBuildMdlForNonPagedPool(first);
    EXPECT_EQ(MmGetMdlVirtualAddress(first), va);
    EXPECT_EQ(MmGetMdlByteCount(first), 1000u);
    EXPECT_EQ(MmGetMdlByteOffset(first), BYTE_OFFSET(va));
    EXPECT_EQ(first->StartVa, PAGE_ALIGN(va));
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, LowPagePriority | MdlMappingNoExecute), va);

    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
    ExFreePoolWithTag(buffer, standin::pool::MakeTag("TkMd"));
}

} // namespace

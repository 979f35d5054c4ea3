// IRPs owned by a driver and MDLs that describe its buffers.
#include "kernel_private.h"

#include <cstring>

namespace {

// One cancel lock shared by every IRP; taking it through KeAcquireSpinLock also raises the
// caller's IRQL.
KSPIN_LOCK CancelLock = 0;

// Stack locations lie directly after the IRP in the same allocation, which IoSizeOfIrp sizes for
// them.
PIO_STACK_LOCATION FirstLocation(PIRP Irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
}

void InitializeIrp(PIRP Irp, USHORT Size, CCHAR StackSize)
{
    std::memset(Irp, 0, Size);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = Size;
    Irp->StackCount = StackSize;
    // CurrentLocation starts one past the last location, and the pointer starts past the array, so
    // no location is current until a caller steps down. Example: StackSize 2 gives CurrentLocation
    // 3 and a pointer to FirstLocation plus 2.
    Irp->CurrentLocation = CCHAR(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = FirstLocation(Irp) + StackSize;
}

void CheckIrp(PIRP Irp)
{
    // Catches null, IRPs already freed (IoFreeIrp clears Type) and pointers to anything else.
    if (Irp == nullptr || Irp->Type != IO_TYPE_IRP)
        STANDIN_BUGCHECK(INVALID_DATA_ACCESS_TRAP, "not an IRP", reinterpret_cast<ULONG_PTR>(Irp));
}

} // namespace

USHORT NTAPI IoSizeOfIrp(CCHAR StackSize)
{
    return USHORT(sizeof(IRP) + size_t(StackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    // CCHAR is signed, so a zero or negative stack size is refused with null instead of being
    // allocated.
    if (StackSize < 1)
        return nullptr;
    const USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(standin::detail::KernelAllocate(size, standin::pool::IrpTag));
    if (irp == nullptr)
        return nullptr;
    InitializeIrp(irp, size, StackSize);
    return irp;
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    CheckIrp(Irp);
    // If the handler lets this assertion return, the IRP is still reinitialized below.
    if (Irp->CancelRoutine != nullptr)
        standin::detail::Assertion("Irp->CancelRoutine == NULL", __FILE__, __LINE__);
    // Size and StackCount are saved first because the memset in InitializeIrp wipes them.
    const USHORT size = Irp->Size;
    const CCHAR stack = Irp->StackCount;
    InitializeIrp(Irp, size, stack);
    Irp->IoStatus.Status = Iostatus;
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    CheckIrp(Irp);
    Irp->Type = 0; // a stale pointer no longer looks like an IRP
    standin::detail::KernelFree(Irp, standin::pool::IrpTag);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    CheckIrp(Irp);
    // A completed IRP must carry its final status; STATUS_PENDING there is treated as a broken
    // rule.
    if (Irp->IoStatus.Status == STATUS_PENDING)
        STANDIN_BUGCHECK(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed with STATUS_PENDING",
                         reinterpret_cast<ULONG_PTR>(Irp));
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        STANDIN_BUGCHECK(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed twice", reinterpret_cast<ULONG_PTR>(Irp));
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        STANDIN_BUGCHECK(IRQL_NOT_LESS_OR_EQUAL, "IoCompleteRequest above DISPATCH_LEVEL", KeGetCurrentIrql());

    // Walk up from the location of the completing driver: each location's
    // routine belongs to the driver above it.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        // The completing location is read first, then the IRP steps up one, so the device passed
        // to the routine is that of the driver above, or null at the top.
        IoSkipCurrentIrpStackLocation(Irp);
        // PendingReturned mirrors the lower driver's location, which the routine of the driver
        // above may look at.
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        const NTSTATUS status = Irp->IoStatus.Status;
        const UCHAR control = location->Control;
        // Example: a successful status on a location set only for SL_INVOKE_ON_ERROR skips the
        // routine, unless the IRP was cancelled and the location also asks for
        // SL_INVOKE_ON_CANCEL.
        const bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                            (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                            (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        // The location is cleared before the routine runs, so a routine that reuses or resends the
        // IRP finds no stale routine here.
        location->Control = 0;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        if (invoke && routine) {
            PDEVICE_OBJECT device =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            // The walk stops at once: the routine's owner keeps the IRP, to complete it again or
            // free it later.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the routine's owner keeps the IRP
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine, the pending mark is carried to the location above, so the next
            // pass sets PendingReturned for that driver too.
            IoMarkIrpPending(Irp);
        }
    }
    // The IRP has left every driver. An IRP that a driver allocated belongs
    // to no thread: its owner must have kept it with
    // STATUS_MORE_PROCESSING_REQUIRED.
    if (Irp->Tail.Overlay.Thread == nullptr)
        STANDIN_BUGCHECK(MULTIPLE_IRP_COMPLETE_REQUESTS,
                         "a driver-allocated IRP was completed and not kept by its completion routine",
                         reinterpret_cast<ULONG_PTR>(Irp));
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&CancelLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&CancelLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    CheckIrp(Irp);
    Irp->Cancel = TRUE;
    // IoSetCancelRoutine swaps the routine out, so at most one canceller gets it; with no routine
    // there is nothing to call and the result is FALSE.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr)
        return FALSE;
    // The old IRQL is kept in the IRP so that the cancel routine can hand it back to
    // IoReleaseCancelSpinLock.
    IoAcquireCancelSpinLock(&Irp->CancelIrql);
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp); // releases the cancel spin lock
    return TRUE;
}

// The MDL only describes the range: no pages are locked or mapped, and there is no owning process.
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    auto* mdl = static_cast<PMDL>(standin::detail::KernelAllocate(sizeof(MDL), standin::pool::MdlTag));
    if (mdl == nullptr)
        return nullptr;
    mdl->Next = nullptr;
    mdl->Size = CSHORT(sizeof(MDL));
    mdl->MdlFlags = 0;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    // Example with 4096-byte pages: address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp) {
        // A primary MDL takes the IRP's head slot as it is; a secondary one goes to the end of the
        // chain, or becomes the head when there is none.
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL tail = Irp->MdlAddress;
            if (tail == nullptr) {
                Irp->MdlAddress = mdl;
            } else {
                while (tail->Next)
                    tail = tail->Next;
                tail->Next = mdl;
            }
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    // Frees this MDL alone; any MDLs linked through Next stay allocated.
    standin::detail::KernelFree(Mdl, standin::pool::MdlTag);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    // Nonpaged pool is already addressable, so the system address is just the described address,
    // StartVa plus ByteOffset.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    // A mapped MDL, or one built over nonpaged pool, returns the address it already holds.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
        Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return Mdl->MappedSystemVa;
    }
    // When the handler lets the assertion return, the caller gets null.
    standin::detail::Assertion("mapping an MDL whose pages are neither locked nor non-paged", __FILE__, __LINE__);
    return nullptr;
}

// The receive thread of a datagram socket: waits on the Linux socket and
// indicates what arrives to the client's receive-from event at
// DISPATCH_LEVEL, a list per batch.
#include "wsk_private.h"

namespace standin::wsk::detail {

namespace {

// Buffers a socket keeps for one batch; each holds the largest datagram.
constexpr size_t BatchSlots = 16;
constexpr size_t SlotBytes = 65536;

// An MDL over non-paged memory, as IoAllocateMdl and
// MmBuildMdlForNonPagedPool would describe it.
void DescribeBuffer(MDL& Mdl, PVOID Va, ULONG Length)
{
    Mdl = MDL{};
    Mdl.Size = CSHORT(sizeof(MDL));
    Mdl.StartVa = PAGE_ALIGN(Va);
    Mdl.ByteOffset = BYTE_OFFSET(Va);
    Mdl.ByteCount = Length;
    Mdl.MappedSystemVa = Va;
    Mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
}

// Runs the client's callback at DISPATCH_LEVEL. If the client keeps the list
// (STATUS_PENDING) the buffers stay its own until WskRelease or close.
void Indicate(Socket* S, PWSK_DATAGRAM_INDICATION List)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = S->ReceiveFromEvent(S->Context, WSK_FLAG_AT_DISPATCH_LEVEL, List);
    KeLowerIrql(old);
    if (status == STATUS_PENDING && List != nullptr) {
        std::unique_lock lock(S->Lock);
        S->Retained = List;
        S->Changed.wait(lock, [&] { return S->Retained == nullptr || S->Closing; });
    }
}

} // namespace

void ReceiveThread(Socket* S)
{
    S->Slots.resize(BatchSlots);
    udp::Datagram batch[BatchSlots]{};
    for (size_t i = 0; i < BatchSlots; ++i) {
        S->Slots[i].Bytes.resize(SlotBytes);
        batch[i].Buffer = S->Slots[i].Bytes.data();
        batch[i].Capacity = SlotBytes;
    }

    for (;;) {
        bool watch;
        bool broken;
        {
            std::lock_guard lock(S->Lock);
            if (S->Closing)
                return;
            broken = S->BreakPending;
            S->BreakPending = false;
            watch = S->EventEnabled && !S->ReceiveBroken;
        }
        if (broken) {
            Indicate(S, nullptr);
            continue;
        }
        bool readable = false;
        int e = udp::Wait(S->Fd, watch, S->Wake, readable);
        if (e == 0 && !readable) {
            udp::Drain(S->Wake);
            continue;
        }
        size_t got = 0;
        if (e == 0)
            e = udp::ReceiveBatch(S->Fd, batch, BatchSlots, got);
        if (e != 0) {
            // The socket itself failed: tell the client once, then stop reading it.
            {
                std::lock_guard lock(S->Lock);
                S->ReceiveBroken = true;
            }
            Indicate(S, nullptr);
            continue;
        }
        if (got == 0)
            continue;
        {
            // The client may have turned the event off while we read.
            std::lock_guard lock(S->Lock);
            if (!S->EventEnabled || S->Closing)
                continue;
        }
        PWSK_DATAGRAM_INDICATION list = nullptr;
        for (size_t i = got; i-- > 0;) {
            ReceiveSlot& slot = S->Slots[i];
            DescribeBuffer(slot.Mdl, slot.Bytes.data(), ULONG(batch[i].Length));
            slot.From = SOCKADDR_IN{};
            slot.From.sin_family = AF_INET;
            slot.From.sin_port = batch[i].From.Port;
            slot.From.sin_addr.s_addr = batch[i].From.Address;
            slot.Indication = WSK_DATAGRAM_INDICATION{};
            slot.Indication.Next = list;
            slot.Indication.Buffer = WSK_BUF{&slot.Mdl, 0, batch[i].Length};
            slot.Indication.RemoteAddress = reinterpret_cast<PSOCKADDR>(&slot.From);
            list = &slot.Indication;
        }
        CountIndication(got);
        Indicate(S, list);
    }
}

} // namespace standin::wsk::detail

// Fault injection, held sends, the socket list and the counters of the
// Winsock Kernel stand-in.
#include "wsk_private.h"

#include <algorithm>
#include <set>
#include <utility>

namespace standin::wsk {

namespace {

// One fault slot per Step value, indexed by the enumerator, so Step::Close has to remain the last
// one.
constexpr size_t StepCount = size_t(Step::Close) + 1;

// A succeeding Status means no fault; with Left set to n the next n calls fail and then the slot
// clears.
struct StepFault {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG Left = 0; // 0 with a failure status: every call
};

// A send parked until ReleaseHeldSends, CancelHeldSends or CancelSocketSends completes its IRP.
struct HeldSend {
    detail::Socket* Socket;
    PIRP Irp;
    WSK_BUF Buffer;
    NTSTATUS Injected; // STATUS_SUCCESS: really send on release
};

// One process-wide instance from Global holds all fault settings, held sends and the socket set
// under Lock; the counters are separate atomics outside it.
struct State {
    std::mutex Lock; // guards what follows
    StepFault Steps[StepCount];
    ULONG64 SendNumber = 0;   // sends seen since the Nth-send fault was set
    ULONG64 FailSendAt = 0;   // 0 = none
    NTSTATUS FailSendStatus = STATUS_SUCCESS;
    NTSTATUS FailEveryStatus = STATUS_SUCCESS;
    bool Hold = false;
    bool BreakOnEnable = false;
    std::deque<HeldSend> Held;
    std::set<detail::Socket*> Sockets;
    std::condition_variable ReleaseDone;
    // Whether any send fault or hold is set: a send looks here first and
    // takes the lock only when one is.
    std::atomic<bool> SendFaultsArmed{false};

    // Called with Lock held after any change to Hold, FailSendAt or FailEveryStatus, so
    // TakeSendFault skips the lock only when none of them is set.
    void NoteSendFaultsLocked()
    {
        SendFaultsArmed.store(Hold || FailSendAt != 0 || !NT_SUCCESS(FailEveryStatus));
    }
};

State& Global()
{
    static State s;
    return s;
}

std::atomic<int> BufferBytes{0};
std::atomic<ULONG64> DatagramsSent{0}, BytesSent{0}, SendsFailed{0}, Indications{0}, DatagramsIndicated{0};

// Pops up to Count held sends, oldest first, marking their sockets as busy
// releasing them so that a close waits for them.
std::vector<HeldSend> TakeHeld(size_t Count)
{
    auto& g = Global();
    std::vector<HeldSend> out;
    std::lock_guard lock(g.Lock);
    while (!g.Held.empty() && out.size() < Count) {
        out.push_back(g.Held.front());
        g.Held.pop_front();
        // Releasing is raised under the same lock CancelSocketSends waits on, so a close that runs
        // afterwards sees the count and waits.
        out.back().Socket->Releasing++;
    }
    return out;
}

void ReleaseDone(detail::Socket* S)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    // Decrementing and notifying under Lock means a CancelSocketSends waiting for Releasing to
    // reach 0 cannot miss the change.
    S->Releasing--;
    g.ReleaseDone.notify_all();
}

} // namespace

void FailStep(Step What, NTSTATUS Status, ULONG Count)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.Steps[size_t(What)] = StepFault{Status, Count};
}

void ClearStep(Step What)
{
    FailStep(What, STATUS_SUCCESS, 0);
}

void FailNthSend(ULONG64 N, NTSTATUS Status)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.SendNumber = 0;
    g.FailSendAt = N;
    g.FailSendStatus = Status;
    g.NoteSendFaultsLocked();
}

void FailEverySend(NTSTATUS Status)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.FailEveryStatus = Status;
    g.NoteSendFaultsLocked();
}

void HoldSends(bool Hold)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.Hold = Hold;
    g.NoteSendFaultsLocked();
}

size_t HeldSends()
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    return g.Held.size();
}

// Each send runs at DISPATCH_LEVEL: an injected failure completes the IRP with that status and
// counts a failed send, otherwise Transmit runs and its byte count is reported only on success.
// ReleaseDone comes after the IRP is finished, so a waiting close resumes only then.
size_t ReleaseHeldSends(size_t Count)
{
    auto taken = TakeHeld(Count);
    for (auto& h : taken) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = h.Injected;
        size_t sent = 0;
        if (NT_SUCCESS(status))
            status = detail::Transmit(h.Socket, h.Buffer, sent);
        else
            detail::CountSendFailed();
        detail::Socket* s = h.Socket;
        detail::FinishIrp(h.Irp, status, NT_SUCCESS(status) ? sent : 0);
        KeLowerIrql(old);
        ReleaseDone(s);
    }
    return taken.size();
}

// Completes up to Count held sends, oldest first, with STATUS_CANCELLED and zero bytes, each
// counted as a failed send.
size_t CancelHeldSends(size_t Count)
{
    auto taken = TakeHeld(Count);
    for (auto& h : taken) {
        detail::CountSendFailed();
        detail::Socket* s = h.Socket;
        detail::FinishIrpAtDispatch(h.Irp, STATUS_CANCELLED, 0);
        ReleaseDone(s);
    }
    return taken.size();
}

// Takes the global lock, then each socket's lock; only sockets with events enabled and not closing
// are marked and woken, and the count of those is returned.
size_t BreakSockets()
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    size_t told = 0;
    for (auto* s : g.Sockets) {
        std::lock_guard socketLock(s->Lock);
        if (!s->EventEnabled || s->Closing)
            continue;
        s->BreakPending = true;
        udp::Signal(s->Wake);
        ++told;
    }
    return told;
}

void BreakOnNextEventEnable()
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.BreakOnEnable = true;
}

bool SetSocketBufferBytes(int Bytes)
{
    // Negative sizes are refused; 0 is accepted.
    if (Bytes < 0)
        return false;
    BufferBytes = Bytes;
    return true;
}

int SocketBufferBytes()
{
    return BufferBytes.load();
}

// Clears faults and counters but leaves held sends and the socket set; those empty only through
// release, cancel or a socket's close.
void Reset()
{
    auto& g = Global();
    {
        std::lock_guard lock(g.Lock);
        for (auto& f : g.Steps)
            f = StepFault{};
        g.SendNumber = 0;
        g.FailSendAt = 0;
        g.FailSendStatus = STATUS_SUCCESS;
        g.FailEveryStatus = STATUS_SUCCESS;
        g.Hold = false;
        g.BreakOnEnable = false;
        g.NoteSendFaultsLocked();
    }
    DatagramsSent = 0;
    BytesSent = 0;
    SendsFailed = 0;
    Indications = 0;
    DatagramsIndicated = 0;
}

Counters Read()
{
    return Counters{DatagramsSent.load(), BytesSent.load(), SendsFailed.load(), Indications.load(),
                    DatagramsIndicated.load()};
}

size_t OpenSockets()
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    return g.Sockets.size();
}

namespace detail {

// Returns the armed status and counts it down: with Left 2 the next two calls fail and the slot
// resets, with Left 0 every call fails until cleared.
NTSTATUS TakeStepFault(Step What)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    StepFault& f = g.Steps[size_t(What)];
    if (NT_SUCCESS(f.Status))
        return STATUS_SUCCESS;
    NTSTATUS status = f.Status;
    if (f.Left != 0 && --f.Left == 0)
        f = StepFault{};
    return status;
}

// Hold tells the caller to park the send. The Nth-send fault overrides fail-every for that one
// send and then disarms; after FailNthSend(3, s) the third send gets s.
NTSTATUS TakeSendFault(bool& Hold)
{
    auto& g = Global();
    if (!g.SendFaultsArmed.load()) {
        Hold = false;
        return STATUS_SUCCESS;
    }
    std::lock_guard lock(g.Lock);
    Hold = g.Hold;
    if (g.FailSendAt != 0 && ++g.SendNumber == g.FailSendAt) {
        g.FailSendAt = 0;
        g.NoteSendFaultsLocked();
        return g.FailSendStatus;
    }
    return g.FailEveryStatus;
}

bool TakeBreakOnEnable()
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    return std::exchange(g.BreakOnEnable, false);
}

void AddSocket(Socket* S)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.Sockets.insert(S);
}

void RemoveSocket(Socket* S)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.Sockets.erase(S);
}

void HoldSend(Socket* S, PIRP Irp, const WSK_BUF& Buffer, NTSTATUS Injected)
{
    auto& g = Global();
    std::lock_guard lock(g.Lock);
    g.Held.push_back(HeldSend{S, Irp, Buffer, Injected});
}

// Removes this socket's held sends, then waits, with Lock released while waiting, until no other
// thread is releasing one of its sends; the removed IRPs complete cancelled only after the lock is
// dropped.
void CancelSocketSends(Socket* S)
{
    auto& g = Global();
    std::vector<HeldSend> mine;
    {
        std::unique_lock lock(g.Lock);
        for (auto it = g.Held.begin(); it != g.Held.end();) {
            if (it->Socket == S) {
                mine.push_back(*it);
                it = g.Held.erase(it);
            } else {
                ++it;
            }
        }
        // Sends another thread is releasing finish before the socket goes.
        g.ReleaseDone.wait(lock, [&] { return S->Releasing == 0; });
    }
    for (auto& h : mine) {
        CountSendFailed();
        FinishIrpAtDispatch(h.Irp, STATUS_CANCELLED, 0);
    }
}

// The counters are separate atomics, so Read can see DatagramsSent and BytesSent from different
// moments.
void CountSent(size_t Bytes)
{
    DatagramsSent++;
    BytesSent += Bytes;
}

void CountSendFailed()
{
    SendsFailed++;
}

void CountIndication(size_t Datagrams)
{
    Indications++;
    DatagramsIndicated += Datagrams;
}

} // namespace detail

} // namespace standin::wsk

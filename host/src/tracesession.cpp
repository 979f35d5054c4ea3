/*
 * Turns each trace event into a readable line and a JSON form and queues both for a connection's
 * thread. Deliver runs on the provider's thread: it formats the event first, then, under m_Lock,
 * appends it unless the queue already holds m_Capacity lines, in which case it only counts a drop.
 * Take runs on the connection's thread, waits on m_Arrived and swaps out the whole queue at once.
 * The destructor calls Stop while the queue and lock still exist.
 */
#include "tracesession.h"

#include <TraceLoggingProvider.h>

#include <cstdio>
#include <type_traits>

namespace tshost {

std::string ReadableEvent(const standin::etw::Event& E)
{
    // An event without a name still gets a first word, so every line starts with a token.
    std::string Line = E.Name.empty() ? "(unnamed)" : E.Name;
    for (const auto& F : E.Fields) {
        Line += ' ';
        Line += F.Name;
        Line += '=';
        // The field's value is formatted by the type it holds: integers by the field's OutType,
        // doubles with %g, strings possibly quoted, and any other alternative walked as bytes, two
        // uppercase hex digits each.
        std::visit(
            [&](const auto& V) {
                using T = std::decay_t<decltype(V)>;
                char Buf[64];
                if constexpr (std::is_same_v<T, uint64_t>) {
                    // Unsigned hex is unpadded, so 255 prints as 0xFF; as a boolean, any nonzero
                    // value is true.
                    if (F.OutType == TlgOutHEX || F.OutType == TlgOutNTSTATUS || F.OutType == TlgOutHRESULT)
                        std::snprintf(Buf, sizeof(Buf), "0x%llX", static_cast<unsigned long long>(V));
                    else if (F.OutType == TlgOutBOOLEAN)
                        std::snprintf(Buf, sizeof(Buf), "%s", V ? "true" : "false");
                    else
                        std::snprintf(Buf, sizeof(Buf), "%llu", static_cast<unsigned long long>(V));
                    Line += Buf;
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    // A signed status prints as its low 32 bits in hex: -1 becomes 0xFFFFFFFF, and
                    // 5 becomes 0x00000005.
                    if (F.OutType == TlgOutNTSTATUS || F.OutType == TlgOutHRESULT)
                        std::snprintf(Buf, sizeof(Buf), "0x%08X", static_cast<unsigned>(V));
                    else
                        std::snprintf(Buf, sizeof(Buf), "%lld", static_cast<long long>(V));
                    Line += Buf;
                } else if constexpr (std::is_same_v<T, double>) {
                    std::snprintf(Buf, sizeof(Buf), "%g", V);
                    Line += Buf;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // Empty text is quoted too, so it shows as "" instead of vanishing after the
                    // '='.
                    if (V.find(' ') != std::string::npos || V.empty())
                        Line += '"' + V + '"';
                    else
                        Line += V;
                } else {
                    for (uint8_t b : V) {
                        std::snprintf(Buf, sizeof(Buf), "%02X", b);
                        Line += Buf;
                    }
                }
            },
            F.Value);
    }
    return Line;
}

ForwardingSession::~ForwardingSession()
{
    Stop();
}

void ForwardingSession::Deliver(const standin::etw::Event& E)
{
    // The line is built before the lock is taken, so the lock covers only the size check and the
    // push.
    TraceLine L{E.Name, E.Timestamp, ReadableEvent(E), standin::etw::ToJson(E)};
    std::lock_guard Guard(m_Lock);
    // When the queue is full, the newest event is the one lost; Dropped reports how many.
    if (m_Queue.size() >= m_Capacity) {
        ++m_Dropped;
        return;
    }
    m_Queue.push_back(std::move(L));
    m_Arrived.notify_one();
}

std::deque<TraceLine> ForwardingSession::Take(std::chrono::milliseconds Timeout)
{
    std::unique_lock Guard(m_Lock);
    // The predicate absorbs spurious wakeups; after Timeout with nothing queued, an empty deque is
    // returned.
    m_Arrived.wait_for(Guard, Timeout, [&] { return !m_Queue.empty(); });
    std::deque<TraceLine> Out;
    // Swapping hands over every queued line in one step and empties the queue, so Deliver has full
    // capacity again at once.
    Out.swap(m_Queue);
    return Out;
}

uint64_t ForwardingSession::Dropped() const
{
    std::lock_guard Guard(m_Lock);
    return m_Dropped;
}

} // namespace tshost

#pragma once
// Test and host controls of the etw stand-in (not part of Windows): trace
// sessions that enable providers and receive their events decoded, and fault
// injection for registration.
//
// A session enables a provider by identifier or by name (the name a
// TraceLogging provider announces in its traits). It may do so before the
// provider registers; the provider is enabled when it registers. The
// provider's enable callback sees the combination of every session that
// enables it: the highest level (0, meaning every level, wins), the OR of the
// any-keyword masks and the AND of the all-keyword masks. Each session then
// receives only the events that pass its own level and keywords (an event
// with keyword 0 passes every keyword filter).
#include <evntprov.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace standin::etw {

// One decoded field of a self-describing event.
struct Field {
    std::string Name;
    UCHAR InType = 0;  // TlgIn_t, without the chain flag
    UCHAR OutType = 0; // TlgOut_t; 0 when the event gave none
    // Unsigned and hexadecimal integers and booleans as uint64_t, signed
    // integers as int64_t, floating point as double, strings as UTF-8
    // std::string, anything else as its raw bytes.
    std::variant<uint64_t, int64_t, double, std::string, std::vector<uint8_t>> Value;

    uint64_t Unsigned() const; // 0 unless the value is an unsigned integer
    int64_t Signed() const;    // 0 unless the value is a signed integer
    std::string Text() const;  // "" unless the value is a string
};

struct Event {
    GUID ProviderId{};
    std::string Provider; // the name from the provider's traits, "" if none
    std::string Name;     // the event name from its metadata, "" if none
    USHORT Id = 0;
    UCHAR Version = 0;
    UCHAR Channel = 0;
    UCHAR Level = 0;
    UCHAR Opcode = 0;
    USHORT Task = 0;
    ULONGLONG Keyword = 0;
    LONGLONG Timestamp = 0; // performance counter at the write
    std::vector<Field> Fields;

    const Field* Find(std::string_view FieldName) const;
};

class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    virtual ~Session();

    // Enables (or re-enables with new settings) a provider for this session.
    // Level 0 means every level.
    void Enable(const GUID& ProviderId, UCHAR Level, ULONGLONG MatchAnyKeyword = 0, ULONGLONG MatchAllKeyword = 0);
    void Enable(std::string_view ProviderName, UCHAR Level, ULONGLONG MatchAnyKeyword = 0,
                ULONGLONG MatchAllKeyword = 0);
    void Disable(const GUID& ProviderId);
    void Disable(std::string_view ProviderName);
    // Asks every registered provider this session enables to log its state
    // (EVENT_CONTROL_CODE_CAPTURE_STATE).
    void CaptureState();
    // Disables everything this session enabled; no event is delivered to it
    // once this returns. Derived sessions call it first in their destructor.
    void Stop();

    // Events written but not delivered to this session because their
    // metadata could not be decoded.
    ULONG64 Malformed() const;

protected:
    Session();
    // Called for each event that passes this session's filter, one at a time.
    virtual void Deliver(const Event& E) = 0;

private:
    friend struct Registry;
    uint64_t m_Id;
    ULONG64 m_Malformed = 0;
};

// Keeps every event it receives, for tests.
class RecordingSession final : public Session {
public:
    RecordingSession() = default;
    ~RecordingSession() override;

    std::vector<Event> Events() const;
    std::vector<Event> Named(std::string_view EventName) const;
    size_t Count() const;
    void Clear();
    // Waits until at least N events have arrived or the timeout has passed.
    bool WaitForCount(size_t N, std::chrono::milliseconds Timeout) const;

protected:
    void Deliver(const Event& E) override;

private:
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Arrived;
    std::vector<Event> m_Events;
};

// Writes each event it receives as one JSON object on its own line:
// {"timestamp":..,"providerId":"{...}","provider":"..","event":"..",
//  "level":..,"keyword":..,"opcode":..,"channel":..,"fields":{"Name":value,...}}
// Field values follow their output type: booleans as true/false,
// hexadecimal and NTSTATUS values as "0x..." strings, other integers as
// numbers, strings as strings.
class JsonLinesSession final : public Session {
public:
    // Appends to the file at Path, creating it; throws std::system_error if
    // it cannot be opened.
    explicit JsonLinesSession(const std::string& Path);
    // Writes to an open descriptor, which stays the caller's.
    explicit JsonLinesSession(int Fd);
    ~JsonLinesSession() override;

    // Lines written so far.
    ULONG64 Lines() const;

protected:
    void Deliver(const Event& E) override;

private:
    int m_Fd;
    bool m_Owned;
    mutable std::mutex m_Lock;
    ULONG64 m_Lines = 0;
};

// The JSON line (without its newline) that JsonLinesSession writes.
std::string ToJson(const Event& E);

// "{01234567-89AB-CDEF-...}" style, upper case, with braces.
std::string GuidText(const GUID& Id);

// The next Count calls to EtwRegister fail with Status.
void FailRegister(NTSTATUS Status, ULONG Count = 1);
void ClearFaults();

struct Counters {
    ULONG64 RegisterCalls = 0;
    ULONG64 UnregisterCalls = 0;
    REGHANDLE LastUnregisterHandle = 0;
    NTSTATUS LastUnregisterStatus = STATUS_SUCCESS;
    ULONG64 EventsWritten = 0;   // EtwWrite calls on a registered handle
    ULONG64 EventsDelivered = 0; // deliveries, summed over sessions
};
Counters GetCounters();

// Providers currently registered.
size_t RegisteredProviders();
bool IsRegistered(const GUID& ProviderId);

} // namespace standin::etw

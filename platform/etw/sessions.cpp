// The two kinds of session: one that records events for tests, one that
// writes them as JSON lines for the host.
#include "etw_private.h"

#include <TraceLoggingProvider.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace standin::etw {

// ---------------------------------------------------------------------------
// Recording

RecordingSession::~RecordingSession() { Stop(); }

// The lock is released before notify_all, so woken waiters do not immediately block on it; this
// runs with the registry lock held.
void RecordingSession::Deliver(const Event& E)
{
    {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(E);
    }
    m_Arrived.notify_all();
}

std::vector<Event> RecordingSession::Events() const
{
    std::lock_guard lock(m_Lock);
    // Returns a copy, so the caller can read it while more events arrive.
    return m_Events;
}

std::vector<Event> RecordingSession::Named(std::string_view EventName) const
{
    std::lock_guard lock(m_Lock);
    std::vector<Event> out;
    for (auto& e : m_Events)
        if (e.Name == EventName)
            out.push_back(e);
    return out;
}

size_t RecordingSession::Count() const
{
    std::lock_guard lock(m_Lock);
    return m_Events.size();
}

void RecordingSession::Clear()
{
    std::lock_guard lock(m_Lock);
    m_Events.clear();
}

bool RecordingSession::WaitForCount(size_t N, std::chrono::milliseconds Timeout) const
{
    std::unique_lock lock(m_Lock);
    // The predicate form ignores spurious wakeups and returns true at once if N events are already
    // recorded; false means the timeout passed with fewer.
    return m_Arrived.wait_for(lock, Timeout, [&] { return m_Events.size() >= N; });
}

// ---------------------------------------------------------------------------
// JSON

std::string GuidText(const GUID& Id)
{
    // The braced text is 38 characters, so 40 bytes hold it with its NUL.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(Id.Data1),
                  unsigned(Id.Data2), unsigned(Id.Data3), Id.Data4[0], Id.Data4[1], Id.Data4[2], Id.Data4[3],
                  Id.Data4[4], Id.Data4[5], Id.Data4[6], Id.Data4[7]);
    return text;
}

namespace {

// Length of the valid UTF-8 sequence at S (0 if it is not one).
size_t Utf8Length(const unsigned char* S, size_t Left)
{
    unsigned char c = S[0];
    // Bytes 0xC2 to 0xDF start two-byte sequences and 0xF0 to 0xF4 four-byte ones; bytes below
    // 0xC2 never start a sequence.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (n == 0 || n > Left)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((S[i] & 0xc0) != 0x80)
            return 0;
    return n;
}

void AppendString(std::string& Out, std::string_view S)
{
    Out += '"';
    auto p = reinterpret_cast<const unsigned char*>(S.data());
    for (size_t i = 0; i < S.size();) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            Out += '\\';
            Out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            Out += "\\n";
            ++i;
        } else if (c == '\r') {
            Out += "\\r";
            ++i;
        } else if (c == '\t') {
            Out += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            Out += esc;
            ++i;
        } else if (c < 0x80) {
            Out += static_cast<char>(c);
            ++i;
        } else if (size_t n = Utf8Length(p + i, S.size() - i); n != 0) {
            Out.append(S.substr(i, n));
            i += n;
        } else {
            // Not UTF-8: the byte as a Latin-1 character.
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            Out += esc;
            ++i;
        }
    }
    Out += '"';
}

void AppendValue(std::string& Out, const Field& F)
{
    char text[64];
    if (auto u = std::get_if<uint64_t>(&F.Value)) {
        // Booleans come from a BOOLEAN output type or a BOOL32 input type; other output types fall
        // through to the checks below.
        if (F.OutType == TlgOutBOOLEAN || F.InType == TlgInBOOL32) {
            Out += *u != 0 ? "true" : "false";
        } else if (F.OutType == TlgOutNTSTATUS || F.OutType == TlgOutHRESULT) {
            // Status codes are quoted hex padded to eight digits, since JSON has no hex numbers,
            // so 5 becomes "0x00000005".
            std::snprintf(text, sizeof(text), "\"0x%08" PRIX64 "\"", *u);
            Out += text;
        } else if (F.OutType == TlgOutHEX || F.InType == TlgInHEXINT32 || F.InType == TlgInHEXINT64) {
            // Plain hex is unpadded, so 255 becomes "0xFF".
            std::snprintf(text, sizeof(text), "\"0x%" PRIX64 "\"", *u);
            Out += text;
        } else {
            std::snprintf(text, sizeof(text), "%" PRIu64, *u);
            Out += text;
        }
    } else if (auto i = std::get_if<int64_t>(&F.Value)) {
        if (F.OutType == TlgOutBOOLEAN) {
            Out += *i != 0 ? "true" : "false";
        } else {
            std::snprintf(text, sizeof(text), "%" PRId64, *i);
            Out += text;
        }
    } else if (auto d = std::get_if<double>(&F.Value)) {
        // NaN and infinities have no JSON form and become null; %.17g keeps enough digits to read
        // back the same double.
        if (std::isfinite(*d)) {
            std::snprintf(text, sizeof(text), "%.17g", *d);
            Out += text;
        } else {
            Out += "null";
        }
    } else if (auto s = std::get_if<std::string>(&F.Value)) {
        AppendString(Out, *s);
    } else if (auto b = std::get_if<std::vector<uint8_t>>(&F.Value)) {
        // Binary fields become an uppercase hex string, so the bytes 0x0A 0xFF give "0AFF".
        std::string hex;
        for (uint8_t x : *b) {
            std::snprintf(text, sizeof(text), "%02X", x);
            hex += text;
        }
        AppendString(Out, hex);
    }
}

} // namespace

std::string ToJson(const Event& E)
{
    // Fields keep their decoded order, and duplicate field names are written as they are.
    std::string out = "{\"timestamp\":" + std::to_string(E.Timestamp) + ",\"providerId\":";
    AppendString(out, GuidText(E.ProviderId));
    out += ",\"provider\":";
    AppendString(out, E.Provider);
    out += ",\"event\":";
    AppendString(out, E.Name);
    out += ",\"level\":" + std::to_string(E.Level);
    out += ",\"keyword\":" + std::to_string(E.Keyword);
    out += ",\"opcode\":" + std::to_string(E.Opcode);
    out += ",\"channel\":" + std::to_string(E.Channel);
    out += ",\"fields\":{";
    bool first = true;
    for (auto& f : E.Fields) {
        if (!first)
            out += ',';
        first = false;
        AppendString(out, f.Name);
        out += ':';
        AppendValue(out, f);
    }
    out += "}}";
    return out;
}

JsonLinesSession::JsonLinesSession(const std::string& Path) : m_Owned(true)
{
    // Opened for appending and created with mode 0644 when absent; failure throws
    // std::system_error carrying errno.
    m_Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_Fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + Path);
}

// A descriptor passed in is borrowed and is never closed here.
JsonLinesSession::JsonLinesSession(int Fd) : m_Fd(Fd), m_Owned(false) {}

JsonLinesSession::~JsonLinesSession()
{
    // Stop takes the registry lock that delivery runs under, so once it returns no Deliver can
    // write to the descriptor being closed.
    Stop();
    if (m_Owned)
        ::close(m_Fd);
}

ULONG64 JsonLinesSession::Lines() const
{
    std::lock_guard lock(m_Lock);
    return m_Lines;
}

void JsonLinesSession::Deliver(const Event& E)
{
    // Formatting happens outside m_Lock; the write loop holds it so lines from concurrent writers
    // to this session are not interleaved.
    std::string line = ToJson(E);
    line += '\n';
    std::lock_guard lock(m_Lock);
    size_t done = 0;
    while (done < line.size()) {
        // Partial writes are resumed from where they stopped, and EINTR is retried.
        ssize_t n = ::write(m_Fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a trace sink that cannot write loses the line, as a full buffer would
        done += static_cast<size_t>(n);
    }
    // Only fully written lines are counted, so a dropped line leaves Lines unchanged.
    ++m_Lines;
}

} // namespace standin::etw

/*
 * Writes timestamped lines to an appended file or to standard error, filters them by level,
 * escapes client text and thins out repeats. Debug text arrives in pieces and is cut into whole
 * lines under m_Lock. Each line then goes through DebugLine, whose per-line table under
 * m_RepeatLock lets at most RepeatsPerSecond copies through each second; Refusal does the same per
 * uid. Every path ends in Write, which takes m_Lock, so the lock order is m_RepeatLock then
 * m_Lock, never the reverse. Write also rotates an owned file once it passes the size cap.
 */
#include "hostlog.h"

#include <standin/debugprint.h>

#include <utility>

namespace tshost {

HostLog::HostLog(const std::string& Path, std::function<Clock::time_point()> Now)
    : m_Now(std::move(Now)), m_Start(m_Now()), m_Path(Path)
{
    if (Path.empty()) {
        m_File = stderr;
    } else {
        m_File = std::fopen(Path.c_str(), "a");
        m_Owned = m_File != nullptr;
        if (m_File) {
            std::fseek(m_File, 0, SEEK_END);
            const long At = std::ftell(m_File);
            // ftell gives -1 on failure; that and an empty file both start the count at zero,
            // while a file already past the cap rotates after its first new line.
            m_Size = At > 0 ? static_cast<uint64_t>(At) : 0;
            // Only an opened file gets a cap; standard error keeps zero and so never rotates.
            m_SizeCap = DefaultSizeCap;
        }
    }
}

void HostLog::SetSizeCap(uint64_t Bytes)
{
    std::lock_guard Guard(m_Lock);
    if (m_Owned)
        m_SizeCap = Bytes;
}

void HostLog::Rotate()
{
    // Called from Write with m_Lock held. If the reopen fails, m_File is null and m_Owned false,
    // so Write returns early from then on.
    std::fclose(m_File);
    std::rename(m_Path.c_str(), (m_Path + ".1").c_str());
    m_File = std::fopen(m_Path.c_str(), "w");
    m_Owned = m_File != nullptr;
    m_Size = 0;
}

std::string HostLog::Escape(std::string_view Text)
{
    std::string Out;
    Out.reserve(Text.size());
    for (const char c : Text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become \xNN, while bytes from 0x80 up pass through, so UTF-8
        // text is kept. Example: "a", newline, "b" becomes a\x0Ab.
        if (u < 0x20 || u == 0x7F) {
            char Code[8];
            std::snprintf(Code, sizeof(Code), "\\x%02X", u);
            Out += Code;
        } else {
            Out += c;
        }
    }
    return Out;
}

HostLog::~HostLog()
{
    // The sink is cleared first so no DbgPrint text reaches Debug while the log is being torn
    // down.
    if (m_Capturing)
        standin::debugprint::SetSink({});
    {
        std::lock_guard Repeating(m_RepeatLock);
        // Counts still held are written now, because no later line will come to flush them.
        for (auto& [Line, R] : m_Repeats)
            WriteHeld(Line, R);
        for (auto& [Uid, R] : m_Refusals)
            WriteRefusalsHeld(Uid, R);
    }
    std::lock_guard Guard(m_Lock);
    // A trailing partial debug line is written as it stands rather than lost.
    if (!m_Partial.empty() && m_File)
        std::fprintf(m_File, "%s\n", m_Partial.c_str());
    if (m_Owned)
        std::fclose(m_File);
}

bool HostLog::LevelNamed(std::string_view Name, Level& Out)
{
    static constexpr std::pair<std::string_view, Level> Names[] = {
        {"error", Level::Error}, {"info", Level::Info}, {"debug", Level::Debug}};
    for (const auto& [N, L] : Names)
        if (N == Name) {
            Out = L;
            return true;
        }
    return false;
}

void HostLog::Write(std::string_view Kind, std::string_view Line)
{
    // Levels order as Error < Info < Debug, so at Info debug lines are dropped and at Error only
    // "error" lines pass; kinds other than info and debug are never filtered.
    if ((Kind == "info" && m_Level.load() < Level::Info) || (Kind == "debug" && m_Level.load() < Level::Debug))
        return;
    std::lock_guard Guard(m_Lock);
    if (!m_File)
        return;
    const double Seconds = std::chrono::duration<double>(m_Now() - m_Start).count();
    // Example: 1.5 s after start, kind info and text "up" give "  1.500000 info  up"; the kind is
    // padded to five columns.
    const int n = std::fprintf(m_File, "%10.6f %-5.*s %.*s\n", Seconds, static_cast<int>(Kind.size()), Kind.data(),
                               static_cast<int>(Line.size()), Line.data());
    std::fflush(m_File);
    // fprintf returns a negative count on error, and that adds nothing. The cap is checked after
    // the line is written, so a file ends with the line that crossed it.
    m_Size += n > 0 ? static_cast<uint64_t>(n) : 0;
    if (m_Owned && m_SizeCap != 0 && m_Size >= m_SizeCap)
        Rotate();
}

void HostLog::Error(std::string_view Line)
{
    {
        // The count rises even when no file is open; m_Lock is released before Write takes it
        // again.
        std::lock_guard Guard(m_Lock);
        ++m_Errors;
    }
    Write("error", Line);
}

unsigned long HostLog::Errors() const
{
    std::lock_guard Guard(m_Lock);
    return m_Errors;
}

void HostLog::Debug(std::string_view Text)
{
    // Checked before buffering, so at a lower level partial text is not kept either.
    if (m_Level.load() < Level::Debug)
        return;
    std::string Lines;
    {
        std::lock_guard Guard(m_Lock);
        m_Partial.append(Text);
        // Only text up to the last newline is taken; the tail stays in m_Partial for the next
        // call.
        const size_t Last = m_Partial.rfind('\n');
        if (Last == std::string::npos)
            return;
        Lines = m_Partial.substr(0, Last);
        m_Partial.erase(0, Last + 1);
    }
    // m_Lock is released before this loop because DebugLine takes m_RepeatLock and then m_Lock
    // inside Write. Example: Lines "a\n\nb" yields "a", "" and "b", and an empty Lines yields one
    // empty line.
    size_t Begin = 0;
    while (Begin <= Lines.size()) {
        size_t End = Lines.find('\n', Begin);
        if (End == std::string::npos)
            End = Lines.size();
        DebugLine(std::string_view(Lines).substr(Begin, End - Begin));
        Begin = End + 1;
    }
}

void HostLog::WriteHeld(const std::string& Line, Repeats& R)
{
    // Example: a line let through three times with seven more held gives "<line> (7 more times in
    // that second)".
    if (R.Held != 0)
        Write("debug", Line + " (" + std::to_string(R.Held) + " more times in that second)");
    R.Held = 0;
}

void HostLog::WriteRefusalsHeld(uint32_t Uid, Repeats& R)
{
    if (R.Held != 0)
        Write("info", std::to_string(R.Held) + " more refusals for uid " + std::to_string(Uid) + " in that second");
    R.Held = 0;
}

void HostLog::Refusal(uint32_t Uid, std::string_view Line)
{
    std::lock_guard Repeating(m_RepeatLock);
    const auto Now = m_Now();
    for (auto& [Who, Held] : m_Refusals)
        if (Held.Held != 0 && Now - Held.Since >= std::chrono::seconds(1))
            WriteRefusalsHeld(Who, Held);
    // Above 1024 uids, entries with nothing held and a window over a second old are dropped; a
    // dropped uid starts afresh.
    if (m_Refusals.size() > 1024)
        std::erase_if(m_Refusals, [&](auto& E) { return E.second.Held == 0 && Now - E.second.Since >= std::chrono::seconds(1); });
    auto [It, New] = m_Refusals.try_emplace(Uid);
    Repeats& R = It->second;
    // A window opens on a uid's first refusal and lasts one second; a new window flushes the old
    // count and resets Written. Example: eight refusals in one second write five lines and hold
    // three.
    if (New || Now - R.Since >= std::chrono::seconds(1)) {
        WriteRefusalsHeld(Uid, R);
        R.Since = Now;
        R.Written = 0;
    }
    if (R.Written < RefusalsPerSecond) {
        ++R.Written;
        Write("info", Escape(Line));
    } else {
        ++R.Held;
    }
}

void HostLog::DebugLine(std::string_view Raw)
{
    // A driver may print what a program gave it.
    const std::string Escaped = Escape(Raw);
    const std::string_view Line = Escaped;
    std::lock_guard Repeating(m_RepeatLock);
    const auto Now = m_Now();
    // Counts of lines whose second is over are written now, not when the
    // line next comes (it may never).
    for (auto& [Text, Held] : m_Repeats)
        if (Held.Held != 0 && Now - Held.Since >= std::chrono::seconds(1))
            WriteHeld(Text, Held);
    // Lines that stopped repeating are forgotten, so the table stays small.
    if (m_Repeats.size() > 512)
        std::erase_if(m_Repeats, [&](auto& E) { return E.second.Held == 0 && Now - E.second.Since >= std::chrono::seconds(1); });
    auto [It, New] = m_Repeats.try_emplace(std::string(Line));
    Repeats& R = It->second;
    if (New || Now - R.Since >= std::chrono::seconds(1)) {
        WriteHeld(It->first, R);
        R.Since = Now;
        R.Written = 0;
    }
    if (R.Written < RepeatsPerSecond) {
        ++R.Written;
        Write("debug", Line);
    } else {
        ++R.Held;
    }
}

void HostLog::CaptureDebugPrint()
{
    // The sink calls Debug from whichever thread prints; the destructor clears it because
    // m_Capturing is set.
    standin::debugprint::SetSink([this](std::string_view Text) { Debug(Text); });
    m_Capturing = true;
}

} // namespace tshost

#include "hostlog.h"

#include <standin/debugprint.h>

#include <utility>

namespace tshost {

HostLog::HostLog(const std::string& Path, std::function<Clock::time_point()> Now)
    : m_Now(std::move(Now)), m_Start(m_Now())
{
    if (Path.empty()) {
        m_File = stderr;
    } else {
        m_File = std::fopen(Path.c_str(), "a");
        m_Owned = m_File != nullptr;
    }
}

HostLog::~HostLog()
{
    if (m_Capturing)
        standin::debugprint::SetSink({});
    {
        std::lock_guard Repeating(m_RepeatLock);
        for (auto& [Line, R] : m_Repeats)
            WriteHeld(Line, R);
    }
    std::lock_guard Guard(m_Lock);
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
    if ((Kind == "info" && m_Level.load() < Level::Info) || (Kind == "debug" && m_Level.load() < Level::Debug))
        return;
    std::lock_guard Guard(m_Lock);
    if (!m_File)
        return;
    const double Seconds = std::chrono::duration<double>(m_Now() - m_Start).count();
    std::fprintf(m_File, "%10.6f %-5.*s %.*s\n", Seconds, static_cast<int>(Kind.size()), Kind.data(),
                 static_cast<int>(Line.size()), Line.data());
    std::fflush(m_File);
}

void HostLog::Error(std::string_view Line)
{
    {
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
    if (m_Level.load() < Level::Debug)
        return;
    std::string Lines;
    {
        std::lock_guard Guard(m_Lock);
        m_Partial.append(Text);
        const size_t Last = m_Partial.rfind('\n');
        if (Last == std::string::npos)
            return;
        Lines = m_Partial.substr(0, Last);
        m_Partial.erase(0, Last + 1);
    }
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
    if (R.Held != 0)
        Write("debug", Line + " (" + std::to_string(R.Held) + " more times in that second)");
    R.Held = 0;
}

void HostLog::DebugLine(std::string_view Line)
{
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
    standin::debugprint::SetSink([this](std::string_view Text) { Debug(Text); });
    m_Capturing = true;
}

} // namespace tshost

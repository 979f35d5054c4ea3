#include "hostlog.h"

#include <standin/debugprint.h>

namespace tshost {

HostLog::HostLog(const std::string& Path)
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
    std::lock_guard Guard(m_Lock);
    if (!m_Partial.empty() && m_File)
        std::fprintf(m_File, "%s\n", m_Partial.c_str());
    if (m_Owned)
        std::fclose(m_File);
}

void HostLog::Write(std::string_view Kind, std::string_view Line)
{
    std::lock_guard Guard(m_Lock);
    if (!m_File)
        return;
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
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
        Write("debug", std::string_view(Lines).substr(Begin, End - Begin));
        Begin = End + 1;
    }
}

void HostLog::CaptureDebugPrint()
{
    standin::debugprint::SetSink([this](std::string_view Text) { Debug(Text); });
    m_Capturing = true;
}

} // namespace tshost

#pragma once
// The host's log: its own lines and everything the drivers print with
// DbgPrint, one line each, with the time since the host started.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tshost {

class HostLog {
public:
    // Appends to Path; with an empty path, writes to standard error.
    explicit HostLog(const std::string& Path = {});
    ~HostLog();
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    bool Ok() const { return m_File != nullptr; }
    void Info(std::string_view Line) { Write("info", Line); }
    void Error(std::string_view Line);
    // Text as DbgPrint gave it: whole lines are written, a partial line waits
    // for the rest.
    void Debug(std::string_view Text);
    // Routes DbgPrint here until the log goes.
    void CaptureDebugPrint();
    unsigned long Errors() const;

private:
    void Write(std::string_view Kind, std::string_view Line);
    mutable std::mutex m_Lock;
    std::FILE* m_File = nullptr;
    bool m_Owned = false;
    bool m_Capturing = false;
    std::string m_Partial;
    unsigned long m_Errors = 0;
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
};

} // namespace tshost

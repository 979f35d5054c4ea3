#pragma once
// The host's log: its own lines and everything the drivers print with
// DbgPrint, one line each, with the time since the host started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tshost {

class HostLog {
public:
    using Clock = std::chrono::steady_clock;
    // A debug line that repeats is written at most this many times a second;
    // the rest are counted and the count is written when the second is over
    // (a stream's position queries alone print hundreds a second).
    static constexpr unsigned RepeatsPerSecond = 3;

    // What the log keeps: errors only; the host's own lines too; everything,
    // the drivers' DbgPrint lines included.
    enum class Level { Error, Info, Debug };
    // "error", "info" or "debug"; false for any other name.
    static bool LevelNamed(std::string_view Name, Level& Out);
    void SetLevel(Level L) { m_Level = L; }

    // Appends to Path; with an empty path, writes to standard error. Now is
    // the log's clock (tests give their own).
    explicit HostLog(const std::string& Path = {}, std::function<Clock::time_point()> Now = Clock::now);
    ~HostLog();
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    // Past this size the file is renamed to Path.1 (replacing the one
    // before) and a new one begun. Zero: no cap. Files only.
    static constexpr uint64_t DefaultSizeCap = 8u << 20;
    void SetSizeCap(uint64_t Bytes);
    // A refusal of a user's request: at most this many lines per user and
    // second; the rest are counted and the count is written when the
    // second is over.
    static constexpr unsigned RefusalsPerSecond = 5;
    void Refusal(uint32_t Uid, std::string_view Line);

    // Text a client supplied, fit for a line of the log: control
    // characters become \xNN, so nothing it sends starts a line.
    static std::string Escape(std::string_view Text);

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
    struct Repeats {
        Clock::time_point Since;
        unsigned Written = 0;
        unsigned long Held = 0;
    };
    void Write(std::string_view Kind, std::string_view Line);
    void DebugLine(std::string_view Line);
    void WriteHeld(const std::string& Line, Repeats& R);
    void WriteRefusalsHeld(uint32_t Uid, Repeats& R);
    void Rotate();
    mutable std::mutex m_Lock;
    std::FILE* m_File = nullptr;
    bool m_Owned = false;
    bool m_Capturing = false;
    std::atomic<Level> m_Level{Level::Debug};
    std::string m_Partial;
    unsigned long m_Errors = 0;
    std::function<Clock::time_point()> m_Now;
    Clock::time_point m_Start;
    std::mutex m_RepeatLock;
    std::unordered_map<std::string, Repeats> m_Repeats;
    std::unordered_map<uint32_t, Repeats> m_Refusals; // under m_RepeatLock
    std::string m_Path;
    uint64_t m_SizeCap = 0;
    uint64_t m_Size = 0;
};

} // namespace tshost

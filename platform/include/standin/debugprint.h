#pragma once
// Where DbgPrint's output goes (not part of Windows). By default it is written
// to standard error; the host routes it to its log and tests capture it.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace standin::debugprint {

// Receives each DbgPrint call's formatted text as it is (no line is added).
using Sink = std::function<void(std::string_view Text)>;

// Installs Sink; an empty function restores standard error. Returns the
// previous sink.
Sink SetSink(Sink NewSink);

// DbgPrintEx prints levels up to and including this one (0 = errors only,
// as Windows does unless the component's mask is raised).
void SetExLevel(unsigned long Level);

// Collects everything DbgPrint writes while it lives, then restores the sink
// that was there before.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string Text() const;
    void Clear();

private:
    mutable std::mutex m_Lock;
    std::string m_Text;
    Sink m_Previous;
};

} // namespace standin::debugprint

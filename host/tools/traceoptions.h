#pragma once
// tsrtrace's command line and the events it knows.
#include <tshost/cli_outcome.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tshost::tools {

// The driver's provider: its name and identifier, and the names of the
// events it writes.
inline constexpr std::string_view DriverProvider = "Tessora.Driver";
inline constexpr std::string_view DriverProviderId = "{4B344C40-BCDC-43A4-BFA4-2063C30107B2}";
std::span<const std::string_view> DriverEvents();

struct TraceOptions {
    bool Json = false;
    bool ListEvents = false;
    std::vector<std::string> Events; // empty: every event
    double Seconds = 0;              // 0: until interrupted
    std::string Provider = std::string(DriverProvider);
    std::string Root;
};

// Declares tsrtrace's options on App, filling Out as they are parsed.
void DeclareTrace(CLI::App& App, TraceOptions& Out);
// Parses Args (without the program's name).
cli::Parsed ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out);

} // namespace tshost::tools

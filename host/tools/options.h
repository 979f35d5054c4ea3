#pragma once
// The command line of tsrtrace.
#include <cstdint>
#include <string>
#include <vector>

namespace tshost::tools {

struct TraceOptions {
    bool Json = false;
    std::vector<std::string> Events; // empty: every event
    double Seconds = 0;              // 0: until interrupted
    std::string Provider = "Tessora.Driver";
    std::string Root;
};

// False with one sentence in Error for a command line that cannot be run;
// Help set when the user asked for the usage text.
bool ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out, std::string& Error, bool& Help);

extern const char* const TraceUsage;

} // namespace tshost::tools

/*
 * Parses tsrtrace's command line by hand in one pass over Args. An option that takes a value
 * consumes the next argument through Value. The first problem stops parsing with false and one
 * sentence in Error. Options set earlier stay in Out.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tshost::tools {

const char* const TraceUsage =
    "usage: tsrtrace [--json] [--event NAME]... [--seconds N] [--provider NAME|{GUID}] [--root DIR]\n"
    "  Prints the driver's events until interrupted or for N seconds.\n";

namespace {

// Accepts only text that strtod consumes entirely, without a range error, to a finite value. "",
// "5s" and "inf" are refused.
bool Number(const std::string& Text, double& Out)
{
    if (Text.empty())
        return false;
    errno = 0;
    char* End = nullptr;
    const double V = std::strtod(Text.c_str(), &End);
    if (errno != 0 || End != Text.c_str() + Text.size() || !std::isfinite(V))
        return false;
    Out = V;
    return true;
}

// Takes the value after Args[i]; false when there is none.
bool Value(const std::vector<std::string>& Args, size_t& i, std::string& Out)
{
    // Moving i forward makes the caller's loop skip the value. An option given last with no value
    // fails.
    if (i + 1 >= Args.size())
        return false;
    Out = Args[++i];
    return true;
}

} // namespace

bool ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out, std::string& Error, bool& Help)
{
    Help = false;
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        std::string V;
        // Returns at once, so arguments after --help are never checked.
        if (A == "--help" || A == "-h") {
            Help = true;
            return true;
        } else if (A == "--json") {
            Out.Json = true;
        } else if (A == "--event") {
            if (!Value(Args, i, V) || V.empty()) {
                Error = "--event needs an event name.";
                return false;
            }
            Out.Events.push_back(V);
        } else if (A == "--seconds") {
            // Out.Seconds is written before the range test. A value of 0, below 0 or above 86400
            // still fails.
            if (!Value(Args, i, V) || !Number(V, Out.Seconds) || Out.Seconds <= 0 || Out.Seconds > 86400) {
                Error = "--seconds needs a length in seconds above 0 and at most 86400.";
                return false;
            }
        } else if (A == "--provider") {
            if (!Value(Args, i, Out.Provider) || Out.Provider.empty()) {
                Error = "--provider needs a provider name or {GUID}.";
                return false;
            }
        } else if (A == "--root") {
            if (!Value(Args, i, Out.Root) || Out.Root.empty()) {
                Error = "--root needs a folder.";
                return false;
            }
        } else {
            // A lone "-" is reported as a stray word, not as an unknown option.
            Error = A.size() > 1 && A[0] == '-' ? "Unknown option \"" + A + "\"."
                                                : "tsrtrace takes no file or word \"" + A + "\".";
            return false;
        }
    }
    return true;
}

} // namespace tshost::tools

#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tshost::tools {

const char* const PlayUsage =
    "usage: tsrplay FILE|--tone HZ|--silence|--dop-test [--seconds N] [--exclusive] [--quiet] [--root DIR]\n"
    "  FILE        a WAV file (PCM 16, 24 or 32 bit) or a DSF file (sent as DoP)\n"
    "  --tone HZ   a sine at HZ; --silence: digital silence; --dop-test: DSD test signal as DoP\n"
    "  --level DB  the tone's level below full scale (default -6, at most 0)\n"
    "  --seconds N length of a generated signal (default 5)\n"
    "  --rate HZ, --bits N   format of a generated signal in exclusive mode (default 48000 Hz, 24 bits)\n"
    "  --exclusive play the file's own format instead of the endpoint's shared format\n"
    "  --quiet     no progress line\n";

const char* const TraceUsage =
    "usage: tsrtrace [--json] [--event NAME]... [--seconds N] [--provider NAME|{GUID}] [--root DIR]\n"
    "  Prints the driver's events until interrupted or for N seconds.\n";

namespace {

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
    if (i + 1 >= Args.size())
        return false;
    Out = Args[++i];
    return true;
}

} // namespace

bool ParsePlay(const std::vector<std::string>& Args, PlayOptions& Out, std::string& Error, bool& Help)
{
    Help = false;
    int Signals = 0;
    bool SecondsGiven = false;
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        std::string V;
        if (A == "--help" || A == "-h") {
            Help = true;
            return true;
        } else if (A == "--tone") {
            if (!Value(Args, i, V) || !Number(V, Out.ToneHz) || Out.ToneHz <= 0 || Out.ToneHz > 200000) {
                Error = "--tone needs a frequency in Hz above 0 and at most 200000.";
                return false;
            }
            Out.Signal = PlayOptions::What::Tone;
            ++Signals;
        } else if (A == "--level") {
            if (!Value(Args, i, V) || !Number(V, Out.LevelDb) || Out.LevelDb > 0 || Out.LevelDb < -120) {
                Error = "--level needs a level in dB from -120 to 0.";
                return false;
            }
        } else if (A == "--silence") {
            Out.Signal = PlayOptions::What::Silence;
            ++Signals;
        } else if (A == "--dop-test") {
            Out.Signal = PlayOptions::What::DopTest;
            ++Signals;
        } else if (A == "--seconds") {
            if (!Value(Args, i, V) || !Number(V, Out.Seconds) || Out.Seconds <= 0 || Out.Seconds > 86400) {
                Error = "--seconds needs a length in seconds above 0 and at most 86400.";
                return false;
            }
            SecondsGiven = true;
        } else if (A == "--rate" || A == "--bits") {
            double N = 0;
            const bool Rate = A == "--rate";
            if (!Value(Args, i, V) || !Number(V, N) || N != std::floor(N) ||
                (Rate ? (N < 8000 || N > 768000) : (N != 16 && N != 24 && N != 32))) {
                Error = Rate ? "--rate needs a sample rate in Hz from 8000 to 768000."
                             : "--bits needs 16, 24 or 32.";
                return false;
            }
            (Rate ? Out.Rate : Out.Bits) = static_cast<uint32_t>(N);
        } else if (A == "--exclusive") {
            Out.Exclusive = true;
        } else if (A == "--quiet") {
            Out.Quiet = true;
        } else if (A == "--root") {
            if (!Value(Args, i, Out.Root) || Out.Root.empty()) {
                Error = "--root needs a folder.";
                return false;
            }
        } else if (A.size() > 1 && A[0] == '-') {
            Error = "Unknown option \"" + A + "\".";
            return false;
        } else {
            Out.Signal = PlayOptions::What::File;
            Out.Path = A;
            ++Signals;
        }
    }
    if (Signals == 0) {
        Error = "Name a file to play, or --tone HZ, --silence or --dop-test.";
        return false;
    }
    if (Signals > 1) {
        Error = "Play one thing at a time: a file, --tone, --silence or --dop-test.";
        return false;
    }
    if ((Out.Rate || Out.Bits) && (Out.Signal == PlayOptions::What::File || !Out.Exclusive)) {
        Error = "--rate and --bits set a generated signal's format in exclusive mode.";
        return false;
    }
    if (SecondsGiven && Out.Signal == PlayOptions::What::File) {
        Error = "--seconds is for generated signals; a file plays to its end.";
        return false;
    }
    return true;
}

bool ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out, std::string& Error, bool& Help)
{
    Help = false;
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        std::string V;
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
            Error = A.size() > 1 && A[0] == '-' ? "Unknown option \"" + A + "\"."
                                                : "tsrtrace takes no file or word \"" + A + "\".";
            return false;
        }
    }
    return true;
}

} // namespace tshost::tools

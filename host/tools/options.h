#pragma once
// Command lines of tsrplay and tsrtrace.
#include <cstdint>
#include <string>
#include <vector>

namespace tshost::tools {

struct PlayOptions {
    enum class What { File, Tone, Silence, DopTest };
    What Signal = What::File;
    std::string Path;       // File
    double ToneHz = 0;      // Tone
    double LevelDb = -6;    // Tone: level below full scale, at most 0
    double Seconds = 5;     // generated signals
    uint32_t Rate = 0;      // generated signals in exclusive mode; 0: 48000 (DoP: 176400)
    uint32_t Bits = 0;      // 16, 24 or 32; 0: 24
    bool Exclusive = false;
    bool Quiet = false;
    std::string Root;       // machine root; empty: $TESSORA_ROOT or the default
};

struct TraceOptions {
    bool Json = false;
    std::vector<std::string> Events; // empty: every event
    double Seconds = 0;              // 0: until interrupted
    std::string Provider = "Tessora.Driver";
    std::string Root;
};

// False with one sentence in Error for a command line that cannot be run;
// Help set when the user asked for the usage text.
bool ParsePlay(const std::vector<std::string>& Args, PlayOptions& Out, std::string& Error, bool& Help);
bool ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out, std::string& Error, bool& Help);

extern const char* const PlayUsage;
extern const char* const TraceUsage;

} // namespace tshost::tools

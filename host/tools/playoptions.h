#pragma once
// tsrplay's command line.
#include <cstdint>
#include <string>
#include <vector>

namespace tshost::tools {

struct PlayOptions {
    enum class What { Files, Tone, Silence, DopTest };
    What Signal = What::Files;
    std::vector<std::string> Paths; // Files, played one after another; "-" is standard input
    double ToneHz = 0;              // Tone
    double LevelDb = -6;            // Tone: level below full scale, at most 0
    double Seconds = 5;             // generated signals
    uint32_t Rate = 0;              // generated signals in exclusive mode; 0: 48000 (DoP: 176400)
    uint32_t Bits = 0;              // 16, 24 or 32; 0: 24
    bool Exclusive = false;
    bool Quiet = false;
    std::string Root;               // machine root; empty: $TESSORA_ROOT or the default
};

// Reads the command line. Returns -1 when there is something to play;
// otherwise the exit status, with what was asked printed (help and version
// on standard output, 0) or the reason for a usage error on standard error
// (2).
int ParsePlay(int Argc, const char* const* Argv, PlayOptions& Out);

} // namespace tshost::tools

#pragma once
// The options of the benchmarks that play formats in alternating rounds:
// --seconds, --rounds and --formats (a comma-separated list of the names
// below).
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct FormatChoice {
    std::string Name;
    uint32_t Rate;
    uint16_t Container;
    uint16_t Valid;
};
inline const FormatChoice RoundFormats[] = {{"48k16", 48000, 16, 16}, {"384k32", 384000, 32, 32}};

// False on anything else, a missing value or a value that is not a number.
inline bool ParseRoundOptions(int argc, char** argv, double& Seconds, int& Rounds, std::vector<FormatChoice>& Chosen)
{
    std::string formats = "48k16,384k32";
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string k = argv[i], v = argv[i + 1];
            if (k == "--seconds")
                Seconds = std::stod(v);
            else if (k == "--rounds")
                Rounds = std::stoi(v);
            else if (k == "--formats")
                formats = v;
            else
                return false;
        }
    } catch (const std::logic_error&) {
        return false;
    }
    if (argc % 2 == 0)
        return false;
    std::stringstream list(formats);
    std::string name;
    while (std::getline(list, name, ',')) {
        bool found = false;
        for (const auto& f : RoundFormats) {
            if (f.Name == name) {
                Chosen.push_back(f);
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return Seconds > 0 && Rounds > 0 && !Chosen.empty();
}

} // namespace bench

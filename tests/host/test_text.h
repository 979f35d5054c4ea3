#pragma once
// Reading what the host wrote: a whole file, and how often a text occurs.
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace tshost::test {

inline std::string ReadAll(const std::string& Path)
{
    std::ifstream In(Path);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

inline size_t Count(const std::string& Text, const std::string& What)
{
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1))
        ++N;
    return N;
}

} // namespace tshost::test

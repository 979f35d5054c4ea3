#pragma once
// What the end-to-end tests write and read: whole files, little-endian
// fields, and a plain stereo PCM WAV file.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace e2efiles {

inline std::vector<uint8_t> ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

inline void Put(std::vector<uint8_t>& F, uint32_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        F.push_back(uint8_t(V >> (8 * i)));
}

// A plain stereo PCM WAV file holding Data.
inline std::vector<uint8_t> WavFile(uint32_t Rate, uint16_t Bits, const std::vector<uint8_t>& Data)
{
    std::vector<uint8_t> F = {'R', 'I', 'F', 'F'};
    Put(F, uint32_t(36 + Data.size()), 4);
    F.insert(F.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(F, 16, 4), Put(F, 1, 2), Put(F, 2, 2), Put(F, Rate, 4), Put(F, Rate * 2 * Bits / 8, 4);
    Put(F, 2 * Bits / 8, 2), Put(F, Bits, 2);
    F.insert(F.end(), {'d', 'a', 't', 'a'});
    Put(F, uint32_t(Data.size()), 4);
    F.insert(F.end(), Data.begin(), Data.end());
    return F;
}

} // namespace e2efiles

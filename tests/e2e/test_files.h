#pragma once
// What the end-to-end tests write and read: whole files, little-endian
// fields, and a plain stereo PCM WAV file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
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

// The samples of a recorded WAV (or RF64) file: its data chunk.
inline std::vector<uint8_t> WavData(const std::vector<uint8_t>& File)
{
    auto Le32 = [&](size_t At) {
        return uint32_t(File[At]) | uint32_t(File[At + 1]) << 8 | uint32_t(File[At + 2]) << 16 |
               uint32_t(File[At + 3]) << 24;
    };
    for (size_t At = 12; At + 8 <= File.size();) {
        const uint32_t Size = Le32(At + 4);
        if (std::memcmp(&File[At], "data", 4) == 0)
            return {File.begin() + At + 8, File.begin() + std::min(File.size(), At + 8 + size_t(Size))};
        At += 8 + Size + (Size & 1);
    }
    return {};
}

// Noise that is never silent and never looks like DoP.
inline std::vector<uint8_t> Noise(size_t Bytes, uint32_t Seed)
{
    std::mt19937 Rng(Seed);
    std::vector<uint8_t> Out(Bytes);
    for (auto& b : Out)
        b = uint8_t(Rng() | 1);
    return Out;
}

// The recording without whole periods of silence: the periods the driver
// played while the sender was held up (the rest follows them, late but
// whole), and the silence after the end. What is left of noise must be the
// noise. Removed counts the periods before the end. Silence is zeros for PCM
// and the idle pattern 0x69 for DSD.
inline std::vector<uint8_t> WithoutSilentPeriods(const std::vector<uint8_t>& Data, size_t PeriodBytes, size_t* Removed,
                                                 uint8_t Silence = 0)
{
    std::vector<uint8_t> Out;
    *Removed = 0;
    const auto Last = std::find_if(Data.rbegin(), Data.rend(), [&](uint8_t b) { return b != Silence; });
    const size_t End = size_t(Data.rend() - Last);
    for (size_t At = 0; At < End; At += PeriodBytes) {
        const auto End = Data.begin() + std::min(Data.size(), At + PeriodBytes);
        if (std::all_of(Data.begin() + At, End, [&](uint8_t b) { return b == Silence; }))
            ++*Removed;
        else
            Out.insert(Out.end(), Data.begin() + At, End);
    }
    return Out;
}

} // namespace e2efiles

#pragma once
// The ring an audio stream's frames travel in from a program to the host's
// audio engine: memory the host makes (a sealed memfd, its size fixed) and
// hands to the program with the reply that opens the stream. The program
// writes frames in place and moves its write count on; the engine's thread
// takes them straight from the ring. No audio goes through the socket.
//
// Layout: this header on the first page, then CapacityFrames frames of the
// stream's format from DataOffset (a multiple of the page size, and the
// frames a multiple of it too, so that a program can map the frames twice
// in a row and always write one stretch of memory). Counts are in frames,
// from the stream's start, and only grow; the position in the ring is the
// count modulo CapacityFrames.
//
// The host trusts nothing it reads here: it keeps its own counts, clamps
// the program's write count between what it has taken and a ring ahead of
// it, and never sizes, indexes or allocates by a value from this memory.
#include <cstddef>
#include <cstdint>

namespace tshost::ring {

constexpr uint32_t Magic = 0x47525354; // "TSRG"
constexpr uint32_t Version = 1;

struct Header {
    // Written by the host before it hands the memory over.
    uint32_t Magic;
    uint32_t Version;
    uint32_t BlockAlign;
    uint32_t CapacityFrames;
    uint32_t DataOffset;
    uint8_t Fixed[44];
    // The program's: frames written so far, and whether it sleeps on Wake
    // (a futex word) waiting for room.
    alignas(64) uint64_t WrittenFrames;
    uint32_t Waiting;
    uint8_t Program[52];
    // The host's: frames the engine has taken so far, and a count it moves
    // on after each take (the program waits on it).
    alignas(64) uint64_t ReadFrames;
    uint32_t Wake;
    uint8_t Engine[52];
};
static_assert(offsetof(Header, WrittenFrames) == 64);
static_assert(offsetof(Header, ReadFrames) == 128);
static_assert(sizeof(Header) == 192);

} // namespace tshost::ring

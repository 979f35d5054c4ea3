#pragma once
// The JSON summary written beside each recorded stream, and the payload
// checksum it carries.
#include <cstdint>
#include <string>

#include "receiver.h"

namespace receiver {

constexpr uint64_t Fnv1a64Seed = 0xcbf29ce484222325ull;
uint64_t Fnv1a64(uint64_t hash, const uint8_t* data, size_t length);

std::string JsonEscape(const std::string& text);
// Control characters replaced, so that a name from the network cannot drive
// the terminal.
std::string Printable(const std::string& text);

std::string StreamSummaryJson(const StreamInfo& stream);
bool WriteTextFile(const std::string& path, const std::string& text);

} // namespace receiver

#pragma once
// The JSON summary written beside each recorded stream, and the payload
// checksum it carries.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "receiver.h"

namespace receiver {

constexpr uint64_t Fnv1a64Seed = 0xcbf29ce484222325ull;
uint64_t Fnv1a64(uint64_t hash, const uint8_t* data, size_t length);

// JSON as our files hold it: keys in the order written, two-space indents.
using Json = nlohmann::ordered_json;
std::string Dump(const Json& j);
// A name made a key: spaces become underscores.
std::string JsonKey(const std::string& name);
// Control characters replaced, so that a name from the network cannot drive
// the terminal.
std::string Printable(const std::string& text);

std::string StreamSummaryJson(const StreamInfo& stream);
bool WriteTextFile(const std::string& path, const std::string& text);

} // namespace receiver

#include "summary.h"

#include <cstdio>
#include <sstream>

namespace receiver {

uint64_t Fnv1a64(uint64_t hash, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string JsonEscape(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string StreamSummaryJson(const StreamInfo& s)
{
    char checksum[32];
    std::snprintf(checksum, sizeof(checksum), "%016llx", static_cast<unsigned long long>(s.Checksum));
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::ostringstream o;
    o << "{\n"
      << "  \"number\": " << s.Number << ",\n"
      << "  \"stream_id\": " << s.StreamId << ",\n"
      << "  \"sender\": \"" << JsonEscape(s.Sender) << "\",\n"
      << "  \"sender_name\": \"" << JsonEscape(s.SenderName) << "\",\n"
      << "  \"format\": {\"kind\": \"" << (s.Format.Kind == WireKindDsd ? "dsd" : "pcm")
      << "\", \"sample_rate\": " << s.Format.SampleRate << ", \"format_code\": " << s.Format.FormatCode
      << ", \"container_bits\": " << unsigned(s.Format.ContainerBits)
      << ", \"valid_bits\": " << unsigned(s.Format.ValidBits) << ", \"channels\": " << unsigned(s.Format.Channels)
      << "},\n"
      << "  \"datagrams\": " << s.Datagrams << ",\n"
      << "  \"frames\": " << s.Frames << ",\n"
      << "  \"gaps\": " << s.Gaps << ",\n"
      << "  \"gap_frames\": " << s.GapFrames << ",\n"
      << "  \"gap_fill\": \"" << (s.Format.Kind == WireKindDsd ? "dsd idle 0x69" : "zero samples") << "\",\n"
      << "  \"skipped_frames\": " << s.SkippedFrames << ",\n"
      << "  \"sequence_errors\": " << s.SequenceErrors << ",\n"
      << "  \"late_packets\": " << s.LatePackets << ",\n"
      << "  \"realigns\": " << s.Realigns << ",\n"
      << "  \"xruns\": " << s.Xruns << ",\n"
      << "  \"bit_perfect\": " << b(s.BitPerfect) << ",\n"
      << "  \"format_changed\": " << b(s.FormatChanged) << ",\n"
      << "  \"ended\": " << b(s.Ended) << ",\n"
      << "  \"end_count\": " << s.EndCount << ",\n"
      << "  \"end_datagrams\": " << s.EndDatagrams << ",\n"
      << "  \"end_total_frames\": " << s.EndTotalFrames << ",\n"
      << "  \"end_last_sequence\": " << s.EndLastSequence << ",\n"
      << "  \"end_matches\": " << b(s.EndMatches) << ",\n"
      << "  \"checksum_fnv1a64\": \"" << checksum << "\",\n"
      << "  \"tos\": " << s.Tos << ",\n"
      << "  \"tos_varied\": " << b(s.TosVaried) << ",\n"
      << "  \"file\": \"" << JsonEscape(s.AudioPath) << "\",\n"
      << "  \"file_frames\": " << s.FileFrames << ",\n"
      << "  \"file_error\": " << b(s.FileError) << "\n"
      << "}\n";
    return o.str();
}

// Written beside the target and renamed over it, so that whoever watches the
// folder (a summary's arrival says its stream has ended) never reads half a
// file.
bool WriteTextFile(const std::string& path, const std::string& text)
{
    const std::string part = path + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(part.c_str(), path.c_str()) == 0)
        return true;
    std::remove(part.c_str());
    return false;
}

} // namespace receiver

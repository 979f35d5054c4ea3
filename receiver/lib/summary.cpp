#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace receiver {

uint64_t Fnv1a64(uint64_t hash, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string JsonKey(const std::string& name)
{
    std::string key = name;
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

std::string StreamSummaryJson(const StreamInfo& s)
{
    char checksum[32];
    std::snprintf(checksum, sizeof(checksum), "%016llx", static_cast<unsigned long long>(s.Checksum));
    const bool dsd = s.Format.Kind == WireKindDsd;
    Json format = {{"kind", dsd ? "dsd" : "pcm"}};
    if (dsd) {
        // A wire frame carries 32 DSD bits per channel: the DSD rate is 32
        // times the frame rate (DSD64 is 64 times 44.1 kHz).
        const uint64_t rate = uint64_t(s.Format.SampleRate) * 32;
        format["sample_rate"] = rate;
        format["dsd"] = "DSD" + std::to_string(rate / 44100);
        format["wire_frame_rate"] = s.Format.SampleRate;
    } else {
        format["sample_rate"] = s.Format.SampleRate;
    }
    format["format_code"] = s.Format.FormatCode;
    format["container_bits"] = s.Format.ContainerBits;
    format["valid_bits"] = s.Format.ValidBits;
    format["channels"] = s.Format.Channels;
    const Json j = {
        {"number", s.Number},
        {"stream_id", s.StreamId},
        {"sender", s.Sender},
        {"sender_name", s.SenderName},
        {"format", format},
        {"datagrams", s.Datagrams},
        {"frames", s.Frames},
        {"gaps", s.Gaps},
        {"gap_frames", s.GapFrames},
        {"gap_fill", dsd ? "dsd idle 0x69" : "zero samples"},
        {"skipped_frames", s.SkippedFrames},
        {"sequence_errors", s.SequenceErrors},
        {"late_packets", s.LatePackets},
        {"realigns", s.Realigns},
        {"xruns", s.Xruns},
        {"bit_perfect", s.BitPerfect},
        {"format_changed", s.FormatChanged},
        {"ended", s.Ended},
        {"end_count", s.EndCount},
        {"end_datagrams", s.EndDatagrams},
        {"end_total_frames", s.EndTotalFrames},
        {"end_last_sequence", s.EndLastSequence},
        {"end_matches", s.EndMatches},
        {"checksum_fnv1a64", checksum},
        {"tos", s.Tos},
        {"tos_varied", s.TosVaried},
        {"file", s.AudioPath},
        {"file_frames", s.FileFrames},
        {"file_error", s.FileError},
    };
    return Dump(j);
}

std::string Dump(const Json& j)
{
    // A sender's name comes from the network: bytes that are not UTF-8 are
    // replaced rather than failing the file.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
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

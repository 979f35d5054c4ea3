// The receiver's stateful path: a run of datagrams from a few sources, with
// time passing between them, into one receiver that records to a scratch
// folder. Limits are small so that a run cannot fill the disk.
//
// Input: records of [source][time step][length, 2 bytes big-endian][bytes].
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "receiver.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MaxGapFillNs = 20'000'000;
constexpr size_t MaxRecords = 8;
constexpr uint32_t MaxRecordings = 4;

const std::string& Scratch()
{
    static const std::string dir = [] {
        char name[] = "/tmp/fuzz_receiver.XXXXXX";
        Check(mkdtemp(name) != nullptr);
        return std::string(name);
    }();
    return dir;
}

sockaddr_in Source(uint8_t selector)
{
    static const char* const ips[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.9"};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(5000 + (selector & 1)));
    inet_pton(AF_INET, ips[selector & 3], &a.sin_addr);
    return a;
}

uint64_t FolderBytes(size_t* files)
{
    uint64_t n = 0;
    *files = 0;
    for (const auto& e : fs::directory_iterator(Scratch())) {
        ++*files;
        n += e.file_size();
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    receiver::ManualClock clock;
    receiver::ReceiverConfig config;
    config.RecordDir = Scratch();
    config.MaxGapFillNs = MaxGapFillNs;
    config.MaxStreamRecords = MaxRecords;
    config.MaxRecordingsPerMinute = MaxRecordings;
    config.MinFreeDiskBytes = 0;
    // 127.0.0.9 is not on the list.
    config.AllowedAddresses = {Source(0).sin_addr.s_addr, Source(2).sin_addr.s_addr};
    uint64_t datagrams = 0, largestGapBytes = 0;
    {
        // Never opened: nothing is bound, replies count as send errors.
        receiver::Receiver rx(config, &clock);
        while (size >= 4) {
            const uint8_t source = data[0];
            const uint8_t step = data[1];
            size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
            data += 4;
            size -= 4;
            if (length > size)
                length = size;
            // Mostly small steps; 255 outlasts the sender timeout.
            clock.Advance(step == 255 ? 6'000'000'000ull : step * 1'000'000ull);
            rx.HandleDatagram(data, length, Source(source), source >> 2, (source & 0x80) != 0 && length > 1400);
            ++datagrams;
            if (source & 0x40)
                rx.Tick();
            data += length;
            size -= length;
        }
        const receiver::ReceiverCounters c = rx.Counters();
        Check(c.Datagrams == datagrams);
        Check(rx.Streams().size() <= MaxRecords);
        Check(c.StreamsOpened == c.StreamsPruned + rx.Streams().size());
        Check(c.Ignored == c.IgnoredNoSender + c.IgnoredOtherSender + c.IgnoredUnapproved);
        // The widest frame at the highest rate, over the longest gap filled.
        largestGapBytes = MaxGapFillNs * 768000 / 1'000'000'000 * 8;
        rx.Stop();
    }
    size_t files = 0;
    const uint64_t bytes = FolderBytes(&files);
    Check(files <= 2 * MaxRecordings);
    // Every datagram adds at most its payload and one filled gap, plus headers
    // and summaries.
    Check(bytes <= datagrams * (TessMaxPayloadBytes + largestGapBytes) + files * 4096);
    for (const auto& e : fs::directory_iterator(Scratch()))
        fs::remove_all(e.path());
    return 0;
}

// The speaker endpoint as the driver installs it at its start, played by
// the audio engine.
#include "tssupport/endpoint_rig.h"

#include <ntddk.h>
#include <ksmedia.h>
#include <portcls.h>
#include <standin/audioengine.h>
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <standin/portcls.h>

#include "minipairs.h"
#include "tssupport/driver_frame.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <thread>

namespace endpointflow {
namespace {

namespace ae = standin::audioengine;

// Loads the driver through tsrtest::DriverFrame so its start installs the speaker, then plays
// content through the audio engine on the single render endpoint and reports what the stream did.
// Play steps a started exclusive stream under a clock the caller advances, and counts pool
// allocations once streaming begins. PlayRealTime loops one second of content on the stream's own
// thread for a wall-clock time, and measures that thread's processor time. The other SpeakerRig
// members read the machine directly: live objects, pool blocks, the filters' links and their
// property and event sets, and thread timing from /proc.
constexpr ULONG MNWR = standin::pool::MakeTag("MNWR");
constexpr ULONG MWRS = standin::pool::MakeTag("MWRS");

// Folds the monotonic clock into one nanosecond count: 2 s and 5 ns give 2000000005.
uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Takes thread ids from the entry names of /proc/self/task, skipping names that start with a dot;
// an unreadable directory gives an empty set.
std::set<int> ThreadsOfProcess()
{
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                ids.insert(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return ids;
}

// One second of content, precomputed and played round and round, as the
// engine's minimal producer plays its content: what an application's
// rendering costs stays out of the endpoint's figures.
class LoopSource final : public ae::Source {
public:
    LoopSource(std::vector<uint8_t> Bytes, ULONG BlockAlign, const PlaySpec& Wanted)
        : m_Bytes(std::move(Bytes))
        , m_BlockAlign(BlockAlign)
        , m_OnRead(Wanted.OnRead)
    {
    }
    // Reports the frames read so far, the frames asked and the time before copying. It then fills
    // Frames times BlockAlign bytes, wrapping to the start: with 1000 bytes left and 4000 wanted,
    // it copies 1000, returns to offset 0 and copies 3000. It returns Frames every time, so the
    // stream never reaches an end of content.
    ULONG Read(BYTE* Destination, ULONG Frames) override
    {
        if (m_OnRead)
            m_OnRead(m_Frames, Frames, MonotonicNs());
        m_Frames += Frames;
        size_t want = size_t(Frames) * m_BlockAlign;
        while (want > 0) {
            const size_t n = std::min(want, m_Bytes.size() - m_Offset);
            std::memcpy(Destination, m_Bytes.data() + m_Offset, n);
            Destination += n;
            want -= n;
            m_Offset = (m_Offset + n) % m_Bytes.size();
        }
        return Frames;
    }

private:
    std::vector<uint8_t> m_Bytes;
    ULONG m_BlockAlign;
    size_t m_Offset = 0;
    std::function<void(uint64_t, uint32_t, uint64_t)> m_OnRead;
    uint64_t m_Frames = 0;
};

// The Dop kind gets a DoP source; every other kind gets a sine source of the same frequency and
// frame count, with -6.0 as its level argument.
std::unique_ptr<ae::Source> MakeSource(const PlaySpec& Wanted, const ae::WaveFormat& Format)
{
    if (Wanted.Kind == PlaySpec::Content::Dop)
        return std::make_unique<ae::DopSource>(Format, Wanted.Frequency, Wanted.Frames);
    return std::make_unique<ae::SineSource>(Format, Wanted.Frequency, -6.0, Wanted.Frames);
}

ae::WaveFormat FormatOf(const PlaySpec& Wanted)
{
    // Always two channels, at the spec's rate, container bits and valid bits.
    return ae::WaveFormat::Pcm(Wanted.Rate, 2, Wanted.ContainerBits, Wanted.ValidBits);
}

// Opens the machine's one render endpoint (the speaker's wave filter) and a
// started exclusive-mode, event-driven stream of Format that reads Source.
// Starting, when given, gets the time just before the stream is started.
ae::Result StartExclusive(const ae::WaveFormat& Format, ae::Source& Source, std::unique_ptr<ae::Endpoint>& Endpoint,
                          std::unique_ptr<ae::RenderStream>& Stream, uint64_t* Starting = nullptr)
{
    const auto endpoints = ae::RenderEndpoints();
    // Unless exactly one render endpoint exists, this fails with STATUS_NOT_FOUND and a message
    // giving the count found.
    if (endpoints.size() != 1)
        return ae::Result::Failure(STATUS_NOT_FOUND, std::to_string(endpoints.size()) + " render endpoints");
    ae::Result r = ae::Endpoint::Open(endpoints[0].SymbolicLink, Endpoint);
    if (!r.Ok())
        return r;
    ae::StreamOptions options;
    options.Share = ae::ShareMode::Exclusive;
    options.Format = Format;
    if (!(r = Endpoint->OpenStream(Source, options, Stream)).Ok())
        return r;
    // The time is taken after the stream is opened and just before Start, so the open is not part
    // of it.
    if (Starting != nullptr)
        *Starting = MonotonicNs();
    return Stream->Start();
}

} // namespace

struct SpeakerRig::Impl {
    // The driver's trace lines stay out of the test's output.
    standin::debugprint::Capture Prints;
    // The driver itself: its start installs the speaker through the adapter
    // object and starts the sender engine; its removal and unload take both
    // down.
    tsrtest::DriverFrame Frame;
    // Holds STATUS_UNSUCCESSFUL until the constructor stores the result of Bring.
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
};

SpeakerRig::SpeakerRig()
    : m_Impl(std::make_unique<Impl>())
{
    // A failed start is kept, not thrown; callers read it through Status.
    m_Impl->Status = m_Impl->Frame.Bring();
}

SpeakerRig::~SpeakerRig()
{
    // Remove may have run already; TakeDown unloads only a loaded image, so a second teardown
    // skips the unload.
    Remove();
}

long SpeakerRig::Status() const
{
    return m_Impl->Status;
}

void SpeakerRig::Remove()
{
    m_Impl->Frame.TakeDown();
}

// Reads the spec's frames once from a fresh source and trims the buffer to the frames it returned;
// PlayRealTime loops exactly these bytes.
std::vector<uint8_t> SpeakerRig::ContentBytes(const PlaySpec& Wanted)
{
    const ae::WaveFormat format = FormatOf(Wanted);
    auto source = MakeSource(Wanted, format);
    std::vector<uint8_t> bytes(size_t(Wanted.Frames) * format.BlockAlign());
    const ULONG got = source->Read(bytes.data(), ULONG(Wanted.Frames));
    bytes.resize(size_t(got) * format.BlockAlign());
    return bytes;
}

size_t SpeakerRig::LiveObjects()
{
    return standin::portcls::LiveObjectCount();
}

uint64_t SpeakerRig::EndpointPoolBlocks()
{
    // Sums the blocks still held under the two pool tags.
    return standin::pool::Usage(MNWR).Blocks + standin::pool::Usage(MWRS).Blocks;
}

PlayOutcome SpeakerRig::Play(const PlaySpec& Wanted, const std::function<void()>& AdvanceClock)
{
    PlayOutcome out;
    // Keeps whatever out already holds and sets the failure's status and message on top.
    auto fail = [&](const ae::Result& r) {
        out.Status = r.Status;
        out.Message = r.Message;
        return out;
    };
    const ae::WaveFormat format = FormatOf(Wanted);
    auto source = MakeSource(Wanted, format);
    std::unique_ptr<ae::Endpoint> endpoint;
    std::unique_ptr<ae::RenderStream> stream;
    ae::Result r = StartExclusive(format, *source, endpoint, stream);
    if (!r.Ok())
        return fail(r);

    // Until the packet that holds the last content frame has played.
    const ULONG64 contentBytes = Wanted.Frames * format.BlockAlign();
    // Packets needed for the content, rounded up: 4800 frames of 8 bytes make 38400 bytes, which
    // is 10 packets of 3840 bytes.
    const ULONG64 lastPacket = (contentBytes + stream->PeriodBytes() - 1) / stream->PeriodBytes();
    ULONG64 allocations = 0;
    bool counting = false;
    // The loop is capped at twice the packet count plus 20 steps, so a stream that stops counting
    // packets still ends. It leaves early once PacketCount passes the last content packet.
    for (ULONG64 step = 0; step < lastPacket * 2 + 20; ++step) {
        AdvanceClock();
        // The allocation baseline is taken at the first step that returns true; if none does, it
        // stays 0 and the whole pool count is reported.
        if (stream->Step() && !counting) {
            counting = true;
            allocations = standin::pool::AllocationCount();
        }
        if (stream->Statistics().PacketCount > lastPacket)
            break;
    }
    out.AllocationsWhileStreaming = standin::pool::AllocationCount() - allocations;
    // Statistics are read after Stop and before Close; a failed Stop still fills out's figures and
    // then sets Status and Message.
    r = stream->Stop();
    const ae::StreamStatistics stats = stream->Statistics();
    stream->Close();
    out.SourceBytes = stats.SourceBytes;
    out.SilenceBytes = stats.SilenceBytes;
    out.PacketsWritten = stats.PacketsWritten;
    out.PacketRetries = stats.PacketRetries;
    out.Notifications = stats.Notifications;
    out.Timeouts = stats.Timeouts;
    out.LastError = stats.LastError;
    if (!r.Ok())
        return fail(r);
    return out;
}

std::wstring SpeakerRig::FilterLink(bool Wave)
{
    // A filter is found by the reference string its audio interface carries; without a match the
    // link is empty.
    const std::wstring reference = Wave ? SpeakerMiniports.WaveName : SpeakerMiniports.TopologyName;
    for (const auto& i : standin::io::InterfacesOfClass(KSCATEGORY_AUDIO)) {
        if (i.ReferenceString == reference)
            return i.SymbolicLink;
    }
    return {};
}

// Each set GUID is listed once, as its 16 raw bytes, in order of first sight: wave before
// topology, and a filter's own table before its pins' tables.
std::vector<std::array<uint8_t, 16>> SpeakerRig::FilterSets()
{
    std::vector<std::array<uint8_t, 16>> sets;
    auto add = [&](const GUID* g) {
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), g, sizeof(GUID));
        if (std::find(sets.begin(), sets.end(), bytes) == sets.end())
            sets.push_back(bytes);
    };
    auto addTable = [&](const PCAUTOMATION_TABLE* t) {
        if (t == nullptr)
            return;
        for (ULONG i = 0; i < t->PropertyCount; ++i)
            add(t->Properties[i].Set);
        for (ULONG i = 0; i < t->EventCount; ++i)
            add(t->Events[i].Set);
    };
    // The filters' own tables and their pins' tables.
    for (const PCFILTER_DESCRIPTOR* d : {SpeakerMiniports.WaveDescriptor, SpeakerMiniports.TopologyDescriptor}) {
        if (d == nullptr)
            continue;
        addTable(d->AutomationTable);
        for (ULONG p = 0; p < d->PinCount; ++p)
            addTable(d->Pins[p].AutomationTable);
    }
    return sets;
}

// Returns the id of the thread that runs high-resolution timer callbacks, found by firing one
// timer; the static keeps it after the first success. A due time of -1 is relative, one 100 ns
// unit from now. If no callback arrives within five seconds, this returns 0 and the next call
// tries again.
int SpeakerRig::TimerThread()
{
    static std::atomic<int> id{0};
    if (id == 0) {
        PEX_TIMER timer = ExAllocateTimer(
            [](PEX_TIMER, PVOID) { id = int(syscall(SYS_gettid)); }, nullptr, EX_TIMER_HIGH_RESOLUTION);
        ExSetTimer(timer, -1, 0, nullptr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (id == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        ExDeleteTimer(timer, TRUE, TRUE, nullptr);
    }
    return id;
}

uint64_t SpeakerRig::ThreadCpuNs(int Thread)
{
    // The first field of schedstat: time on a processor, in ns.
    std::ifstream in("/proc/self/task/" + std::to_string(Thread) + "/schedstat");
    // A missing thread or unreadable file leaves the result at 0.
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

RealTimeRun SpeakerRig::PlayRealTime(const PlaySpec& Wanted, double Seconds, const std::function<void()>& Running,
                                     const std::function<void()>& Stopping)
{
    RealTimeRun out;
    auto fail = [&](const ae::Result& r) {
        out.Status = r.Status;
        out.Message = r.Message;
        return out;
    };
    const ae::WaveFormat format = FormatOf(Wanted);
    PlaySpec second = Wanted;
    second.Frames = Wanted.Rate; // an even number of frames, so DoP markers keep alternating
    LoopSource source(ContentBytes(second), format.BlockAlign(), Wanted);
    std::unique_ptr<ae::Endpoint> endpoint;
    std::unique_ptr<ae::RenderStream> stream;
    // StartingNs is set just before Start and RunningNs just after it, even when the start fails.
    ae::Result r = StartExclusive(format, source, endpoint, stream, &out.StartingNs);
    out.RunningNs = MonotonicNs();
    if (!r.Ok())
        return fail(r);
    // The new thread is found by comparing ids before and after StartThread. If several appear,
    // the highest id wins; if none does, ClientThread keeps its initial value.
    const std::set<int> before = ThreadsOfProcess();
    if (!(r = stream->StartThread()).Ok())
        return fail(r);
    for (int id : ThreadsOfProcess()) {
        if (!before.count(id))
            out.ClientThread = id;
    }
    // Processor and wall time span Running, the sleep and Stopping, and are read before the thread
    // is stopped.
    const uint64_t client0 = ThreadCpuNs(out.ClientThread);
    const auto start = std::chrono::steady_clock::now();
    Running();
    std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
    Stopping();
    out.ClientCpuNs = ThreadCpuNs(out.ClientThread) - client0;
    out.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Teardown mirrors the start: the thread stops before the stream, as it started after it.
    stream->StopThread();
    r = stream->Stop();
    const ae::StreamStatistics stats = stream->Statistics();
    stream->Close();
    out.Notifications = stats.Notifications;
    out.Timeouts = stats.Timeouts;
    out.PacketsWritten = stats.PacketsWritten;
    out.PacketRetries = stats.PacketRetries;
    out.SourceBytes = stats.SourceBytes;
    out.LastError = stats.LastError;
    if (!r.Ok())
        return fail(r);
    return out;
}

} // namespace endpointflow

// tsrplay: plays audio files or a generated signal into the machine's
// virtual speaker through the host's audio engine.
#include "dsfsource.h"
#include "filesource.h"
#include "playoptions.h"

#include <tshost/client.h>

#include <formats.h>
#include <netcontrol.h>
#include <standin/audioengine.h>
#include <standin/store.h>

#include <ks.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

namespace ae = standin::audioengine;
using tshost::tools::PlayOptions;

constexpr int ExitPlayed = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// The signal that asked the player to stop (SIGINT or SIGTERM), or 0.
volatile std::sig_atomic_t Interrupted = 0;

void OnSignal(int Signal)
{
    Interrupted = Signal;
}

int Fail(const std::string& Sentence)
{
    std::fprintf(stderr, "tsrplay: %s\n", Sentence.c_str());
    return ExitFailure;
}

std::vector<uint8_t> FormatBytes(const ae::WaveFormat& F)
{
    const auto& Ext = F.Data().WaveFormatExt;
    const auto* P = reinterpret_cast<const uint8_t*>(&Ext);
    return {P, P + (F.Extensible() ? sizeof(Ext) : sizeof(Ext.Format))};
}

// Silence in the stream's format, for as long as asked.
class SilenceSource final : public ae::Source {
public:
    SilenceSource(ULONG BlockAlign, ULONG64 Frames) : m_BlockAlign(BlockAlign), m_Left(Frames) {}
    ULONG Read(BYTE* D, ULONG Frames) override
    {
        const ULONG n = static_cast<ULONG>(std::min<ULONG64>(Frames, m_Left));
        std::memset(D, 0, size_t(n) * m_BlockAlign);
        m_Left -= n;
        return n;
    }

private:
    ULONG m_BlockAlign;
    ULONG64 m_Left;
};

std::string Clock(double Seconds)
{
    char B[32];
    const long s = static_cast<long>(Seconds);
    std::snprintf(B, sizeof(B), "%ld:%02ld", s / 60, s % 60);
    return B;
}

// The driver's status record, read through the host like any program does.
class StatusReader {
public:
    explicit StatusReader(tshost::Client& C) : m_Client(C)
    {
        m_Ok = m_Client.OpenInterface(reinterpret_cast<const uint8_t*>(&KSCATEGORY_RENDER), "WaveSpeaker", m_Handle).Ok();
    }
    bool Read(NetControlStatus& S)
    {
        if (!m_Ok)
            return false;
        static const GUID Set = {NETCONTROL_PROPSET_GUID_INIT};
        KSPROPERTY P{};
        P.Set = Set;
        P.Id = KSPROPERTY_NETCONTROL_STATUS;
        P.Flags = KSPROPERTY_TYPE_GET;
        std::vector<uint8_t> In(reinterpret_cast<uint8_t*>(&P), reinterpret_cast<uint8_t*>(&P) + sizeof(P));
        std::vector<uint8_t> Out;
        if (!m_Client.Ioctl(m_Handle, IOCTL_KS_PROPERTY, In, sizeof(S), Out).Ok() || Out.size() < sizeof(S))
            return false;
        std::memcpy(&S, Out.data(), sizeof(S));
        return true;
    }

private:
    tshost::Client& m_Client;
    uint32_t m_Handle = 0;
    bool m_Ok = false;
};

// What the receiver plays, as the driver offers it to Windows now, for a
// refusal to say what would be taken instead.
std::string ReceiverFormats(const NetControlStatus& S)
{
    if (!S.OpenFormatsValid)
        return "the receiver has not said yet what it plays";
    static const char* const Widths[4] = {"16", "24", "24 in 32", "32"};
    std::string Pcm, Dsd;
    for (ULONG r = 0; r < RateTableSize; ++r) {
        std::string Bits;
        for (ULONG w = 0; w < 4; ++w)
            if (S.OpenFormatMap & (1u << (r * 4 + w)))
                Bits += std::string(Bits.empty() ? "" : ", ") + Widths[w];
        if (!Bits.empty())
            Pcm += (Pcm.empty() ? "" : "; ") + std::to_string(RateByIndex(r)) + " Hz at " + Bits + " bits";
        // DSD rates are counted in 32-bit words per channel.
        if (S.OpenDsdMap & (1u << r)) {
            const ULONG Bits = RateByIndex(r) * 32;
            Dsd += (Dsd.empty() ? "" : ", ") + (Bits % 44100 == 0 ? "DSD" + std::to_string(Bits / 44100)
                                                                   : "DSD at " + std::to_string(Bits) + " Hz");
        }
    }
    return "the receiver plays " + (Pcm.empty() ? std::string("no PCM") : Pcm) + (Dsd.empty() ? "" : "; " + Dsd);
}

// What the player says while it plays: the progress line (on a terminal)
// and a line for each change in what the receiver does, from the driver's
// status record as tsrctl status reads it.
class Reporter {
public:
    Reporter(bool Show, StatusReader* Status) : m_Show(Show), m_Status(Status) {}

    void Progress(const std::string& Line)
    {
        if (!m_Show)
            return;
        std::fprintf(stderr, "\r%-100s", Line.c_str());
        std::fflush(stderr);
        m_LineOpen = true;
    }
    // A line of its own, below the progress line.
    void Say(const std::string& Sentence)
    {
        EndLine();
        std::fprintf(stderr, "tsrplay: %s\n", Sentence.c_str());
    }
    void EndLine()
    {
        if (m_LineOpen)
            std::fputc('\n', stderr);
        m_LineOpen = false;
    }
    // Looks at the status record and says what changed.
    void Watch(NetControlStatus* Out = nullptr)
    {
        NetControlStatus S{};
        if (!m_Status || !m_Status->Read(S) || S.Version == 0)
            return;
        if (Out)
            *Out = S;
        std::string Now;
        if (!S.Online)
            Now = "The receiver is offline: nothing is heard until it answers again.";
        else if (S.CapsValid && S.State == 4)
            Now = "The receiver waits for a person to approve this computer there (it is listed as \"" +
                  std::string(reinterpret_cast<const char*>(S.SenderName), std::min<size_t>(S.SenderNameLength, 32)) +
                  "\").";
        else if (S.CapsValid && S.State == 2)
            Now = "The receiver is playing for another computer.";
        else if (S.CapsValid && S.State == 3)
            Now = "The receiver has no DAC to play on.";
        if (Now != m_Said) {
            if (!Now.empty())
                Say(Now);
            else if (!m_Said.empty())
                Say("The receiver plays again.");
            m_Said = Now;
        }
        if (m_First) {
            m_Xruns = S.Xruns;
            m_Concealed = S.ConcealedFrames;
            m_First = false;
        }
        m_Last = S;
    }
    // The receiver's underruns during this play.
    void Summary()
    {
        if (m_First)
            return;
        const unsigned Xruns = uint16_t(m_Last.Xruns - m_Xruns);
        const uint32_t Concealed = m_Last.ConcealedFrames - m_Concealed;
        if (Xruns || Concealed)
            Say("The receiver ran dry " + std::to_string(Xruns) + " times while playing (" + std::to_string(Concealed) +
                " frames concealed).");
    }

private:
    bool m_Show;
    StatusReader* m_Status;
    bool m_LineOpen = false;
    std::string m_Said;
    bool m_First = true;
    uint16_t m_Xruns = 0;
    uint32_t m_Concealed = 0;
    NetControlStatus m_Last{};
};

std::string ProgressLine(double Elapsed, double Total, const std::string& Wire, const NetControlStatus& S)
{
    std::string L = Clock(Elapsed) + (Total > 0 ? " / " + Clock(Total) : "") + "  " + Wire;
    if (S.Version != 0) {
        const std::string Name(reinterpret_cast<const char*>(S.DacName), std::min<size_t>(S.DacNameLength, 32));
        char B[160];
        std::snprintf(B, sizeof(B), "  -> %s  trim %+d ppb  latency %.1f ms", Name.empty() ? "(no receiver)" : Name.c_str(),
                      S.TrimPpb, S.TargetLatencyUs / 1000.0);
        L += B;
    }
    return L;
}

// One thing to play: a source, its format, what it is called, and where its
// frames end early for a reason.
struct Item {
    ae::Source* Source = nullptr;
    ae::WaveFormat Format;
    ULONG64 Frames = 0;
    std::string Name;
    bool Exclusive = false;
    bool Dop = false;
    std::function<std::string()> Failure = [] { return std::string(); };
};

int Interruption(tshost::Client& Host, Reporter& Say)
{
    // What is queued is dropped; closing the stream ends it at the receiver.
    Host.AudioClose();
    Say.EndLine();
    std::fprintf(stderr, "tsrplay: stopped by %s; the stream was ended.\n", Interrupted == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + Interrupted;
}

// Plays one item as one stream. -1 when it played to its end.
int PlayItem(tshost::Client& Host, const std::string& Root, const Item& It, const PlayOptions& O, Reporter& Say)
{
    std::vector<uint8_t> StreamBytes;
    // Shared mode takes a file in its own format and mixes it into the
    // speaker's; a generated signal is made in the mix format.
    const bool OwnFormat = It.Exclusive || O.Signal == PlayOptions::What::Files;
    if (auto R = Host.AudioOpen(It.Exclusive, OwnFormat ? FormatBytes(It.Format) : std::vector<uint8_t>{}, It.Frames,
                                StreamBytes);
        !R.Ok()) {
        if (!It.Exclusive)
            return Fail(R.Message);
        std::string Plays;
        tshost::Client StatusHost;
        NetControlStatus S{};
        if (StatusHost.Connect(Root).Ok() && StatusReader(StatusHost).Read(S) && S.Version != 0)
            Plays = " (" + ReceiverFormats(S) + ")";
        return Fail("The speaker refused " + It.Format.Describe() + Plays + ": " + R.Message);
    }
    ae::WaveFormat Stream;
    if (auto R = ae::WaveFormat::FromWaveFormatEx(StreamBytes.data(), StreamBytes.size(), Stream); !R.Ok())
        return Fail("The host gave an unreadable stream format: " + R.Message);

    std::unique_ptr<ae::Source> Generated;
    ae::Source* Source = It.Source;
    ULONG64 Total = It.Frames;
    if (!Source) {
        Total = static_cast<ULONG64>(O.Seconds * Stream.Rate());
        if (O.Signal == PlayOptions::What::Tone) {
            if (O.ToneHz * 2 >= Stream.Rate()) {
                Host.AudioClose();
                std::fprintf(stderr, "tsrplay: --tone %g is at or above half the rate of %u Hz, and cannot be played.\n",
                             O.ToneHz, Stream.Rate());
                return ExitUsage;
            }
            Generated = std::make_unique<ae::SineSource>(Stream, O.ToneHz, O.LevelDb, Total);
        } else if (O.Signal == PlayOptions::What::Silence) {
            Generated = std::make_unique<SilenceSource>(Stream.BlockAlign(), Total);
        } else {
            Generated = std::make_unique<ae::DopSource>(Stream, 1000.0, Total);
        }
        Source = Generated.get();
    }
    const std::string Wire = It.Name + (It.Name.empty() ? "" : "  ") + Stream.Describe() +
                             (It.Dop ? " (DoP, sent as DSD)" : "");
    const double TotalSeconds = double(Total) / Stream.Rate();

    // The source is read straight into the ring the host's engine reads,
    // 10 ms at a time.
    const ULONG Chunk = std::min<ULONG>(std::max<ULONG>(Stream.Rate() / 100, 1), Host.AudioBufferFrames());
    auto LastLook = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    tshost::AudioProgressRecord P;
    std::string Failure;
    // Progress is asked for four times a second, so that a stream the host
    // has ended, or a receiver that went away, is noticed at once.
    const auto Look = [&](bool Force) {
        const auto Now = std::chrono::steady_clock::now();
        if (!Force && Now - LastLook < std::chrono::milliseconds(250))
            return true;
        LastLook = Now;
        if (auto R = Host.AudioProgress(P); !R.Ok()) {
            Failure = R.Message;
            return false;
        }
        NetControlStatus S{};
        Say.Watch(&S);
        Say.Progress(ProgressLine(double(P.FramesPlayed) / It.Format.Rate(), TotalSeconds, Wire, S));
        return true;
    };
    bool Started = false;
    for (;;) {
        if (Interrupted)
            return Interruption(Host, Say);
        BYTE* Into = Host.AudioGetBuffer(Chunk);
        if (Into == nullptr) {
            // The ring is full: it plays, and the engine makes room.
            if (!Started) {
                if (auto R = Host.AudioStart(); !R.Ok()) {
                    Say.EndLine();
                    return Fail("Playing failed: " + R.Message);
                }
                Started = true;
            }
            if (!Host.AudioWait(Chunk, std::chrono::milliseconds(100)))
                return Fail("The host closed the connection while playing.");
        } else {
            const ULONG n = std::min(Source->Read(Into, Chunk), Chunk);
            Host.AudioReleaseBuffer(n);
            if (n < Chunk)
                break;
        }
        if (!Look(false)) {
            Say.EndLine();
            return Fail("Playing failed: " + Failure);
        }
    }
    if (const std::string Why = It.Failure(); !Why.empty()) {
        Host.AudioClose();
        Say.EndLine();
        return Fail(Why);
    }
    if (auto R = Host.AudioFinish(); !R.Ok()) {
        Say.EndLine();
        return Fail("Playing failed: " + R.Message);
    }

    // Everything sent; wait until it has played (with room for a slow machine).
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TotalSeconds + 30);
    for (;;) {
        if (Interrupted)
            return Interruption(Host, Say);
        if (auto R = Host.AudioProgress(P); !R.Ok()) {
            Say.EndLine();
            return Fail("Playing failed: " + R.Message);
        }
        if (P.Drained)
            break;
        if (std::chrono::steady_clock::now() > Deadline) {
            Say.EndLine();
            return Fail("The stream stopped moving before it had played everything.");
        }
        if (!Look(false)) {
            Say.EndLine();
            return Fail("Playing failed: " + Failure);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Look(true);
    Say.EndLine();
    if (auto R = Host.AudioClose(); !R.Ok())
        return Fail("Closing the stream failed: " + R.Message);
    if (P.Underruns != 0)
        Say.Say("The host ran short of data for " + std::to_string(P.Underruns) +
                " periods; silence filled the gaps.");
    return -1;
}

// Opens a file by what it holds: DSF ours, everything else libsndfile's.
int OpenFile(const std::string& Path, bool ForceExclusive, std::unique_ptr<tshost::tools::DsfSource>& Dsf,
             std::unique_ptr<tshost::tools::FileSource>& File, Item& It)
{
    It = Item{};
    It.Name = Path == "-" ? "(standard input)" : Path;
    uint8_t Magic[4] = {};
    size_t Sniffed = 0;
    bool IsDsf = false;
    bool Consumed = false; // the magic was taken off a stream that cannot go back
    if (Path != "-") {
        std::FILE* Probe = std::fopen(Path.c_str(), "rb");
        if (!Probe)
            return Fail("Cannot open " + Path + ": " + std::strerror(errno) + ".");
        Sniffed = std::fread(Magic, 1, 4, Probe);
        std::fclose(Probe);
    } else {
        // Standard input is told by its first bytes too: looked at in place
        // when it is a file, taken off the stream when it is a pipe.
        const off_t At = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (At >= 0) {
            const ssize_t n = ::pread(STDIN_FILENO, Magic, 4, At);
            Sniffed = n > 0 ? size_t(n) : 0;
        } else {
            Consumed = true;
            while (Sniffed < 4) {
                const ssize_t n = ::read(STDIN_FILENO, Magic + Sniffed, 4 - Sniffed);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                Sniffed += size_t(n);
            }
        }
    }
    IsDsf = Sniffed == 4 && std::memcmp(Magic, "DSD ", 4) == 0;
    if (IsDsf) {
        ae::Result R;
        if (Path == "-") {
            std::FILE* In = ::fdopen(::dup(STDIN_FILENO), "rb");
            if (!In)
                return Fail(std::string("Cannot read standard input: ") + std::strerror(errno) + ".");
            R = tshost::tools::DsfSource::Open(In, "standard input", Dsf, Consumed ? Magic : nullptr,
                                               Consumed ? Sniffed : 0);
        } else {
            R = tshost::tools::DsfSource::Open(Path, Dsf);
        }
        if (!R.Ok())
            return Fail(R.Message);
        It.Source = Dsf.get();
        It.Format = Dsf->Format();
        It.Frames = Dsf->Frames();
        // DoP survives only bit-exact, so it always plays in its own format.
        It.Exclusive = true;
        It.Dop = true;
        auto* D = Dsf.get();
        It.Failure = [D] { return D->Failure(); };
        return -1;
    }
    const auto R = tshost::tools::FileSource::Open(Path, File, Consumed ? Magic : nullptr, Consumed ? Sniffed : 0);
    if (!R.Ok())
        return Fail(R.Message);
    It.Source = File.get();
    It.Format = File->Format();
    It.Frames = File->Frames();
    It.Exclusive = ForceExclusive;
    auto* F = File.get();
    It.Failure = [F] { return F->Failure(); };
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    PlayOptions O;
    if (const int Exit = tshost::tools::ParsePlay(argc, argv, O); Exit >= 0)
        return Exit;

    // The first file is looked at before anything else is tried: a bad file
    // is told at once.
    std::unique_ptr<tshost::tools::DsfSource> Dsf;
    std::unique_ptr<tshost::tools::FileSource> File;
    Item It;
    if (O.Signal == PlayOptions::What::Files) {
        if (const int Exit = OpenFile(O.Paths[0], O.Exclusive, Dsf, File, It); Exit >= 0)
            return Exit;
    }

    if (!O.Root.empty())
        standin::store::SetMachineRoot(O.Root);
    else
        standin::store::SetMachineRootFromEnvironment("TESSORA_ROOT");
    const std::string Root = standin::store::MachineRoot();

    tshost::Client Host;
    if (auto R = Host.Connect(Root); !R.Ok())
        return Fail(R.Message);
    // The status goes over a second connection so that it never waits
    // behind the audio data in the first.
    tshost::Client StatusHost;
    std::unique_ptr<StatusReader> Status;
    if (StatusHost.Connect(Root).Ok())
        Status = std::make_unique<StatusReader>(StatusHost);
    Reporter Say(!O.Quiet && ::isatty(STDERR_FILENO), Status.get());

    // From here a signal ends the stream cleanly instead of killing the player.
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);

    if (O.Signal != PlayOptions::What::Files) {
        const bool Dop = O.Signal == PlayOptions::What::DopTest;
        It.Exclusive = O.Exclusive || Dop;
        It.Dop = Dop;
        if (Dop) {
            It.Format = ae::WaveFormat::Pcm(O.Rate ? O.Rate : 176400, 2, 32, 24);
        } else {
            const USHORT Bits = static_cast<USHORT>(O.Bits ? O.Bits : 24);
            It.Format = ae::WaveFormat::Pcm(O.Rate ? O.Rate : 48000, 2, Bits == 24 ? 32 : Bits, Bits);
        }
        const int Exit = PlayItem(Host, Root, It, O, Say);
        Say.Summary();
        return Exit >= 0 ? Exit : ExitPlayed;
    }
    for (size_t i = 0; i < O.Paths.size(); ++i) {
        if (i > 0) {
            Dsf.reset();
            File.reset();
            if (const int Exit = OpenFile(O.Paths[i], O.Exclusive, Dsf, File, It); Exit >= 0)
                return Exit;
        }
        if (const int Exit = PlayItem(Host, Root, It, O, Say); Exit >= 0)
            return Exit;
    }
    Say.Summary();
    return ExitPlayed;
}

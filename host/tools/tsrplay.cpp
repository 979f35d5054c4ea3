// tsrplay: plays a file or a generated signal into the machine's virtual
// speaker through the host's audio engine.
#include "dsfsource.h"
#include "options.h"

#include <tshost/client.h>

#include <formats.h>
#include <netcontrol.h>
#include <standin/audioengine.h>
#include <standin/store.h>

#include <ks.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

namespace ae = standin::audioengine;
using tshost::tools::PlayOptions;

constexpr int ExitPlayed = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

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

// The status goes over a second connection so that it never waits behind
// the audio data in the first.
std::string ProgressLine(double Elapsed, double Total, const std::string& Wire, StatusReader* Status)
{
    std::string L = Clock(Elapsed) + (Total > 0 ? " / " + Clock(Total) : "") + "  " + Wire;
    NetControlStatus S{};
    if (Status && Status->Read(S)) {
        const std::string Name(reinterpret_cast<const char*>(S.DacName), std::min<size_t>(S.DacNameLength, 32));
        char B[160];
        std::snprintf(B, sizeof(B), "  -> %s  trim %+d ppb  latency %.1f ms", Name.empty() ? "(no receiver)" : Name.c_str(),
                      S.TrimPpb, S.TargetLatencyUs / 1000.0);
        L += B;
    }
    return L;
}

} // namespace

int main(int argc, char** argv)
{
    PlayOptions O;
    std::string Error;
    bool Help = false;
    if (!tshost::tools::ParsePlay(std::vector<std::string>(argv + 1, argv + argc), O, Error, Help)) {
        std::fprintf(stderr, "tsrplay: %s\n%s", Error.c_str(), tshost::tools::PlayUsage);
        return ExitUsage;
    }
    if (Help) {
        std::fputs(tshost::tools::PlayUsage, stdout);
        return ExitPlayed;
    }

    // The source first: a bad file is told before anything else is tried.
    std::unique_ptr<ae::WavFileSource> Wav;
    std::unique_ptr<tshost::tools::DsfSource> Dsf;
    bool Exclusive = O.Exclusive;
    ae::WaveFormat FileFormat;
    ULONG64 FileFrames = 0;
    bool Dop = O.Signal == PlayOptions::What::DopTest;
    if (O.Signal == PlayOptions::What::File) {
        std::ifstream Probe(O.Path, std::ios::binary);
        char Magic[4] = {};
        if (!Probe)
            return Fail("Cannot open " + O.Path + ": " + std::strerror(errno) + ".");
        if (!Probe.read(Magic, 4))
            return Fail(O.Path + " is too short to be a WAV or DSF file.");
        if (std::memcmp(Magic, "RIFF", 4) == 0) {
            const auto R = ae::WavFileSource::Open(O.Path, Wav);
            if (!R.Ok())
                return Fail(R.Message + (R.Message.empty() || R.Message.back() == '.' ? "" : "."));
            FileFormat = Wav->Format();
            FileFrames = Wav->Frames();
        } else if (std::memcmp(Magic, "DSD ", 4) == 0) {
            const auto R = tshost::tools::DsfSource::Open(O.Path, Dsf);
            if (!R.Ok())
                return Fail(R.Message);
            FileFormat = Dsf->Format();
            FileFrames = Dsf->Frames();
            // DoP survives only bit-exact, so it always plays in its own format.
            Exclusive = true;
            Dop = true;
        } else {
            return Fail(O.Path + " is neither a WAV nor a DSF file.");
        }
    }

    if (!O.Root.empty())
        standin::store::SetMachineRoot(O.Root);
    else
        standin::store::SetMachineRootFromEnvironment("TESSORA_ROOT");
    const std::string Root = standin::store::MachineRoot();

    tshost::Client Host;
    if (auto R = Host.Connect(Root); !R.Ok())
        return Fail(R.Message);

    // What the stream is asked for.
    ae::WaveFormat Asked;
    if (O.Signal == PlayOptions::What::File) {
        Asked = FileFormat;
    } else if (Dop) {
        Asked = ae::WaveFormat::Pcm(O.Rate ? O.Rate : 176400, 2, 32, 24);
        Exclusive = true;
    } else {
        const USHORT Bits = static_cast<USHORT>(O.Bits ? O.Bits : 24);
        Asked = ae::WaveFormat::Pcm(O.Rate ? O.Rate : 48000, 2, Bits == 24 ? 32 : Bits, Bits);
    }

    std::vector<uint8_t> StreamBytes;
    const uint64_t TotalGuess = O.Signal == PlayOptions::What::File ? FileFrames : 0;
    // Shared mode takes the file in its own format and mixes it into the
    // endpoint's; a generated signal is made in the mix format.
    const bool OwnFormat = Exclusive || O.Signal == PlayOptions::What::File;
    if (auto R = Host.AudioOpen(Exclusive, OwnFormat ? FormatBytes(Asked) : std::vector<uint8_t>{}, TotalGuess,
                                StreamBytes);
        !R.Ok()) {
        if (!Exclusive)
            return Fail(R.Message);
        std::string Plays;
        tshost::Client StatusHost;
        NetControlStatus S{};
        if (StatusHost.Connect(Root).Ok() && StatusReader(StatusHost).Read(S) && S.Version != 0)
            Plays = " (" + ReceiverFormats(S) + ")";
        return Fail("The endpoint refused " + Asked.Describe() + Plays + ": " + R.Message);
    }
    ae::WaveFormat Stream;
    if (auto R = ae::WaveFormat::FromWaveFormatEx(StreamBytes.data(), StreamBytes.size(), Stream); !R.Ok())
        return Fail("The host gave an unreadable stream format: " + R.Message);

    std::unique_ptr<ae::Source> Generated;
    ae::Source* Source = Wav ? static_cast<ae::Source*>(Wav.get()) : Dsf.get();
    ULONG64 Total = FileFrames;
    if (!Source) {
        Total = static_cast<ULONG64>(O.Seconds * Stream.Rate());
        if (O.Signal == PlayOptions::What::Tone)
            Generated = std::make_unique<ae::SineSource>(Stream, O.ToneHz, O.LevelDb, Total);
        else if (O.Signal == PlayOptions::What::Silence)
            Generated = std::make_unique<SilenceSource>(Stream.BlockAlign(), Total);
        else
            Generated = std::make_unique<ae::DopSource>(Stream, 1000.0, Total);
        Source = Generated.get();
    }

    const bool Show = !O.Quiet && ::isatty(STDERR_FILENO);
    tshost::Client StatusHost;
    std::unique_ptr<StatusReader> Status;
    if (Show && StatusHost.Connect(Root).Ok())
        Status = std::make_unique<StatusReader>(StatusHost);
    const std::string Wire = Stream.Describe() + (Dop ? " (DoP, sent as DSD)" : "");
    const double TotalSeconds = double(Total) / Stream.Rate();

    // Pushes of 10 ms; the host takes them at the stream's pace.
    const ULONG Chunk = std::max<ULONG>(Stream.Rate() / 100, 1);
    std::vector<BYTE> Buffer(size_t(Chunk) * Stream.BlockAlign());
    auto LastShown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    tshost::AudioProgressRecord P;
    // Progress is asked for four times a second even when nothing is shown,
    // so that a stream the host has ended is noticed at once.
    std::string Failure;
    const auto ShowProgress = [&](bool Force) {
        const auto Now = std::chrono::steady_clock::now();
        if (!Force && Now - LastShown < std::chrono::milliseconds(250))
            return true;
        LastShown = Now;
        if (auto R = Host.AudioProgress(P); !R.Ok()) {
            Failure = R.Message;
            return false;
        }
        if (!Show)
            return true;
        std::fprintf(stderr, "\r%-100s", ProgressLine(double(P.FramesPlayed) / Stream.Rate(), TotalSeconds, Wire,
                                                      Status.get()).c_str());
        std::fflush(stderr);
        return true;
    };
    for (;;) {
        const ULONG n = Source->Read(Buffer.data(), Chunk);
        if (n > 0 && !Host.AudioData(Buffer.data(), size_t(n) * Stream.BlockAlign()))
            return Fail("The host closed the connection while playing.");
        if (n < Chunk)
            break;
        if (!ShowProgress(false))
            return Fail("Playing failed: " + Failure);
    }
    if (auto R = Host.AudioFinish(); !R.Ok())
        return Fail("Playing failed: " + R.Message);

    // Everything sent; wait until it has played (with room for a slow machine).
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TotalSeconds + 30);
    for (;;) {
        if (auto R = Host.AudioProgress(P); !R.Ok())
            return Fail("Playing failed: " + R.Message);
        if (P.Drained)
            break;
        if (std::chrono::steady_clock::now() > Deadline)
            return Fail("The stream stopped moving before it had played everything.");
        if (!ShowProgress(false))
            return Fail("Playing failed: " + Failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Show && ShowProgress(true))
        std::fputc('\n', stderr);
    if (auto R = Host.AudioClose(); !R.Ok())
        return Fail("Closing the stream failed: " + R.Message);
    if (P.Underruns != 0)
        std::fprintf(stderr, "tsrplay: the host ran short of data %u times; silence filled the gaps.\n", P.Underruns);
    return ExitPlayed;
}

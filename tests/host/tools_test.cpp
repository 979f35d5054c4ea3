// tsrplay and tsrtrace: their command lines, the DSF file as DoP, and what
// the programs say and return for bad input.
#include "dsfsource.h"
#include "filesource.h"
#include "playoptions.h"
#include "traceoptions.h"

#include "hostlog.h"

#include "tssupport/machine_root.h"

#include "tssupport/wait.h"

#include <tshost/client.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sys/wait.h>

namespace tshost::tools {
namespace {

// The command line as a program gets it.
int Parse(std::vector<std::string> Args, PlayOptions& O)
{
    // Puts the program name in front as argv[0], so ParsePlay sees the same layout that main
    // receives. The pointers in Argv point into the strings of this local copy of Args, so they
    // stay valid for the call.
    Args.insert(Args.begin(), "tsrplay");
    std::vector<const char*> Argv;
    for (const auto& A : Args)
        Argv.push_back(A.c_str());
    return ParsePlay(int(Argv.size()), Argv.data(), O);
}

TEST(PlayOptionsTest, CommandLines)
{
    using W = PlayOptions::What;
    // Plays (-1) is what ParsePlay returns when the command line is good and the program should go
    // on to play. Usage (2) is the exit status for a bad command line, and --help and --version
    // return 0.
    constexpr int Plays = -1, Usage = 2;
    const struct {
        std::vector<std::string> Args;
        int Exit;
        // Checked only for cases that return Plays, because a refused or help-only command line
        // selects no signal.
        W Signal;
    } Cases[] = {
        {{"song.wav"}, Plays, W::Files},
        {{"a.flac", "-", "b.wav"}, Plays, W::Files},
        {{"--tone", "1000", "--seconds", "2.5"}, Plays, W::Tone},
        {{"--tone=1000", "--level=-20"}, Plays, W::Tone},
        {{"--silence", "--quiet"}, Plays, W::Silence},
        {{"--dop-test", "--exclusive", "--rate", "352800"}, Plays, W::DopTest},
        {{"--tone", "440", "--exclusive", "--rate", "192000", "--bits", "24"}, Plays, W::Tone},
        {{}, Usage, W::Files},
        {{"--bogus"}, Usage, W::Files},
        {{"--tone"}, Usage, W::Files},
        {{"--tone", "abc"}, Usage, W::Files},
        {{"--tone", "-5"}, Usage, W::Files},
        {{"--tone", "440", "--level", "3"}, Usage, W::Files},
        {{"--level", "-3", "a.wav"}, Usage, W::Files},
        {{"--tone", "440", "--seconds", "0"}, Usage, W::Files},
        {{"--tone", "440", "--silence"}, Usage, W::Files},
        {{"a.wav", "--silence"}, Usage, W::Files},
        {{"a.wav", "--seconds", "3"}, Usage, W::Files},
        {{"--tone", "440", "--rate", "48000"}, Usage, W::Files},
        {{"--tone", "440", "--exclusive", "--bits", "20"}, Usage, W::Files},
        {{"--silence", "--root"}, Usage, W::Files},
        {{"--help"}, 0, W::Files},
        {{"--version"}, 0, W::Files},
    };
    // The table sets the combinations that are refused. Among them are a file given with --level
    // or --seconds, two signal choices at once, a --seconds of 0, a --level of 3 and --bits 20.
    for (const auto& C : Cases) {
        std::string Joined;
        for (const auto& A : C.Args)
            Joined += A + " ";
        // Labels each failure with its command line. The case with no arguments gets an empty
        // label.
        SCOPED_TRACE(Joined);
        PlayOptions O;
        EXPECT_EQ(Parse(C.Args, O), C.Exit);
        // The options are compared only when parsing went through. After a usage error or --help
        // their contents are not checked.
        if (C.Exit == Plays) {
            EXPECT_EQ(O.Signal, C.Signal);
        }
    }
    PlayOptions O;
    // One full parse checks that each value lands in its field, using both the "--opt=value" form
    // and the separate-value form.
    ASSERT_EQ(Parse({"--tone=1000", "--seconds", "2.5", "--exclusive", "--rate", "192000", "--level", "-12"}, O), Plays);
    EXPECT_EQ(O.ToneHz, 1000);
    EXPECT_EQ(O.LevelDb, -12);
    EXPECT_EQ(O.Seconds, 2.5);
    EXPECT_TRUE(O.Exclusive);
    EXPECT_EQ(O.Rate, 192000u);
    PlayOptions Files;
    ASSERT_EQ(Parse({"a.wav", "-"}, Files), Plays);
    EXPECT_EQ(Files.Paths, (std::vector<std::string>{"a.wav", "-"}));
    // No --level was given, so LevelDb keeps its default of -6.
    EXPECT_EQ(Files.LevelDb, -6) << "the default level";
}

TEST(TraceOptionsTest, CommandLines)
{
    // Ok is whether the parse succeeds. ErrorHas is a piece of text that the refusal message must
    // contain, and it is checked only when Ok is false.
    const struct {
        std::vector<std::string> Args;
        bool Ok;
        const char* ErrorHas;
    } Cases[] = {
        {{}, true, ""},
        {{"--json", "--event", "NetStart", "--event=NetStop", "--seconds", "3"}, true, ""},
        {{"--provider={4b344c40-bcdc-43a4-bfa4-2063c30107b2}"}, true, ""},
        {{"--event"}, false, "--event needs a value"},
        {{"--event", "NetStrat"}, false, "unknown event \"NetStrat\""},
        {{"--provider", "Other.Provider"}, false, "unknown provider \"Other.Provider\""},
        {{"--seconds", "-1"}, false, "--seconds needs"},
        {{"--json=no"}, false, "--json takes no value"},
        {{"--verbose"}, false, "unknown option \"--verbose\""},
        {{"extra"}, false, "takes no argument \"extra\""},
    };
    for (const auto& C : Cases) {
        // The first argument is enough to tell the cases apart in a failure report.
        SCOPED_TRACE(C.Args.empty() ? "(none)" : C.Args[0]);
        TraceOptions O;
        // ParseTrace takes the arguments without a program name, unlike ParsePlay, and reports
        // through a cli::Parsed instead of an exit status.
        const cli::Parsed P = ParseTrace(C.Args, O);
        EXPECT_EQ(P.Ok(), C.Ok) << P.Text;
        if (!C.Ok) {
            EXPECT_EQ(P.Outcome, cli::Parsed::What::Usage);
            // Every refusal must be a usage outcome whose message contains the expected text.
            EXPECT_NE(P.Text.find(C.ErrorHas), std::string::npos) << P.Text;
        }
    }
    TraceOptions O;
    ASSERT_TRUE(ParseTrace({"--json", "--event", "NetStart", "--event", "NetStop", "--seconds=2.5"}, O).Ok());
    EXPECT_TRUE(O.Json);
    EXPECT_EQ(O.Events, (std::vector<std::string>{"NetStart", "NetStop"}));
    EXPECT_EQ(O.Seconds, 2.5);
    // No --provider was given, so the default provider name is kept.
    EXPECT_EQ(O.Provider, "Tessora.Driver");
}

// The names tsrtrace accepts are exactly the events the driver writes.
TEST(TraceOptionsTest, EventNamesAreTheDriversOwn)
{
    // If the source file cannot be opened, the stream reads as empty and the assertion below stops
    // the test.
    std::ifstream In(std::string(TESS_SOURCE_DIR) + "/windows/driver/src/trace/trace.cpp");
    const std::string Source(std::istreambuf_iterator<char>(In), {});
    ASSERT_FALSE(Source.empty());
    std::set<std::string> Written;
    // Captures the first string literal after the provider argument of each TraceLoggingWrite
    // call, with any whitespace in between. That literal is the event name and must be made of
    // word characters.
    const std::regex Write(R"re(TraceLoggingWrite\(\s*g_TraceProvider,\s*"(\w+)")re");
    for (auto It = std::sregex_iterator(Source.begin(), Source.end(), Write); It != std::sregex_iterator(); ++It)
        Written.insert((*It)[1]);
    const std::set<std::string> Known(DriverEvents().begin(), DriverEvents().end());
    EXPECT_EQ(Known, Written);
    // Set equality alone would miss a name listed twice in DriverEvents. A duplicate makes the set
    // smaller than the list.
    EXPECT_EQ(Known.size(), DriverEvents().size());
}

// Appends the low Bytes bytes of V, least significant first. For example, Put(F, 28, 8) appends 1C
// followed by seven 00 bytes. Bytes must not exceed 8.
void Put(std::vector<uint8_t>& F, uint64_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        F.push_back(uint8_t(V >> (8 * i)));
}

// A stereo DSD64 file of Bytes DSD bytes per channel in blocks of Block:
// left byte k is k, right byte k is 255 - k (before the file's LSB-first
// bit order).
std::vector<uint8_t> DsfFile(uint32_t Bytes, uint32_t Block, uint32_t Rate = 2822400, uint32_t Channels = 2,
                             uint32_t ExtraDataBytes = 0)
{
    // Rounds up to whole blocks per channel. For 20 bytes, blocks of 8 give 3 blocks (24 bytes, 4
    // of them padding), and blocks of 7 also give 3 (21 bytes, 1 of them padding).
    const uint32_t Blocks = (Bytes + Block - 1) / Block;
    std::vector<uint8_t> F;
    // The DSD chunk: its id, its size of 28, a total file size and a metadata offset, both written
    // as zero.
    F.insert(F.end(), {'D', 'S', 'D', ' '});
    Put(F, 28, 8);
    Put(F, 0, 8); // total size, not relied on
    Put(F, 0, 8);
    // The 52-byte fmt chunk in DSF field order: version 1, format id 0, channel type 2, channel
    // count, rate, 1 bit per sample, the sample count, the block size per channel and a reserved
    // field. It runs from byte 28 to byte 80.
    F.insert(F.end(), {'f', 'm', 't', ' '});
    Put(F, 52, 8);
    Put(F, 1, 4);
    Put(F, 0, 4);
    Put(F, 2, 4);
    Put(F, Channels, 4);
    Put(F, Rate, 4);
    Put(F, 1, 4);
    // One DSD sample is one bit, so the sample count is 8 per byte: 160 for 20 bytes.
    Put(F, uint64_t(Bytes) * 8, 8);
    Put(F, Block, 4);
    Put(F, 0, 4);
    F.insert(F.end(), {'d', 'a', 't', 'a'});
    // The data chunk size is its 12-byte header plus every channel's blocks plus any extra bytes.
    // For 20 bytes, blocks of 8 and two channels that is 12 + 3*8*2 = 60.
    Put(F, 12 + uint64_t(Blocks) * Block * Channels + ExtraDataBytes, 8);
    // Reverses the bit order, moving bit 0 to bit 7. For example, 0x01 becomes 0x80 and 0x05
    // becomes 0xA0. A reader that undoes the file's LSB-first order therefore gets k back.
    auto Lsb = [](uint8_t b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            r |= uint8_t(((b >> i) & 1) << (7 - i));
        return r;
    };
    // Blocks are interleaved by channel: block b of channel 0, then block b of channel 1, then
    // block b+1.
    for (uint32_t b = 0; b < Blocks; ++b)
        for (uint32_t c = 0; c < Channels; ++c)
            for (uint32_t i = 0; i < Block; ++i) {
                const uint32_t k = b * Block + i;
                // Positions past Bytes in the last block are zero padding, which the sample count
                // excludes.
                const uint8_t V = k < Bytes ? uint8_t(c == 0 ? k : 255 - k) : 0;
                F.push_back(Lsb(V));
            }
    // Extra bytes trail the blocks. They are counted in the data size, so the data no longer
    // divides into whole block groups.
    F.resize(F.size() + ExtraDataBytes);
    return F;
}

// Overwrites any earlier file of the same name. The temporary stream closes at the end of its
// statement, so the file is complete before the path is returned.
std::string Write(const tsrtest::TempFolder& Dir, const std::string& Name, const std::vector<uint8_t>& Bytes)
{
    const std::string Path = Dir.Path() + "/" + Name;
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
    return Path;
}

TEST(DsfSourceTest, CarriesTheDsdBitsAsDopInTimeOrder)
{
    tsrtest::TempFolder Dir("tessora-dsf");
    // Three blocks per channel, the last one padded: the reader must take
    // the channels' blocks in turn, also when a frame's two bytes straddle
    // two blocks (an odd block size).
    // From a file, and from a pipe whose first bytes were already taken
    // off to tell what it holds.
    for (const auto& [Block, Piped] : {std::pair{8u, false}, {7u, false}, {8u, true}, {7u, true}}) {
        SCOPED_TRACE("blocks of " + std::to_string(Block) + (Piped ? " from a pipe" : ""));
        std::unique_ptr<DsfSource> S;
        if (Piped) {
            // The file is about 140 bytes and fits in the pipe's buffer. That is why it can be
            // written in full before anything reads from the pipe.
            const auto Bytes = DsfFile(20, Block);
            int P[2];
            ASSERT_EQ(::pipe(P), 0);
            ASSERT_EQ(::write(P[1], Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
            ::close(P[1]);
            std::FILE* In = ::fdopen(P[0], "rb");
            uint8_t Magic[4];
            // Takes the four magic bytes off the pipe, as a caller sniffing the type would. Open
            // is then told which bytes it will not find in the stream.
            ASSERT_EQ(std::fread(Magic, 1, 4, In), 4u);
            ASSERT_TRUE(DsfSource::Open(In, "a pipe", S, Magic, 4).Ok());
        } else {
            ASSERT_TRUE(DsfSource::Open(Write(Dir, "t.dsf", DsfFile(20, Block)), S).Ok());
        }
        // DoP carries 16 DSD bits per channel in each frame, so 2822400 / 16 = 176400 Hz. Each
        // frame is a 24-bit sample (a marker byte plus two data bytes) in a 32-bit container. The
        // 160 bits per channel make 10 frames.
        EXPECT_EQ(S->Format().Rate(), 176400u);
        EXPECT_EQ(S->Format().ContainerBits(), 32);
        EXPECT_EQ(S->Format().ValidBits(), 24);
        ASSERT_EQ(S->Frames(), 10u);
        // Room for 12 frames of 2 channels at 4 bytes each. The 0xEE fill shows any byte that is
        // never written.
        std::vector<uint8_t> Out(12 * 8, 0xEE);
        // In two reads, as the stream takes it.
        ASSERT_EQ(S->Read(Out.data(), 3), 3u);
        // Nine frames are asked for but only 7 of the 10 remain.
        ASSERT_EQ(S->Read(Out.data() + 3 * 8, 9), 7u);
        for (unsigned f = 0; f < 10; ++f) {
            for (unsigned c = 0; c < 2; ++c) {
                SCOPED_TRACE("frame " + std::to_string(f) + " channel " + std::to_string(c));
                // Each sample is little-endian. P[3] is the DoP marker, which alternates 0x05 and
                // 0xFA starting at frame 0. P[2] is the earlier DSD byte, P[1] the later one, and
                // P[0] is zero. For example, frame 1 on the left gives FA, 2, 3, 00, and on the
                // right FA, 253, 252, 00.
                const uint8_t* P = &Out[f * 8 + c * 4];
                auto Expected = [&](unsigned k) { return uint8_t(c == 0 ? k : 255 - k); };
                EXPECT_EQ(P[3], (f & 1) ? 0xFA : 0x05);
                EXPECT_EQ(P[2], Expected(2 * f));
                EXPECT_EQ(P[1], Expected(2 * f + 1));
                EXPECT_EQ(P[0], 0);
            }
        }
        // At the end a read returns 0 and Failure stays empty, which tells a normal end apart from
        // an error.
        EXPECT_EQ(S->Read(Out.data(), 1), 0u);
        EXPECT_EQ(S->Failure(), "");
    }
}

TEST(DsfSourceTest, RefusesWhatItCannotCarry)
{
    tsrtest::TempFolder Dir("tessora-dsf");
    auto Truncated = DsfFile(20, 8);
    // Drops the last 5 bytes, so the data is shorter than the data chunk claims.
    Truncated.resize(Truncated.size() - 5);
    auto Partial = DsfFile(20, 8);
    // Cuts the file at byte 50, inside the fmt chunk, which ends at byte 80.
    Partial.resize(50);
    auto Huge = DsfFile(20, 8); // a sample count that would run far past the data
    // Byte 28 + 36 = 64 is the fmt chunk's 8-byte sample count. Setting all eight bytes to 0xFF
    // gives the largest 64-bit count.
    for (int i = 0; i < 8; ++i)
        Huge[28 + 36 + i] = 0xFF;
    auto NotDsd = DsfFile(20, 8);
    NotDsd[0] = 'X';
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
        const char* Says;
    } Cases[] = {
        {"truncated", Truncated, "truncated"},
        {"headers only in part", Partial, "shorter"},
        {"sample count past the data", Huge, "truncated"},
        {"not DSD", NotDsd, "no DSD header"},
        {"mono", DsfFile(20, 8, 2822400, 1), "1 channels"},
        {"rate DoP cannot carry", DsfFile(20, 8, 1411200), "cannot travel as DoP"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::unique_ptr<DsfSource> S;
        // Every case reuses bad.dsf and overwrites the previous case's bytes.
        const auto R = DsfSource::Open(Write(Dir, "bad.dsf", C.Bytes), S);
        EXPECT_FALSE(R.Ok());
        EXPECT_NE(R.Message.find(C.Says), std::string::npos) << R.Message;
    }
    std::unique_ptr<DsfSource> S;
    // A missing file is reported through its status, not its message.
    EXPECT_EQ(DsfSource::Open(Dir.Path() + "/missing.dsf", S).Status, STATUS_OBJECT_NAME_NOT_FOUND);

    // A pipe's length is known only at its end: a stream cut short plays
    // what it holds and then says so.
    int P[2];
    ASSERT_EQ(::pipe(P), 0);
    ASSERT_EQ(::write(P[1], Truncated.data(), Truncated.size()), ssize_t(Truncated.size()));
    ::close(P[1]);
    // Here the pipe is opened without pre-read magic bytes.
    ASSERT_TRUE(DsfSource::Open(::fdopen(P[0], "rb"), "a pipe", S).Ok());
    std::vector<uint8_t> Out(10 * 8);
    // The cut removes 5 bytes from the right channel's third block. Only two whole groups of 8
    // bytes per channel remain: 16 bytes, or 8 DoP frames. The partial group is not played.
    EXPECT_EQ(S->Read(Out.data(), 10), 8u) << "the two whole block groups";
    EXPECT_NE(S->Failure().find("a pipe is cut short"), std::string::npos) << S->Failure();
}

TEST(FileSourceTest, ReadsWhatLibsndfileReadsInTheFilesOwnSampleFormat)
{
    tsrtest::TempFolder Dir("tessora-files");
    const struct {
        const char* Name;
        int Format;
        USHORT Bits;
        bool Float;
    } Cases[] = {
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, false},
        {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, false},
        {"s24.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 24, false},
        {"s32.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_32, 32, false},
        {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32, true},
        {"f64.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, 64, true},
        {"s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, false},
        {"s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, false},
    };
    constexpr int Frames = 300;
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A ramp that every width holds exactly: steps of 1/64 of full scale,
        // written as ints (the sample in the top bits) or as floats.
        std::vector<int> Ints;
        std::vector<double> Samples;
        for (int f = 0; f < Frames; ++f)
            for (int c = 0; c < 2; ++c) {
                // (f % 127) - 64 + c runs from -64 to 63, so samples go from -1 to 63/64 in steps
                // of 1/64, which even 8-bit samples hold exactly.
                Samples.push_back(double((f % 127) - 64 + c) / 64.0); // -1 to 63/64
                // Scaling by 2^31 places the sample in the top bits of an int. -1.0 maps exactly
                // to INT_MIN.
                Ints.push_back(int(std::lround(Samples.back() * 2147483648.0)));
            }
        const std::string Path = Dir.Path() + "/" + C.Name;
        SF_INFO Info{};
        Info.samplerate = 44100;
        Info.channels = 2;
        Info.format = C.Format;
        SNDFILE* Out = sf_open(Path.c_str(), SFM_WRITE, &Info);
        // Passing nullptr to sf_strerror reports the error of the failed open.
        ASSERT_NE(Out, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(C.Float ? sf_writef_double(Out, Samples.data(), Frames) : sf_writef_int(Out, Ints.data(), Frames),
                  Frames);
        sf_close(Out);

        std::unique_ptr<FileSource> S;
        const auto R = FileSource::Open(Path, S);
        ASSERT_TRUE(R.Ok()) << R.Message;
        EXPECT_EQ(S->Format().Rate(), 44100u);
        EXPECT_EQ(S->Format().Channels(), 2);
        // The source keeps the file's own sample width instead of converting it. For example, u8
        // stays 8 bits and double stays 64.
        EXPECT_EQ(S->Format().ContainerBits(), C.Bits);
        EXPECT_EQ(S->Format().IsFloat(), C.Float);
        EXPECT_EQ(S->Frames(), ULONG64(Frames));
        // Ten spare frames let the second read ask for more than is left. Only 200 frames come
        // back.
        std::vector<BYTE> Bytes(size_t(Frames + 10) * S->Format().BlockAlign());
        ASSERT_EQ(S->Read(Bytes.data(), 100), 100u);
        ASSERT_EQ(S->Read(Bytes.data() + 100 * S->Format().BlockAlign(), Frames), ULONG(Frames - 100));
        EXPECT_EQ(S->Failure(), "");
        std::vector<float> Got(size_t(Frames) * 2);
        // Exact float comparison works here only because every ramp value is representable in each
        // format.
        standin::audioengine::ToFloat(S->Format(), Bytes.data(), Frames, Got.data(), 2);
        for (size_t i = 0; i < Got.size(); ++i)
            ASSERT_EQ(Got[i], float(Samples[i])) << "sample " << i;
    }
}

struct ProgramRun {
    // Stays -1 when popen fails or the program does not exit normally, for example when a signal
    // ends it.
    int Exit = -1;
    std::string Output; // standard output and error together
};

ProgramRun RunProgram(const std::string& Command)
{
    ProgramRun R;
    // popen runs Command through the shell, and the redirection merges standard error into the
    // captured output. A message is found on either stream.
    FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
    if (!P)
        return R;
    std::array<char, 512> Buf;
    while (size_t n = std::fread(Buf.data(), 1, Buf.size(), P))
        R.Output.append(Buf.data(), n);
    const int Status = ::pclose(P);
    // WEXITSTATUS is meaningful only after a normal exit, so a death by signal is reported as -1.
    R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return R;
}

TEST(ToolProgramsTest, BadInputGetsASentenceAndANonZeroExit)
{
    tsrtest::TempFolder Root("tessora-tools");
    // A fresh temporary root per run means no host is running there. That is what the "No host is
    // running" cases rely on.
    const std::string Play = std::string(TESS_BINARY_DIR) + "/host/tsrplay --root " + Root.Path() + " ";
    const std::string Trace = std::string(TESS_BINARY_DIR) + "/host/tsrtrace --root " + Root.Path() + " ";
    auto Truncated = DsfFile(20, 8);
    Truncated.resize(Truncated.size() - 5);
    const std::string Dsf = Write(Root, "t.dsf", Truncated);
    const std::string Text = Write(Root, "t.txt", {'h', 'e', 'l', 'l', 'o'});
    // WAV headers: cut short, absurd, or promising more than is there.
    auto WavHeader = [](uint16_t Channels, uint32_t Rate, uint32_t DataBytes, size_t Keep) {
        std::vector<uint8_t> F = {'R', 'I', 'F', 'F'};
        Put(F, 36 + DataBytes, 4);
        F.insert(F.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        Put(F, 16, 4), Put(F, 1, 2), Put(F, Channels, 2), Put(F, Rate, 4), Put(F, Rate * 4, 4);
        Put(F, Channels * 2u, 2), Put(F, 16, 2);
        F.insert(F.end(), {'d', 'a', 't', 'a'});
        Put(F, DataBytes, 4);
        // Appends up to 400 bytes of value 1 and then truncates to Keep. A Keep of 30 ends inside
        // the fmt chunk, and a Keep of 10000 leaves 444 bytes.
        F.resize(std::min(F.size() + 400, Keep), 1);
        return F;
    };
    const struct {
        std::string Command;
        int Exit;
        const char* Says;
    } Cases[] = {
        {Play + "--wobble", 2, "unknown option \"--wobble\""},
        {Play, 2, "Name a file"},
        {Play + "--tone 440 --level 1", 2, "--level"},
        {Play + "--help", 0, "Usage: tsrplay"},
        {Play + "--version", 0, "tsrplay " TESSORA_VERSION},
        {Play + Root.Path() + "/missing.wav", 1, "Cannot open"},
        {Play + Dsf, 1, "truncated"},
        {Play + Write(Root, "odd.dsf", DsfFile(20, 8, 2822400, 2, 13)), 1, "not whole blocks"},
        {Play + Write(Root, "cut.wav", WavHeader(2, 48000, 400, 30)), 1, "runs past the end"},
        {Play + Write(Root, "past.wav", WavHeader(2, 48000, 1000000, 10000)), 1, "cut short"},
        {Play + Write(Root, "none.wav", WavHeader(0, 48000, 400, 10000)), 1, "cannot be played"},
        {Play + Write(Root, "rate0.wav", WavHeader(2, 0, 400, 10000)), 1, "cannot be played"},
        {Play + Write(Root, "rate1e9.wav", WavHeader(2, 1000000000, 400, 10000)), 1, "1000000000 Hz"},
        {Play + Text, 1, "cannot be played"},
        {Play + "--tone 440 --seconds 1", 1, "No host is running"},
        {Trace + "--bogus", 2, "unknown option \"--bogus\""},
        {Trace + "--event NoSuchEvent", 2, "unknown event \"NoSuchEvent\""},
        {Trace + "--seconds 1", 1, "No host is running"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Command);
        const ProgramRun R = RunProgram(C.Command);
        EXPECT_EQ(R.Exit, C.Exit) << R.Output;
        EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
        // One sentence, never a crash's noise.
        EXPECT_EQ(R.Output.find("Abort"), std::string::npos);
        EXPECT_EQ(R.Output.find("terminate"), std::string::npos);
    }
}

std::string ReadText(const std::string& Path)
{
    std::ifstream In(Path);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(In), {});
}

TEST(ToolProgramsTest, TheHostServesUntilSigtermAndAccountsForEverything)
{
    tsrtest::TempFolder Root("tessora-tsrhost");
    const std::string Host = std::string(TESS_BINARY_DIR) + "/host/tsrhost";
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    // The child uses _exit if exec fails, so it never runs the parent process's exit handlers or
    // the rest of the test.
    if (Child == 0) {
        ::execl(Host.c_str(), "tsrhost", "--root", Root.Path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Client C;
    // The host is ready once it accepts a connection on the root. The wait gives up after 20
    // seconds.
    EXPECT_TRUE(tsrtest::WaitUntil([&] { return C.Connect(Root.Path()).Ok(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(C.Administrator());
    // A second host on the same root says why it cannot run.
    const ProgramRun Second = RunProgram(Host + " --root " + Root.Path());
    EXPECT_EQ(Second.Exit, 1);
    EXPECT_NE(Second.Output.find("already running"), std::string::npos) << Second.Output;
    C.Disconnect();

    // On SIGTERM the host must exit with status 0, log its shutdown and remove its socket.
    ASSERT_EQ(::kill(Child, SIGTERM), 0);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0);
    const std::string Log = ReadText(Root.Path() + "/tsrhost.log");
    EXPECT_NE(Log.find("shutting down on SIGTERM"), std::string::npos) << Log;
    EXPECT_NE(Log.find("shut down cleanly"), std::string::npos) << Log;
    struct stat St;
    EXPECT_NE(::stat((Root.Path() + "/tsrhost.sock").c_str(), &St), 0) << "the socket is removed";
    // An unknown option is refused with status 2 even without --root.
    EXPECT_EQ(RunProgram(Host + " --frobnicate").Exit, 2);
}

// tsrhost and tsrtrace take options alike: --help and --version on standard
// output with status 0, "--opt=value", a missing value or an unknown option
// named with status 2.
TEST(ToolProgramsTest, OptionsAreTakenAlike)
{
    tsrtest::TempFolder Root("tessora-options");
    const std::string Bin = std::string(TESS_BINARY_DIR) + "/host/";
    const struct {
        std::string Command;
        int Exit;
        const char* Says;
    } Cases[] = {
        {"tsrhost --help", 0, "--log-level LEVEL"},
        {"tsrhost --version", 0, "tsrhost " TESSORA_VERSION "\n"},
        {"tsrhost --root", 2, "--root needs a value"},
        {"tsrhost --log-level=loud", 2, "--log-level must be error, info or debug"},
        {"tsrtrace --help", 0, "--list-events"},
        {"tsrtrace --version", 0, "tsrtrace " TESSORA_VERSION "\n"},
        {"tsrtrace --list-events", 0, "NetStreamBegin\n"},
        {"tsrtrace --root=" + Root.Path() + " --seconds=1", 1, "No host is running"},
        {"tsrtrace --provider", 2, "--provider needs a value"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Command);
        // What a successful run says must be on standard output alone.
        const ProgramRun R = RunProgram(C.Exit == 0 ? "(" + Bin + C.Command + " 2>/dev/null)" : Bin + C.Command);
        EXPECT_EQ(R.Exit, C.Exit) << R.Output;
        EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    }
}

// A host says on the terminal where it serves and that it is ready.
TEST(ToolProgramsTest, TheHostSaysWhereItServes)
{
    tsrtest::TempFolder Root("tessora-tsrhost");
    int Out[2];
    ASSERT_EQ(::pipe(Out), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::dup2(Out[1], STDOUT_FILENO);
        ::close(Out[0]);
        ::execl((std::string(TESS_BINARY_DIR) + "/host/tsrhost").c_str(), "tsrhost", "--root", Root.Path().c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(Out[1]);
    std::FILE* F = ::fdopen(Out[0], "r");
    std::string Said;
    char Line[512];
    // Reading stops at "ready" instead of at end of file, because the host keeps serving until it
    // is signalled.
    while (Said.find("ready") == std::string::npos && std::fgets(Line, sizeof(Line), F) != nullptr)
        Said += Line;
    EXPECT_NE(Said.find("tsrhost: machine root " + Root.Path()), std::string::npos) << Said;
    EXPECT_NE(Said.find("tsrhost: serving on " + Root.Path() + "/tsrhost.sock"), std::string::npos) << Said;
    EXPECT_NE(Said.find("tsrhost: ready"), std::string::npos) << Said;
    ASSERT_EQ(::kill(Child, SIGTERM), 0);
    // After SIGTERM, the remaining output is read until the host closes its standard output on
    // exit.
    while (std::fgets(Line, sizeof(Line), F) != nullptr)
        Said += Line;
    std::fclose(F);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    EXPECT_NE(Said.find("tsrhost: shut down cleanly"), std::string::npos) << Said;
    const std::string Log = ReadText(Root.Path() + "/tsrhost.log");
    EXPECT_NE(Log.find("serving on"), std::string::npos) << Log;
}

// The log level decides which lines reach the file: errors always, the
// host's own lines from info, the drivers' prints only at debug.
TEST(ToolProgramsTest, TheLogLevelChoosesTheLines)
{
    tsrtest::TempFolder Dir("tessora-loglevel");
    using L = HostLog::Level;
    const struct {
        const char* Name;
        bool Info, Debug;
    } Cases[] = {{"error", false, false}, {"info", true, false}, {"debug", true, true}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The preset value is overwritten by LevelNamed for every name in the table.
        L Level = L::Debug;
        ASSERT_TRUE(HostLog::LevelNamed(C.Name, Level));
        const std::string Path = Dir.Path() + "/" + C.Name + ".log";
        {
            // The inner scope destroys the log before the file is read, so all its lines are in
            // the file.
            HostLog Log(Path);
            Log.SetLevel(Level);
            Log.Error("an error line");
            Log.Info("an info line");
            // Ends with a newline, as a driver's print does.
            Log.Debug("Tessora: a driver's line\n");
        }
        const std::string Text = ReadText(Path);
        EXPECT_NE(Text.find("an error line"), std::string::npos) << Text;
        EXPECT_EQ(Text.find("an info line") != std::string::npos, C.Info) << Text;
        EXPECT_EQ(Text.find("a driver's line") != std::string::npos, C.Debug) << Text;
    }
    L Level;
    // An unknown level name is refused with false.
    EXPECT_FALSE(HostLog::LevelNamed("verbose", Level));
}

} // namespace
} // namespace tshost::tools

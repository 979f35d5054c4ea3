// tsrplay as people use it, against tsrhost and the reference receiver as
// processes on a machine root of the test's own: what the receiver records
// is what was played, whatever happens to the host while it plays.
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "test_files.h"
#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using e2efiles::Put;
using e2efiles::ReadFile;
using e2efiles::Noise;
using e2efiles::WavFile;
using e2efiles::WithoutSilentPeriods;

namespace fs = std::filesystem;
using tsrtest::WaitUntil;
const std::string Bin = TESS_BINARY_DIR;

void WriteFile(const std::string& Path, const std::vector<uint8_t>& Bytes)
{
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

struct Recording {
    uint32_t Rate = 0;
    uint16_t Channels = 0;
    uint16_t Bits = 0;
    std::vector<uint8_t> Data;
};

Recording ReadRecording(const std::string& Path)
{
    const auto F = ReadFile(Path);
    Recording R;
    auto Le = [&](size_t At, int N) {
        uint32_t V = 0;
        for (int i = 0; i < N; ++i)
            V |= uint32_t(F[At + i]) << (8 * i);
        return V;
    };
    for (size_t At = 12; At + 8 <= F.size();) {
        const uint32_t Size = Le(At + 4, 4);
        if (std::memcmp(&F[At], "fmt ", 4) == 0 && At + 24 <= F.size()) {
            R.Channels = uint16_t(Le(At + 10, 2));
            R.Rate = Le(At + 12, 4);
            R.Bits = uint16_t(Le(At + 22, 2));
        }
        if (std::memcmp(&F[At], "data", 4) == 0) {
            R.Data.assign(F.begin() + At + 8, F.begin() + std::min(F.size(), At + 8 + size_t(Size)));
            break;
        }
        At += 8 + Size + (Size & 1);
    }
    return R;
}

// Samples of channel 0 of a recording as fractions of full scale.
std::vector<double> Channel0(const Recording& R)
{
    const size_t Bytes = R.Bits / 8, Frame = Bytes * R.Channels;
    std::vector<double> Out;
    for (size_t At = 0; At + Frame <= R.Data.size(); At += Frame) {
        uint32_t V = 0;
        for (size_t b = 0; b < Bytes; ++b)
            V |= uint32_t(R.Data[At + b]) << (8 * b);
        Out.push_back(double(int32_t(V << (32 - 8 * Bytes))) / 2147483648.0);
    }
    return Out;
}

// The longest stretch that has no silent sample run of a millisecond: the
// tone as it played between the host's hold-ups.
std::pair<size_t, size_t> LongestUnbroken(const std::vector<double>& S, size_t Rate)
{
    size_t Best = 0, BestAt = 0, At = 0, Zeros = 0;
    for (size_t i = 0; i <= S.size(); ++i) {
        const bool Silent = i == S.size() || S[i] == 0.0;
        Zeros = Silent ? Zeros + 1 : 0;
        if (Zeros >= Rate / 1000 || i == S.size()) {
            const size_t End = i + 1 - Zeros;
            if (End > At && End - At > Best)
                Best = End - At, BestAt = At;
            At = i + 1;
        }
    }
    return {BestAt, Best};
}

// Frequency from the first and last upward zero crossings, placed between
// samples by linear interpolation.
double Frequency(const std::vector<double>& S, size_t From, size_t Count, size_t Rate)
{
    double First = -1, Last = -1;
    size_t Crossings = 0;
    for (size_t i = From + 1; i < From + Count; ++i) {
        if (S[i - 1] < 0 && S[i] >= 0) {
            const double t = double(i - 1) + S[i - 1] / (S[i - 1] - S[i]);
            if (First < 0)
                First = t;
            Last = t;
            ++Crossings;
        }
    }
    return Crossings > 1 ? double(Crossings - 1) * double(Rate) / (Last - First) : 0;
}

// The amplitude of the component at Hz over Count samples (a whole number
// of its cycles), by a single DFT bin.
double Amplitude(const std::vector<double>& S, size_t From, size_t Count, double Hz, size_t Rate)
{
    double Re = 0, Im = 0;
    for (size_t i = 0; i < Count; ++i) {
        const double w = 2 * M_PI * Hz * double(i) / double(Rate);
        Re += S[From + i] * std::cos(w);
        Im += S[From + i] * std::sin(w);
    }
    return 2 * std::hypot(Re, Im) / double(Count);
}

class PlayerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Receiver.Start({Bin + "/receiver/tsreceiver", "--address", "127.0.0.1", "--port", "0", "--name",
                                      "Player DAC", "--record", m_Records.Path()},
                                     true));
        const std::string Line = m_Receiver.NextLine(std::chrono::seconds(20));
        const size_t Colon = Line.rfind(':');
        ASSERT_NE(Colon, std::string::npos) << Line;
        const unsigned Port = unsigned(std::stoul(Line.substr(Colon + 1)));
        const std::wstring Parameters = standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters";
        ASSERT_EQ(standin::store::CreateKeyTree(Parameters), STATUS_SUCCESS);
        const std::string Receiver = "127.0.0.1:" + std::to_string(Port);
        standin::store::SetString(Parameters, L"Receiver", standin::text::WideFromUtf8(Receiver));

        ASSERT_TRUE(m_Host.Start({Bin + "/host/tsrhost", "--root", m_Root.Path()}));
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));
        const auto Installed = tsrtest::RunProcess({TSRINSTALL, "install", DRIVER_PACKAGE}, Environment());
        ASSERT_EQ(Installed.ExitCode, 0) << Installed.Out << Installed.Err;
    }
    void TearDown() override
    {
        if (m_Host.Running()) {
            EXPECT_EQ(m_Host.Stop(SIGTERM), 0) << Log();
        }
        if (m_Receiver.Running())
            m_Receiver.Stop(SIGTERM);
    }
    tsrtest::ProcessOptions Environment() const { return {{{"TESSORA_ROOT", m_Root.Path()}}, ""}; }
    std::string Log() const
    {
        const auto B = ReadFile(m_Root.Path() + "/tsrhost.log");
        return std::string(B.begin(), B.end());
    }
    std::vector<std::string> Player(const std::vector<std::string>& Args) const
    {
        std::vector<std::string> All = {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path()};
        All.insert(All.end(), Args.begin(), Args.end());
        return All;
    }
    // The recordings whose stream has ended (its summary is written), oldest first.
    std::vector<std::string> Ended() const
    {
        std::vector<std::string> Out;
        for (const auto& E : fs::directory_iterator(m_Records.Path())) {
            if (E.path().extension() == ".json") {
                std::string Wav = E.path().string();
                Out.push_back(Wav.replace(Wav.size() - 5, 5, ".wav"));
            }
        }
        std::sort(Out.begin(), Out.end());
        return Out;
    }
    bool WaitEnded(size_t Count) const
    {
        return WaitUntil([&] { return Ended().size() >= Count; }, std::chrono::seconds(30));
    }
    // Whether the receiver records a stream with more than Bytes in it.
    bool WaitRecording(uintmax_t Bytes) const
    {
        return WaitUntil(
            [&] {
                for (const auto& E : fs::directory_iterator(m_Records.Path()))
                    if (E.path().extension() == ".wav" && fs::file_size(E.path()) > Bytes)
                        return true;
                return false;
            },
            std::chrono::seconds(30));
    }

    tsrtest::TempMachineRoot m_Root{"tessora-player"};
    tsrtest::TempFolder m_Records{"tessora-player-records"};
    tsrtest::ChildProcess m_Receiver;
    tsrtest::ChildProcess m_Host;
};

TEST_F(PlayerEndToEnd, AHostHeldUpMidPlayStillDeliversEveryFrame)
{
    constexpr uint32_t Rate = 48000;
    const std::vector<uint8_t> Content = Noise(size_t(Rate) * 3 / 2 * 4, 5);
    const std::string In = m_Root.Path() + "/in.wav";
    WriteFile(In, WavFile(Rate, 16, Content));
    tsrtest::ChildProcess Play;
    ASSERT_TRUE(Play.Start(Player({"--exclusive", In})));
    ASSERT_TRUE(WaitRecording(Content.size() / 4));
    // The host's processor taken away for 0.3 s: the pause is the fault
    // this test makes, not a wait for something.
    ASSERT_EQ(::kill(m_Host.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(m_Host.Pid(), SIGCONT), 0);
    EXPECT_EQ(Play.Stop(0, std::chrono::seconds(60)), 0) << Log();

    ASSERT_TRUE(WaitEnded(1));
    const Recording R = ReadRecording(Ended()[0]);
    size_t Silent = 0;
    const auto Data = WithoutSilentPeriods(R.Data, Rate / 100 * 4, &Silent);
    EXPECT_GE(Silent, 20u) << "the pause was played as silence";
    ASSERT_EQ(Data.size(), Content.size()) << "every frame of the file arrives";
    EXPECT_TRUE(Data == Content);
}


TEST_F(PlayerEndToEnd, TwoProgramsAtOnceAreMixedAtTheirFrequenciesAndLevels)
{
    tsrtest::ChildProcess Low, High;
    ASSERT_TRUE(Low.Start(Player({"--tone", "1000", "--level", "-12", "--seconds", "2"})));
    ASSERT_TRUE(High.Start(Player({"--tone", "3000", "--level", "-12", "--seconds", "2"})));
    EXPECT_EQ(Low.Stop(0, std::chrono::seconds(60)), 0) << Log();
    EXPECT_EQ(High.Stop(0, std::chrono::seconds(60)), 0) << Log();
    ASSERT_TRUE(WaitEnded(1));
    ASSERT_EQ(Ended().size(), 1u) << "one mixed stream";
    const Recording R = ReadRecording(Ended()[0]);
    const auto S = Channel0(R);
    // Where both play: from a quarter second in, a few hundred
    // milliseconds without a hold-up of the host.
    const auto [At, Count] = LongestUnbroken(S, R.Rate);
    const size_t Window = R.Rate / 1000 * 48 * 4; // a whole number of cycles of both
    ASSERT_GE(Count, Window + R.Rate / 4) << "no stretch of the mix without a gap";
    const size_t From = At + R.Rate / 8;
    const double Level = std::pow(10.0, -12 / 20.0);
    EXPECT_NEAR(Amplitude(S, From, Window, 1000, R.Rate), Level, Level * 0.03);
    EXPECT_NEAR(Amplitude(S, From, Window, 3000, R.Rate), Level, Level * 0.03);
    EXPECT_LT(Amplitude(S, From, Window, 2000, R.Rate), Level * 0.001) << "nothing else";
}

TEST_F(PlayerEndToEnd, A44kFileInSharedModeArrivesAtTheMixRateWithItsFrequency)
{
    // A 1 kHz sine at half scale, 16-bit stereo at 44.1 kHz.
    std::vector<uint8_t> Content;
    for (size_t f = 0; f < 44100 * 3 / 2; ++f) {
        const int16_t V = int16_t(std::lround(16383 * std::sin(2 * M_PI * 1000.0 * double(f) / 44100)));
        for (int c = 0; c < 2; ++c)
            Put(Content, uint16_t(V), 2);
    }
    const std::string In = m_Root.Path() + "/in.wav";
    WriteFile(In, WavFile(44100, 16, Content));
    const auto Played = tsrtest::RunProcess(Player({In}), Environment());
    ASSERT_EQ(Played.ExitCode, 0) << Played.Err << Log();
    ASSERT_TRUE(WaitEnded(1));
    const Recording R = ReadRecording(Ended()[0]);
    EXPECT_NE(R.Rate, 44100u) << "the mix rate of this receiver's endpoint";
    const auto S = Channel0(R);
    const auto [At, Count] = LongestUnbroken(S, R.Rate);
    ASSERT_GE(Count, R.Rate / 4) << "no stretch of the tone without a gap";
    EXPECT_NEAR(Frequency(S, At + R.Rate / 50, Count - R.Rate / 25, R.Rate), 1000.0, 0.1);
    EXPECT_NEAR(Amplitude(S, At + R.Rate / 50, R.Rate / 1000 * 200, 1000, R.Rate), 0.5, 0.01);
}

TEST_F(PlayerEndToEnd, ALoneProgramInTheMixFormatIsBitExactAndKeepsExclusiveModeOut)
{
    // The mix format: what a shared stream is opened with.
    tshost::Client C;
    ASSERT_TRUE(C.Connect(m_Root.Path()).Ok());
    std::vector<uint8_t> Mix;
    ASSERT_TRUE(C.AudioOpen(false, {}, 0, Mix).Ok());
    // While it is open, exclusive mode is refused with words.
    tshost::Client Other;
    ASSERT_TRUE(Other.Connect(m_Root.Path()).Ok());
    std::vector<uint8_t> Ignored;
    const auto Refused = Other.AudioOpen(true, Mix, 0, Ignored);
    EXPECT_FALSE(Refused.Ok());
    EXPECT_NE(Refused.Message.find("in use by another program"), std::string::npos) << Refused.Message;
    ASSERT_TRUE(C.AudioClose().Ok());

    // A WAV file in exactly that format plays unchanged.
    ASSERT_EQ(Mix.size(), 40u) << "an extensible format";
    const uint16_t Block = uint16_t(Mix[12] | Mix[13] << 8);
    const uint16_t Valid = uint16_t(Mix[18] | Mix[19] << 8);
    const uint32_t Rate = uint32_t(Mix[4] | Mix[5] << 8 | Mix[6] << 16 | Mix[7] << 24);
    std::vector<uint8_t> Content = Noise(size_t(Rate) * Block, 9);
    const size_t Sample = Block / 2;
    for (size_t i = 0; i < Content.size(); i += Sample) // the bits below the valid ones are zero
        for (size_t b = 0; b < Sample - Valid / 8; ++b)
            Content[i + b] = 0;
    std::vector<uint8_t> File = {'R', 'I', 'F', 'F'};
    Put(File, uint32_t(4 + 8 + Mix.size() + 8 + Content.size()), 4);
    File.insert(File.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(File, uint32_t(Mix.size()), 4);
    File.insert(File.end(), Mix.begin(), Mix.end());
    File.insert(File.end(), {'d', 'a', 't', 'a'});
    Put(File, uint32_t(Content.size()), 4);
    File.insert(File.end(), Content.begin(), Content.end());
    const std::string In = m_Root.Path() + "/mix.wav";
    WriteFile(In, File);
    const auto Played = tsrtest::RunProcess(Player({In}), Environment());
    ASSERT_EQ(Played.ExitCode, 0) << Played.Err << Log();
    // (The stream opened above never ran: the receiver heard nothing of it.)
    ASSERT_TRUE(WaitEnded(1));
    const Recording R = ReadRecording(Ended()[0]);
    size_t Silent = 0;
    const auto Data = WithoutSilentPeriods(R.Data, Rate / 100 * Block, &Silent);
    ASSERT_EQ(Data.size(), Content.size());
    EXPECT_TRUE(Data == Content);
}

TEST_F(PlayerEndToEnd, SigintOrAKilledPlayerEndsTheStreamAndTheNextPlayIsClean)
{
    // A killed player cannot say anything: the host ends its stream when
    // its connection goes, and unmaps its ring.
    for (const auto& [Signal, Exit] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGKILL, -1}}) {
        SCOPED_TRACE(strsignal(Signal));
        const size_t Before = Ended().size();
        tsrtest::ChildProcess Play;
        ASSERT_TRUE(Play.Start(Player({"--tone", "1000", "--seconds", "60"})));
        ASSERT_TRUE(WaitRecording(100000));
        EXPECT_EQ(Play.Stop(Signal, std::chrono::seconds(30)), Exit);
        // The receiver got END: the stream's summary is written.
        ASSERT_TRUE(WaitEnded(Before + 1)) << Log();
        const auto Next = tsrtest::RunProcess(Player({"--silence", "--seconds", "0.3"}), Environment());
        EXPECT_EQ(Next.ExitCode, 0) << Next.Err << Log();
        EXPECT_TRUE(WaitEnded(Before + 2));
        for (const auto& F : fs::directory_iterator(m_Records.Path()))
            fs::remove(F.path());
    }
}

TEST_F(PlayerEndToEnd, StandardInputAndSeveralFilesPlayOneAfterAnother)
{
    const std::vector<uint8_t> First = Noise(48000 / 2 * 4, 11), Second = Noise(48000 / 2 * 4, 12);
    const std::string A = m_Root.Path() + "/a.wav", B = m_Root.Path() + "/b.wav";
    WriteFile(A, WavFile(48000, 16, First));
    WriteFile(B, WavFile(48000, 16, Second));
    std::string Command;
    for (const auto& Arg : Player({"--exclusive", "-", B}))
        Command += "'" + Arg + "' ";
    // Standard input as a file, and as a pipe (its first bytes are taken
    // off to tell what it holds, and libsndfile gets them back).
    for (const std::string& Way : {Command + "< '" + A + "'", "cat '" + A + "' | " + Command}) {
        SCOPED_TRACE(Way);
        const size_t Before = Ended().size();
        const auto Played = tsrtest::RunProcess({"/bin/sh", "-c", Way}, Environment());
        ASSERT_EQ(Played.ExitCode, 0) << Played.Err << Log();
        ASSERT_TRUE(WaitEnded(Before + 2));
        const std::vector<uint8_t>* Contents[] = {&First, &Second};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE("stream " + std::to_string(i + 1));
            const Recording R = ReadRecording(Ended()[Before + i]);
            size_t Silent = 0;
            const auto Data = WithoutSilentPeriods(R.Data, 48000 / 100 * 4, &Silent);
            EXPECT_TRUE(Data == *Contents[i]);
        }
    }
}

} // namespace

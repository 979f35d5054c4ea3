// tsrplay as people use it, against tsrhost and the reference receiver as
// processes on a machine root of the test's own: what the receiver records
// is what was played, whatever happens to the host while it plays.
#include <standin/machine.h>
#include <standin/store.h>
#include <tshost/client.h>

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

namespace fs = std::filesystem;
using tsrtest::WaitUntil;
const std::string Bin = TESS_BINARY_DIR;

std::vector<uint8_t> ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const std::string& Path, const std::vector<uint8_t>& Bytes)
{
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

void Put(std::vector<uint8_t>& F, uint32_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        F.push_back(uint8_t(V >> (8 * i)));
}

// A plain stereo PCM WAV file holding Data.
std::vector<uint8_t> WavFile(uint32_t Rate, uint16_t Bits, const std::vector<uint8_t>& Data)
{
    std::vector<uint8_t> F = {'R', 'I', 'F', 'F'};
    Put(F, uint32_t(36 + Data.size()), 4);
    F.insert(F.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(F, 16, 4), Put(F, 1, 2), Put(F, 2, 2), Put(F, Rate, 4), Put(F, Rate * 2 * Bits / 8, 4);
    Put(F, 2 * Bits / 8, 2), Put(F, Bits, 2);
    F.insert(F.end(), {'d', 'a', 't', 'a'});
    Put(F, uint32_t(Data.size()), 4);
    F.insert(F.end(), Data.begin(), Data.end());
    return F;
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

// Noise that is never silent and never looks like DoP.
std::vector<uint8_t> Noise(size_t Bytes, uint32_t Seed)
{
    std::mt19937 Rng(Seed);
    std::vector<uint8_t> Out(Bytes);
    for (auto& b : Out)
        b = uint8_t(Rng() | 1);
    return Out;
}

// The recording without whole periods of silence (the periods played while
// the sender was held up, and the silence after the end): what is left of
// noise must be the noise. Removed counts the periods before the end.
std::vector<uint8_t> WithoutSilentPeriods(const std::vector<uint8_t>& Data, size_t PeriodBytes, size_t* Removed)
{
    std::vector<uint8_t> Out;
    *Removed = 0;
    const auto Last = std::find_if(Data.rbegin(), Data.rend(), [](uint8_t b) { return b != 0; });
    const size_t End = size_t(Data.rend() - Last);
    for (size_t At = 0; At < End; At += PeriodBytes) {
        const auto End = Data.begin() + std::min(Data.size(), At + PeriodBytes);
        if (std::all_of(Data.begin() + At, End, [](uint8_t b) { return b == 0; }))
            ++*Removed;
        else
            Out.insert(Out.end(), Data.begin() + At, End);
    }
    return Out;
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
        const std::u16string Parameters = standin::machine::ServiceKeyPath(u"Tessora") + u"\\Parameters";
        ASSERT_EQ(standin::store::CreateKeyTree(Parameters), STATUS_SUCCESS);
        const std::string Receiver = "127.0.0.1:" + std::to_string(Port);
        standin::store::SetString(Parameters, u"Receiver", std::u16string(Receiver.begin(), Receiver.end()));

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

} // namespace

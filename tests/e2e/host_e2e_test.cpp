// The product as it runs: tsrhost as a process on a machine root of its own
// with the driver image installed, the reference receiver as another
// process recording what arrives, and tsrplay as a third.
#include <standin/machine.h>
#include <standin/store.h>
#include <tshost/client.h>

#include "tssupport/machine_root.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tsrtest::WaitUntil;
const std::string Bin = TESS_BINARY_DIR;

std::u16string Utf16(const std::string& Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }

// A child process; Output gets the first line of its standard output when
// asked for.
struct Process {
    pid_t Pid = -1;
    int Out = -1;

    static Process Start(const std::vector<std::string>& Args, bool CaptureOutput = false)
    {
        Process P;
        int Pipe[2] = {-1, -1};
        if (CaptureOutput && ::pipe(Pipe) != 0)
            return P;
        P.Pid = ::fork();
        if (P.Pid == 0) {
            if (CaptureOutput) {
                ::dup2(Pipe[1], STDOUT_FILENO);
                ::close(Pipe[0]);
                ::close(Pipe[1]);
            }
            std::vector<char*> Argv;
            for (const auto& A : Args)
                Argv.push_back(const_cast<char*>(A.c_str()));
            Argv.push_back(nullptr);
            ::execv(Argv[0], Argv.data());
            ::_exit(127);
        }
        if (CaptureOutput) {
            ::close(Pipe[1]);
            P.Out = Pipe[0];
        }
        return P;
    }
    std::string FirstLine(int TimeoutMs)
    {
        std::string Line;
        char c;
        pollfd Fd{Out, POLLIN, 0};
        while (::poll(&Fd, 1, TimeoutMs) > 0 && ::read(Out, &c, 1) == 1 && c != '\n')
            Line += c;
        return Line;
    }
    // Exit status, or -1 when it did not exit by itself (signal).
    int Wait()
    {
        int Status = 0;
        if (Pid <= 0 || ::waitpid(Pid, &Status, 0) != Pid)
            return -1;
        Pid = -1;
        if (Out >= 0)
            ::close(Out);
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }
};

std::vector<uint8_t> ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

void Put(std::vector<uint8_t>& F, uint32_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        F.push_back(uint8_t(V >> (8 * i)));
}

// A plain PCM WAV file and its data.
std::vector<uint8_t> WavFile(uint32_t Rate, uint16_t Bits, const std::vector<uint8_t>& Data)
{
    std::vector<uint8_t> F = {'R', 'I', 'F', 'F'};
    Put(F, uint32_t(36 + Data.size()), 4);
    F.insert(F.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(F, 16, 4);
    Put(F, 1, 2);
    Put(F, 2, 2);
    Put(F, Rate, 4);
    Put(F, Rate * 2 * Bits / 8, 4);
    Put(F, 2 * Bits / 8, 2);
    Put(F, Bits, 2);
    F.insert(F.end(), {'d', 'a', 't', 'a'});
    Put(F, uint32_t(Data.size()), 4);
    F.insert(F.end(), Data.begin(), Data.end());
    return F;
}

std::vector<uint8_t> WavData(const std::vector<uint8_t>& File)
{
    auto Le32 = [&](size_t At) {
        return uint32_t(File[At]) | uint32_t(File[At + 1]) << 8 | uint32_t(File[At + 2]) << 16 |
               uint32_t(File[At + 3]) << 24;
    };
    for (size_t At = 12; At + 8 <= File.size();) {
        const uint32_t Size = Le32(At + 4);
        if (std::memcmp(&File[At], "data", 4) == 0)
            return {File.begin() + At + 8, File.begin() + std::min(File.size(), At + 8 + size_t(Size))};
        At += 8 + Size + (Size & 1);
    }
    return {};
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

class HostEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The receiver, recording.
        m_Receiver = Process::Start({Bin + "/receiver/tsreceiver", "--address", "127.0.0.1", "--port", "0",
                                     "--name", "E2E DAC", "--record", m_Records.Path()},
                                    true);
        const std::string Line = m_Receiver.FirstLine(20000);
        const size_t Colon = Line.rfind(':');
        ASSERT_NE(Colon, std::string::npos) << Line;
        const unsigned Port = unsigned(std::stoul(Line.substr(Colon + 1)));

        // The receiver set where the driver reads it when it starts.
        const std::u16string Parameters = standin::machine::ServiceKeyPath(u"Tessora") + u"\\Parameters";
        ASSERT_EQ(standin::store::CreateKeyTree(Parameters), STATUS_SUCCESS);
        standin::store::SetString(Parameters, u"Receiver", Utf16("127.0.0.1:" + std::to_string(Port)));

        m_Host = Process::Start({Bin + "/host/tsrhost", "--root", m_Root.Path()});
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));

        // The driver package installed as a user installs it.
        ::setenv("TESSORA_ROOT", m_Root.Path().c_str(), 1);
        ASSERT_EQ(Process::Start({TSRINSTALL, "install", DRIVER_PACKAGE}).Wait(), 0);
    }
    void TearDown() override
    {
        if (m_Host.Pid > 0) {
            ::kill(m_Host.Pid, SIGTERM);
            EXPECT_EQ(m_Host.Wait(), 0) << ReadLog();
        }
        if (m_Receiver.Pid > 0) {
            ::kill(m_Receiver.Pid, SIGTERM);
            m_Receiver.Wait();
        }
    }
    std::string ReadLog()
    {
        const auto B = ReadFile(m_Root.Path() + "/tsrhost.log");
        return std::string(B.begin(), B.end());
    }
    int Play(const std::vector<std::string>& Args)
    {
        std::vector<std::string> All = {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path()};
        All.insert(All.end(), Args.begin(), Args.end());
        return Process::Start(All).Wait();
    }
    // Playing: the receiver is recording a stream.
    bool WaitRecording() const
    {
        return WaitUntil(
            [&] {
                for (const auto& E : fs::directory_iterator(m_Records.Path()))
                    if (E.path().extension() == ".wav" && fs::file_size(E.path()) > 100000)
                        return true;
                return false;
            },
            std::chrono::seconds(30));
    }
    // The recordings whose stream has ended (its summary is written).
    std::vector<std::string> Ended() const
    {
        std::vector<std::string> Out;
        for (const auto& E : fs::directory_iterator(m_Records.Path()))
            if (E.path().extension() == ".json")
                Out.push_back(E.path().string());
        std::sort(Out.begin(), Out.end());
        return Out;
    }

    tsrtest::TempMachineRoot m_Root{"tessora-e2e"};
    tsrtest::TempFolder m_Records{"tessora-e2e-records"};
    Process m_Receiver;
    Process m_Host;
};

TEST_F(HostEndToEnd, WavFilesArriveBitExact)
{
    const struct {
        uint32_t Rate;
        uint16_t Bits;
    } Cases[] = {{44100, 16}, {384000, 32}};
    size_t Count = 0;
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Rate) + "/" + std::to_string(C.Bits));
        const std::vector<uint8_t> Content = Noise(size_t(C.Rate / 2) * 2 * C.Bits / 8, C.Rate);
        const std::string In = m_Root.Path() + "/in.wav";
        const auto File = WavFile(C.Rate, C.Bits, Content);
        std::ofstream(In, std::ios::binary).write(reinterpret_cast<const char*>(File.data()), std::streamsize(File.size()));
        ASSERT_EQ(Play({"--exclusive", In}), 0) << ReadLog();
        ++Count;
        ASSERT_TRUE(WaitUntil([&] { return Ended().size() >= Count; }, std::chrono::seconds(20)));
        std::string Audio = Ended().back();
        Audio.replace(Audio.size() - 5, 5, ".wav");
        const std::vector<uint8_t> Data = WavData(ReadFile(Audio));
        ASSERT_GE(Data.size(), Content.size());
        const auto Diff = std::mismatch(Content.begin(), Content.end(), Data.begin());
        EXPECT_EQ(Diff.first, Content.end()) << "first difference at byte " << (Diff.first - Content.begin());
    }
}

TEST_F(HostEndToEnd, APlayerKilledMidStreamLeavesTheHostReadyForTheNext)
{
    Process Player = Process::Start(
        {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path(), "--tone", "1000", "--seconds", "60"});
    ASSERT_TRUE(WaitRecording());
    ::kill(Player.Pid, SIGKILL);
    Player.Wait();
    // The host ended the stream: END reached the receiver.
    ASSERT_TRUE(WaitUntil([&] { return Ended().size() == 1; }, std::chrono::seconds(20))) << ReadLog();
    EXPECT_NE(ReadLog().find("went with its audio stream open"), std::string::npos);
    EXPECT_EQ(Play({"--silence", "--seconds", "0.3"}), 0) << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return Ended().size() == 2; }, std::chrono::seconds(20)));
}

// A stereo DSD64 file: each channel's bytes in blocks of 4096, least
// significant bit first, as the format stores them.
std::vector<uint8_t> DsfFile(const std::vector<uint8_t>& Left, const std::vector<uint8_t>& Right)
{
    constexpr uint32_t Block = 4096;
    const uint32_t Blocks = uint32_t(Left.size() / Block);
    std::vector<uint8_t> F = {'D', 'S', 'D', ' '};
    Put(F, 28, 4), Put(F, 0, 4), Put(F, 0, 4), Put(F, 0, 4), Put(F, 0, 4), Put(F, 0, 4);
    F.insert(F.end(), {'f', 'm', 't', ' '});
    Put(F, 52, 4), Put(F, 0, 4), Put(F, 1, 4), Put(F, 0, 4), Put(F, 2, 4), Put(F, 2, 4), Put(F, 2822400, 4);
    Put(F, 1, 4), Put(F, uint32_t(Left.size() * 8), 4), Put(F, 0, 4), Put(F, Block, 4), Put(F, 0, 4);
    F.insert(F.end(), {'d', 'a', 't', 'a'});
    Put(F, 12 + Blocks * Block * 2, 4), Put(F, 0, 4);
    auto Lsb = [](uint8_t b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            r |= uint8_t(((b >> i) & 1) << (7 - i));
        return r;
    };
    for (uint32_t b = 0; b < Blocks; ++b)
        for (const auto* C : {&Left, &Right})
            for (uint32_t i = 0; i < Block; ++i)
                F.push_back(Lsb((*C)[b * Block + i]));
    return F;
}

// One channel of a recorded DSF file, earliest bit first.
std::vector<uint8_t> DsfChannel(const std::vector<uint8_t>& File, int Channel)
{
    constexpr size_t HeaderBytes = 92, Block = 4096;
    std::vector<uint8_t> Out;
    for (size_t At = HeaderBytes + Channel * Block; At + Block <= File.size(); At += 2 * Block)
        for (size_t i = 0; i < Block; ++i) {
            uint8_t b = File[At + i], r = 0;
            for (int bit = 0; bit < 8; ++bit)
                r |= uint8_t(((b >> bit) & 1) << (7 - bit));
            Out.push_back(r);
        }
    return Out;
}

TEST_F(HostEndToEnd, ADsfFileSentAsDopArrivesAsTheDsdItHolds)
{
    const std::vector<uint8_t> Left = Noise(43 * 4096, 1), Right = Noise(43 * 4096, 2);
    const std::string In = m_Root.Path() + "/in.dsf";
    const auto File = DsfFile(Left, Right);
    std::ofstream(In, std::ios::binary).write(reinterpret_cast<const char*>(File.data()), std::streamsize(File.size()));
    ASSERT_EQ(Play({In}), 0) << ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return Ended().size() == 1; }, std::chrono::seconds(20)));
    std::string Audio = Ended().back();
    Audio.replace(Audio.size() - 5, 5, ".dsf");
    ASSERT_TRUE(fs::exists(Audio)) << "the stream arrived as DSD";
    const auto Recorded = ReadFile(Audio);
    const auto L = DsfChannel(Recorded, 0), R = DsfChannel(Recorded, 1);
    ASSERT_GE(L.size(), Left.size());
    EXPECT_TRUE(std::equal(Left.begin(), Left.end(), L.begin()));
    EXPECT_TRUE(std::equal(Right.begin(), Right.end(), R.begin()));
}

TEST_F(HostEndToEnd, APlugAndPlayStopEndsTheStreamAndAStartPlaysAgain)
{
    Process Player = Process::Start(
        {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path(), "--tone", "1000", "--seconds", "60"});
    ASSERT_TRUE(WaitRecording());
    tshost::Client Admin;
    ASSERT_TRUE(Admin.Connect(m_Root.Path()).Ok());
    const auto Stop = Admin.Machine(tshost::MachineRequest::PnpStop, "ROOT\\MEDIA\\0000");
    EXPECT_TRUE(Stop.Ok()) << Stop.Message;
    ASSERT_TRUE(WaitUntil([&] { return Ended().size() == 1; }, std::chrono::seconds(20))) << ReadLog();
    // The player learns that its stream is gone and says so.
    EXPECT_EQ(Player.Wait(), 1);
    const auto Start = Admin.Machine(tshost::MachineRequest::PnpStart, "ROOT\\MEDIA\\0000");
    EXPECT_TRUE(Start.Ok()) << Start.Message;
    // The started device takes a new stream to its end. (What the receiver
    // makes of it is not asked here: a driver started again numbers its
    // streams from the start, and the receiver takes a stream id it closed
    // less than five seconds before for late packets of that stream.)
    EXPECT_EQ(Play({"--tone", "440", "--seconds", "0.5"}), 0) << ReadLog();
    EXPECT_EQ(ReadLog().find("error"), std::string::npos) << ReadLog();
}

} // namespace

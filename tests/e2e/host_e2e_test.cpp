// The product as it runs: tsrhost as a process on a machine root of its own
// with the driver image installed, the reference receiver as another
// process recording what arrives, and tsrplay as a third.
#include <ks.h>
#include <netcontrol.h>
#include <standin/machine.h>
#include <standin/store.h>
#include <standin/text.h>
#include <tshost/client.h>

#include "test_files.h"
#include "tssupport/machine_root.h"
#include "tssupport/process.h"
#include "tssupport/udp_peer.h"
#include "tssupport/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2efiles::Put;
using e2efiles::ReadFile;
using e2efiles::Noise;
using e2efiles::WavData;
using e2efiles::WavFile;
using e2efiles::WithoutSilentPeriods;

namespace fs = std::filesystem;
using tsrtest::WaitUntil;
const std::string Bin = TESS_BINARY_DIR;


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
        const std::wstring Parameters = standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters";
        ASSERT_EQ(standin::store::CreateKeyTree(Parameters), STATUS_SUCCESS);
        standin::store::SetString(Parameters, L"Receiver", standin::text::WideFromUtf8("127.0.0.1:" + std::to_string(Port)));

        m_Host = Process::Start({Bin + "/host/tsrhost", "--root", m_Root.Path()});
        tshost::Client C;
        ASSERT_TRUE(WaitUntil([&] { return C.Connect(m_Root.Path()).Ok(); }, std::chrono::seconds(30)));

        // The driver package installed as a user installs it (which also
        // gives the sender its identity: a restarted driver sends from a new
        // port, and the receiver knows it again by that identity).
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
        // Periods the driver played as silence while the host ran late are
        // not the file's; every byte of the file must follow them in order.
        size_t Late = 0;
        const std::vector<uint8_t> Data = WithoutSilentPeriods(WavData(ReadFile(Audio)), C.Rate / 100 * 2 * C.Bits / 8, &Late);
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
    // From the file, and from standard input through a pipe (read once,
    // block by block, never going back).
    const std::string Player = "'" + Bin + "/host/tsrplay' --quiet --root '" + m_Root.Path() + "'";
    const std::vector<std::string> Ways[] = {
        {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path(), In},
        {"/bin/sh", "-c", "cat '" + In + "' | " + Player + " -"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "a file" : "standard input");
        ASSERT_EQ(Process::Start(Ways[i]).Wait(), 0) << ReadLog();
        ASSERT_TRUE(WaitUntil([&] { return Ended().size() == i + 1; }, std::chrono::seconds(20)));
        std::string Audio = Ended().back();
        Audio.replace(Audio.size() - 5, 5, ".dsf");
        ASSERT_TRUE(fs::exists(Audio)) << "the stream arrived as DSD";
        const auto Recorded = ReadFile(Audio);
        // Less any periods of DSD silence played while the host ran late
        // (10 ms of DSD64 is 3528 bytes a channel).
        size_t Late = 0;
        const auto L = WithoutSilentPeriods(DsfChannel(Recorded, 0), 3528, &Late, 0x69);
        const auto R = WithoutSilentPeriods(DsfChannel(Recorded, 1), 3528, &Late, 0x69);
        ASSERT_GE(L.size(), Left.size());
        EXPECT_TRUE(std::equal(Left.begin(), Left.end(), L.begin()))
            << "first difference at " << (std::mismatch(Left.begin(), Left.end(), L.begin()).first - Left.begin())
            << " of " << Left.size() << "; " << Ended().size() << " recordings, this one " << Audio;
        EXPECT_TRUE(std::equal(Right.begin(), Right.end(), R.begin()));
    }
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
    // The started device sends from a new socket; the receiver knows the
    // sender again by its identity and records the new stream.
    EXPECT_EQ(Play({"--tone", "440", "--seconds", "0.5"}), 0) << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return Ended().size() == 2; }, std::chrono::seconds(20))) << ReadLog();
    EXPECT_EQ(ReadLog().find("error"), std::string::npos) << ReadLog();
}

// A receiver SET of the driver's control set, sent through the host as a
// program sends it: the status, and the bytes the driver reported.
tshost::ClientResult SetReceiver(const std::string& Root, uint16_t Port, uint32_t* Returned)
{
    tshost::Client C;
    tshost::ClientResult Res = C.Connect(Root);
    if (!Res.Ok())
        return Res;
    uint32_t Handle = 0;
    Res = C.OpenInterface(reinterpret_cast<const uint8_t*>(&KSCATEGORY_RENDER), "WaveSpeaker", Handle);
    if (!Res.Ok())
        return Res;
    KSPROPERTY P{};
    P.Set = GUID{NETCONTROL_PROPSET_GUID_INIT};
    P.Id = KSPROPERTY_NETCONTROL_RECEIVER;
    P.Flags = KSPROPERTY_TYPE_SET;
    const std::vector<uint8_t> In(reinterpret_cast<uint8_t*>(&P), reinterpret_cast<uint8_t*>(&P) + sizeof(P));
    NetControlReceiver R{{127, 0, 0, 1}, Port, 0};
    std::vector<uint8_t> Value(reinterpret_cast<uint8_t*>(&R), reinterpret_cast<uint8_t*>(&R) + sizeof(R));
    return C.Ioctl(Handle, IOCTL_KS_PROPERTY, In, sizeof(R), Value, Returned);
}

TEST_F(HostEndToEnd, OnlyAnAdministratorSetsTheReceiver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as root and as another user";
    tsrtest::UdpPeer Next;
    const std::wstring Parameters = standin::machine::ServiceKeyPath(L"Tessora") + L"\\Parameters";
    standin::store::Value Before;
    ASSERT_EQ(standin::store::QueryValue(Parameters, L"Receiver", Before), STATUS_SUCCESS);

    // Another user: a child process that has become nobody.
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Pipe[0]);
        int32_t Status = -1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            Status = SetReceiver(m_Root.Path(), Next.Port(), nullptr).Status;
        ::_exit(::write(Pipe[1], &Status, sizeof(Status)) == sizeof(Status) ? 0 : 1);
    }
    ::close(Pipe[1]);
    int32_t UserStatus = 0;
    pollfd Fd{Pipe[0], POLLIN, 0};
    ASSERT_GT(::poll(&Fd, 1, 30000), 0);
    ASSERT_EQ(::read(Pipe[0], &UserStatus, sizeof(UserStatus)), ssize_t(sizeof(UserStatus)));
    ::close(Pipe[0]);
    int ChildExit = 0;
    ASSERT_EQ(::waitpid(Child, &ChildExit, 0), Child);
    EXPECT_EQ(UserStatus, int32_t(STATUS_ACCESS_DENIED)) << ReadLog();
    standin::store::Value After;
    ASSERT_EQ(standin::store::QueryValue(Parameters, L"Receiver", After), STATUS_SUCCESS);
    EXPECT_EQ(After.Data, Before.Data) << "a refused SET changes nothing";
    tsrtest::UdpDatagram Nothing;
    EXPECT_FALSE(Next.Receive(Nothing, 0));

    // Root: saved, handed over, and the engine says HELLO at the new receiver.
    uint32_t Returned = 0;
    const auto Res = SetReceiver(m_Root.Path(), Next.Port(), &Returned);
    ASSERT_TRUE(Res.Ok()) << Res.Message << ReadLog();
    EXPECT_EQ(Returned, sizeof(NetControlReceiver));
    tsrtest::UdpDatagram Hello;
    ASSERT_TRUE(Next.Receive(Hello, 20000)) << ReadLog();
    ASSERT_GE(Hello.Bytes.size(), 8u);
    EXPECT_EQ(std::string(Hello.Bytes.begin(), Hello.Bytes.begin() + 4), "TESS");
    EXPECT_EQ(Hello.Bytes[5], 3) << "HELLO";
    ASSERT_EQ(standin::store::QueryValue(Parameters, L"Receiver", After), STATUS_SUCCESS);
    const std::string Text = "127.0.0.1:" + std::to_string(Next.Port());
    const std::wstring Wide(Text.c_str(), Text.c_str() + Text.size() + 1); // with its NUL
    const auto* Units = reinterpret_cast<const uint8_t*>(Wide.data());
    EXPECT_EQ(After.Data, std::vector<uint8_t>(Units, Units + Wide.size() * sizeof(WCHAR)));
}

} // namespace

TEST_F(HostEndToEnd, TsrtracePrintsTheDriversEventsAsJsonLines)
{
    Process Trace = Process::Start({Bin + "/host/tsrtrace", "--root", m_Root.Path(), "--json", "--event",
                                    "NetStreamBegin"},
                                   true);
    // The session is up once the host says so in its log; only then can no
    // event be missed.
    ASSERT_TRUE(WaitUntil([&] { return ReadLog().find("trace session") != std::string::npos; },
                          std::chrono::seconds(20)))
        << ReadLog();
    ASSERT_EQ(Play({"--exclusive", "--tone", "1000", "--rate", "96000", "--bits", "24", "--seconds", "0.3"}), 0)
        << ReadLog();
    // The session's wall-clock start once, then each event with its time
    // since then.
    const std::string Start = Trace.FirstLine(20000);
    const std::string Line = Trace.FirstLine(20000);
    ::kill(Trace.Pid, SIGINT);
    EXPECT_EQ(Trace.Wait(), 0);
    EXPECT_EQ(Start.rfind("{\"session_start\":\"20", 0), 0u) << Start;
    EXPECT_EQ(Line.rfind("{\"t\":", 0), 0u) << Line;
    EXPECT_EQ(Line.find("\"timestamp\""), std::string::npos) << Line;
    EXPECT_NE(Line.find("\"NetStreamBegin\""), std::string::npos) << Line;
    EXPECT_NE(Line.find("96000"), std::string::npos) << Line;
}

TEST_F(HostEndToEnd, PowerDownAndUpDuringPlaybackLosesNothing)
{
    Process Player = Process::Start(
        {Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path(), "--tone", "1000", "--seconds", "2"});
    ASSERT_TRUE(WaitRecording());
    tshost::Client Admin;
    ASSERT_TRUE(Admin.Connect(m_Root.Path()).Ok());
    EXPECT_TRUE(Admin.Machine(tshost::MachineRequest::PowerD3, "ROOT\\MEDIA\\0000").Ok());
    EXPECT_TRUE(Admin.Machine(tshost::MachineRequest::PowerD0, "ROOT\\MEDIA\\0000").Ok());
    EXPECT_EQ(Player.Wait(), 0) << ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return Ended().size() == 1; }, std::chrono::seconds(20))) << ReadLog();
    const auto Summary = ReadFile(Ended().front());
    const std::string Text(Summary.begin(), Summary.end());
    EXPECT_NE(Text.find("\"gap_frames\": 0,"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\"end_matches\": true"), std::string::npos) << Text;
    EXPECT_EQ(ReadLog().find("error"), std::string::npos) << ReadLog();
}

TEST_F(HostEndToEnd, AnotherUserCannotAskTheMachineForAnything)
{
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        tshost::Client User;
        if (!User.Connect(m_Root.Path()).Ok())
            ::_exit(11);
        for (uint8_t Op = 1; Op <= 7; ++Op)
            if (User.Machine(static_cast<tshost::MachineRequest>(Op), "ROOT\\MEDIA\\0000").Status !=
                STATUS_ACCESS_DENIED)
                ::_exit(20 + Op);
        ::_exit(0);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "10: could not become nobody, 11: could not connect, 2x: request x was not refused";
    // The device is still started: a stream plays.
    EXPECT_EQ(Play({"--silence", "--seconds", "0.3"}), 0) << ReadLog();
}

TEST_F(HostEndToEnd, AnExclusiveRefusalSaysWhatTheReceiverPlays)
{
    // 768 kHz is no rate of the wire; the refusal names what would be
    // taken, once the receiver has told the driver (its CAPS answers HELLO).
    tsrtest::ProcessResult R;
    const bool Told = WaitUntil(
        [&] {
            R = tsrtest::RunProcess({Bin + "/host/tsrplay", "--quiet", "--root", m_Root.Path(), "--exclusive",
                                     "--tone", "1000", "--rate", "768000", "--bits", "32", "--seconds", "0.1"});
            return R.Err.find("the receiver plays") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(Told) << R.Err;
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.Err.find("768000 Hz"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("the receiver plays 44100 Hz at 16, 24, 24 in 32, 32 bits;"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("DSD64"), std::string::npos) << R.Err;
}

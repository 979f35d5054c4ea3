// Audio sessions through the in-process host: the speaker endpoint
// installed on the port class stand-in, the sender engine carrying it to
// the reference receiver on loopback, and a client of the socket playing
// into it.
#include "audiosession.h"
#include "server.h"

#include <tshost/client.h>

#include "../e2e/test_files.h"
#include "../integration/loopback.h"
#include "tssupport/endpoint_rig.h"
#include "tssupport/machine_root.h"

#include <standin/audioengine.h>
#include <standin/portcls.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <random>

namespace tshost::test {
namespace {

using e2efiles::ReadFile;
using e2efiles::WavData;
using e2efiles::WithoutSilentPeriods;
using tsrtest::WaitUntil;
namespace ae = standin::audioengine;

// Noise in the stream's format: never silent, never DoP, the bits below the
// valid ones zero.
std::vector<uint8_t> Noise(const ae::WaveFormat& F, size_t Frames, uint32_t Seed)
{
    std::mt19937 Rng(Seed);
    const size_t Container = F.ContainerBits() / 8;
    const unsigned Unused = F.ContainerBits() - F.ValidBits();
    std::vector<uint8_t> Out(Frames * F.BlockAlign());
    for (size_t s = 0; s < Out.size() / Container; ++s) {
        uint64_t V = (uint64_t(Rng()) << 32 | Rng()) | 1ull << (F.ContainerBits() - 2);
        V &= ~((1ull << Unused) - 1);
        for (size_t b = 0; b < Container; ++b)
            Out[s * Container + b] = uint8_t(V >> (8 * b));
    }
    return Out;
}

class HostStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto Config = tsrtest::LoopbackConfig();
        Config.RecordDir = m_Records.Path();
        m_Receiver = std::make_unique<tsrtest::LoopbackReceiver>(Config);
        m_Engine = std::make_unique<tsrtest::EngineHarness>(
            tsrtest::HarnessOptions{.ReceiverPort = m_Receiver->Port(), .DriverRunsEngine = true});
        // The driver's start installs the speaker and starts the engine.
        m_Rig = std::make_unique<endpointflow::SpeakerRig>();
        ASSERT_EQ(m_Rig->Status(), 0);
        ASSERT_TRUE(m_Engine->WaitStatus([](const NetControlStatus& s) { return s.CapsReceived >= 1 && s.Online; }));
        std::string Error;
        ASSERT_TRUE(m_Server.Start(Error)) << Error;
    }
    void TearDown() override
    {
        m_Server.Stop();
        m_Rig.reset();
        m_Engine.reset();
        m_Receiver.reset();
    }

    // Opens a shared stream, writes Seconds of noise into its ring in
    // pieces of 10 ms and starts it; returns the bytes written.
    std::vector<uint8_t> OpenAndPush(Client& C, double Seconds, ae::WaveFormat& Format)
    {
        std::vector<uint8_t> Bytes;
        const ClientResult R = C.AudioOpen(false, {}, 0, Bytes);
        EXPECT_TRUE(R.Ok()) << R.Message;
        EXPECT_TRUE(ae::WaveFormat::FromWaveFormatEx(Bytes.data(), Bytes.size(), Format).Ok());
        const size_t Frames = size_t(Seconds * Format.Rate());
        const std::vector<uint8_t> Content = Noise(Format, Frames, 7);
        const size_t Push = size_t(Format.Rate() / 100) * Format.BlockAlign();
        for (size_t At = 0; At < Content.size(); At += Push)
            EXPECT_TRUE(C.AudioWrite(Content.data() + At, std::min(Push, Content.size() - At)));
        EXPECT_TRUE(C.AudioStart().Ok());
        return Content;
    }

    tsrtest::TempFolder m_Records{"tessora-host-records"};
    tsrtest::TempFolder m_SocketFolder{"tessora-host-socket"};
    std::unique_ptr<tsrtest::LoopbackReceiver> m_Receiver;
    std::unique_ptr<tsrtest::EngineHarness> m_Engine;
    std::unique_ptr<endpointflow::SpeakerRig> m_Rig;
    HostLog m_Log{m_SocketFolder.Path() + "/host.log"};
    Server m_Server{{SocketPath(m_SocketFolder.Path()), nullptr, &m_Log}};
};

TEST_F(HostStream, PlaysWhatTheClientSentBitExact)
{
    Client C;
    ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    const std::vector<uint8_t> Content = OpenAndPush(C, 0.8, Format);
    ASSERT_TRUE(C.AudioFinish().Ok());
    AudioProgressRecord P;
    ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
    EXPECT_EQ(P.FramesPushed, Content.size() / Format.BlockAlign());
    EXPECT_EQ(P.FramesPlayed, P.FramesPushed);
    EXPECT_EQ(P.Underruns, 0u);
    ASSERT_TRUE(C.AudioClose().Ok());

    ASSERT_TRUE(m_Receiver->WaitEnded(1));
    const auto S = m_Receiver->Ended()[0];
    EXPECT_EQ(S.Format.SampleRate, Format.Rate());
    EXPECT_EQ(S.Gaps, 0u);
    EXPECT_TRUE(S.EndMatches);
    // The recording: the content, whole and bit-exact, then the silence
    // that followed it until the stop. Periods the endpoint played as
    // silence while the engine was late come before the content's end, so
    // none of it is lost.
    size_t Silenced = 0;
    const std::vector<uint8_t> Data =
        WithoutSilentPeriods(WavData(ReadFile(S.AudioPath)), size_t(Format.Rate() / 100) * Format.BlockAlign(), &Silenced);
    ASSERT_EQ(Data.size(), Content.size()) << Silenced << " periods of silence";
    const auto Diff = std::mismatch(Content.begin(), Content.end(), Data.begin());
    EXPECT_EQ(Diff.first, Content.end()) << "first difference at byte " << (Diff.first - Content.begin());
}

// A client that is late has silence played for it, and the end of what it
// sent still plays: the stream has drained only once the client's last
// frame has played, however much silence came before it.
TEST_F(HostStream, AfterAnUnderrunEveryFrameStillPlays)
{
    Client C;
    ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    const std::vector<uint8_t> First = OpenAndPush(C, 0.4, Format);
    // Nothing more until the queue has run dry and the engine has played
    // silence for a while.
    AudioProgressRecord P;
    ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.Underruns >= 10; }, std::chrono::seconds(20)));
    const std::vector<uint8_t> Second = Noise(Format, Format.Rate() / 4, 8);
    const size_t Push = size_t(Format.Rate() / 100) * Format.BlockAlign();
    for (size_t At = 0; At < Second.size(); At += Push)
        ASSERT_TRUE(C.AudioWrite(Second.data() + At, std::min(Push, Second.size() - At)));
    ASSERT_TRUE(C.AudioFinish().Ok());
    ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
    EXPECT_EQ(P.FramesPlayed, P.FramesPushed);
    ASSERT_TRUE(C.AudioClose().Ok());

    ASSERT_TRUE(m_Receiver->WaitEnded(1));
    const auto S = m_Receiver->Ended()[0];
    EXPECT_EQ(S.Gaps, 0u);
    EXPECT_EQ(S.SkippedFrames, 0u);
    EXPECT_TRUE(S.EndMatches) << S.EndTotalFrames << " frames said at the end, " << S.Frames << " received";
    size_t Silenced = 0;
    const std::vector<uint8_t> Data = WithoutSilentPeriods(WavData(ReadFile(S.AudioPath)),
                                                             Push, &Silenced);
    EXPECT_GE(Silenced, 10u);
    std::vector<uint8_t> Content = First;
    Content.insert(Content.end(), Second.begin(), Second.end());
    ASSERT_EQ(Data.size(), Content.size()) << "the last frames are lost";
    EXPECT_TRUE(Data == Content);
}

TEST_F(HostStream, AClientThatGoesMidStreamEndsItsStream)
{
    {
        Client C;
        ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
        ae::WaveFormat Format;
        OpenAndPush(C, 0.6, Format);
        // Playing: the receiver has a stream with frames in it.
        ASSERT_TRUE(WaitUntil([&] {
            const auto Streams = (*m_Receiver)->Streams();
            return !Streams.empty() && Streams[0].Frames > 0;
        }));
        // Gone without a word, as a killed process goes.
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Server.Connections() == 0; }));
    ASSERT_TRUE(m_Receiver->WaitEnded(1));
    EXPECT_TRUE(m_Receiver->Ended()[0].EndMatches);
    EXPECT_EQ(standin::ks::OpenHandles(), 0u) << "the pin and the filter are closed";

    // The endpoint is free again: the next client plays.
    Client Next;
    ASSERT_TRUE(Next.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    OpenAndPush(Next, 0.3, Format);
    ASSERT_TRUE(Next.AudioFinish().Ok());
    AudioProgressRecord P;
    ASSERT_TRUE(WaitUntil([&] { return Next.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
    ASSERT_TRUE(Next.AudioClose().Ok());
    ASSERT_TRUE(m_Receiver->WaitEnded(2));
}

// The receiver's formats change while the mix plays: the mix ends there
// and opens again in the endpoint's new preferred format, and the program
// plays on in it to its end.
TEST_F(HostStream, FormatsChangingMidPlayOpenTheMixAgainInTheNewFormat)
{
    Client C;
    ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    OpenAndPush(C, 0.5, Format);
    ASSERT_NE(Format.Rate(), 96000u);
    ASSERT_TRUE(WaitUntil([&] {
        const auto Streams = (*m_Receiver)->Streams();
        return !Streams.empty() && Streams[0].Frames > 0;
    }));
    // 96 kHz with 16 bits is all it plays now.
    (*m_Receiver)->SetFormats(1u << (3 * 4 + 0), 0);
    const std::vector<uint8_t> More = Noise(Format, Format.Rate(), 9);
    ASSERT_TRUE(C.AudioWrite(More.data(), More.size()));
    ASSERT_TRUE(C.AudioFinish().Ok());
    AudioProgressRecord P;
    ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
    EXPECT_EQ(P.FramesPlayed, P.FramesPushed);
    ASSERT_TRUE(C.AudioClose().Ok());

    ASSERT_TRUE(m_Receiver->WaitEnded(2));
    const auto Streams = m_Receiver->Ended();
    EXPECT_EQ(Streams[0].Format.SampleRate, Format.Rate());
    EXPECT_EQ(Streams[1].Format.SampleRate, 96000u);
    EXPECT_EQ(Streams[1].Format.ContainerBits, 16u);
    EXPECT_GT(Streams[1].Frames, 96000u / 4) << "the program went on in the new mix";
}

// What a program may do to the ring it shares with the host: write any
// count into the header, claim to sleep, scribble over the host's fields.
// The engine takes no frame from outside the ring and goes on; the next
// program plays as ever.
TEST_F(HostStream, AProgramWritingAbsurdCountsIntoItsRingStopsNothing)
{
    {
        Client C;
        ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
        ae::WaveFormat Format;
        OpenAndPush(C, 0.1, Format);
        ring::Header* H = C.AudioRingHeader();
        ASSERT_NE(H, nullptr);
        H->Magic = H->BlockAlign = H->CapacityFrames = H->DataOffset = 0xFFFFFFFFu;
        H->ReadFrames = ~0ull;
        H->Waiting = 1;
        AudioProgressRecord P;
        for (const uint64_t Count : {~0ull, 0ull, 1ull << 62, 3ull, ~0ull - 5}) {
            H->WrittenFrames = Count;
            // Whatever it says, the host takes at most a ring ahead of
            // what it has played.
            ASSERT_TRUE(C.AudioProgress(P).Ok());
            EXPECT_LE(P.FramesPushed, P.FramesPlayed + 2 * Format.Rate());
            const uint64_t Before = P.FramesPushed;
            ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.FramesPlayed > Before / 2; },
                                  std::chrono::seconds(20)));
        }
        ASSERT_TRUE(C.AudioFinish().Ok());
        ASSERT_TRUE(WaitUntil([&] { return C.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
        EXPECT_TRUE(C.AudioClose().Ok());
    }
    ASSERT_TRUE(m_Receiver->WaitEnded(1));

    Client Next;
    ASSERT_TRUE(Next.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    const std::vector<uint8_t> Content = OpenAndPush(Next, 0.3, Format);
    ASSERT_TRUE(Next.AudioFinish().Ok());
    AudioProgressRecord P;
    ASSERT_TRUE(WaitUntil([&] { return Next.AudioProgress(P).Ok() && P.Drained; }, std::chrono::seconds(20)));
    ASSERT_TRUE(Next.AudioClose().Ok());
    ASSERT_TRUE(m_Receiver->WaitEnded(2));
    size_t Silenced = 0;
    const std::vector<uint8_t> Data = WithoutSilentPeriods(WavData(ReadFile(m_Receiver->Ended()[1].AudioPath)),
                                                             size_t(Format.Rate() / 100) * Format.BlockAlign(), &Silenced);
    EXPECT_TRUE(Data == Content);
}

// The ring itself: sealed at its size, and read only within what the
// program can have written.
TEST(HostRing, IsSealedAtItsSizeAndReadOnlyWithinItsBounds)
{
    std::unique_ptr<RingSource> R;
    ASSERT_TRUE(RingSource::Create(4, 1000, R).Ok());
    const int Fd = R->Descriptor();
    ASSERT_GE(Fd, 0);
    const int Seals = ::fcntl(Fd, F_GET_SEALS);
    EXPECT_EQ(Seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_NE(::ftruncate(Fd, 0), 0) << "a program could shrink the memory under the host";
    EXPECT_NE(::fcntl(Fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(R->CapacityFrames() * 4 % ::sysconf(_SC_PAGESIZE), 0);

    // The program's side, mapped as the client maps it.
    void* Map = ::mmap(nullptr, R->MappedBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    ASSERT_NE(Map, MAP_FAILED);
    R->CloseDescriptor();
    auto* H = static_cast<ring::Header*>(Map);
    auto* Frames = static_cast<uint32_t*>(Map) + R->DataOffset() / 4;
    for (uint32_t i = 0; i < R->CapacityFrames(); ++i)
        Frames[i] = i + 1;
    std::vector<uint32_t> Out(R->CapacityFrames() * 2);
    const struct {
        const char* Name;
        uint64_t Written;
        ULONG Want;
        ULONG Got;      // frames returned (silence included)
        uint64_t Taken; // the host's count after
    } Cases[] = {
        {"ten frames", 10, 4, 4, 4},
        {"far beyond the ring: a ring's worth at most", ~0ull, 2 * R->CapacityFrames(), 2 * R->CapacityFrames(),
         4 + R->CapacityFrames()},
        {"behind what was taken: nothing, silence played", 0, 8, 8, 4 + R->CapacityFrames()},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        H->WrittenFrames = C.Written;
        EXPECT_EQ(R->Read(reinterpret_cast<BYTE*>(Out.data()), C.Want), C.Got);
        EXPECT_EQ(H->ReadFrames, C.Taken);
    }
    EXPECT_EQ(Out[0], 0u) << "silence for a count behind the host's";
    EXPECT_GE(R->Faults(), 2u);
    EXPECT_EQ(R->Underruns(), 2u) << "the ring's worth came short of what was asked, and so did nothing";
    // The end is fixed when the program says so, whatever it writes later.
    H->WrittenFrames = 4 + R->CapacityFrames() + 3;
    R->Finish();
    H->WrittenFrames = ~0ull;
    EXPECT_EQ(R->WrittenFrames(), 4 + R->CapacityFrames() + 3);
    EXPECT_EQ(R->Read(reinterpret_cast<BYTE*>(Out.data()), 10), 3u);
    EXPECT_EQ(R->Read(reinterpret_cast<BYTE*>(Out.data()), 10), 0u);
    ::munmap(Map, R->MappedBytes());
}

TEST_F(HostStream, ATraceSessionForwardsTheDriversEvents)
{
    Client T;
    ASSERT_TRUE(T.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ASSERT_TRUE(T.TraceStart("Tessora.Driver", 5).Ok());

    Client C;
    ASSERT_TRUE(C.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ae::WaveFormat Format;
    OpenAndPush(C, 0.3, Format);
    ASSERT_TRUE(C.AudioFinish().Ok());

    // The stream's begin arrives as a readable line and a JSON line.
    TraceEventRecord E;
    bool Begin = false;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Begin && std::chrono::steady_clock::now() < Deadline) {
        if (T.NextEvent(E, std::chrono::milliseconds(100)) && E.Name == "NetStreamBegin") {
            Begin = true;
            EXPECT_EQ(E.Text.rfind("NetStreamBegin", 0), 0u) << E.Text;
            EXPECT_NE(E.Json.find("\"event\":\"NetStreamBegin\""), std::string::npos) << E.Json;
            EXPECT_NE(E.Json.find("\"provider\":\"Tessora.Driver\""), std::string::npos) << E.Json;
        }
    }
    EXPECT_TRUE(Begin);
    ASSERT_TRUE(C.AudioClose().Ok());
    std::vector<TraceEventRecord> Tail;
    ASSERT_TRUE(T.TraceStop(&Tail).Ok());
    // Stopped: the connection answers requests again and gets no events.
    std::vector<uint8_t> StreamFormat;
    ASSERT_TRUE(C.AudioOpen(false, {}, 0, StreamFormat).Ok());
    ASSERT_TRUE(C.AudioClose().Ok());
    EXPECT_FALSE(T.NextEvent(E, std::chrono::milliseconds(200)));
    EXPECT_TRUE(T.Connected());
    std::vector<uint8_t> Rest;
    Writer W;
    W.U16(ProtocolVersion);
    EXPECT_TRUE(T.Call(uint16_t(MessageType::Hello), W.Data(), Rest).Ok());

    // A tracing client that goes ends its session with it.
    Client Gone;
    ASSERT_TRUE(Gone.ConnectSocket(SocketPath(m_SocketFolder.Path())).Ok());
    ASSERT_TRUE(Gone.TraceStart("Tessora.Driver", 5).Ok());
    Gone.Disconnect();
    EXPECT_TRUE(WaitUntil([&] { return m_Server.Connections() == 2; }));
}

} // namespace
} // namespace tshost::test

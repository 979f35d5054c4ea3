// Writes the seed inputs kept beside it: valid datagrams of each type for the
// codec targets, DoP and PCM chunks for fuzz_dop, and short sessions for
// fuzz_receiver. Not a fuzz target; from the top of the repository, rebuild
// the seeds with (one line)
//   g++ -std=c++20 -Iwindows/driver/src/wire/include -Iplatform/include fuzz/corpus/make_seeds.cpp
//       windows/driver/src/wire/*.cpp -o /tmp/make_seeds && /tmp/make_seeds fuzz/corpus
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats.h"
#include "wire.h"

namespace {

using Bytes = std::vector<UCHAR>;
std::string g_Root;

void Save(const std::string& target, const std::string& name, const Bytes& b)
{
    const std::string path = g_Root + "/" + target + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

Bytes Hello(UCHAR idByte)
{
    HelloRecord h{};
    std::memset(h.SenderID, idByte, sizeof h.SenderID);
    h.NameLength = 7;
    std::memcpy(h.SenderName, "Test PC", 7);
    Bytes b(TessHelloBytes);
    b.resize(WireEncodeHello(b.data(), TessHelloBytes, h));
    return b;
}

Bytes Audio(USHORT id, ULONGLONG index, ULONG seq, const WireFormat& f, ULONG frames)
{
    AudioHeader h{id, index, static_cast<LONGLONG>(index), seq, f};
    Bytes b(TessAudioHeaderBytes + frames * FrameBytes(f));
    WireEncodeAudioHeader(b.data(), static_cast<ULONG>(b.size()), h);
    for (size_t i = TessAudioHeaderBytes; i < b.size(); ++i)
        b[i] = static_cast<UCHAR>(i * 7);
    return b;
}

Bytes End(USHORT id, ULONGLONG total, ULONG last)
{
    EndRecord e{};
    e.StreamId = id;
    e.TotalFrames = total;
    e.LastSequence = last;
    Bytes b(TessEndBytes);
    b.resize(WireEncodeEnd(b.data(), TessEndBytes, e));
    return b;
}

// One fuzz_receiver record: source, time step in ms, length, datagram.
void Add(Bytes& session, UCHAR source, UCHAR stepMs, const Bytes& d)
{
    session.push_back(source);
    session.push_back(stepMs);
    session.push_back(static_cast<UCHAR>(d.size() >> 8));
    session.push_back(static_cast<UCHAR>(d.size()));
    session.insert(session.end(), d.begin(), d.end());
}

// DoP frames (24 in 32 when wide), markers alternating, both channels.
Bytes DopFrames(ULONG frames, UCHAR containerBytes)
{
    Bytes b;
    for (ULONG i = 0; i < frames; ++i) {
        const UCHAR marker = i % 2 ? 0xFA : 0x05;
        for (int ch = 0; ch < 2; ++ch) {
            for (UCHAR k = 0; k + 3 < containerBytes; ++k)
                b.push_back(0);
            b.push_back(static_cast<UCHAR>(0x69 + i + ch));
            b.push_back(static_cast<UCHAR>(0x96 - i));
            b.push_back(marker);
        }
    }
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    g_Root = argc > 1 ? argv[1] : "fuzz/corpus";
    const WireFormat pcm16{48000, 3, 16, 16, 2, WireKindPcm};
    const WireFormat pcm24{96000, 3, 32, 24, 2, WireKindPcm};
    const WireFormat dsd{88200, 3, 32, 32, 2, WireKindDsd};

    // What a sender sends.
    Save("fuzz_wire_sender", "hello", Hello(0x11));
    Save("fuzz_wire_sender", "audio-pcm16", Audio(1, 0, 0, pcm16, FramesPerDatagram(pcm16)));
    Save("fuzz_wire_sender", "audio-pcm24in32", Audio(2, 960, 3, pcm24, 10));
    Save("fuzz_wire_sender", "audio-dsd", Audio(3, 0, 0, dsd, FramesPerDatagram(dsd)));
    Save("fuzz_wire_sender", "end", End(1, 48000, 199));

    // What a receiver sends.
    {
        FeedbackRecord fb{};
        fb.StreamId = 1;
        fb.FeedbackWord = 2400;
        fb.Sequence = 5;
        fb.TrimPpb = -1500;
        fb.LatencyNs = 50'000'000;
        Bytes b(TessFeedbackBytes);
        b.resize(WireEncodeFeedback(b.data(), TessFeedbackBytes, fb));
        Save("fuzz_wire_receiver", "feedback", b);
        CapsRecord caps{};
        caps.State = 1;
        caps.CapsFlags = 1;
        caps.FormatMap = 0xFFFFFFFF;
        caps.DsdMap = 0xFC;
        caps.NameLength = 13;
        std::memcpy(caps.DacName, "Reference DAC", 13);
        b.assign(TessCapsBytes, 0);
        b.resize(WireEncodeCaps(b.data(), TessCapsBytes, caps));
        Save("fuzz_wire_receiver", "caps", b);
        StatusRecord st{};
        st.StreamId = 1;
        st.StatusFlags = 1;
        st.DacContainerBits = 32;
        st.ConcealedFrames = 240;
        st.LatePackets = 1;
        st.Realigns = 1;
        b.assign(TessStatusBytes, 0);
        b.resize(WireEncodeStatus(b.data(), TessStatusBytes, st));
        Save("fuzz_wire_receiver", "status", b);
    }

    // DoP: format byte (rate index, container index, valid-bits flag), control
    // byte (DSD accepted, chunk limit), then the frames.
    {
        Bytes b = {0x01 | (1 << 3) | 0x40, 0x01 | 0x04}; // 192 kHz, 32-bit, DSD accepted, full chunks
        Bytes f = DopFrames(700, 4);
        b.insert(b.end(), f.begin(), f.end());
        Save("fuzz_dop", "dop-32", b);
        b = {0x00, 0x01 | (7 << 3)}; // 176.4 kHz, 24-bit, chunks of 8
        f = DopFrames(301, 3);
        b.insert(b.end(), f.begin(), f.end());
        // Trailing PCM: DoP that stops mid-stream.
        b.insert(b.end(), 600, 0x33);
        Save("fuzz_dop", "dop-24-then-pcm", b);
        b = {0x01 | (1 << 3), 0x04};
        b.insert(b.end(), 4096, 0);
        for (int i = 0; i < 2048; ++i)
            b.push_back(static_cast<UCHAR>(i * 31));
        Save("fuzz_dop", "silence-then-pcm", b);
    }

    // Sessions: a stream with a gap, a format change and END; a second
    // sender; a realigning jump; many stream ids.
    {
        Bytes s;
        Add(s, 0x40, 0, Hello(0x11));
        for (ULONG i = 0; i < 6; ++i)
            if (i != 3)
                Add(s, 0x40, 5, Audio(1, i * 240ull, i, pcm16, 240));
        Add(s, 0x40, 5, Audio(1, 1440, 6, pcm24, 10));
        Add(s, 0x02, 1, Hello(0x22));
        Add(s, 0x02, 1, Audio(9, 0, 0, pcm16, 10));
        for (int i = 0; i < 3; ++i)
            Add(s, 0x40, 1, End(1, 1450, 6));
        Save("fuzz_receiver", "stream-gap-change-end", s);

        s.clear();
        Add(s, 0x00, 0, Hello(0x11));
        Add(s, 0x00, 1, Audio(2, 0, 0, dsd, 8));
        Add(s, 0x00, 1, Audio(2, 88200ull * 10, 1, dsd, 8));
        Add(s, 0x40, 255, Audio(2, 88200ull * 10 + 8, 2, dsd, 8));
        Add(s, 0x41, 0, Hello(0x11));
        Save("fuzz_receiver", "dsd-jump-timeout", s);

        s.clear();
        Add(s, 0x00, 0, Hello(0x11));
        for (USHORT id = 1; id <= 12; ++id)
            Add(s, 0x00, 0, Audio(id, 0, 0, pcm16, 1));
        Add(s, 0x03, 0, Hello(0x33));
        Save("fuzz_receiver", "many-streams", s);
    }
    return 0;
}

#pragma once
// One application's stream into a render endpoint: the frames a client sends
// wait in a bounded queue that the audio engine's stream reads.
#include <tshost/sharedring.h>
#include <tshost/protocol.h>

#include <standin/audioengine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tshost {

// The frames of one program, in the ring it shares with the host (see
// tshost/sharedring.h), read by the engine's thread. The program writes in
// place; Read copies what it finds straight into the endpoint's buffer or
// the mix. A Read that finds too little before Finish plays silence for the
// rest and counts an underrun, since the stream must not end while the
// program is only late.
class RingSource final : public standin::audioengine::Source {
public:
    // The ring for Frames frames or a little more (whole pages): a memfd
    // sealed at its size, mapped here, its descriptor kept for handing over.
    static standin::audioengine::Result Create(ULONG BlockAlign, ULONG Frames, std::unique_ptr<RingSource>& Out);
    ~RingSource() override;
    RingSource(const RingSource&) = delete;
    RingSource& operator=(const RingSource&) = delete;

    ULONG Read(BYTE* Destination, ULONG Frames) override;

    // The memfd until it was handed to the program; closed then, since
    // the mapping is all the host needs.
    int Descriptor() const { return m_Fd; }
    void CloseDescriptor();
    uint32_t CapacityFrames() const { return uint32_t(m_Capacity); }
    uint32_t DataOffset() const { return uint32_t(m_DataOffset); }
    size_t MappedBytes() const { return m_MapBytes; }

    // The program says it has written its last frame: the count it has
    // written now is the stream's end, whatever it writes later.
    void Finish();
    void Abort();

    // Frames the program has written as the host takes them (clamped), and
    // the end once finished.
    uint64_t WrittenFrames() const;
    uint64_t QueuedFrames() const;
    bool Finished() const { return m_Finished.load(std::memory_order_acquire); }
    uint32_t Underruns() const { return m_Underruns.load(std::memory_order_relaxed); }
    // Frames of silence played in the program's stead while it was late.
    uint64_t SilenceFrames() const { return m_SilenceFrames.load(std::memory_order_relaxed); }
    // The stream position (frames, silence included) right after the last
    // program frame the engine has taken.
    uint64_t ClientEnd() const { return m_ClientEnd.load(std::memory_order_relaxed); }
    // Times the program's write count was found out of bounds (behind
    // what was taken, or more than a ring ahead of it).
    uint64_t Faults() const { return m_Faults.load(std::memory_order_relaxed); }

private:
    RingSource() = default;
    // The program's count, as far as it can be true: never behind Read,
    // never more than a ring ahead of it.
    uint64_t Available(uint64_t Read) const;

    ULONG m_BlockAlign = 0;
    uint64_t m_Capacity = 0; // frames
    size_t m_DataOffset = 0;
    size_t m_MapBytes = 0;
    int m_Fd = -1;
    BYTE* m_Map = nullptr;
    tshost::ring::Header* m_Header = nullptr;
    const BYTE* m_Data = nullptr;
    std::atomic<uint64_t> m_Read{0}; // the engine's own count; published to the header
    std::atomic<uint64_t> m_End{0};  // the program's count when it finished
    std::atomic<bool> m_Finished{false};
    std::atomic<bool> m_Aborted{false};
    std::atomic<uint32_t> m_Underruns{0};
    std::atomic<uint64_t> m_StreamFrames{0};
    std::atomic<uint64_t> m_SilenceFrames{0};
    std::atomic<uint64_t> m_ClientEnd{0};
    mutable std::atomic<uint64_t> m_Faults{0};
};

struct SharedEndpoint;

// One program's stream into the machine's render endpoint. Shared mode: the
// program plays in its own format, and the engine mixes it with every other
// shared program into one stream on the endpoint, in the endpoint's
// preferred format. Exclusive mode: the program's own format goes to the
// endpoint unchanged, and nothing else plays meanwhile.
class AudioSession {
public:
    // The most shared programs mixed at once.
    static constexpr unsigned MaxSharedClients = 16;

    // The most frames a program's ring holds: half a second, and at most
    // RingBytesLimit.
    static constexpr size_t RingBytesLimit = 4u << 20;

    // Opens the first render endpoint with a ring for the program. The
    // stream plays from Start (or Finish). WaveFormatEx may be empty in
    // shared mode: the program then plays the mix format.
    static standin::audioengine::Result Open(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx,
                                             uint64_t TotalFrames, std::unique_ptr<AudioSession>& Out);
    ~AudioSession();

    // The format the program sends.
    const standin::audioengine::WaveFormat& Format() const { return m_Format; }
    const std::wstring& Link() const { return m_Link; }

    // The ring the program writes into.
    RingSource& Ring() { return *m_Source; }
    // The program has written its first frames: the stream plays.
    standin::audioengine::Result Start();
    // No more frames: what was written plays to its end.
    standin::audioengine::Result Finish();
    AudioProgressRecord Progress() const;
    // Fails, and closes the stream, once the endpoint's interface is gone
    // (its device stopped or removed), as the audio service invalidates a
    // stream whose endpoint leaves. Looks at most every 100 ms.
    standin::audioengine::Result Health();
    // PAUSE, STOP, pin closed (the shared stream once its last program has
    // gone). Safe to call twice.
    void Close();

private:
    AudioSession() = default;

    std::wstring m_Link;
    standin::audioengine::WaveFormat m_Format;
    std::unique_ptr<RingSource> m_Source;
    // Exclusive mode: the program's own pin.
    std::unique_ptr<standin::audioengine::Endpoint> m_Endpoint;
    std::unique_ptr<standin::audioengine::RenderStream> m_Stream;
    // Shared mode: the engine's mix on the endpoint, and this program in it.
    std::shared_ptr<SharedEndpoint> m_Shared;
    std::shared_ptr<standin::audioengine::MixClient> m_Client;
    uint64_t m_TotalFrames = 0;
    bool m_Started = false;
    bool m_Closed = false;
    bool m_Invalidated = false;
    bool m_HoldsExclusive = false;
    std::chrono::steady_clock::time_point m_LastCheck{};
};

} // namespace tshost

#pragma once
// One application's stream into a render endpoint: the frames a client sends
// wait in a bounded queue that the audio engine's stream reads.
#include <tshost/protocol.h>

#include <standin/audioengine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tshost {

// Frames pushed by the client, read by the engine's thread. One writer (the
// client's connection) and one reader (the engine): a ring of bytes whose
// two positions are atomics, so the engine's real-time thread never waits
// for a lock that a normally scheduled thread may hold while it is
// preempted. Push waits for room (that wait is what slows a client down to
// the stream's pace); a Read that finds too little before Finish plays
// silence for the rest and counts an underrun, since the stream must not end
// while the client is only late.
class QueueSource final : public standin::audioengine::Source {
public:
    QueueSource(ULONG BlockAlign, size_t CapacityBytes);
    ULONG Read(BYTE* Destination, ULONG Frames) override;

    // False once Abort was called, or when Continue says to give up while
    // waiting for room.
    bool Push(const uint8_t* Data, size_t Bytes, const std::function<bool()>& Continue);
    void Finish();
    void Abort();

    size_t QueuedBytes() const;
    uint64_t PushedBytes() const;
    bool Finished() const;
    uint32_t Underruns() const;
    // Frames of silence played in the client's stead while it was late.
    uint64_t SilenceFrames() const;
    // The stream position (frames, silence included) right after the last
    // client frame the engine has taken; the stream has played everything
    // the client sent once it is past this and nothing is queued.
    uint64_t ClientEnd() const;

private:
    const ULONG m_BlockAlign;
    const size_t m_Capacity;
    std::vector<uint8_t> m_Ring;
    std::atomic<uint64_t> m_Written{0}; // bytes the client pushed (producer's)
    std::atomic<uint64_t> m_Read{0};    // bytes the engine took (consumer's)
    std::atomic<bool> m_Finished{false};
    std::atomic<bool> m_Aborted{false};
    // The consumer's own counts.
    std::atomic<uint32_t> m_Underruns{0};
    std::atomic<uint64_t> m_StreamFrames{0};
    std::atomic<uint64_t> m_SilenceFrames{0};
    std::atomic<uint64_t> m_ClientEnd{0};
    // Only the producer waits here; the reader wakes it without taking the
    // lock, and the producer looks again after a short deadline in case a
    // wake-up passed it by.
    std::mutex m_RoomLock;
    std::condition_variable m_Room;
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

    // Opens the first render endpoint. The stream starts once enough frames
    // are queued (or at Finish). WaveFormatEx may be empty in shared mode:
    // the program then plays the mix format.
    static standin::audioengine::Result Open(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx,
                                             uint64_t TotalFrames, std::unique_ptr<AudioSession>& Out);
    ~AudioSession();

    // The format the program sends.
    const standin::audioengine::WaveFormat& Format() const { return m_Format; }
    const std::wstring& Link() const { return m_Link; }

    // Data must be whole frames. Waits for room while Continue says so.
    standin::audioengine::Result Push(const uint8_t* Data, size_t Bytes, const std::function<bool()>& Continue);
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
    standin::audioengine::Result StartIfReady(bool Force);

    std::wstring m_Link;
    standin::audioengine::WaveFormat m_Format;
    std::unique_ptr<QueueSource> m_Source;
    // Exclusive mode: the program's own pin.
    std::unique_ptr<standin::audioengine::Endpoint> m_Endpoint;
    std::unique_ptr<standin::audioengine::RenderStream> m_Stream;
    // Shared mode: the engine's mix on the endpoint, and this program in it.
    std::shared_ptr<SharedEndpoint> m_Shared;
    std::shared_ptr<standin::audioengine::MixClient> m_Client;
    uint64_t m_TotalFrames = 0;
    size_t m_PrefillBytes = 0;
    bool m_Started = false;
    bool m_Closed = false;
    bool m_Invalidated = false;
    bool m_HoldsExclusive = false;
    std::chrono::steady_clock::time_point m_LastCheck{};
};

} // namespace tshost

#pragma once
// A user-mode program's side of the host's socket: the machine's system
// calls (the platform's socket implementation) and the host's own services,
// on one connection, one request at a time.
#include <tshost/sharedring.h>
#include <tshost/protocol.h>

#include <standin/syscall.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tshost {

using ClientResult = standin::syscall::CallResult;

struct TraceEventRecord {
    std::string Name;
    int64_t Timestamp = 0; // performance counter, 10 MHz
    std::string Text;
    std::string Json;
};

class Client : public standin::syscall::SocketCalls {
public:
    // Connects to the host of a machine root (the socket in it) and says
    // hello. Fails with a sentence when no host runs there.
    ClientResult Connect(const std::string& MachineRoot);

    Client();
    ~Client() override;

    // Opens an audio stream on the machine's render endpoint and maps the
    // ring its frames go through. Shared mode: WaveFormatEx may be empty
    // and StreamFormat gets the endpoint's format.
    ClientResult AudioOpen(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                           std::vector<uint8_t>& StreamFormat, std::string* Link = nullptr);

    // The ring, as a render client of Windows' audio engine has its buffer:
    // its size in frames, the frames written and not yet taken by the
    // engine, a buffer for Frames frames at the write position (one
    // stretch of memory; null when there is less room), and the frames of
    // it that were written.
    uint32_t AudioBufferFrames() const;
    uint32_t AudioPadding() const;
    uint8_t* AudioGetBuffer(uint32_t Frames);
    void AudioReleaseBuffer(uint32_t Frames);
    // Waits until the ring has room for Frames frames (the engine takes a
    // period at a time and wakes the waiter each time) or Timeout passes;
    // false once the host has closed the connection.
    bool AudioWait(uint32_t Frames, std::chrono::milliseconds Timeout);
    // Copies whole frames into the ring, waiting for room while Continue
    // says so; starts the stream when the ring is full, since only a
    // playing stream makes room. False when the host went or Continue said
    // to stop.
    bool AudioWrite(const void* Data, size_t Bytes, const std::function<bool()>& Continue = {});

    // The ring's shared header, in reach of whatever the program does with
    // it (tests write absurd counts there as a hostile program would).
    ring::Header* AudioRingHeader();

    // The ring holds the first frames: the stream plays.
    ClientResult AudioStart();
    // No more frames; the stream plays to the last one written (and starts
    // if it has not).
    ClientResult AudioFinish();
    ClientResult AudioProgress(AudioProgressRecord& Progress);
    ClientResult AudioClose();

    ClientResult TraceStart(const std::string& Provider, uint8_t Level);
    // The next event; false on timeout or when the connection ended (then
    // Connected() is false).
    bool NextEvent(TraceEventRecord& Event, std::chrono::milliseconds Timeout);
    // Stops the session; events that arrive before the reply go to Tail.
    ClientResult TraceStop(std::vector<TraceEventRecord>* Tail = nullptr);

private:
    struct Ring;
    std::unique_ptr<Ring> m_Ring;
    bool m_AudioStarted = false;
};

// Makes this process reach the machine of its machine root through the
// host's socket (for programs of the platform's user mode and their tests).
void UseHostSocket();

} // namespace tshost

#pragma once
// A user-mode program's side of the host's socket: the machine's system
// calls (the platform's socket implementation) and the host's own services,
// on one connection, one request at a time.
#include <tshost/protocol.h>

#include <standin/syscall.h>

#include <chrono>
#include <cstdint>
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

    // Opens an audio stream on the machine's render endpoint. Shared mode:
    // WaveFormatEx may be empty and StreamFormat gets the endpoint's format.
    ClientResult AudioOpen(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                           std::vector<uint8_t>& StreamFormat, std::string* Link = nullptr);
    // Sends whole frames; the host takes them at the stream's pace. Faults
    // are told with the next reply.
    bool AudioData(const void* Data, size_t Bytes);
    ClientResult AudioFinish();
    ClientResult AudioProgress(AudioProgressRecord& Progress);
    ClientResult AudioClose();

    ClientResult TraceStart(const std::string& Provider, uint8_t Level);
    // The next event; false on timeout or when the connection ended (then
    // Connected() is false).
    bool NextEvent(TraceEventRecord& Event, std::chrono::milliseconds Timeout);
    // Stops the session; events that arrive before the reply go to Tail.
    ClientResult TraceStop(std::vector<TraceEventRecord>* Tail = nullptr);
};

// Makes this process reach the machine of its machine root through the
// host's socket (for programs of the platform's user mode and their tests).
void UseHostSocket();

} // namespace tshost

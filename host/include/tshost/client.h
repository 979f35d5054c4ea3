#pragma once
// A user-mode program's side of the host's socket: one connection, one
// request at a time.
#include <tshost/protocol.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tshost {

struct ClientResult {
    int32_t Status = 0; // NTSTATUS; negative is a failure
    std::string Message;
    bool Ok() const { return Status >= 0; }
};

struct TraceEventRecord {
    std::string Name;
    int64_t Timestamp = 0; // performance counter, 10 MHz
    std::string Text;
    std::string Json;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the host of a machine root (the socket in it) and says
    // hello. Fails with a sentence when no host runs there.
    ClientResult Connect(const std::string& MachineRoot);
    ClientResult ConnectSocket(const std::string& SocketPath);
    void Disconnect();
    bool Connected() const { return m_Fd >= 0; }
    // As the host sees this client (from the hello).
    bool Administrator() const { return m_Administrator; }

    ClientResult OpenInterface(const uint8_t InterfaceClass[16], const std::string& Reference, uint32_t& Handle,
                               std::string* SymbolicLink = nullptr);
    // Opens the enabled device interface whose symbolic link is Link
    // (compared without regard to case).
    ClientResult OpenLink(const std::string& Link, uint32_t& Handle);
    ClientResult CloseHandle(uint32_t Handle);
    // Output holds the output buffer as the caller has it (a set's value
    // travels there; shorter than OutputBytes, the rest is zero) and gets
    // the bytes the request returned; Returned the size the driver reported
    // (the size needed, for a size query).
    ClientResult Ioctl(uint32_t Handle, uint32_t Code, const std::vector<uint8_t>& Input, uint32_t OutputBytes,
                       std::vector<uint8_t>& Output, uint32_t* Returned = nullptr);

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

    ClientResult Machine(MachineRequest Request, const std::string& InstanceId = {});

    // A raw request, for tests and tools: sends Payload with Type and reads
    // the reply, whose status and message are taken off Rest's front.
    ClientResult Call(uint16_t Type, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Rest);
    int Fd() const { return m_Fd; }

private:
    ClientResult Gone();
    // Sends an open request and reads the handle and link of its reply.
    ClientResult Open(MessageType Type, const Writer& Request, uint32_t& Handle, std::string* SymbolicLink);
    int m_Fd = -1;
    bool m_Administrator = false;
};

} // namespace tshost

#pragma once
// The host's socket protocol: length-prefixed binary messages over a Unix
// stream socket in the machine root.
//
// Every message is an 8-byte header (payload length, protocol version,
// message type; little-endian) followed by the payload. A request's reply has
// the request's type with ReplyFlag set and starts with an NTSTATUS and a
// message for a person. Audio data carries no reply; trace events arrive
// unasked between TraceStart's reply and TraceStop's.
//
// Fields: integers little-endian; byte strings and UTF-8 texts carry a
// 32-bit length before them. A reader checks every length against what is
// left, and a payload must be consumed exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tshost {

constexpr uint16_t ProtocolVersion = 1;
constexpr uint32_t HeaderBytes = 8;
// The largest payload either side accepts.
constexpr uint32_t MaxPayload = 1u << 20;
// The largest output buffer an I/O control may ask for.
constexpr uint32_t MaxIoctlOutput = 64u * 1024;
// Name of the socket in the machine root.
constexpr const char* SocketName = "tsrhost.sock";
// The environment variable that names a process's machine root; without it
// every program of the machine uses the store's default root.
constexpr const char* MachineRootVariable = "TESSORA_ROOT";

enum class MessageType : uint16_t {
    Hello = 1,          // u16 client version -> u16 host version, u8 administrator
    OpenInterface = 2,  // guid class, text reference -> u32 handle, text symbolic link
    CloseHandle = 3,    // u32 handle
    Ioctl = 4,          // u32 handle, u32 code, bytes input, u32 output length, bytes output buffer -> u32 returned, bytes output
    AudioOpen = 5,      // u8 share, bytes WAVEFORMATEX, u64 total frames -> bytes stream WAVEFORMATEX, text link
    AudioData = 6,      // bytes frames (no reply)
    AudioFinish = 7,    // no more data
    AudioProgress = 8,  // -> progress record
    AudioClose = 9,     // PAUSE, STOP, pin closed
    TraceStart = 10,    // text provider (name or {GUID}), u8 level
    TraceEvent = 11,    // host to client: text name, i64 timestamp, text line, text json
    TraceStop = 12,
    Machine = 13,       // u8 MachineRequest, text instance id ("" = every device); administrators only
    OpenLink = 14,      // text symbolic link -> u32 handle, text symbolic link
};
constexpr uint16_t ReplyFlag = 0x8000;

enum class MachineRequest : uint8_t {
    PowerD3 = 1,
    PowerD0 = 2,
    PnpStop = 3,
    PnpStart = 4,
    SurpriseRemoval = 5,
    Remove = 6,
    Reboot = 7,
};

struct Header {
    uint32_t Length = 0;
    uint16_t Version = 0;
    uint16_t Type = 0;
};

void EncodeHeader(const Header& H, uint8_t Out[HeaderBytes]);
Header DecodeHeader(const uint8_t In[HeaderBytes]);

// Builds a payload.
class Writer {
public:
    Writer& U8(uint8_t V);
    Writer& U16(uint16_t V);
    Writer& U32(uint32_t V);
    Writer& I32(int32_t V) { return U32(static_cast<uint32_t>(V)); }
    Writer& U64(uint64_t V);
    Writer& I64(int64_t V) { return U64(static_cast<uint64_t>(V)); }
    Writer& Raw(const void* Data, size_t Bytes);
    Writer& Bytes(const void* Data, size_t Bytes);
    Writer& Text(std::string_view S) { return Bytes(S.data(), S.size()); }

    const std::vector<uint8_t>& Data() const { return m_Data; }
    std::vector<uint8_t>& Data() { return m_Data; }

private:
    std::vector<uint8_t> m_Data;
};

// Reads a payload. Once a read runs past the end, every later read fails
// too and Ok() stays false.
class Reader {
public:
    Reader(const uint8_t* Data, size_t Bytes) : m_Data(Data), m_Left(Bytes) {}
    explicit Reader(const std::vector<uint8_t>& Data) : Reader(Data.data(), Data.size()) {}

    bool U8(uint8_t& V);
    bool U16(uint16_t& V);
    bool U32(uint32_t& V);
    bool I32(int32_t& V);
    bool U64(uint64_t& V);
    bool I64(int64_t& V);
    bool Raw(void* Out, size_t Bytes);
    // A length-prefixed field of at most Max bytes.
    bool Bytes(std::vector<uint8_t>& Out, size_t Max = MaxPayload);
    bool Text(std::string& Out, size_t Max = 4096);

    bool Ok() const { return m_Ok; }
    // Everything read and nothing left over.
    bool Done() const { return m_Ok && m_Left == 0; }

private:
    bool Take(size_t Bytes, const uint8_t*& At);
    const uint8_t* m_Data;
    size_t m_Left;
    bool m_Ok = true;
};

// Socket I/O of whole messages. Send writes the header and payload in full
// (false when the peer has gone); Receive reads one message and refuses a
// header whose length is over MaxPayload (false: the stream cannot be
// trusted any longer and the connection must end).
bool SendMessage(int Fd, uint16_t Type, const std::vector<uint8_t>& Payload);
enum class ReceiveResult { Ok, Closed, TooLong, BadVersion };
ReceiveResult ReceiveMessage(int Fd, Header& H, std::vector<uint8_t>& Payload);

// The socket path of a machine root.
std::string SocketPath(const std::string& MachineRoot);

// Progress of an audio session.
struct AudioProgressRecord {
    uint64_t FramesPushed = 0;  // frames the client has sent
    uint64_t FramesPlayed = 0;  // frames the endpoint has played (presentation position)
    uint64_t TotalFrames = 0;   // as the client announced it (0: unknown)
    uint8_t Finished = 0;       // the client said there is no more data
    uint8_t Drained = 0;        // every pushed frame has been played
    uint8_t Running = 0;
    uint32_t Underruns = 0;     // times the client's data was late and silence was played
    uint32_t Notifications = 0;
    int32_t LastError = 0;      // last failed endpoint request while playing
};
void EncodeProgress(Writer& W, const AudioProgressRecord& P);
bool DecodeProgress(Reader& R, AudioProgressRecord& P);

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" -> 16 bytes (Data1..Data3 in host
// order, as GUID lays them out); false for anything else.
bool ParseGuid(std::string_view Text, uint8_t Out[16]);

} // namespace tshost

#pragma once
// The framing of the machine's system calls between a user-mode process and
// the process that owns the machine: length-prefixed binary messages over a
// Unix stream socket (not part of the Windows surface).
//
// Every message is an 8-byte header (payload length, protocol version,
// message type; little-endian) followed by the payload. A request's reply has
// the request's type with ReplyFlag set and starts with an NTSTATUS and a
// message for a person. Messages the owner sends unasked carry no ReplyFlag.
//
// Fields: integers little-endian; byte strings and UTF-8 texts carry a
// 32-bit length before them. A reader checks every length against what is
// left, and a payload must be consumed exactly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::syscall {

constexpr uint16_t ProtocolVersion = 1;
constexpr uint32_t HeaderBytes = 8;
// The largest payload either side accepts.
constexpr uint32_t MaxPayload = 1u << 20;
// The largest input and output buffers an I/O control may carry.
constexpr uint32_t MaxIoctlInput = 64u * 1024;
constexpr uint32_t MaxIoctlOutput = 64u * 1024;
// The longest text a request names (a reference string, a link, an
// instance id).
constexpr uint32_t MaxNameBytes = 4096;
constexpr uint16_t ReplyFlag = 0x8000;

// The system calls. Numbers below FirstServiceType are the machine's; the
// owner of the machine may serve its own requests from FirstServiceType on.
enum class CallType : uint16_t {
    Hello = 1,         // u16 client version -> u16 version, u8 administrator
    OpenInterface = 2, // guid class, text reference -> u32 handle, text symbolic link
    CloseHandle = 3,   // u32 handle
    Ioctl = 4,         // u32 handle, u32 code, bytes input, u32 output length, bytes output buffer -> u32 returned, bytes output
    Machine = 13,      // u8 MachineRequest, text instance id ("" = every device) -> u8 reboot needed; administrators only
    OpenLink = 14,     // text symbolic link -> u32 handle, text symbolic link
};
constexpr uint16_t FirstServiceType = 0x100;

enum class MachineRequest : uint8_t {
    PowerD3 = 1,
    PowerD0 = 2,
    PnpStop = 3,
    PnpStart = 4,
    SurpriseRemoval = 5,
    Remove = 6,
    Reboot = 7,
    InstallDevice = 8,   // the device's driver was installed: (re)load and start it
    UninstallDevice = 9, // the device is being uninstalled: remove it, unload its driver when unused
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
    bool Text(std::string& Out, size_t Max = MaxNameBytes);

    bool Ok() const { return m_Ok; }
    // Everything read and nothing left over.
    bool Done() const { return m_Ok && m_Left == 0; }
    size_t Left() const { return m_Left; }

private:
    bool Take(size_t Bytes, const uint8_t*& At);
    const uint8_t* m_Data;
    size_t m_Left;
    bool m_Ok = true;
};

// A reply's payload: status, message, then Rest.
std::vector<uint8_t> ReplyPayload(int32_t Status, std::string_view Message, const Writer& Rest = {});

// Socket I/O of whole messages. Send writes the header and payload in full
// (false when the peer has gone or a send timeout of the socket ran out).
bool SendMessage(int Fd, uint16_t Type, const std::vector<uint8_t>& Payload);
// The same, failing when the peer takes nothing for Timeout (zero or less:
// no limit).
bool SendMessage(int Fd, uint16_t Type, const std::vector<uint8_t>& Payload, std::chrono::milliseconds Timeout);

enum class ReceiveResult { Ok, Closed, TooLong, BadVersion, Stalled };
struct ReceiveLimits {
    // The largest payload a message of this type may have; MaxPayload for
    // every type when not given.
    std::function<uint32_t(uint16_t Type)> MaxPayloadOf;
    // Once a message's first byte has arrived, the rest must follow within
    // this time (Stalled otherwise); zero or less waits for ever. The wait
    // for a message's first byte has no limit.
    std::chrono::milliseconds Stall{0};
};
// Reads one message. The payload is read as it arrives: its buffer grows
// with the bytes received, never from the announced length alone. Anything
// but Ok means the stream cannot be trusted any longer and the connection
// must end.
ReceiveResult ReceiveMessage(int Fd, Header& H, std::vector<uint8_t>& Payload, const ReceiveLimits& Limits = {});

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" -> 16 bytes (Data1..Data3 in host
// order, as GUID lays them out); false for anything else.
bool ParseGuid(std::string_view Text, uint8_t Out[16]);

} // namespace standin::syscall

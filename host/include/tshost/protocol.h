#pragma once
// The host's socket protocol: the machine's system calls in the platform's
// framing, and the host's own services (audio sessions, trace sessions) on
// their own range of message types.
#include <standin/callframe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tshost {

using standin::syscall::DecodeHeader;
using standin::syscall::EncodeHeader;
using standin::syscall::Header;
using standin::syscall::HeaderBytes;
using standin::syscall::MachineRequest;
using standin::syscall::MaxIoctlOutput;
using standin::syscall::MaxPayload;
using standin::syscall::ParseGuid;
using standin::syscall::ProtocolVersion;
using standin::syscall::Reader;
using standin::syscall::ReceiveMessage;
using standin::syscall::ReceiveResult;
using standin::syscall::ReplyFlag;
using standin::syscall::SendMessage;
using standin::syscall::Writer;

// Name of the socket in the machine root.
constexpr const char* SocketName = "tsrhost.sock";
// The environment variable that names a process's machine root; without it
// every program of the machine uses the store's default root.
constexpr const char* MachineRootVariable = "TESSORA_ROOT";

using Sys = standin::syscall::CallType;
enum class MessageType : uint16_t {
    // The machine's system calls, served by the platform's entry.
    Hello = uint16_t(Sys::Hello),
    OpenInterface = uint16_t(Sys::OpenInterface),
    CloseHandle = uint16_t(Sys::CloseHandle),
    Ioctl = uint16_t(Sys::Ioctl),
    Machine = uint16_t(Sys::Machine),
    OpenLink = uint16_t(Sys::OpenLink),
    // The host's own services.
    // u8 share, bytes WAVEFORMATEX, u64 total frames -> bytes stream
    // WAVEFORMATEX, text link, u32 ring data offset, u32 ring frames; the
    // ring's memfd rides on the reply's first byte (SCM_RIGHTS).
    AudioOpen = standin::syscall::FirstServiceType,
    AudioStart,    // the ring holds the first frames: play
    AudioFinish,   // no more data
    AudioProgress, // -> progress record
    AudioClose,    // PAUSE, STOP, pin closed
    TraceStart,    // text provider (name or {GUID}), u8 level; administrators only
    TraceEvent,    // host to client: text name, i64 timestamp, text line, text json
    TraceStop,
};

// The largest payload a request of one of the host's own services may have
// (0 for a type that is not one of them).
uint32_t MaxServiceRequestBytes(uint16_t Type);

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

} // namespace tshost

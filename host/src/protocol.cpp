/*
 * Holds the host services' wire limits and helpers: request size caps, the socket's path, and the
 * encoding of the progress record.
 */
#include <tshost/protocol.h>

namespace tshost {

uint32_t MaxServiceRequestBytes(uint16_t Type)
{
    switch (static_cast<MessageType>(Type)) {
    // The share byte, four more bytes, up to 4096 format bytes and the 64-bit total. Request types
    // that carry no payload get 0.
    case MessageType::AudioOpen: return 1 + 4 + 4096 + 8;
    case MessageType::AudioStart:
    case MessageType::AudioFinish:
    case MessageType::AudioProgress:
    case MessageType::AudioClose:
    case MessageType::TraceStop: return 0;
    case MessageType::TraceStart: return 4 + 256 + 1;
    default: return 0;
    }
}

std::string SocketPath(const std::string& MachineRoot)
{
    return MachineRoot + "/" + SocketName;
}

void EncodeProgress(Writer& W, const AudioProgressRecord& P)
{
    W.U64(P.FramesPushed).U64(P.FramesPlayed).U64(P.TotalFrames);
    W.U8(P.Finished).U8(P.Drained).U8(P.Running);
    W.U32(P.Underruns).U32(P.Notifications).I32(P.LastError);
}

// Fields are read in the order EncodeProgress writes them; the first short read stops the chain
// and returns false.
bool DecodeProgress(Reader& R, AudioProgressRecord& P)
{
    return R.U64(P.FramesPushed) && R.U64(P.FramesPlayed) && R.U64(P.TotalFrames) && R.U8(P.Finished) &&
           R.U8(P.Drained) && R.U8(P.Running) && R.U32(P.Underruns) && R.U32(P.Notifications) &&
           R.I32(P.LastError);
}

} // namespace tshost

#include <tshost/client.h>

#include <ntstatus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshost {

namespace {
constexpr int32_t StatusGone = static_cast<int32_t>(STATUS_CONNECTION_DISCONNECTED);

bool ParseEvent(const std::vector<uint8_t>& P, TraceEventRecord& E)
{
    Reader R(P);
    return R.Text(E.Name) && R.I64(E.Timestamp) && R.Text(E.Text, MaxPayload) && R.Text(E.Json, MaxPayload) &&
           R.Done();
}
} // namespace

ClientResult Client::Connect(const std::string& MachineRoot)
{
    return ConnectSocket(SocketPath(MachineRoot));
}

void UseHostSocket()
{
    standin::syscall::SetConnector(standin::syscall::SocketInMachineRoot(SocketName));
}

ClientResult Client::AudioOpen(bool Exclusive, const std::vector<uint8_t>& WaveFormatEx, uint64_t TotalFrames,
                               std::vector<uint8_t>& StreamFormat, std::string* Link)
{
    Writer W;
    W.U8(Exclusive ? 1 : 0).Bytes(WaveFormatEx.data(), WaveFormatEx.size()).U64(TotalFrames);
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioOpen), W.Data(), Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    std::string L;
    if (!R.Bytes(StreamFormat, 4096) || !R.Text(L) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    if (Link)
        *Link = L;
    return Res;
}

bool Client::AudioData(const void* Data, size_t Bytes)
{
    if (m_Fd < 0)
        return false;
    Writer W;
    W.Bytes(Data, Bytes);
    if (!SendMessage(m_Fd, static_cast<uint16_t>(MessageType::AudioData), W.Data())) {
        Disconnect();
        return false;
    }
    return true;
}

ClientResult Client::AudioFinish()
{
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::AudioFinish), {}, Rest);
}

ClientResult Client::AudioProgress(AudioProgressRecord& Progress)
{
    std::vector<uint8_t> Rest;
    ClientResult Res = Call(static_cast<uint16_t>(MessageType::AudioProgress), {}, Rest);
    if (!Res.Ok())
        return Res;
    Reader R(Rest);
    if (!DecodeProgress(R, Progress) || !R.Done())
        return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
    return Res;
}

ClientResult Client::AudioClose()
{
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::AudioClose), {}, Rest);
}

ClientResult Client::TraceStart(const std::string& Provider, uint8_t Level)
{
    Writer W;
    W.Text(Provider).U8(Level);
    std::vector<uint8_t> Rest;
    return Call(static_cast<uint16_t>(MessageType::TraceStart), W.Data(), Rest);
}

bool Client::NextEvent(TraceEventRecord& Event, std::chrono::milliseconds Timeout)
{
    if (m_Fd < 0)
        return false;
    pollfd P{m_Fd, POLLIN, 0};
    const int r = ::poll(&P, 1, static_cast<int>(Timeout.count()));
    if (r <= 0)
        return false;
    Header H;
    std::vector<uint8_t> Payload;
    if (ReceiveMessage(m_Fd, H, Payload) != ReceiveResult::Ok ||
        H.Type != static_cast<uint16_t>(MessageType::TraceEvent) || !ParseEvent(Payload, Event)) {
        Disconnect();
        return false;
    }
    return true;
}

ClientResult Client::TraceStop(std::vector<TraceEventRecord>* Tail)
{
    if (m_Fd < 0)
        return {StatusGone, "Not connected to the host."};
    const uint16_t Type = static_cast<uint16_t>(MessageType::TraceStop);
    if (!SendMessage(m_Fd, Type, {}))
        return Gone();
    for (;;) {
        Header H;
        std::vector<uint8_t> P;
        if (ReceiveMessage(m_Fd, H, P) != ReceiveResult::Ok)
            return Gone();
        if (H.Type == static_cast<uint16_t>(MessageType::TraceEvent)) {
            TraceEventRecord E;
            if (Tail && ParseEvent(P, E))
                Tail->push_back(std::move(E));
            continue;
        }
        Reader R(P);
        ClientResult Res;
        if (H.Type != (Type | ReplyFlag) || !R.I32(Res.Status) || !R.Text(Res.Message, MaxPayload)) {
            Disconnect();
            return {static_cast<int32_t>(STATUS_INVALID_PARAMETER), "The host's reply is malformed."};
        }
        return Res;
    }
}

} // namespace tshost

#pragma once
// A small WaveRT miniport for the engine's tests, registered through the
// port class stand-in like any driver's: a render pin that takes the stereo
// PCM formats a test lists and proposes one of them, a stream whose position
// follows interrupt time from a 1 ms timer, a four-packet queue fed by
// SetWritePacket, and a record of every byte it plays. Faults a test can
// switch on make its replies broken in the ways a bad driver's would be.
#include <portcls.h>
#include <stdunk.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace aetest {

struct PcmFormat {
    ULONG Rate;
    USHORT ContainerBits;
    USHORT ValidBits;
};

enum class ProposalFault { None, NotWave, ShortReply };

// What the test sets and reads; shared by the filter and its stream.
struct EndpointState {
    std::mutex Lock;
    std::vector<PcmFormat> Accepted{{48000, 32, 24}, {48000, 16, 16}, {44100, 16, 16}, {192000, 32, 24},
                                    {176400, 32, 24}};
    size_t Preferred = 0;
    ProposalFault Fault = ProposalFault::None;
    bool OddBuffer = false; // the buffer's size is given one byte short of what was allocated

    // Stream record.
    std::vector<ULONG> AnnouncedPackets;   // SetWritePacket numbers accepted, in order
    ULONG RefusedPackets = 0;              // SetWritePacket answered STATUS_DATA_OVERRUN
    std::vector<uint8_t> Played;           // every byte the stream played, in order
    ULONG SilentPeriods = 0;               // packet mode and nothing queued at a period start
    ULONGLONG NextAnnouncementLateBy = 0;  // the clock moves on by this (100 ns) before the next packet is queued
    std::vector<KSSTATE> States;           // SetState calls, in order
    ULONG BufferRequests = 0;
    ULONG NotificationsRequested = 0;      // notification count of the last buffer
    size_t RegisteredEvents = 0;
    bool StreamOpen = false;
    ULONG StreamFormatSize = 0;            // the data format the last stream was made with
    ULONG StreamFormatFlags = 0;
};

// Builds the filter, registers it as a subdevice of a new physical device
// and keeps it until destroyed.
class TestEndpoint {
public:
    TestEndpoint();
    ~TestEndpoint();
    EndpointState& State() { return m_State; }
    // Raises KSEVENT_PINCAPS_FORMATCHANGE on the filter.
    void RaiseFormatChange();
    NTSTATUS Status() const { return m_Status; }

private:
    EndpointState m_State;
    PDEVICE_OBJECT m_Device = nullptr;
    PPORT m_Port = nullptr;
    PUNKNOWN m_Miniport = nullptr;
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
};

} // namespace aetest

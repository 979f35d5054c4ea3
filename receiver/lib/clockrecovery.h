#pragma once
// The receiver's DAC and the loop that keeps the sender in step with it.
//
// DacModel: a buffer filled by arriving frames and drained by a DAC that runs
// at the stream's nominal rate times (1 + ppm·1e-6) of the receiver's clock.
// The DAC waits until the buffer holds its target before it starts; running
// dry while the stream is open is an underrun, rising above the capacity an
// overrun (the excess is dropped and the buffer re-centred on its target).
//
// ClockLoop: a proportional-integral loop on the buffer's fill, measured
// against the level the buffer settled at when the DAC started. The fill it
// sees is the envelope of the highest fill of each feedback interval over the
// last second (FillEnvelope), so that late arrivals do not read as a clock. Its output is the trim the sender is asked to apply:
// positive when the DAC runs faster than the sender (the buffer drains), so
// the sender speeds up. Critically damped, with a natural frequency ω of
// 0.05 rad/s by default: a time constant of 20 s. The gains are Kp = 2ω
// (0.1 by default: a buffer 1 ms off its level asks for 100 ppm) and
// Ki = ω² per second. The proportional term acts on the error smoothed over
// 1/(10ω) (2 s by default), so that a few milliseconds of arrival jitter in
// one feedback interval do not read as a clock hundreds of ppm off; the pole
// this adds lies a decade above the loop's own and barely moves its damping.
#include <cstdint>

#include "wire.h"

namespace receiver {

class DacModel {
public:
    void Reset(double rateHz, double ppm, double targetFrames, double capacityFrames, uint64_t nowNs);
    // Consumes what the DAC played up to now.
    void Advance(uint64_t nowNs);
    // nowNs may lie before the last Advance (a datagram read after its
    // arrival): the mean fill then counts the frames from their arrival.
    void Arrive(double frames, uint64_t nowNs);
    // The stream ended: the DAC plays out what is left, and an empty buffer
    // is no longer an underrun.
    void MarkEnded(uint64_t nowNs);

    // Time-weighted mean fill since the last call, then starts a new window.
    // True when the DAC played steadily through the whole window (no
    // pre-buffering, xrun or end), so that the mean can steer the sender.
    bool TakeMeanFill(uint64_t nowNs, double* mean);
    // The highest fill in the window TakeMeanFill just closed: the fill
    // right after the least delayed arrival.
    double WindowPeak() const { return m_LastPeak; }

    bool Configured() const { return m_Rate > 0; }
    bool Running() const { return m_Running; }
    bool Ended() const { return m_Ended; }
    double Fill() const { return m_Fill; }
    double Target() const { return m_Target; }
    double Rate() const { return m_Rate; }
    uint32_t Underruns() const { return m_Underruns; }
    uint32_t Overruns() const { return m_Overruns; }

private:
    double m_Rate = 0;     // nominal frames per second
    double m_DacRate = 0;  // what the DAC really consumes
    double m_Target = 0;
    double m_Capacity = 0;
    double m_Fill = 0;
    bool m_Running = false;
    bool m_Ended = false;
    uint64_t m_LastNs = 0;
    double m_FillArea = 0; // frame·seconds in the current window
    double m_WindowSeconds = 0;
    bool m_WindowSteady = false;
    double m_WindowPeak = 0;
    double m_LastPeak = 0;
    uint32_t m_Underruns = 0;
    uint32_t m_Overruns = 0;
};

// The buffer's fill as the least delayed arrivals of the last Windows
// feedback intervals leave it. A datagram can come late (the sender was
// descheduled, the network queued it) but never early, so the highest fill
// tracks the clocks alone; the mean would read every stretch of late
// arrivals as a clock running fast.
class FillEnvelope {
public:
    static constexpr size_t Windows = 10;
    void Reset() { m_Count = 0; }
    void Add(double peak)
    {
        m_Peaks[m_Next] = peak;
        m_Next = (m_Next + 1) % Windows;
        if (m_Count < Windows)
            ++m_Count;
    }
    bool Full() const { return m_Count == Windows; }
    double Value() const;

private:
    double m_Peaks[Windows] = {};
    size_t m_Next = 0;
    size_t m_Count = 0;
};

class ClockLoop {
public:
    // Loop natural frequency (rad/s), critically damped.
    explicit ClockLoop(double omega = 0.05);
    void Reset();
    // errorSeconds: mean buffer fill minus target, in seconds of audio.
    // Returns the new trim in parts per billion, within ±500,000.
    int32_t Update(double errorSeconds, double dtSeconds);
    int32_t TrimPpb() const { return m_TrimPpb; }

private:
    double m_Kp;
    double m_Ki;
    double m_SmoothSeconds;
    double m_Smoothed = 0; // the error, low-passed for the proportional term
    double m_Integral = 0; // the loop's estimate of the clock ratio error
    int32_t m_TrimPpb = 0;
};

} // namespace receiver

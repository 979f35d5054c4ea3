#include "clockrecovery.h"

#include <algorithm>
#include <cmath>

namespace receiver {

void DacModel::Reset(double rateHz, double ppm, double targetFrames, double capacityFrames, uint64_t nowNs)
{
    *this = DacModel{};
    m_Rate = rateHz;
    m_DacRate = rateHz * (1.0 + ppm * 1e-6);
    m_Target = targetFrames;
    m_Capacity = std::max(capacityFrames, targetFrames);
    m_LastNs = nowNs;
}

void DacModel::Advance(uint64_t nowNs)
{
    if (nowNs <= m_LastNs) {
        return;
    }
    const double dt = static_cast<double>(nowNs - m_LastNs) * 1e-9;
    m_LastNs = nowNs;
    m_WindowSeconds += dt;
    if (!m_Running || m_Ended)
        m_WindowSteady = false;
    if (!m_Running) {
        m_FillArea += m_Fill * dt;
        return;
    }
    const double played = m_DacRate * dt;
    if (played <= m_Fill) {
        m_FillArea += (m_Fill - played / 2) * dt;
        m_Fill -= played;
        return;
    }
    // Ran dry within this step: the area is the triangle down to empty.
    m_FillArea += m_Fill * (m_Fill / m_DacRate) / 2;
    m_Fill = 0;
    m_Running = false;
    m_WindowSteady = false;
    if (!m_Ended)
        ++m_Underruns;
}

void DacModel::Arrive(double frames, uint64_t nowNs)
{
    Advance(nowNs);
    double playedSince = 0;
    if (nowNs < m_LastNs && m_Running) {
        // Arrived before the model's present (time stamped by the kernel,
        // read later): the frames were in the buffer since then, within the
        // current window.
        const double since = std::min(static_cast<double>(m_LastNs - nowNs) * 1e-9, m_WindowSeconds);
        m_FillArea += frames * since;
        playedSince = m_DacRate * since;
    }
    m_Fill += frames;
    // The fill right after it arrived.
    m_WindowPeak = std::max(m_WindowPeak, m_Fill + playedSince);
    if (m_Fill > m_Capacity) {
        ++m_Overruns;
        m_Fill = m_Target;
        m_WindowSteady = false;
    }
    if (!m_Running && m_Fill >= m_Target)
        m_Running = true;
}

void DacModel::MarkEnded(uint64_t nowNs)
{
    Advance(nowNs);
    m_Ended = true;
    m_WindowSteady = false;
    if (m_Fill > 0)
        m_Running = true;
}

bool DacModel::TakeMeanFill(uint64_t nowNs, double* mean)
{
    Advance(nowNs);
    const bool steady = m_WindowSteady && m_WindowSeconds > 0;
    *mean = m_WindowSeconds > 0 ? m_FillArea / m_WindowSeconds : m_Fill;
    m_FillArea = 0;
    m_WindowSeconds = 0;
    m_WindowSteady = m_Running && !m_Ended;
    m_LastPeak = m_WindowPeak;
    m_WindowPeak = m_Fill; // the highest fill of a window is at its start or after an arrival
    return steady;
}

double FillEnvelope::Value() const
{
    double v = m_Peaks[0];
    for (size_t i = 1; i < m_Count; ++i)
        v = std::max(v, m_Peaks[i]);
    return v;
}

ClockLoop::ClockLoop(double omega) : m_Kp(2 * omega), m_Ki(omega * omega), m_SmoothSeconds(0.1 / omega) {}

void ClockLoop::Reset()
{
    m_Smoothed = 0;
    m_Integral = 0;
    m_TrimPpb = 0;
}

int32_t ClockLoop::Update(double errorSeconds, double dtSeconds)
{
    if (!(dtSeconds > 0) || !std::isfinite(errorSeconds))
        return m_TrimPpb;
    constexpr double limit = TessMaxTrimPpb * 1e-9;
    // A full buffer (positive error) asks the sender to slow down.
    m_Integral = std::clamp(m_Integral - m_Ki * errorSeconds * dtSeconds, -limit, limit);
    m_Smoothed += (errorSeconds - m_Smoothed) * dtSeconds / (m_SmoothSeconds + dtSeconds);
    const double ratio = std::clamp(m_Integral - m_Kp * m_Smoothed, -limit, limit);
    m_TrimPpb = static_cast<int32_t>(std::lround(ratio * 1e9));
    return m_TrimPpb;
}

} // namespace receiver

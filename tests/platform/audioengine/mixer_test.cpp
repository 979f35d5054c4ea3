// Shared mode's mix: samples to float and back, clients in every format
// taken to the mix format, rates through the resampler, and the lone
// client in the mix format that passes unchanged.
#include <standin/audioengine.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace standin::audioengine {
namespace {

// Interleaved float frames written in Format (FromFloat is checked on its
// own below, so building inputs with it is fair).
std::vector<uint8_t> Encode(const WaveFormat& Format, const std::vector<float>& Samples)
{
    std::vector<uint8_t> Out(Samples.size() / Format.Channels() * Format.BlockAlign());
    FromFloat(Format, Samples.data(), ULONG(Samples.size() / Format.Channels()), Out.data());
    return Out;
}

std::vector<float> Sine(ULONG Rate, USHORT Channels, double Hz, double Amplitude, size_t Frames)
{
    std::vector<float> Out;
    for (size_t f = 0; f < Frames; ++f)
        for (USHORT c = 0; c < Channels; ++c)
            Out.push_back(float(Amplitude * std::sin(2 * std::numbers::pi * Hz * double(f) / Rate)));
    return Out;
}

// Frames of the mix, read a period at a time as the stream reads it.
std::vector<float> Mix(Mixer& M, size_t Frames)
{
    const WaveFormat& F = M.Format();
    std::vector<uint8_t> Bytes(Frames * F.BlockAlign());
    const ULONG Period = F.Rate() / 100;
    for (size_t At = 0; At < Frames; At += Period)
        EXPECT_EQ(M.Read(Bytes.data() + At * F.BlockAlign(), ULONG(std::min<size_t>(Period, Frames - At))),
                  ULONG(std::min<size_t>(Period, Frames - At)));
    std::vector<float> Out(Frames * F.Channels());
    ToFloat(F, Bytes.data(), ULONG(Frames), Out.data(), F.Channels());
    return Out;
}

// The frequency of channel 0 from the first and last upward zero crossings,
// placed between samples by linear interpolation.
double Frequency(const std::vector<float>& S, USHORT Channels, ULONG Rate, size_t Skip)
{
    double First = -1, Last = -1;
    size_t Count = 0;
    for (size_t f = Skip + 1; f < S.size() / Channels; ++f) {
        const double a = S[(f - 1) * Channels], b = S[f * Channels];
        if (a < 0 && b >= 0) {
            const double t = double(f - 1) + a / (a - b);
            if (First < 0)
                First = t;
            Last = t;
            ++Count;
        }
    }
    return Count > 1 ? double(Count - 1) * Rate / (Last - First) : 0;
}

TEST(SampleConversion, IntegersSurviveFloatExactlyUpTo24BitsAndSaturate)
{
    const struct {
        WaveFormat Format;
        int64_t Low, High; // full scale of the valid bits
    } Cases[] = {
        {WaveFormat::PlainPcm(48000, 1, 8), -128, 127},
        {WaveFormat::PlainPcm(48000, 1, 16), -32768, 32767},
        {WaveFormat::PlainPcm(48000, 1, 24), -(1 << 23), (1 << 23) - 1},
        {WaveFormat::Pcm(48000, 1, 32, 24), -(1 << 23), (1 << 23) - 1},
    };
    std::mt19937 Rng(3);
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Format.Describe());
        // Every extreme and many values between, through float and back.
        std::vector<uint8_t> In(1000 * C.Format.BlockAlign());
        for (size_t i = 0; i < In.size(); ++i)
            In[i] = uint8_t(Rng());
        const int Shift = C.Format.ContainerBits() - C.Format.ValidBits();
        for (size_t i = 0; i < In.size(); i += C.Format.BlockAlign())
            if (Shift)
                In[i] = 0; // the bits below the valid ones are zero
        std::vector<float> F(1000);
        ToFloat(C.Format, In.data(), 1000, F.data(), 1);
        std::vector<uint8_t> Out(In.size());
        FromFloat(C.Format, F.data(), 1000, Out.data());
        EXPECT_EQ(Out, In);

        // Past full scale clips at it, both ways; it never wraps round.
        const float Loud[2] = {1.7f, -3.0f};
        std::vector<uint8_t> Clipped(2 * C.Format.BlockAlign());
        FromFloat(C.Format, Loud, 2, Clipped.data());
        float Back[2];
        ToFloat(C.Format, Clipped.data(), 2, Back, 1);
        EXPECT_EQ(std::lround(double(Back[0]) * double(-C.Low)), C.High);
        EXPECT_EQ(std::lround(double(Back[1]) * double(-C.Low)), C.Low);
    }
}

TEST(Mixer, ClientsInEveryFormatAreTakenToTheMixAndSummed)
{
    const WaveFormat MixFormat = WaveFormat::Pcm(48000, 2, 32, 24);
    const struct {
        WaveFormat Format;
    } Cases[] = {
        {WaveFormat::PlainPcm(48000, 2, 8)},  {WaveFormat::PlainPcm(48000, 1, 16)},
        {WaveFormat::PlainPcm(48000, 2, 24)}, {WaveFormat::Pcm(48000, 2, 32, 32)},
        {WaveFormat::Float(48000, 2, 32)},    {WaveFormat::Float(48000, 1, 64)},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Format.Describe());
        // The client plays a constant a quarter of full scale under a
        // second client at an eighth, in the mix format.
        const size_t Frames = 4800;
        MemorySource A(Encode(C.Format, std::vector<float>(Frames * C.Format.Channels(), 0.25f)), C.Format.BlockAlign());
        MemorySource B(Encode(MixFormat, std::vector<float>(Frames * 2, -0.125f)), MixFormat.BlockAlign());
        Mixer M(MixFormat, 16, 480);
        std::shared_ptr<MixClient> Ca, Cb;
        ASSERT_TRUE(M.Add(C.Format, A, Ca).Ok());
        ASSERT_TRUE(M.Add(MixFormat, B, Cb).Ok());
        Ca->SetReady();
        Cb->SetReady();
        const auto Out = Mix(M, Frames + 480);
        // 8-bit steps are 1/128: a quarter is exact in every width.
        EXPECT_FLOAT_EQ(Out[0], 0.125f);
        EXPECT_FLOAT_EQ(Out[1], 0.125f) << "mono plays on both channels";
        EXPECT_FLOAT_EQ(Out[(Frames - 1) * 2 + 1], 0.125f);
        EXPECT_FLOAT_EQ(Out[Frames * 2], 0.0f) << "after both ended: silence";
        EXPECT_TRUE(Ca->Ended() && Cb->Ended());
        EXPECT_EQ(Ca->MixEnd() - Ca->MixStart(), Frames);
    }
}

TEST(Mixer, ALoneClientInTheMixFormatArrivesBitExactAndAQuietOneHoldsUpNobody)
{
    for (const WaveFormat& F : {WaveFormat::Pcm(48000, 2, 32, 32), WaveFormat::Pcm(48000, 2, 32, 24),
                                WaveFormat::PlainPcm(44100, 2, 16)}) {
        SCOPED_TRACE(F.Describe());
        std::mt19937 Rng(F.ValidBits());
        const ULONG Period = F.Rate() / 100;
        std::vector<uint8_t> Bytes(10 * Period * F.BlockAlign());
        for (auto& b : Bytes)
            b = uint8_t(Rng());
        if (F.ValidBits() == 24)
            for (size_t i = 0; i < Bytes.size(); i += 4)
                Bytes[i] = 0;
        MemorySource Loud(Bytes, F.BlockAlign());
        // A client that never becomes ready (it has sent nothing yet).
        MemorySource Quiet({}, F.BlockAlign());
        Mixer M(F, 16, F.Rate() / 100);
        std::shared_ptr<MixClient> C, Q;
        ASSERT_TRUE(M.Add(F, Loud, C).Ok());
        ASSERT_TRUE(M.Add(F, Quiet, Q).Ok());
        C->SetReady();
        std::vector<uint8_t> Out(Bytes.size());
        for (size_t At = 0; At < Out.size(); At += size_t(Period) * F.BlockAlign())
            M.Read(Out.data() + At, Period);
        EXPECT_TRUE(Out == Bytes);
        EXPECT_FALSE(Q->Ended());
    }
}

TEST(Mixer, OtherRatesAreResampledAtTheirFrequencyAndLevel)
{
    const WaveFormat MixFormat = WaveFormat::Pcm(48000, 2, 32, 24);
    const WaveFormat In = WaveFormat::PlainPcm(44100, 2, 16);
    const size_t Frames = 44100;
    MemorySource S(Encode(In, Sine(44100, 2, 1000.0, 0.5, Frames)), In.BlockAlign());
    Mixer M(MixFormat, 16, 480);
    std::shared_ptr<MixClient> C;
    ASSERT_TRUE(M.Add(In, S, C).Ok());
    C->SetReady();
    const auto Out = Mix(M, 48000 + 4800);
    ASSERT_TRUE(C->Ended());
    // Every input frame comes out as 48/44.1 of one, give or take the filter.
    EXPECT_NEAR(double(C->MixEnd() - C->MixStart()), 48000.0, 2.0);
    EXPECT_NEAR(Frequency(Out, 2, 48000, 480), 1000.0, 0.1);
    float Peak = 0;
    for (size_t i = 4800; i < 40000 * 2; ++i)
        Peak = std::max(Peak, std::fabs(Out[i]));
    EXPECT_NEAR(Peak, 0.5, 0.005);
}

TEST(Mixer, TheBoundOnClientsHolds)
{
    const WaveFormat F = WaveFormat::Pcm(48000, 2, 32, 24);
    MemorySource S({}, F.BlockAlign());
    Mixer M(F, 2, 480);
    std::shared_ptr<MixClient> A, B, C;
    ASSERT_TRUE(M.Add(F, S, A).Ok());
    ASSERT_TRUE(M.Add(F, S, B).Ok());
    const Result R = M.Add(F, S, C);
    EXPECT_FALSE(R.Ok());
    EXPECT_NE(R.Message.find("already mixes 2"), std::string::npos) << R.Message;
    M.Remove(A);
    EXPECT_TRUE(M.Add(F, S, C).Ok());
}

} // namespace
} // namespace standin::audioengine

// Shared mode: clients in their own formats, converted to the mix format and
// summed in 32-bit float, as the engine mixes what programs play.
#include <standin/audioengine.h>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace standin::audioengine {
namespace {

// The sample at P of a little-endian integer container, as a signed value
// of its valid bits.
int64_t IntegerSample(const BYTE* P, USHORT ContainerBits, USHORT ValidBits)
{
    // For example, byte 0x80 gives 0 and byte 0x00 gives -128.
    if (ContainerBits == 8)
        return int64_t(P[0]) - 128; // 8-bit PCM is unsigned
    uint32_t raw = 0;
    for (USHORT b = 0; b < ContainerBits / 8; ++b)
        raw |= uint32_t(P[b]) << (8 * b);
    // Left-justify in 32 bits, then shift the unused low bits out with the sign.
    const int32_t top = int32_t(raw << (32 - ContainerBits));
    // For example, with 24 valid bits in a 24-bit container, raw 0x800000 shifts to 0x80000000 and
    // back down to -8388608. With 24 in 32, raw 0x7FFFFF00 gives 8388607.
    return int64_t(top) >> (32 - ValidBits);
}

void PutInteger(BYTE* P, int64_t Value, USHORT ContainerBits, USHORT ValidBits)
{
    if (ContainerBits == 8) {
        P[0] = BYTE(Value + 128);
        return;
    }
    // The value's valid bits go to the top of the container with zero padding below. For example,
    // -1 with 24 valid bits in 32 is written as 0xFFFFFF00.
    const uint32_t raw = uint32_t(Value) << (ContainerBits - ValidBits);
    for (USHORT b = 0; b < ContainerBits / 8; ++b)
        P[b] = BYTE(raw >> (8 * b));
}

// The same samples at the same rate: what a client gives can be copied.
bool SameSamples(const WaveFormat& A, const WaveFormat& B)
{
    // Tag and subformat are not compared, so a plain and an extensible format carrying the same
    // samples count as the same, and the lone-client copy still applies.
    return A.Rate() == B.Rate() && A.Channels() == B.Channels() && A.ContainerBits() == B.ContainerBits() &&
           A.ValidBits() == B.ValidBits() && A.IsFloat() == B.IsFloat();
}

} // namespace

void ToFloat(const WaveFormat& Format, const BYTE* In, ULONG Frames, float* Out, USHORT OutChannels)
{
    const USHORT channels = Format.Channels();
    const USHORT container = Format.ContainerBits();
    const USHORT sampleBytes = container / 8;
    const USHORT valid = Format.ValidBits();
    const bool isFloat = Format.IsFloat();
    // The scale is 2^-(valid-1). With 16 valid bits it is 1/32768, so -32768 maps to -1.0 and
    // 32767 to just under 1.0.
    const double scale = isFloat ? 1.0 : std::ldexp(1.0, -(valid - 1));
    for (ULONG f = 0; f < Frames; ++f) {
        const BYTE* frame = In + size_t(f) * Format.BlockAlign();
        for (USHORT c = 0; c < OutChannels; ++c) {
            // A mono source feeds every output channel from its sample 0. Otherwise output channel
            // c reads source channel c, and channels beyond the source's count stay 0.
            const USHORT from = channels == 1 ? 0 : c;
            float v = 0.0f;
            if (from < channels) {
                const BYTE* p = frame + size_t(from) * sampleBytes;
                if (isFloat && container == 32) {
                    std::memcpy(&v, p, sizeof(v));
                } else if (isFloat) {
                    double d;
                    std::memcpy(&d, p, sizeof(d));
                    v = float(d);
                } else {
                    v = float(double(IntegerSample(p, container, valid)) * scale);
                }
            }
            *Out++ = v;
        }
    }
}

void FromFloat(const WaveFormat& Format, const float* In, ULONG Frames, BYTE* Out)
{
    const USHORT container = Format.ContainerBits();
    const USHORT sampleBytes = container / 8;
    const USHORT valid = Format.ValidBits();
    const size_t samples = size_t(Frames) * Format.Channels();
    if (Format.IsFloat()) {
        for (size_t i = 0; i < samples; ++i, Out += sampleBytes) {
            if (container == 32) {
                std::memcpy(Out, &In[i], sizeof(float));
            } else {
                const double d = In[i];
                std::memcpy(Out, &d, sizeof(d));
            }
        }
        return;
    }
    // With 16 valid bits, full is 32768 and top 32767. So 1.0 becomes 32768, which is clipped to
    // 32767, while -1.0 stays at -32768.
    const double full = std::ldexp(1.0, valid - 1);
    const double top = full - 1.0;
    for (size_t i = 0; i < samples; ++i, Out += sampleBytes) {
        double v = std::nearbyint(double(In[i]) * full);
        // Saturate: a mix past full scale clips, it never wraps round.
        if (!(v <= top))
            v = std::isnan(v) ? 0.0 : top;
        else if (v < -full)
            v = -full;
        PutInteger(Out, int64_t(v), container, valid);
    }
}

MixClient::MixClient(const WaveFormat& Format, Source& Source, const WaveFormat& Mix, ULONG MaxFrames)
    : m_Format(Format)
    , m_Source(Source)
{
    Build(Mix, MaxFrames);
}

void MixClient::Build(const WaveFormat& Mix, ULONG MaxFrames)
{
    // Build runs again from Reformat. The old resampler goes first, so if the client's rate now
    // equals the mix rate, no resampler is left.
    if (m_Resampler)
        soxr_delete(static_cast<soxr_t>(m_Resampler));
    m_Resampler = nullptr;
    m_Channels = Mix.Channels();
    m_MaxFrames = MaxFrames;
    ULONG inFrames = MaxFrames;
    if (m_Format.Rate() != Mix.Rate()) {
        // The most input one output block can ask for, with room for the
        // filter's start.
        inFrames = ULONG(ULONG64(MaxFrames) * m_Format.Rate() / Mix.Rate()) + 64;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        soxr_t resampler = soxr_create(m_Format.Rate(), Mix.Rate(), m_Channels, &error, &io, &quality, nullptr);
        // When soxr cannot create the resampler, m_Resampler stays null, and Mixer::Add refuses
        // the client because its rate differs from the mix rate.
        if (resampler != nullptr && error == nullptr) {
            // soxr pulls input through Supply, asking at most inFrames at a time, and m_Bytes and
            // m_In are sized for that.
            soxr_set_input_fn(resampler, &MixClient::Supply, this, inFrames);
            m_Resampler = resampler;
        } else if (resampler != nullptr) {
            soxr_delete(resampler);
        }
    }
    m_Bytes.resize(size_t(inFrames) * m_Format.BlockAlign());
    m_In.resize(size_t(inFrames) * m_Channels);
    m_Out.resize(size_t(MaxFrames) * m_Channels);
}

MixClient::~MixClient()
{
    if (m_Resampler)
        soxr_delete(static_cast<soxr_t>(m_Resampler));
}

ULONG MixClient::Pull(float* Out, ULONG Frames)
{
    if (m_SourceEnded)
        return 0;
    // The read is capped at what m_Bytes holds, whatever the caller asked for.
    const ULONG capacity = ULONG(m_Bytes.size() / m_Format.BlockAlign());
    Frames = std::min(Frames, capacity);
    ULONG got = m_Source.Read(m_Bytes.data(), Frames);
    got = std::min(got, Frames); // a source that claims more than it was asked for
    m_Pulled.fetch_add(got);
    // A short read ends the source for good: later calls return 0 without calling Read again.
    if (got < Frames)
        m_SourceEnded = true;
    ToFloat(m_Format, m_Bytes.data(), got, Out, m_Channels);
    return got;
}

size_t MixClient::Supply(void* State, const void** Data, size_t Frames)
{
    auto* self = static_cast<MixClient*>(State);
    // Data set and 0 frames: the input has ended, and the filter's tail
    // comes out.
    *Data = self->m_In.data();
    // Pull writes the floats straight into m_In, the buffer *Data points at. The request is capped
    // at m_In's frame capacity.
    return self->Pull(self->m_In.data(), ULONG(std::min<size_t>(Frames, self->m_In.size() / self->m_Channels)));
}

bool MixClient::AddInto(float* Sum, ULONG Frames, ULONG64 Position)
{
    // A client that is not yet ready adds nothing but returns true, so it stays in the mix. An
    // ended client returns false.
    if (m_Ended.load() || !m_Ready.load())
        return !m_Ended.load();
    // The mix position of the first block the client joins becomes its MixStart.
    if (!m_Started.load()) {
        m_MixStart.store(Position);
        m_Started.store(true);
    }
    Frames = std::min(Frames, m_MaxFrames);
    const ULONG got = m_Resampler ? ULONG(soxr_output(static_cast<soxr_t>(m_Resampler), m_Out.data(), Frames))
                                  : Pull(m_Out.data(), Frames);
    const size_t samples = size_t(got) * m_Channels;
    for (size_t i = 0; i < samples; ++i)
        Sum[i] += m_Out[i];
    // A block that came back short is taken as the end. For example, if 100 of 480 frames came in
    // the block at position 9600, MixEnd becomes 9700.
    if (got < Frames) {
        m_MixEnd.store(Position + got);
        m_Ended.store(true);
        return false;
    }
    return true;
}

Mixer::Mixer(const WaveFormat& MixFormat, ULONG MaxClients, ULONG MaxFrames)
    : m_Format(MixFormat)
    , m_MaxClients(MaxClients)
    , m_MaxFrames(std::max<ULONG>(MaxFrames, 1))
    , m_Sum(size_t(m_MaxFrames) * MixFormat.Channels())
{
}

Mixer::~Mixer() = default;

Result Mixer::Add(const WaveFormat& Format, Source& Source, std::shared_ptr<MixClient>& Out)
{
    // These checks keep Pull's division by BlockAlign and Build's division by the mix rate away
    // from zero.
    if (Format.BlockAlign() == 0 || Format.Rate() == 0 || Format.Channels() == 0)
        return Result::Failure(STATUS_INVALID_PARAMETER, "a client format without frames");
    // The client and its resampler are built before m_Lock is taken, so the engine's Read is not
    // held up while they are made.
    std::shared_ptr<MixClient> client(new MixClient(Format, Source, m_Format, m_MaxFrames));
    if (Format.Rate() != m_Format.Rate() && client->m_Resampler == nullptr)
        return Result::Failure(STATUS_NOT_SUPPORTED, "no resampler from " + std::to_string(Format.Rate()) +
                                                         " Hz to " + std::to_string(m_Format.Rate()) + " Hz");
    std::lock_guard guard(m_Lock);
    if (m_Clients.size() >= m_MaxClients)
        return Result::Failure(STATUS_INSUFFICIENT_RESOURCES,
                               "the endpoint already mixes " + std::to_string(m_Clients.size()) + " programs");
    m_Clients.push_back(client);
    Out = std::move(client);
    return Result::Success();
}

void Mixer::Remove(const std::shared_ptr<MixClient>& Client)
{
    // The client is moved into gone, so its last reference here is dropped only after the guard's
    // scope has released m_Lock.
    std::shared_ptr<MixClient> gone;
    {
        std::lock_guard guard(m_Lock);
        const auto it = std::find(m_Clients.begin(), m_Clients.end(), Client);
        if (it == m_Clients.end())
            return;
        gone = std::move(*it);
        m_Clients.erase(it);
    }
    // The resampler is freed here, outside the engine's lock.
}

void Mixer::Reformat(const WaveFormat& MixFormat, ULONG MaxFrames)
{
    std::lock_guard guard(m_Lock);
    m_Format = MixFormat;
    m_MaxFrames = std::max<ULONG>(MaxFrames, 1);
    m_Sum.assign(size_t(m_MaxFrames) * MixFormat.Channels(), 0.0f);
    m_Position.store(0);
    for (const auto& c : m_Clients) {
        if (c->m_Started.load()) {
            // Whatever it gave the old stream is behind it now, played or
            // left in the endpoint's buffer.
            c->m_PlayedBefore.store(c->m_Pulled.load());
            c->m_MixStart.store(0);
            if (c->m_Ended.load())
                c->m_MixEnd.store(0);
        }
        // Every client is rebuilt, including those that have not started, so each one's resampler
        // and buffers match the new mix.
        c->Build(MixFormat, m_MaxFrames);
    }
}

size_t Mixer::Clients() const
{
    std::lock_guard guard(m_Lock);
    return m_Clients.size();
}

ULONG Mixer::Read(BYTE* Destination, ULONG Frames)
{
    std::lock_guard guard(m_Lock);
    const ULONG blockAlign = m_Format.BlockAlign();
    ULONG done = 0;
    while (done < Frames) {
        const ULONG n = std::min(Frames - done, m_MaxFrames);
        BYTE* out = Destination + size_t(done) * blockAlign;
        const ULONG64 position = m_Position.load();
        MixClient* lone = nullptr;
        size_t playing = 0;
        for (const auto& c : m_Clients) {
            // Only clients that are ready and have not ended count as playing.
            if (!c->Ended() && c->m_Ready.load()) {
                ++playing;
                lone = c.get();
            }
        }
        // The bypass needs exactly one playing client with no resampler and the same samples as
        // the mix. Anything else goes through the float sum.
        if (playing == 1 && lone->m_Resampler == nullptr && SameSamples(lone->Format(), m_Format)) {
            // One program in the mix format: its bytes as they are.
            if (!lone->m_Started.load()) {
                lone->m_MixStart.store(position);
                lone->m_Started.store(true);
            }
            // Like Pull, this never reads again from an ended source and never counts more frames
            // than were asked for.
            ULONG got = lone->m_SourceEnded ? 0 : std::min(lone->m_Source.Read(out, n), n);
            lone->m_Pulled.fetch_add(got);
            if (got < n) {
                lone->m_SourceEnded = true;
                lone->m_MixEnd.store(position + got);
                lone->m_Ended.store(true);
                // The rest of the block is zeroed, so Read still gives the full Frames.
                std::memset(out + size_t(got) * blockAlign, 0, size_t(n - got) * blockAlign);
            }
        } else {
            // Only the samples for these n frames are cleared, which is all that AddInto and
            // FromFloat use.
            std::fill_n(m_Sum.begin(), size_t(n) * m_Format.Channels(), 0.0f);
            for (const auto& c : m_Clients)
                c->AddInto(m_Sum.data(), n, position);
            FromFloat(m_Format, m_Sum.data(), n, out);
        }
        m_Position.store(position + n);
        done += n;
    }
    // Read always returns Frames: the mix never ends and plays silence when no client gives
    // frames.
    return Frames;
}

} // namespace standin::audioengine

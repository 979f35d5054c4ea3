// Finding the render endpoint, its formats, opening it shared and exclusive,
// and the format-change event.
#include "audioengine_fixture.h"

namespace aetest {
namespace {

// OpenEndpoint already expects exactly one render endpoint, so a null result here means that
// enumeration or Endpoint::Open failed and the later checks would be meaningless.
TEST_F(EngineTest, FindsTheRenderPinAndItsPreferredFormat)
{
    auto endpoint = OpenEndpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->RenderPin(), 0u);
    const ae::WaveFormat& mix = endpoint->MixFormat();
    EXPECT_EQ(mix.Rate(), 48000u);
    EXPECT_EQ(mix.ContainerBits(), 32);
    EXPECT_EQ(mix.ValidBits(), 24);
    EXPECT_EQ(mix.Channels(), 2);
    EXPECT_TRUE(mix.HasAttributes()); // proposed for the default mode
    // Format-change support is read at open time; the format-change test below relies on it being
    // on.
    EXPECT_TRUE(endpoint->FormatChangeEnabled());

    {
        // The test device's state is changed under its own lock, and ReadPreferredFormat must then
        // ask the pin again instead of returning the MixFormat cached at open.
        std::lock_guard guard(State().Lock);
        State().Preferred = 3;
    }
    ae::WaveFormat reread;
    ASSERT_TRUE(endpoint->ReadPreferredFormat(reread).Ok());
    EXPECT_EQ(reread.Rate(), 192000u);
}

TEST_F(EngineTest, ProposesFormatsToThePin)
{
    auto endpoint = OpenEndpoint();
    ASSERT_TRUE(endpoint);
    struct Case {
        ae::WaveFormat Format;
        NTSTATUS Expected;
    } cases[] = {
        {ae::WaveFormat::Pcm(48000, 2, 32, 24), STATUS_SUCCESS},
        {ae::WaveFormat::PlainPcm(44100, 2, 16), STATUS_SUCCESS},
        {ae::WaveFormat::Pcm(44100, 2, 16, 16), STATUS_SUCCESS},
        {ae::WaveFormat::Pcm(96000, 2, 24, 24), STATUS_NO_MATCH},
        {ae::WaveFormat::Pcm(48000, 6, 32, 24), STATUS_NO_MATCH},
    };
    // Each case runs TestFormat only, so no stream is opened; formats the pin rejects must come
    // back as STATUS_NO_MATCH rather than some other error.
    for (const Case& c : cases) {
        const ae::Result r = endpoint->TestFormat(c.Format);
        EXPECT_EQ(r.Status, c.Expected) << c.Format.Describe();
        // Only refusals carry a message worth checking, and it must name the rejected format in
        // the same Describe text used for the trace.
        if (!r.Ok()) {
            EXPECT_NE(r.Message.find(c.Format.Describe()), std::string::npos) << r.Message;
        }
    }
}

// Shared mode ignores StreamOptions::Format and opens the endpoint's mix format, so the device
// should record the extensible format size and the attributes flag that the proposal carried.
TEST_F(EngineTest, SharedModeOpensThePreferredFormatWithItsMode)
{
    auto endpoint = OpenEndpoint();
    ASSERT_TRUE(endpoint);
    // An empty source is enough, since only the open is checked and nothing is played.
    ae::MemorySource silence({}, 8);
    ae::StreamOptions options;
    options.Format = ae::WaveFormat::PlainPcm(44100, 2, 16); // ignored in shared mode
    std::unique_ptr<ae::RenderStream> stream;
    const ae::Result r = endpoint->OpenStream(silence, options, stream);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_TRUE(stream->Format().SameAudio(endpoint->MixFormat()));
    std::lock_guard guard(State().Lock);
    EXPECT_TRUE(State().StreamOpen);
    EXPECT_EQ(State().StreamFormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    EXPECT_EQ(State().StreamFormatFlags, ULONG(KSDATAFORMAT_ATTRIBUTES));
}

TEST_F(EngineTest, ExclusiveModeOpensExactlyTheApplicationsFormatOrRefuses)
{
    auto endpoint = OpenEndpoint();
    ASSERT_TRUE(endpoint);
    ae::MemorySource silence({}, 4);
    ae::StreamOptions options;
    options.Share = ae::ShareMode::Exclusive;

    options.Format = ae::WaveFormat::PlainPcm(44100, 2, 16);
    std::unique_ptr<ae::RenderStream> stream;
    ae::Result r = endpoint->OpenStream(silence, options, stream);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(stream->Format().Rate(), 44100u);
    {
        std::lock_guard guard(State().Lock);
        // In exclusive mode the application's plain format goes to the pin as a WAVEFORMATEX with
        // no attributes flag, unlike the shared case above.
        EXPECT_EQ(State().StreamFormatSize, sizeof(KSDATAFORMAT_WAVEFORMATEX)); // the plain format, as given
        EXPECT_EQ(State().StreamFormatFlags, 0u);
    }
    // Destroying the stream closes the pin on the device, so the refusal below starts from a
    // closed state.
    stream.reset();
    EXPECT_FALSE(State().StreamOpen);

    // A format the pin does not take: a refusal, and no fallback to another.
    options.Format = ae::WaveFormat::Pcm(96000, 2, 24, 24);
    r = endpoint->OpenStream(silence, options, stream);
    EXPECT_EQ(r.Status, STATUS_NO_MATCH);
    EXPECT_NE(r.Message.find("exclusive mode refused"), std::string::npos) << r.Message;
    EXPECT_NE(r.Message.find("96000 Hz"), std::string::npos) << r.Message;
    // A refused open leaves the out pointer null and opens nothing on the device.
    EXPECT_FALSE(stream);
    EXPECT_FALSE(State().StreamOpen);

    // A default-constructed WaveFormat is rejected with STATUS_INVALID_PARAMETER.
    options.Format = ae::WaveFormat();
    EXPECT_EQ(endpoint->OpenStream(silence, options, stream).Status, STATUS_INVALID_PARAMETER);
}

TEST_F(EngineTest, FormatChangeEventMakesTheEngineRereadThePreferredFormat)
{
    auto endpoint = OpenEndpoint();
    ASSERT_TRUE(endpoint);
    // FormatChanged reports true once per raised event, so it must read false before any event is
    // raised.
    EXPECT_FALSE(endpoint->FormatChanged());

    {
        std::lock_guard guard(State().Lock);
        State().Preferred = 4; // 176.4 kHz, 24 in 32
    }
    Device().RaiseFormatChange();
    ae::Result reread;
    // When given a Result, FormatChanged also reports how the reread of the preferred format went,
    // and it updates MixFormat.
    ASSERT_TRUE(endpoint->FormatChanged(&reread));
    EXPECT_TRUE(reread.Ok()) << reread.Message;
    EXPECT_EQ(endpoint->MixFormat().Rate(), 176400u);
    EXPECT_FALSE(endpoint->FormatChanged()); // once per change

    // The next shared stream plays the new format.
    ae::MemorySource silence({}, 8);
    std::unique_ptr<ae::RenderStream> stream;
    // Default options mean shared mode, so the new stream should pick up the reread mix format.
    ASSERT_TRUE(endpoint->OpenStream(silence, {}, stream).Ok());
    EXPECT_EQ(stream->Format().Rate(), 176400u);
}

TEST_F(EngineTest, BrokenProposalsGiveAStatusAndLeaveNothingOpen)
{
    // The count of open kernel-streaming handles is taken before any faulty open, so each failing
    // Endpoint::Open must close everything it opened.
    const size_t handlesBefore = standin::ks::OpenHandles();
    struct Case {
        ProposalFault Fault;
        NTSTATUS Expected;
    } cases[] = {
        {ProposalFault::NotWave, STATUS_NOT_SUPPORTED},
        {ProposalFault::ShortReply, STATUS_INVALID_BUFFER_SIZE},
    };
    const auto found = ae::RenderEndpoints();
    ASSERT_EQ(found.size(), 1u);
    for (const Case& c : cases) {
        {
            std::lock_guard guard(State().Lock);
            State().Fault = c.Fault;
        }
        // A fresh pointer for each case; a failed open must leave it null.
        std::unique_ptr<ae::Endpoint> endpoint;
        const ae::Result r = ae::Endpoint::Open(found[0].SymbolicLink, endpoint);
        EXPECT_EQ(r.Status, c.Expected) << r.Message;
        EXPECT_NE(r.Message.find("proposed a format"), std::string::npos) << r.Message;
        EXPECT_FALSE(endpoint);
        EXPECT_EQ(standin::ks::OpenHandles(), handlesBefore);
    }
}

TEST_F(EngineTest, AnEndpointThatIsGoneIsNotFound)
{
    // The symbolic link names no registered device, so Open has to fail and leave the pointer
    // empty.
    std::unique_ptr<ae::Endpoint> endpoint;
    const ae::Result r = ae::Endpoint::Open(L"\\\\?\\ROOT#MEDIA#9999#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\Wave",
                                            endpoint);
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(endpoint);
}

} // namespace
} // namespace aetest

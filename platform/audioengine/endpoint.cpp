// Finding a render endpoint, its render pin and formats, and the format-change
// event, as Windows' audio engine does before it plays.
#include "ksrequest.h"

#include <standin/portcls.h>

#include <cstring>

namespace standin::audioengine {

using detail::Named;

namespace {

// No real filter has more pins; a larger count is a broken reply.
constexpr ULONG MostPins = 256;
// Largest proposed format (with its attribute list) taken from a filter.
constexpr ULONG MostFormatBytes = 4096;

} // namespace

// Each render interface is kept when some audio interface shares its instance and reference
// string; the break adds each render interface at most once, in the render list's order.
std::vector<EndpointInfo> RenderEndpoints()
{
    // A render endpoint stands in both classes under one device instance and
    // reference string.
    const auto render = standin::io::InterfacesOfClass(KSCATEGORY_RENDER);
    const auto audio = standin::io::InterfacesOfClass(KSCATEGORY_AUDIO);
    std::vector<EndpointInfo> found;
    for (const auto& r : render) {
        for (const auto& a : audio) {
            if (a.InstanceId == r.InstanceId && a.ReferenceString == r.ReferenceString) {
                found.push_back({r.SymbolicLink, r.InstanceId, r.ReferenceString});
                break;
            }
        }
    }
    return found;
}

Result Endpoint::Open(std::wstring_view SymbolicLink, std::unique_ptr<Endpoint>& Out)
{
    // Out is assigned only after every step succeeds; on any earlier return this pointer destroys
    // the partial endpoint and its destructor releases what was opened.
    std::unique_ptr<Endpoint> endpoint(new Endpoint);
    const NTSTATUS status = standin::ks::OpenFilter(SymbolicLink, &endpoint->m_Filter);
    if (!NT_SUCCESS(status)) {
        // Cleared so the destructor does not close a filter that never opened.
        endpoint->m_Filter = nullptr;
        return Result::Failure(status, "cannot open the endpoint's filter (" + StatusText(status) + ")");
    }
    // The pin has to be known first, because the preferred format is asked of that pin.
    Result r = endpoint->FindRenderPin();
    if (!r.Ok())
        return r;
    r = endpoint->ReadPreferredFormat(endpoint->m_MixFormat);
    if (!r.Ok())
        return r;
    // Without the event the endpoint still plays; formats are then read at open only.
    endpoint->EnableFormatChange();
    Out = std::move(endpoint);
    return Result::Success();
}

Endpoint::~Endpoint()
{
    // The event is disabled before its handle and the filter are closed, the reverse of the order
    // they were set up.
    if (m_FormatEventEnabled) {
        ULONG returned = 0;
        standin::ks::DeviceIoControl(m_Filter, IOCTL_KS_DISABLE_EVENT, &m_FormatEventData,
                                     sizeof(m_FormatEventData), nullptr, 0, &returned);
    }
    if (m_FormatEvent)
        standin::ks::CloseEventHandle(m_FormatEvent);
    if (m_Filter)
        standin::ks::Close(m_Filter);
}

Result Endpoint::FindRenderPin()
{
    ULONG pins = 0;
    Result r = detail::GetValue(m_Filter, Named{"KSPROPERTY_PIN_CTYPES"}, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, pins);
    if (!r.Ok())
        return r;
    // The count is bounded before the loop, which makes two requests per pin.
    if (pins > MostPins)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE, "the filter reports " + std::to_string(pins) + " pins");
    // The first pin that takes data in as a sink wins; a failed query on any earlier pin ends the
    // search with that failure.
    for (ULONG pin = 0; pin < pins; ++pin) {
        KSPIN_DATAFLOW flow = {};
        r = detail::GetPinValue(m_Filter, Named{"KSPROPERTY_PIN_DATAFLOW"}, KSPROPERTY_PIN_DATAFLOW, pin, flow);
        if (!r.Ok())
            return r;
        KSPIN_COMMUNICATION communication = {};
        r = detail::GetPinValue(m_Filter, Named{"KSPROPERTY_PIN_COMMUNICATION"}, KSPROPERTY_PIN_COMMUNICATION, pin,
                                communication);
        if (!r.Ok())
            return r;
        // The pin the engine writes into: data flows in, and the engine connects to it.
        if (flow == KSPIN_DATAFLOW_IN && communication == KSPIN_COMMUNICATION_SINK) {
            m_RenderPin = pin;
            return Result::Success();
        }
    }
    return Result::Failure(STATUS_NOT_FOUND, "the filter has no render pin");
}

Result Endpoint::ReadPreferredFormat(WaveFormat& Out)
{
    struct {
        KSP_PIN Pin;
        detail::ModeAttributeList Modes;
    } request = {};
    // Guarantees no padding, so the pin property and the mode list go out as one contiguous
    // request.
    static_assert(sizeof(request) == sizeof(KSP_PIN) + sizeof(detail::ModeAttributeList));
    request.Pin = detail::MakePinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET,
                                          m_RenderPin);
    request.Modes = detail::DefaultModeList();
    const Named what{"KSPROPERTY_PIN_PROPOSEDATAFORMAT2"};

    // First the size, then the format with its attribute list.
    ULONG needed = 0;
    // The call without a buffer is expected to fail with an overflow or too-small status, which
    // still reports the size needed; success is accepted too.
    NTSTATUS status = detail::SendProperty(m_Filter, &request, sizeof(request), nullptr, 0, &needed);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(status))
        return detail::Failed(what, status);
    // The reply must hold at least a KSDATAFORMAT and no more than MostFormatBytes.
    if (needed < sizeof(KSDATAFORMAT) || needed > MostFormatBytes)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE,
                               std::string(what.Name) + " asks for " + std::to_string(needed) + " bytes");
    // Rounds up to whole 8-byte words: needing 100 bytes gives 13 words, 104 bytes.
    std::vector<uint64_t> reply((needed + 7) / 8); // data formats are 8-byte aligned
    ULONG returned = 0;
    status = detail::SendProperty(m_Filter, &request, sizeof(request), reply.data(), needed, &returned);
    if (!NT_SUCCESS(status))
        return detail::Failed(what, status);
    if (returned > needed)
        return Result::Failure(STATUS_INVALID_BUFFER_SIZE, std::string(what.Name) + " answered " +
                                                               std::to_string(returned) + " bytes in " +
                                                               std::to_string(needed));
    // Only the bytes actually returned are parsed, not the whole buffer.
    const Result r = WaveFormat::FromDataFormat(reply.data(), returned, Out);
    if (!r.Ok())
        return Result::Failure(r.Status, "the endpoint proposed a format the engine cannot play: " + r.Message);
    return Result::Success();
}

Result Endpoint::RefreshMixFormat()
{
    WaveFormat format;
    const Result r = ReadPreferredFormat(format);
    // On failure the previous mix format stays in place and the error is returned.
    if (r.Ok())
        m_MixFormat = format;
    return r;
}

Result Endpoint::TestFormat(const WaveFormat& Format)
{
    const KSP_PIN request =
        detail::MakePinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, m_RenderPin);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE value = Format.Data();
    // A SET of the proposed format only asks the pin whether it would take it; success means
    // accepted.
    const NTSTATUS status = detail::SendProperty(m_Filter, &request, sizeof(request), &value, sizeof(value), nullptr);
    if (!NT_SUCCESS(status))
        return Result::Failure(status, "the endpoint does not take " + Format.Describe() + " (" +
                                           StatusText(status) + ")");
    return Result::Success();
}

Result Endpoint::EnableFormatChange()
{
    m_FormatEvent = standin::ks::CreateEventHandle(false);
    // An event of the filter's render pin.
    KSE_PIN request = {};
    request.Event.Set = KSEVENTSETID_PinCapsChange;
    request.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
    request.Event.Flags = KSEVENT_TYPE_ENABLE;
    request.PinId = m_RenderPin;
    m_FormatEventData = {};
    m_FormatEventData.NotificationType = KSEVENTF_EVENT_HANDLE;
    // The same data is kept in the member because the destructor sends it back to disable the
    // event.
    m_FormatEventData.EventHandle.Event = m_FormatEvent;
    ULONG returned = 0;
    const NTSTATUS status = standin::ks::DeviceIoControl(m_Filter, IOCTL_KS_ENABLE_EVENT, &request, sizeof(request),
                                                         &m_FormatEventData, sizeof(m_FormatEventData), &returned);
    if (!NT_SUCCESS(status))
        return detail::Failed(Named{"KSEVENT_PINCAPS_FORMATCHANGE"}, status);
    m_FormatEventEnabled = true;
    return Result::Success();
}

bool Endpoint::FormatChanged(Result* Reread)
{
    // A zero wait polls without blocking; once signalled, true is returned even when the reread
    // fails, the failure going out through Reread and the old mix format kept.
    if (!m_FormatEventEnabled || !standin::ks::WaitEvent(m_FormatEvent, 0))
        return false;
    WaveFormat format;
    const Result r = ReadPreferredFormat(format);
    if (r.Ok())
        m_MixFormat = format;
    if (Reread)
        *Reread = r;
    return true;
}

Result Endpoint::OpenStream(Source& Source, const StreamOptions& Options, std::unique_ptr<RenderStream>& Out)
{
    // Shared mode always plays the endpoint's mix format and ignores Options.Format.
    WaveFormat format = m_MixFormat;
    if (Options.Share == ShareMode::Exclusive) {
        format = Options.Format;
        // A format size of zero means the options carry no format at all.
        if (format.FormatSize() == 0)
            return Result::Failure(STATUS_INVALID_PARAMETER, "exclusive mode needs the application's format");
        // Exclusive mode plays the application's format or nothing.
        const Result test = TestFormat(format);
        if (!test.Ok())
            return Result::Failure(test.Status, "exclusive mode refused: " + test.Message);
    }
    std::unique_ptr<RenderStream> stream(new RenderStream(Source, format, Options));
    const Result r = stream->Open(m_Filter, m_RenderPin);
    if (!r.Ok())
        return r;
    // Out receives the stream only after it has opened on the render pin.
    Out = std::move(stream);
    return Result::Success();
}

} // namespace standin::audioengine

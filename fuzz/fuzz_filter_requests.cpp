// Requests from a program to the speaker's wave and topology filters, as
// they arrive through kernel streaming: property requests, event enabling
// and disabling, and pin creation with whatever data format the input
// holds. The filters stay installed across inputs; every input opens its own
// handles and closes them, after which nothing it made may be left: no
// handle, no pin's stream, no pool block of the endpoint, no object.
#include <ntddk.h>
#include <ksmedia.h>
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <standin/portcls.h>
#include <standin/store.h>

#include "tssupport/endpoint_rig.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool Ok)
{
    if (!Ok)
        std::abort();
}

constexpr ULONG MNWR = standin::pool::MakeTag("MNWR");
constexpr ULONG MWRS = standin::pool::MakeTag("MWRS");

// Sets a request can name: the kernel-streaming sets, then every set the
// filters' automation tables name (found at start); beyond them the GUID
// comes from the input.
std::vector<GUID> g_Sets = {KSPROPSETID_Pin, KSPROPSETID_Connection, KSPROPSETID_Audio, KSPROPSETID_RtAudio,
                            KSPROPSETID_Jack, KSEVENTSETID_PinCapsChange};
const ULONG PropertyVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                               KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY};
const ULONG EventVerbs[] = {KSEVENT_TYPE_ENABLE, KSEVENT_TYPE_BASICSUPPORT, KSEVENT_TYPE_ONESHOT};

struct Reader {
    const uint8_t* Data;
    size_t Left;
    uint8_t U8() { return Left ? (--Left, *Data++) : 0; }
    uint16_t U16() { return uint16_t(U8() | U8() << 8); }
    // Fills Out with the next bytes of the input, zeros once it runs out.
    void Fill(void* Out, size_t Bytes)
    {
        if (Bytes == 0)
            return;
        const size_t n = Bytes < Left ? Bytes : Left;
        if (n)
            std::memcpy(Out, Data, n);
        std::memset(static_cast<uint8_t*>(Out) + n, 0, Bytes - n);
        Data += n;
        Left -= n;
    }
};

struct Machine {
    std::string Root;
    std::unique_ptr<endpointflow::SpeakerRig> Rig;
    std::wstring Links[2]; // wave, topology
    size_t Handles = 0;
    size_t Objects = 0;
    uint64_t MiniportBlocks = 0;
};
Machine* g_Machine = nullptr;

void RemoveRoot()
{
    if (g_Machine) {
        g_Machine->Rig.reset();
        std::error_code ignored;
        std::filesystem::remove_all(g_Machine->Root, ignored);
    }
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveTemplate()
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = 2;
    w.Format.nSamplesPerSec = 48000;
    w.Format.wBitsPerSample = 32;
    w.Format.nBlockAlign = 8;
    w.Format.nAvgBytesPerSec = 384000;
    w.Format.cbSize = 22;
    w.Samples.wValidBitsPerSample = 24;
    w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

GUID SetOf(uint8_t Index, Reader& In)
{
    const size_t i = Index % (g_Sets.size() + 1);
    GUID g;
    if (i < g_Sets.size())
        g = g_Sets[i];
    else
        In.Fill(&g, sizeof(g));
    return g;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Machine machine;
    g_Machine = &machine;
    char root[] = "/tmp/tessora-fuzz-XXXXXX";
    Check(mkdtemp(root) != nullptr);
    machine.Root = root;
    standin::store::SetMachineRoot(machine.Root);
    std::atexit(RemoveRoot);
    // The driver loaded and its device started, as the machine does it: the
    // filters installed by the adapter object, the sender engine running
    // with no receiver to send to.
    machine.Rig = std::make_unique<endpointflow::SpeakerRig>();
    Check(machine.Rig->Status() == 0);
    // The driver's trace lines go nowhere.
    standin::debugprint::SetSink([](std::string_view) {});
    for (const auto& bytes : endpointflow::SpeakerRig::FilterSets()) {
        GUID g;
        std::memcpy(&g, bytes.data(), sizeof(g));
        bool known = false;
        for (const GUID& s : g_Sets)
            known = known || IsEqualGUID(s, g);
        if (!known)
            g_Sets.push_back(g);
    }
    machine.Links[0] = endpointflow::SpeakerRig::FilterLink(true);
    machine.Links[1] = endpointflow::SpeakerRig::FilterLink(false);
    Check(!machine.Links[0].empty() && !machine.Links[1].empty());
    machine.Handles = standin::ks::OpenHandles();
    machine.Objects = standin::portcls::LiveObjectCount();
    machine.MiniportBlocks = standin::pool::Usage(MNWR).Blocks;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    Machine& m = *g_Machine;
    HANDLE filters[2] = {};
    for (int i = 0; i < 2; ++i)
        Check(NT_SUCCESS(standin::ks::OpenFilter(m.Links[i], &filters[i])));
    HANDLE event = standin::ks::CreateEventHandle(false);
    std::vector<KSEVENTDATA> enabled;

    Reader in{Data, Size};
    for (int n = 0; n < 16 && in.Left >= 7; ++n) {
        const uint8_t op = in.U8();
        HANDLE target = filters[in.U8() & 1];
        const uint8_t setIndex = in.U8();
        const ULONG id = in.U8();
        const uint8_t verbIndex = in.U8();
        const size_t extra = in.U16() % 600;
        switch (op % 4) {
        case 0: { // a property: KSPROPERTY, instance bytes, a value buffer of the input's length
            std::vector<uint8_t> request(sizeof(KSPROPERTY) + extra);
            KSPROPERTY p = {};
            p.Set = SetOf(setIndex, in);
            p.Id = id;
            p.Flags = verbIndex < 4 ? PropertyVerbs[verbIndex] : in.U16() | ULONG(in.U16()) << 16;
            std::memcpy(request.data(), &p, sizeof(p));
            in.Fill(request.data() + sizeof(p), extra);
            std::vector<uint8_t> value(in.U16() % 1100);
            in.Fill(value.data(), value.size());
            ULONG returned = 0;
            const NTSTATUS status =
                standin::ks::DeviceIoControl(target, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                             value.empty() ? nullptr : value.data(), ULONG(value.size()), &returned);
            // A handler never claims more than it was given, except to say
            // how much a size query needs.
            Check(!NT_SUCCESS(status) || returned <= value.size());
            break;
        }
        case 1: { // enable an event: KSEVENT (and a pin), the event data as output
            std::vector<uint8_t> request(sizeof(KSEVENT) + extra % 64);
            KSEVENT e = {};
            e.Set = SetOf(setIndex, in);
            e.Id = id;
            e.Flags = verbIndex < 3 ? EventVerbs[verbIndex] : in.U16() | ULONG(in.U16()) << 16;
            std::memcpy(request.data(), &e, sizeof(e));
            in.Fill(request.data() + sizeof(e), request.size() - sizeof(e));
            KSEVENTDATA data = {};
            if (verbIndex & 0x80) {
                in.Fill(&data, sizeof(data));
            } else {
                data.NotificationType = KSEVENTF_EVENT_HANDLE;
                data.EventHandle.Event = event;
            }
            const ULONG outBytes = (verbIndex & 0x40) ? ULONG(extra % sizeof(data)) : ULONG(sizeof(data));
            ULONG returned = 0;
            const NTSTATUS status = standin::ks::DeviceIoControl(target, IOCTL_KS_ENABLE_EVENT, request.data(),
                                                                 ULONG(request.size()), &data, outBytes, &returned);
            if (NT_SUCCESS(status))
                enabled.push_back(data);
            break;
        }
        case 2: { // disable an event enabled before, or event data from the input
            KSEVENTDATA data = {};
            if (!enabled.empty() && !(verbIndex & 1)) {
                data = enabled[id % enabled.size()];
            } else {
                in.Fill(&data, sizeof(data));
            }
            ULONG returned = 0;
            standin::ks::DeviceIoControl(target, IOCTL_KS_DISABLE_EVENT, &data, ULONG(extra % (sizeof(data) + 1)),
                                         nullptr, 0, &returned);
            break;
        }
        default: { // a pin: KSPIN_CONNECT, then a data format (a valid one disturbed, or raw bytes)
            KSPIN_CONNECT c = {};
            c.Interface.Set = KSINTERFACESETID_Standard;
            c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
            c.Medium.Set = KSMEDIUMSETID_Standard;
            c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
            c.PinId = id % 3;
            c.Priority.PriorityClass = KSPRIORITY_NORMAL;
            c.Priority.PrioritySubClass = 1;
            std::vector<uint8_t> connect(sizeof(c) + extra);
            std::memcpy(connect.data(), &c, sizeof(c));
            uint8_t* format = connect.data() + sizeof(c);
            in.Fill(format, extra);
            if (verbIndex & 1) {
                const KSDATAFORMAT_WAVEFORMATEXTENSIBLE t = WaveTemplate();
                const uint8_t* tb = reinterpret_cast<const uint8_t*>(&t);
                for (size_t i = 0; i < extra && i < sizeof(t); ++i)
                    format[i] ^= tb[i];
            }
            HANDLE pin = nullptr;
            if (NT_SUCCESS(standin::ks::CreatePin(target, connect.data(), ULONG(connect.size()), &pin)))
                Check(NT_SUCCESS(standin::ks::Close(pin)));
            break;
        }
        }
    }

    for (HANDLE f : filters)
        Check(NT_SUCCESS(standin::ks::Close(f)));
    standin::ks::CloseEventHandle(event);
    Check(standin::ks::OpenHandles() == m.Handles);
    Check(standin::portcls::LiveObjectCount() == m.Objects);
    Check(standin::pool::Usage(MWRS).Blocks == 0);
    Check(standin::pool::Usage(MNWR).Blocks == m.MiniportBlocks);
    return 0;
}

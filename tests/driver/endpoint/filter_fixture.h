#pragma once
// The speaker's two filters as the driver installs them: the driver loaded,
// its device added and started, so that the adapter object installs the
// topology and wave filters of SpeakerMiniports (ports, miniports,
// subdevices, their physical connection) and the driver starts its sender
// engine, pointed at a UDP peer that plays the receiver and can send CAPS.
// Filter handles are opened through the filters' KSCATEGORY_AUDIO
// interfaces; the test holds the ports and miniports it looks at through the
// adapter object's own cache.
#include <ntddk.h>
#include <ksmedia.h>
#include <portcls.h>
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <standin/portcls.h>

#include "adapter.h"
#include "formats.h"
#include "minipairs.h"
#include "netengine.h"
#include "tssupport/driver_frame.h"
#include "tssupport/engine_harness.h"
#include "tssupport/udp_peer.h"
#include "tssupport/wait.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace filtertest {

inline constexpr ULONG MNWR = standin::pool::MakeTag("MNWR");
inline constexpr ULONG MWRS = standin::pool::MakeTag("MWRS");
inline constexpr ULONG SyAu = standin::pool::MakeTag("SyAu");

// A KS data format with its wave format: WAVEFORMATEX (tag 1) or extensible.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE WaveFormat(ULONG Rate, USHORT ContainerBits, USHORT ValidBits,
                                                    bool Extensible = true, USHORT Channels = 2)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    f.DataFormat.FormatSize =
        Extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.wFormatTag = Extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.nChannels = Channels;
    w.nSamplesPerSec = Rate;
    w.nBlockAlign = USHORT(Channels * ContainerBits / 8);
    w.nAvgBytesPerSec = Rate * w.nBlockAlign;
    w.wBitsPerSample = ContainerBits;
    w.cbSize = Extensible ? 22 : 0;
    if (Extensible) {
        f.WaveFormatExt.Samples.wValidBitsPerSample = ValidBits;
        f.WaveFormatExt.dwChannelMask = Channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0x3F;
        f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return f;
}

// An attribute list: the KSMULTIPLE_ITEM header, then each attribute.
inline std::vector<uint8_t> AttributeList(const std::vector<std::pair<GUID, GUID>>& Attributes,
                                          ULONG AttributeSize = sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE))
{
    std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
    for (const auto& [kind, mode] : Attributes) {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a = {};
        a.AttributeHeader.Size = AttributeSize;
        a.AttributeHeader.Attribute = kind;
        a.SignalProcessingMode = mode;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
        list.insert(list.end(), p, p + sizeof(a));
    }
    KSMULTIPLE_ITEM header = {ULONG(list.size()), ULONG(Attributes.size())};
    std::memcpy(list.data(), &header, sizeof(header));
    return list;
}

inline std::vector<uint8_t> ModeList(const GUID& Mode)
{
    return AttributeList({{KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, Mode}});
}

// The PCM bit of the receiver's FormatMap for a stereo format.
inline ULONG PcmBitOf(ULONG Rate, UCHAR ContainerBits, UCHAR ValidBits)
{
    WireFormat f = {};
    f.SampleRate = Rate;
    f.FormatCode = WireFormatCode;
    f.ContainerBits = ContainerBits;
    f.ValidBits = ValidBits;
    f.Channels = PcmWireChannels;
    f.Kind = WireKindPcm;
    return PcmBit(f);
}

// The DsdMap bit of the DSD a DoP carrier rate carries.
inline ULONG DsdBitOfCarrier(ULONG CarrierRate)
{
    WireFormat carrier = {};
    carrier.SampleRate = CarrierRate;
    carrier.FormatCode = WireFormatCode;
    carrier.ContainerBits = 32;
    carrier.ValidBits = 24;
    carrier.Channels = PcmWireChannels;
    carrier.Kind = WireKindPcm;
    return DsdBit(DsdWireFormat(carrier));
}

// A property request as PortCls hands it to a filter's handler, for what
// the port refuses before the miniport sees it. The instance is a pin id
// and a reserved word.
struct DirectPropertyRequest {
    PCPROPERTY_ITEM Item = {};
    std::vector<uint8_t> Instance;
    std::vector<uint8_t> Value;
    PCPROPERTY_REQUEST Request = {};

    DirectPropertyRequest(PUNKNOWN Miniport, const GUID& Set, ULONG Id, ULONG Verb, ULONG Pin,
                          std::vector<uint8_t> ValueBytes)
        : Instance(8, 0), Value(std::move(ValueBytes))
    {
        std::memcpy(Instance.data(), &Pin, sizeof(Pin));
        Item.Set = &Set;
        Item.Id = Id;
        Item.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        Request.MajorTarget = Miniport;
        Request.Node = ULONG(-1);
        Request.PropertyItem = &Item;
        Request.Verb = Verb;
        Request.InstanceSize = ULONG(Instance.size());
        Request.Instance = Instance.data();
        Request.ValueSize = ULONG(Value.size());
        Request.Value = Value.data();
    }
};

class FilterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A freshly loaded driver's engine: no formats from an earlier receiver.
        tsrtest::EngineHarness::ClearEngine();
        m_Receiver = std::make_unique<tsrtest::UdpPeer>();
        tsrtest::HarnessOptions options;
        options.ReceiverPort = m_Receiver->Port();
        options.DriverRunsEngine = true;
        m_Engine = std::make_unique<tsrtest::EngineHarness>(options);
        m_PoolBefore = standin::pool::TotalUsage().Blocks;
        InstallSpeaker();
    }

    void TearDown() override
    {
        RemoveSpeaker();
        EXPECT_EQ(standin::portcls::LiveObjectCount(), 0u);
        EXPECT_EQ(standin::pool::Usage(MNWR).Blocks, 0u) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, 0u) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::TotalUsage().Blocks, m_PoolBefore) << standin::pool::LeakReport();
        // The adapter object is gone: every holder let go of it.
        EXPECT_EQ(standin::pool::Usage(SyAu).Blocks, 0u) << standin::pool::LeakReport();
        m_Engine.reset();
        m_Receiver.reset();
    }

    // Loads and starts the driver, takes the speaker's ports and miniports
    // from the adapter object and opens both filters.
    void InstallSpeaker()
    {
        ASSERT_EQ(m_Frame.Bring(), STATUS_SUCCESS);
        m_Adapter = static_cast<AdapterDeviceExtension*>(m_Frame.Fdo()->DeviceExtension)->AdapterCommon;
        ASSERT_NE(m_Adapter, nullptr);
        PUNKNOWN topology = nullptr;
        PUNKNOWN wave = nullptr;
        ASSERT_EQ(m_Adapter->GetFilters(&SpeakerMiniports, &topology, &m_TopologyMiniport, &wave, &m_WaveMiniport),
                  STATUS_SUCCESS);
        const NTSTATUS topologyPort = topology->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&m_TopologyPort));
        const NTSTATUS wavePort = wave->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&m_WavePort));
        topology->Release();
        wave->Release();
        ASSERT_EQ(topologyPort, STATUS_SUCCESS);
        ASSERT_EQ(wavePort, STATUS_SUCCESS);

        ASSERT_EQ(standin::ks::OpenFilter(LinkOf(SpeakerMiniports.TopologyName), &m_Topology), STATUS_SUCCESS);
        ASSERT_EQ(standin::ks::OpenFilter(LinkOf(SpeakerMiniports.WaveName), &m_Wave), STATUS_SUCCESS);
    }

    // Closes the handles, lets go of the test's references and takes the
    // driver down: the device's removal (the engine stopped, the adapter
    // object's subdevices let go, PortCls's unregistered) and the unload.
    void RemoveSpeaker()
    {
        if (m_Pin != nullptr) {
            EXPECT_EQ(standin::ks::Close(m_Pin), STATUS_SUCCESS);
        }
        m_Pin = nullptr;
        for (HANDLE* h : {&m_Wave, &m_Topology}) {
            if (*h != nullptr) {
                EXPECT_EQ(standin::ks::Close(*h), STATUS_SUCCESS);
            }
            *h = nullptr;
        }
        ReleaseTheTestsReferences();
        m_Frame.TakeDown();
        m_Adapter = nullptr;
    }

    // Takes the wave filter away: its handle closed, the endpoint removed
    // through the adapter object (its physical connection and both
    // subdevices), and every reference the test holds let go, so that the
    // wave miniport is destroyed. The topology filter's open handle keeps
    // its miniport.
    void RemoveWave()
    {
        if (m_Wave != nullptr) {
            EXPECT_EQ(standin::ks::Close(m_Wave), STATUS_SUCCESS);
        }
        m_Wave = nullptr;
        if (m_Adapter != nullptr && m_WavePort != nullptr && m_TopologyPort != nullptr) {
            EXPECT_EQ(m_Adapter->RemoveEndpointFilters(&SpeakerMiniports, m_TopologyPort, m_WavePort),
                      STATUS_SUCCESS);
        }
        if (m_WaveMiniport != nullptr)
            m_WaveMiniport->Release();
        m_WaveMiniport = nullptr;
        if (m_WavePort != nullptr)
            m_WavePort->Release();
        m_WavePort = nullptr;
    }

    void ReleaseTheTestsReferences()
    {
        for (PUNKNOWN* u : {&m_WaveMiniport, &m_TopologyMiniport}) {
            if (*u != nullptr)
                (*u)->Release();
            *u = nullptr;
        }
        for (PPORT* p : {&m_WavePort, &m_TopologyPort}) {
            if (*p != nullptr)
                (*p)->Release();
            *p = nullptr;
        }
    }

    PUNKNOWN AdapterUnknown() { return m_Adapter; }

    std::wstring LinkOf(PCWSTR Name)
    {
        const std::wstring reference(Name);
        for (const auto& i : standin::io::InterfacesOfClass(KSCATEGORY_AUDIO)) {
            if (i.ReferenceString == reference && i.InstanceId == L"ROOT\\MEDIA\\0000")
                return i.SymbolicLink;
        }
        ADD_FAILURE() << "no interface for the subdevice";
        return {};
    }

    // The miniports as PortCls knows them.
    CMiniportWaveRT* WaveObject()
    {
        return static_cast<CMiniportWaveRT*>(static_cast<PMINIPORTWAVERT>(m_WaveMiniport));
    }
    CMiniportTopology* TopologyObject()
    {
        return static_cast<CMiniportTopology*>(static_cast<PMINIPORTTOPOLOGY>(m_TopologyMiniport));
    }

    // An IOCTL_KS_PROPERTY request: the KSPROPERTY, then Instance.
    static NTSTATUS Property(HANDLE Handle, const GUID& Set, ULONG Id, ULONG Verb, const std::vector<uint8_t>& Instance,
                             void* Value, ULONG ValueBytes, ULONG* Returned)
    {
        std::vector<uint8_t> in(sizeof(KSPROPERTY));
        KSPROPERTY p = {};
        p.Set = Set;
        p.Id = Id;
        p.Flags = Verb;
        std::memcpy(in.data(), &p, sizeof(p));
        in.insert(in.end(), Instance.begin(), Instance.end());
        *Returned = 0;
        return standin::ks::DeviceIoControl(Handle, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()), Value, ValueBytes,
                                            Returned);
    }

    // The instance of a pin property: PinId, Reserved, then Extra.
    static std::vector<uint8_t> PinInstance(ULONG PinId, const std::vector<uint8_t>& Extra = {})
    {
        std::vector<uint8_t> in(8, 0);
        std::memcpy(in.data(), &PinId, sizeof(PinId));
        in.insert(in.end(), Extra.begin(), Extra.end());
        return in;
    }

    // Tells the engine what the receiver plays, as the receiver's CAPS
    // would, and waits until the engine offers those formats.
    void SendCaps(ULONG FormatMap, ULONG DsdMap)
    {
        if (m_EnginePort == 0) {
            tsrtest::UdpDatagram d;
            while (m_EnginePort == 0) {
                ASSERT_TRUE(m_Receiver->Receive(d)) << "no HELLO from the engine";
                if (d.Bytes.size() >= 8 && d.Bytes[5] == TessHello)
                    m_EnginePort = d.FromPort;
            }
        }
        CapsRecord c = {};
        c.FormatMap = FormatMap;
        c.DsdMap = DsdMap;
        c.TargetLatencyNs = 10'000'000;
        c.NameLength = 3;
        std::memcpy(c.DacName, "DAC", 3);
        std::vector<uint8_t> b(TessCapsBytes);
        ASSERT_EQ(WireEncodeCaps(b.data(), ULONG(b.size()), c), TessCapsBytes);
        m_Receiver->SendTo(m_EnginePort, b.data(), b.size());
        ASSERT_TRUE(tsrtest::WaitUntil([&] {
            uint32_t valid = 0, map = 0, dsd = 0;
            m_Engine->OpenFormats(valid, map, dsd);
            return valid != 0 && map == FormatMap;
        }));
    }

    std::unique_ptr<tsrtest::UdpPeer> m_Receiver;
    std::unique_ptr<tsrtest::EngineHarness> m_Engine;
    uint16_t m_EnginePort = 0;
    uint64_t m_PoolBefore = 0;

    tsrtest::DriverFrame m_Frame;
    PADAPTERCOMMON m_Adapter = nullptr; // the device extension's
    PPORT m_TopologyPort = nullptr;
    PPORT m_WavePort = nullptr;
    PUNKNOWN m_TopologyMiniport = nullptr;
    PUNKNOWN m_WaveMiniport = nullptr;
    HANDLE m_Topology = nullptr;
    HANDLE m_Wave = nullptr;
    HANDLE m_Pin = nullptr;
};

} // namespace filtertest

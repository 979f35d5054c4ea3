#pragma once
// The speaker's two filters on the port class stand-in, as the adapter
// installs them: a device stack, a topology and a WaveRT port bound to the
// miniports of SpeakerMiniports, both registered as subdevices and joined by
// their physical connection, and filter handles opened through their
// KSCATEGORY_AUDIO interfaces. The sender engine runs beside them (the engine
// harness), pointed at a UDP peer that plays the receiver and can send CAPS.
#include <ntddk.h>
#include <ksmedia.h>
#include <portcls.h>
#include <standin/debugprint.h>
#include <standin/kernel.h>
#include <standin/portcls.h>

#include "formats.h"
#include "minipairs.h"
#include "netengine.h"
#include "tssupport/engine_harness.h"
#include "tssupport/recording_adapter.h"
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

using TestAdapter = tsrtest::RecordingAdapter;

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
        m_Engine = std::make_unique<tsrtest::EngineHarness>(options);
        ASSERT_EQ(m_Engine->StartStatus(), STATUS_SUCCESS);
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
        EXPECT_EQ(m_Adapter.References(), 0);
        m_Engine.reset();
        m_Receiver.reset();
    }

    void InstallSpeaker()
    {
        m_Pdo = standin::io::CreatePhysicalDevice(L"ROOT\\MEDIA\\0000");
        ASSERT_NE(m_Pdo, nullptr);
        ASSERT_EQ(IoCreateDevice(&m_Driver, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &m_Fdo), STATUS_SUCCESS);
        ASSERT_NE(IoAttachDeviceToDeviceStack(m_Fdo, m_Pdo), nullptr);

        const MiniportPair& pair = SpeakerMiniports;
        ASSERT_EQ(PcNewPort(&m_TopologyPort, CLSID_PortTopology), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&m_WavePort, CLSID_PortWaveRT), STATUS_SUCCESS);
        ASSERT_EQ(pair.TopologyFactory(&m_TopologyMiniport, CLSID_PortTopology, nullptr, POOL_FLAG_NON_PAGED,
                                       AdapterUnknown(), nullptr, &pair),
                  STATUS_SUCCESS);
        ASSERT_EQ(pair.WaveFactory(&m_WaveMiniport, CLSID_PortWaveRT, nullptr, POOL_FLAG_NON_PAGED, AdapterUnknown(),
                                   nullptr, &pair),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_TopologyPort->Init(m_Fdo, nullptr, m_TopologyMiniport, AdapterUnknown(), nullptr), STATUS_SUCCESS);
        ASSERT_EQ(m_WavePort->Init(m_Fdo, nullptr, m_WaveMiniport, AdapterUnknown(), nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(m_Fdo, pair.TopologyName, m_TopologyPort), STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(m_Fdo, pair.WaveName, m_WavePort), STATUS_SUCCESS);
        const PhysicalConnection& c = pair.PhysicalConnections[0];
        ASSERT_EQ(PcRegisterPhysicalConnection(m_Fdo, m_WavePort, c.WavePin, m_TopologyPort, c.TopologyPin),
                  STATUS_SUCCESS);

        ASSERT_EQ(standin::ks::OpenFilter(LinkOf(pair.TopologyName), &m_Topology), STATUS_SUCCESS);
        ASSERT_EQ(standin::ks::OpenFilter(LinkOf(pair.WaveName), &m_Wave), STATUS_SUCCESS);
    }

    // Closes the handles, unregisters and releases everything of the speaker.
    void RemoveSpeaker()
    {
        if (m_Pin != nullptr) {
            EXPECT_EQ(standin::ks::Close(m_Pin), STATUS_SUCCESS);
        }
        m_Pin = nullptr;
        RemoveWave();
        if (m_Topology != nullptr) {
            EXPECT_EQ(standin::ks::Close(m_Topology), STATUS_SUCCESS);
        }
        m_Topology = nullptr;
        Unregister(m_TopologyPort);
        if (m_TopologyMiniport != nullptr)
            m_TopologyMiniport->Release();
        m_TopologyMiniport = nullptr;
        if (m_TopologyPort != nullptr)
            m_TopologyPort->Release();
        m_TopologyPort = nullptr;
        if (m_Fdo != nullptr) {
            IoDetachDevice(m_Pdo);
            IoDeleteDevice(m_Fdo);
        }
        if (m_Pdo != nullptr)
            IoDeleteDevice(m_Pdo);
        m_Fdo = m_Pdo = nullptr;
    }

    // Takes the wave filter away: its handle, its physical connection, its
    // subdevice registration and every reference the test holds, so that the
    // miniport is destroyed.
    void RemoveWave()
    {
        if (m_Wave != nullptr) {
            EXPECT_EQ(standin::ks::Close(m_Wave), STATUS_SUCCESS);
        }
        m_Wave = nullptr;
        if (m_WavePort != nullptr && m_TopologyPort != nullptr && m_Fdo != nullptr) {
            PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
            if (NT_SUCCESS(m_WavePort->QueryInterface(IID_IUnregisterPhysicalConnection,
                                                      reinterpret_cast<PVOID*>(&unregister)))) {
                const PhysicalConnection& c = SpeakerMiniports.PhysicalConnections[0];
                unregister->UnregisterPhysicalConnection(m_Fdo, m_WavePort, c.WavePin, m_TopologyPort,
                                                         c.TopologyPin);
                unregister->Release();
            }
        }
        Unregister(m_WavePort);
        if (m_WaveMiniport != nullptr)
            m_WaveMiniport->Release();
        m_WaveMiniport = nullptr;
        if (m_WavePort != nullptr)
            m_WavePort->Release();
        m_WavePort = nullptr;
    }

    void Unregister(PPORT Port)
    {
        if (m_Fdo == nullptr || Port == nullptr)
            return;
        PUNREGISTERSUBDEVICE unregister = nullptr;
        if (NT_SUCCESS(Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)))) {
            EXPECT_EQ(unregister->UnregisterSubdevice(m_Fdo, Port), STATUS_SUCCESS);
            unregister->Release();
        }
    }

    PUNKNOWN AdapterUnknown() { return static_cast<IAdapterCommon*>(&m_Adapter); }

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

    TestAdapter m_Adapter;
    DRIVER_OBJECT m_Driver = {};
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    PPORT m_TopologyPort = nullptr;
    PPORT m_WavePort = nullptr;
    PUNKNOWN m_TopologyMiniport = nullptr;
    PUNKNOWN m_WaveMiniport = nullptr;
    HANDLE m_Topology = nullptr;
    HANDLE m_Wave = nullptr;
    HANDLE m_Pin = nullptr;
};

} // namespace filtertest

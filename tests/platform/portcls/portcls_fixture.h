#pragma once
// A device as the port class driver sees one (a physical device object with
// a functional device attached, in a machine root of the test's own), the
// test miniports installed as two subdevices, and request helpers.
#include <ks.h>
#include <ksmedia.h>
#include <ntrtl.h>
#include <portcls.h>
#include <standin/kernel.h>
#include <standin/portcls.h>

#include "test_miniports.h"
#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pctest {

// This is the physical device's instance id, and it makes up the first part of every symbolic link
// the tests expect.
constexpr const wchar_t* InstanceId = L"ROOT\\MEDIA\\0000";

struct Reply {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG Returned = 0;
    // Bytes keeps the whole output buffer, including bytes the request did not write, so they
    // still hold the fill value.
    std::vector<uint8_t> Bytes; // the caller's output buffer afterwards
};

// A KSPROPERTY (and what follows it) as bytes.
// Not inlined: with an empty instance inlined, the compiler misreads the copy.
[[gnu::noinline]] inline std::vector<uint8_t> PropertyBytes(const GUID& Set, ULONG Id, ULONG Flags,
                                          const std::vector<uint8_t>& Instance = {})
{
    // The KSPROPERTY header comes first and the instance bytes follow right after it, with no
    // padding.
    KSPROPERTY p{};
    p.Set = Set;
    p.Id = Id;
    p.Flags = Flags;
    std::vector<uint8_t> out(sizeof(p) + Instance.size());
    std::memcpy(out.data(), &p, sizeof(p));
    if (!Instance.empty())
        std::memcpy(out.data() + sizeof(p), Instance.data(), Instance.size());
    return out;
}

inline std::vector<uint8_t> PinInstance(ULONG PinId)
{
    // Eight bytes, with the pin id in the first four and the rest zero, are placed after a
    // KSPROPERTY to address one pin.
    std::vector<uint8_t> out(8, 0);
    std::memcpy(out.data(), &PinId, 4);
    return out;
}

template <typename T>
std::vector<uint8_t> BytesOf(const T& Value)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &Value, sizeof(T));
    return out;
}

template <typename T>
T As(const std::vector<uint8_t>& Bytes, size_t Offset = 0)
{
    T value{};
    // The caller must make sure Offset plus sizeof(T) fits in Bytes, because memcpy reads without
    // a bounds check.
    std::memcpy(&value, Bytes.data() + Offset, sizeof(T));
    return value;
}

// Sends a request with an output buffer of OutBytes bytes, pre-filled with
// Fill (or with Value when given, for sets).
inline Reply Request(HANDLE Handle, ULONG Code, const std::vector<uint8_t>& In, ULONG OutBytes,
                     const std::vector<uint8_t>* Value = nullptr, uint8_t Fill = 0x11)
{
    Reply r;
    // The 0x11 fill lets a test tell the bytes the driver wrote apart from the bytes it left
    // alone.
    r.Bytes.assign(OutBytes, Fill);
    if (Value)
        std::memcpy(r.Bytes.data(), Value->data(), std::min<size_t>(Value->size(), OutBytes));
    // With zero output bytes a null buffer is passed, so the driver sees a pure size query.
    r.Status = standin::ks::DeviceIoControl(Handle, Code, In.data(), ULONG(In.size()),
                                            OutBytes ? r.Bytes.data() : nullptr, OutBytes, &r.Returned);
    return r;
}

inline Reply Get(HANDLE Handle, const GUID& Set, ULONG Id, ULONG OutBytes, const std::vector<uint8_t>& Instance = {})
{
    return Request(Handle, IOCTL_KS_PROPERTY, PropertyBytes(Set, Id, KSPROPERTY_TYPE_GET, Instance), OutBytes);
}

inline Reply Set(HANDLE Handle, const GUID& Set, ULONG Id, const std::vector<uint8_t>& Value,
                 const std::vector<uint8_t>& Instance = {})
{
    // A set sends its value as the output buffer: its size is Value's size and it is pre-filled
    // with Value.
    return Request(Handle, IOCTL_KS_PROPERTY, PropertyBytes(Set, Id, KSPROPERTY_TYPE_SET, Instance),
                   ULONG(Value.size()), &Value);
}

// A connection request for a pin: KSPIN_CONNECT, a KSDATAFORMAT_WAVEFORMATEX
// and, when asked, an attribute list naming the given attributes.
inline std::vector<uint8_t> ConnectBytes(ULONG PinId, WORD Channels, DWORD Rate, WORD Bits,
                                         const std::vector<GUID>& Attributes = {}, bool WithList = false)
{
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = PinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = Channels;
    format.WaveFormatEx.nSamplesPerSec = Rate;
    format.WaveFormatEx.wBitsPerSample = Bits;
    // For 2 channels at 16 bits the block align is 2*16/8 = 4, and at 48000 Hz the average rate is
    // 192000 bytes per second.
    format.WaveFormatEx.nBlockAlign = WORD(Channels * Bits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = Rate * format.WaveFormatEx.nBlockAlign;
    // Passing attributes, or WithList alone for an empty list, sets the attributes flag, and that
    // flag also decides below whether a list is appended.
    if (WithList || !Attributes.empty())
        format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    std::vector<uint8_t> out = BytesOf(connect);
    const auto f = BytesOf(format);
    out.insert(out.end(), f.begin(), f.end());
    if (format.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The attribute list starts on an 8-byte boundary, so the bytes so far are rounded up, for
        // example 87 to 88, with zero padding.
        out.resize((out.size() + 7) & ~size_t(7));
        // The list header's size covers itself and every attribute, and its count is the number of
        // attributes.
        KSMULTIPLE_ITEM head{ULONG(sizeof(KSMULTIPLE_ITEM) + Attributes.size() * sizeof(KSATTRIBUTE)),
                             ULONG(Attributes.size())};
        const auto h = BytesOf(head);
        out.insert(out.end(), h.begin(), h.end());
        for (const GUID& id : Attributes) {
            const auto a = BytesOf(KSATTRIBUTE{sizeof(KSATTRIBUTE), 0, id});
            out.insert(out.end(), a.begin(), a.end());
        }
    }
    return out;
}

class PortClsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine root is created first and the pool usage is read before any device exists,
        // so TearDown's comparison covers everything the test allocated.
        m_Root.emplace("portcls-test");
        m_PoolBefore = standin::pool::TotalUsage().Blocks;
        Physical = standin::io::CreatePhysicalDevice(InstanceId);
        ASSERT_NE(Physical, nullptr);
        ASSERT_EQ(IoCreateDevice(&Driver, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &Functional), STATUS_SUCCESS);
        // Attaching returns the device it attached to, which must be the physical device itself.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(Functional, Physical), Physical);
    }

    void TearDown() override
    {
        // Handles are closed first, then the test's references, then the device is removed to
        // break the port and miniport cycles, and only after that are the devices detached and
        // deleted.
        for (HANDLE h : Handles)
            standin::ks::Close(h);
        Handles.clear();
        ReleaseInstalled();
        standin::portcls::RemoveDevice(Functional);
        IoDetachDevice(Physical);
        IoDeleteDevice(Functional);
        IoDeleteDevice(Physical);
        EXPECT_EQ(standin::portcls::LiveObjectCount(), 0u);
        EXPECT_EQ(standin::portcls::OutstandingPages(), 0u);
        EXPECT_EQ(standin::ks::OpenHandles(), 0u);
        EXPECT_EQ(standin::portcls::RegisteredSubdevices(), 0u);
        // On a mismatch the leak report is printed with the failure.
        EXPECT_EQ(standin::pool::TotalUsage().Blocks, m_PoolBefore) << standin::pool::LeakReport();
        m_Root.reset();
    }

    // The wave and topology subdevices ("Wave", "Topo"), each port Init-ed
    // with its miniport and registered.
    void Install()
    {
        ASSERT_EQ(PcNewPort(&WavePort, CLSID_PortWaveRT), STATUS_SUCCESS);
        Wave = new TestWaveMiniport;
        // The test keeps its own reference to each miniport, which ReleaseInstalled drops later.
        Wave->AddRef();
        ASSERT_EQ(WavePort->Init(Functional, nullptr, static_cast<IMiniportWaveRT*>(Wave), nullptr, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(Functional, L"Wave", WavePort), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&TopoPort, CLSID_PortTopology), STATUS_SUCCESS);
        Topo = new TestTopologyMiniport;
        Topo->AddRef();
        ASSERT_EQ(TopoPort->Init(Functional, nullptr, static_cast<IMiniportTopology*>(Topo), nullptr, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(Functional, L"Topo", TopoPort), STATUS_SUCCESS);
    }

    void ReleaseInstalled()
    {
        // The pointers are set to null, so a second call, such as TearDown's after a test has
        // already called it, does nothing.
        for (IUnknown** p : {reinterpret_cast<IUnknown**>(&WavePort), reinterpret_cast<IUnknown**>(&TopoPort)}) {
            if (*p)
                (*p)->Release();
            *p = nullptr;
        }
        if (Wave)
            Wave->Release();
        if (Topo)
            Topo->Release();
        Wave = nullptr;
        Topo = nullptr;
    }

    // Returns an empty string when no enabled interface of the category has that reference string.
    static std::wstring Link(const GUID& Category, const wchar_t* Reference)
    {
        for (const auto& i : standin::io::InterfacesOfClass(Category)) {
            if (i.ReferenceString == Reference)
                return i.SymbolicLink;
        }
        return {};
    }

    HANDLE Open(const wchar_t* Reference)
    {
        HANDLE h = nullptr;
        // Filters are opened through their KSCATEGORY_AUDIO link, and the handle is recorded even
        // when the open fails.
        EXPECT_EQ(standin::ks::OpenFilter(Link(KSCATEGORY_AUDIO, Reference), &h), STATUS_SUCCESS);
        Handles.push_back(h);
        return h;
    }

    // A render pin at 48 kHz, 2 channels, 16 bits; the status of creation.
    NTSTATUS CreatePin(HANDLE Filter, const std::vector<uint8_t>& Connect, HANDLE& Pin)
    {
        // Pin starts out null, and its handle is recorded for TearDown only when creation
        // succeeds.
        Pin = nullptr;
        NTSTATUS status = standin::ks::CreatePin(Filter, Connect.data(), ULONG(Connect.size()), &Pin);
        if (NT_SUCCESS(status))
            Handles.push_back(Pin);
        return status;
    }

    void Close(HANDLE Handle)
    {
        EXPECT_EQ(standin::ks::Close(Handle), STATUS_SUCCESS);
        // Removing the handle keeps TearDown from closing it a second time.
        std::erase(Handles, Handle);
    }

    DRIVER_OBJECT Driver{};
    PDEVICE_OBJECT Physical = nullptr;
    PDEVICE_OBJECT Functional = nullptr;
    PPORT WavePort = nullptr;
    PPORT TopoPort = nullptr;
    TestWaveMiniport* Wave = nullptr;
    TestTopologyMiniport* Topo = nullptr;
    std::vector<HANDLE> Handles;

private:
    // Held in an optional so that SetUp can create the root and TearDown can reset it at a chosen
    // point in each test.
    std::optional<tsrtest::TempMachineRoot> m_Root;
    ULONG64 m_PoolBefore = 0;
};

} // namespace pctest

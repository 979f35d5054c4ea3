#pragma once
// The render stream on its own: the real wave filter made by its factory, a
// test adapter object that records glitch reports, a port stream whose
// pages come from the heap, and the real sender engine on the manual clock,
// so that what the stream hands over lands in the engine's AudioRing.
#include <wdm.h>
#include <ksmedia.h>
#include <portcls.h>
#include <standin/debugprint.h>
#include <standin/kernel.h>

#include "common.h"
#include "minipairs.h"
#include "minwavert.h"
#include "minwavertstream.h"
#include "netengine.h"
#include "recording_adapter.h"
#include "tssupport/engine_harness.h"
#include "tssupport/producer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

inline constexpr ULONG MWRS = standin::pool::MakeTag("MWRS");
inline constexpr ULONG MNWR = standin::pool::MakeTag("MNWR");
inline constexpr ULONGLONG Ms = 10000; // interrupt-time units per millisecond

using TestAdapter = RecordingAdapter;

// The port the filter is bound to: it offers no port events.
class TestPort final : public IPortWaveRT {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* Object) override
    {
        *Object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
};

// The port's side of the stream: page-aligned heap memory behind an MDL.
// Requests above MaxBytes get no pages, as a machine short of memory would.
class TestPortStream final : public IPortWaveRTStream {
public:
    static constexpr SIZE_T MaxBytes = 16 << 20;

    bool FailPages = false;
    bool FailMap = false;
    std::vector<SIZE_T> PageRequests;
    std::vector<LONGLONG> HighAddresses;
    int Unmapped = 0;
    int Freed = 0;

    ~TestPortStream()
    {
        for (auto& p : m_Pages)
            std::free(p.first);
    }

    NTSTATUS QueryInterface(REFIID, PVOID* Object) override
    {
        *Object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override
    {
        PageRequests.push_back(TotalBytes);
        HighAddresses.push_back(HighAddress.QuadPart);
        if (FailPages || TotalBytes == 0 || TotalBytes > MaxBytes)
            return nullptr;
        const SIZE_T rounded = (TotalBytes + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
        void* memory = std::aligned_alloc(PAGE_SIZE, rounded);
        std::memset(memory, 0, rounded);
        auto mdl = std::make_unique<MDL>();
        std::memset(mdl.get(), 0, sizeof(MDL));
        mdl->StartVa = memory;
        mdl->ByteCount = ULONG(TotalBytes);
        mdl->MappedSystemVa = memory;
        PMDL result = mdl.get();
        m_Pages.emplace_back(memory, std::move(mdl));
        return result;
    }
    PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T) override { return nullptr; }
    PVOID MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE CacheType) override
    {
        m_CacheType = CacheType;
        return FailMap ? nullptr : Mdl->StartVa;
    }
    void UnmapAllocatedPages(PVOID, PMDL) override { ++Unmapped; }
    void FreePagesFromMdl(PMDL Mdl) override
    {
        ++Freed;
        for (auto it = m_Pages.begin(); it != m_Pages.end(); ++it) {
            if (it->second.get() == Mdl) {
                std::free(it->first);
                m_Pages.erase(it);
                return;
            }
        }
        ADD_FAILURE() << "pages freed that were not allocated";
    }
    ULONG GetPhysicalPagesCount(PMDL Mdl) override { return ULONG((Mdl->ByteCount + PAGE_SIZE - 1) / PAGE_SIZE); }
    PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL, ULONG) override { return PHYSICAL_ADDRESS{}; }

    size_t OutstandingPages() const { return m_Pages.size(); }
    MEMORY_CACHING_TYPE CacheTypeAsked() const { return m_CacheType; }

private:
    std::vector<std::pair<void*, std::unique_ptr<MDL>>> m_Pages;
    MEMORY_CACHING_TYPE m_CacheType = MmNotMapped;
};

// A KS data format as the audio engine hands it over, exactly FormatSize
// bytes long (bytes past the end are not there to read).
inline std::vector<uint8_t> DataFormat(ULONG Rate, USHORT ContainerBits, USHORT ValidBits,
                                       const GUID& Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                       ULONG FormatSize = 0)
{
    const bool dsound = IsEqualGUID(Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    const size_t waveOffset = sizeof(KSDATAFORMAT) + (dsound ? 8 : 0);
    const size_t full = waveOffset + sizeof(WAVEFORMATEXTENSIBLE);
    if (FormatSize == 0)
        FormatSize = ULONG(full);
    std::vector<uint8_t> whole(full, 0);
    KSDATAFORMAT header = {};
    header.FormatSize = FormatSize;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = Specifier;
    std::memcpy(whole.data(), &header, sizeof header);
    const WAVEFORMATEXTENSIBLE wave = tsrtest::MakeFormat(Rate, ContainerBits, ValidBits);
    std::memcpy(whole.data() + waveOffset, &wave, sizeof wave);
    whole.resize(FormatSize);
    return whole;
}

inline PKSDATAFORMAT AsFormat(std::vector<uint8_t>& Bytes)
{
    return Bytes.empty() ? nullptr : reinterpret_cast<PKSDATAFORMAT>(Bytes.data());
}

// A buffer the stream has allocated, as the audio engine sees it.
struct Buffer {
    PMDL Mdl = nullptr;
    ULONG Size = 0;
    uint8_t* Data() const { return Mdl ? static_cast<uint8_t*>(Mdl->StartVa) : nullptr; }
};

// Byte i of the test content; never zero, so silence stands out.
inline uint8_t ContentByte(uint64_t Seed, uint64_t Index)
{
    return uint8_t(tsrtest::Mix64(Seed * 0x10001 + Index) | 1);
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartEngine(false));

        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, POOL_FLAG_NON_PAGED,
                                       static_cast<IAdapterCommon*>(&m_Adapter), nullptr, &SpeakerMiniports),
                  STATUS_SUCCESS);
        PMINIPORTWAVERT miniport = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport)), STATUS_SUCCESS);
        unknown->Release();
        m_Filter = static_cast<CMiniportWaveRT*>(miniport);
        ASSERT_EQ(m_Filter->Init(static_cast<IAdapterCommon*>(&m_Adapter), nullptr, &m_Port), STATUS_SUCCESS);
    }

    // The sender engine on the manual clock, started here or (DriverRunsEngine)
    // by the driver the test loads next.
    void StartEngine(bool DriverRunsEngine)
    {
        tsrtest::HarnessOptions options;
        options.ManualClock = true;
        options.DriverRunsEngine = DriverRunsEngine;
        m_Engine = std::make_unique<tsrtest::EngineHarness>(options);
        if (!DriverRunsEngine) {
            ASSERT_EQ(m_Engine->StartStatus(), STATUS_SUCCESS);
        }
        m_BaseMwrs = standin::pool::Usage(MWRS).Blocks;
    }

    void TearDown() override
    {
        ReleaseStream();
        if (m_Filter != nullptr)
            m_Filter->Release();
        EXPECT_EQ(standin::pool::Usage(MWRS).Blocks, m_BaseMwrs) << standin::pool::LeakReport();
        EXPECT_EQ(standin::pool::Usage(MNWR).Blocks, 0u) << standin::pool::LeakReport();
        m_Engine.reset();
    }

    // A stream as the filter's NewStream makes one: allocated, one
    // reference, Init; released again when Init fails.
    NTSTATUS CreateStream(std::vector<uint8_t> Format, CMiniportWaveRT* Miniport)
    {
        m_Format = std::move(Format);
        CMiniportWaveRTStream* stream =
            new (POOL_FLAG_NON_PAGED, MINWAVERT_POOLTAG) CMiniportWaveRTStream(nullptr);
        if (stream == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        stream->AddRef();
        const NTSTATUS status = stream->Init(Miniport, &m_PortStream, 0, AsFormat(m_Format));
        if (!NT_SUCCESS(status)) {
            stream->Release();
            return status;
        }
        m_Stream = stream;
        return status;
    }
    NTSTATUS CreateStream(std::vector<uint8_t> Format) { return CreateStream(std::move(Format), m_Filter); }
    // 48 000 Hz, 32-bit container with 24 valid bits: 8-byte frames.
    void CreateDefaultStream() { ASSERT_EQ(CreateStream(DataFormat(48000, 32, 24)), STATUS_SUCCESS); }

    void ReleaseStream()
    {
        if (m_Stream != nullptr) {
            m_Stream->Release();
            m_Stream = nullptr;
        }
    }

    Buffer AllocateNotificationBuffer(ULONG Count, ULONG Size)
    {
        Buffer b;
        ULONG offset = 1;
        MEMORY_CACHING_TYPE cache = MmNotMapped;
        EXPECT_EQ(m_Stream->AllocateBufferWithNotification(Count, Size, &b.Mdl, &b.Size, &offset, &cache),
                  STATUS_SUCCESS);
        return b;
    }
    Buffer AllocatePlainBuffer(ULONG Size)
    {
        Buffer b;
        ULONG offset = 1;
        MEMORY_CACHING_TYPE cache = MmNotMapped;
        EXPECT_EQ(m_Stream->AllocateAudioBuffer(Size, &b.Mdl, &b.Size, &offset, &cache), STATUS_SUCCESS);
        return b;
    }
    // Fills the cyclic buffer as the audio engine would.
    static void Fill(const Buffer& B, uint64_t Seed, ULONG From = 0, ULONG Length = ~0u)
    {
        const ULONG end = Length == ~0u ? B.Size : From + Length;
        for (ULONG i = From; i < end; ++i)
            B.Data()[i] = ContentByte(Seed, i);
    }

    // KS states one step at a time, as the port moves them.
    void Run()
    {
        ASSERT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    void Stop()
    {
        ASSERT_EQ(m_Stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(m_Stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }

    // The manual clock; every timer tick due on the way has run on return.
    static void AdvanceUs(ULONGLONG Us) { standin::clock::Advance(Us * 10); }
    static void AdvanceMs(ULONGLONG Milliseconds) { standin::clock::Advance(Milliseconds * Ms); }

    ULONGLONG Linear()
    {
        ULONGLONG linear = ~0ull;
        EXPECT_EQ(m_Stream->GetPositions(&linear, nullptr), STATUS_SUCCESS);
        return linear;
    }

    // The engine's ring: where it stands, and the bytes written since.
    static ULONGLONG RingWritten() { return tsrtest::EngineHarness::RingWritten(); }
    static std::vector<uint8_t> RingBytes(ULONGLONG From, ULONGLONG To)
    {
        return tsrtest::EngineHarness::RingBytes(From, To);
    }
    // The engine's published trim and target latency, as the exchange with
    // a receiver would set them.
    static void SetEngineTrim(LONG TrimPpb) { tsrtest::EngineHarness::SetPublishedTrim(TrimPpb); }
    static void SetEngineLatencyUs(ULONG Us) { tsrtest::EngineHarness::SetPublishedLatencyUs(Us); }

    // The sender engine asks from dispatch level.
    ULONGLONG FramesSinceBegin()
    {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const ULONGLONG frames = static_cast<INetStream*>(m_Stream)->FramesSinceBegin();
        KeLowerIrql(irql);
        return frames;
    }

    std::vector<tsrtest::TraceEvent> Events(const std::string& Name) const { return m_Engine->Events(Name); }

    std::unique_ptr<tsrtest::EngineHarness> m_Engine;
    TestAdapter m_Adapter;
    TestPort m_Port;
    TestPortStream m_PortStream;
    CMiniportWaveRT* m_Filter = nullptr;
    CMiniportWaveRTStream* m_Stream = nullptr;
    std::vector<uint8_t> m_Format;
    ULONG64 m_BaseMwrs = 0;
};

} // namespace streamtest

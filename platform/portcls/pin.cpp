// Pins of a WaveRT filter: creation with its checks of the connection
// request, the port's side of the stream (buffer pages), and the pin's
// requests (state, buffer, notification events, positions, packets).
#include "portcls_private.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace standin::portcls::detail {

// The port's half of a WaveRT stream: the pages of the cyclic buffer.
class CPortWaveRTStream final : public IPortWaveRTStream, public CUnknown {
public:
    CPortWaveRTStream() : CUnknown(nullptr) {}
    ~CPortWaveRTStream() override;

    DECLARE_STD_UNKNOWN();

    PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
    PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                       SIZE_T TotalBytes) override;
    PVOID MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
    void UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
    void FreePagesFromMdl(PMDL MemoryDescriptorList) override;
    ULONG GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
    PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

    // The system address of an allocation's memory (mapped or not); NULL
    // for an MDL this stream did not allocate.
    PUCHAR AddressOf(PMDL Mdl);

private:
    // One allocation: the MDL handed to callers, the page-aligned memory behind it, its simulated
    // frames, and whether it is mapped.
    struct Pages {
        MDL Mdl; // first: the caller's PMDL is the record's address
        void* Memory = nullptr;
        // One simulated frame number per page, in page order; GetPhysicalPageAddress indexes it.
        std::vector<ULONG64> Frames;
        // True between MapAllocatedPages and UnmapAllocatedPages; FreePagesFromMdl requires it
        // false.
        bool Mapped = false;
    };
    // Linear search by MDL address; callers hold m_Lock.
    Pages* Find(PMDL Mdl);
    // Takes frames already reserved and gives them back itself if it fails.
    PMDL Complete(std::vector<ULONG64> Frames, SIZE_T TotalBytes);
    void Release(Pages* P);

    // Guards m_Pages; the records it points to belong to this stream and are deleted by
    // FreePagesFromMdl or the destructor.
    std::mutex m_Lock;
    std::vector<Pages*> m_Pages;
};

namespace {

// A negative address becomes the largest frame, which AllocateFrames and AllocateContiguousFrames
// cut down to the last simulated frame, so it sets no limit. With 4 KiB pages 0x1FFFFFFF gives
// frame 0x1FFFF.
ULONG64 FrameOf(PHYSICAL_ADDRESS Address)
{
    return Address.QuadPart < 0 ? ~ULONG64(0) : ULONG64(Address.QuadPart) >> PAGE_SHIFT;
}

} // namespace

// Allocations left over are reported through the trap and then freed anyway, so their frames
// return to the pool.
CPortWaveRTStream::~CPortWaveRTStream()
{
    if (!m_Pages.empty()) {
        StandinAssertionTrap("stream released with buffer pages still allocated", __FILE__, __LINE__);
        for (Pages* p : m_Pages)
            Release(p);
        m_Pages.clear();
    }
}

// Only IPortWaveRTStream is answered here, with a reference added; other ids go to CUnknown.
NTSTATUS CPortWaveRTStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object)
{
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(Iid, IID_IPortWaveRTStream)) {
        *Object = static_cast<IPortWaveRTStream*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(Iid, Object);
}

// The memory covers whole pages while ByteCount keeps the size asked for: 10000 bytes with 4 KiB
// pages take 3 frames and 12288 bytes of memory, with ByteCount 10000.
PMDL CPortWaveRTStream::Complete(std::vector<ULONG64> Frames, SIZE_T TotalBytes)
{
    const size_t bytes = Frames.size() * PAGE_SIZE;
    void* memory = std::aligned_alloc(PAGE_SIZE, bytes);
    // The record is made only when memory was obtained; on either failure the memory and the
    // frames are released, so OutstandingPages does not grow.
    auto* p = memory ? new (std::nothrow) Pages : nullptr;
    if (p == nullptr) {
        std::free(memory);
        FreeFrames(Frames);
        return nullptr;
    }
    // A new buffer starts as zeros.
    std::memset(memory, 0, bytes);
    p->Memory = memory;
    p->Frames = std::move(Frames);
    p->Mdl = MDL{};
    p->Mdl.Size = CSHORT(sizeof(MDL));
    // Marked locked only; MappedSystemVa stays unset until MapAllocatedPages.
    p->Mdl.MdlFlags = MDL_PAGES_LOCKED;
    p->Mdl.StartVa = memory;
    p->Mdl.ByteOffset = 0;
    p->Mdl.ByteCount = ULONG(TotalBytes);
    // The lock covers just the insert; before it no other call can find the record.
    std::lock_guard guard(m_Lock);
    m_Pages.push_back(p);
    return &p->Mdl;
}

PMDL CPortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    PAGED_CODE();
    // ByteCount is a ULONG, so larger sizes are refused, as is zero.
    if (TotalBytes == 0 || TotalBytes > 0xFFFFFFFFULL)
        return nullptr;
    std::vector<ULONG64> frames;
    // The page count rounds up, 10000 bytes taking 3 pages of 4 KiB; the frames are the lowest
    // free ones up to the limit and need not be adjacent.
    if (!AllocateFrames(FrameOf(HighAddress), ROUND_TO_PAGES(TotalBytes) / PAGE_SIZE, frames))
        return nullptr;
    return Complete(std::move(frames), TotalBytes);
}

PMDL CPortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes)
{
    PAGED_CODE();
    if (TotalBytes == 0 || TotalBytes > 0xFFFFFFFFULL)
        return nullptr;
    // The lower bound is rounded up to a whole page so no frame starts below it: 0x1001 gives
    // frame 2 with 4 KiB pages. A negative address sets no lower bound.
    const ULONG64 low = LowAddress.QuadPart < 0 ? 0 : (ULONG64(LowAddress.QuadPart) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    std::vector<ULONG64> frames;
    if (!AllocateContiguousFrames(low, FrameOf(HighAddress), ROUND_TO_PAGES(TotalBytes) / PAGE_SIZE, frames))
        return nullptr;
    return Complete(std::move(frames), TotalBytes);
}

CPortWaveRTStream::Pages* CPortWaveRTStream::Find(PMDL Mdl)
{
    for (Pages* p : m_Pages) {
        if (&p->Mdl == Mdl)
            return p;
    }
    return nullptr;
}

// Mapping just publishes the allocation's memory, which is already addressable; CacheType has no
// effect. Pages can be mapped only once at a time.
PVOID CPortWaveRTStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    std::unique_lock guard(m_Lock);
    Pages* p = Find(MemoryDescriptorList);
    if (p == nullptr || p->Mapped) {
        // This path and the failure paths below drop m_Lock before calling StandinAssertionTrap.
        guard.unlock();
        StandinAssertionTrap(p ? "pages mapped twice" : "mapping pages this stream did not allocate", __FILE__,
                             __LINE__);
        return nullptr;
    }
    p->Mapped = true;
    p->Mdl.MappedSystemVa = p->Memory;
    p->Mdl.MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return p->Memory;
}

void CPortWaveRTStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    std::unique_lock guard(m_Lock);
    Pages* p = Find(MemoryDescriptorList);
    // BaseAddress must be the address MapAllocatedPages returned for this MDL.
    if (p == nullptr || !p->Mapped || BaseAddress != p->Memory) {
        guard.unlock();
        StandinAssertionTrap("unmapping pages that are not mapped at that address", __FILE__, __LINE__);
        return;
    }
    p->Mapped = false;
    p->Mdl.MappedSystemVa = nullptr;
    p->Mdl.MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
}

// The caller has already taken P out of m_Pages, or is the destructor; frames, memory and record
// all go.
void CPortWaveRTStream::Release(Pages* P)
{
    FreeFrames(P->Frames);
    std::free(P->Memory);
    delete P;
}

void CPortWaveRTStream::FreePagesFromMdl(PMDL MemoryDescriptorList)
{
    std::unique_lock guard(m_Lock);
    Pages* p = Find(MemoryDescriptorList);
    // Pages must be unmapped before they are freed; a second free finds no record and traps.
    if (p == nullptr || p->Mapped) {
        guard.unlock();
        StandinAssertionTrap(p ? "freeing pages that are still mapped"
                               : "freeing pages this stream did not allocate, or freeing them twice",
                             __FILE__, __LINE__);
        return;
    }
    // Removed under the lock, released after it is dropped.
    m_Pages.erase(std::find(m_Pages.begin(), m_Pages.end(), p));
    guard.unlock();
    Release(p);
}

// Whole pages, so 3 for a 10000-byte allocation; an unknown MDL traps and gives 0.
ULONG CPortWaveRTStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList)
{
    std::unique_lock guard(m_Lock);
    Pages* p = Find(MemoryDescriptorList);
    if (p == nullptr) {
        guard.unlock();
        StandinAssertionTrap("page count of pages this stream did not allocate", __FILE__, __LINE__);
        return 0;
    }
    return ULONG(p->Frames.size());
}

PHYSICAL_ADDRESS CPortWaveRTStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index)
{
    PHYSICAL_ADDRESS address{};
    std::unique_lock guard(m_Lock);
    Pages* p = Find(MemoryDescriptorList);
    if (p == nullptr || Index >= p->Frames.size()) {
        guard.unlock();
        StandinAssertionTrap("physical address of a page outside the allocation", __FILE__, __LINE__);
        return address;
    }
    // The frame number shifted back into a byte address; an unknown MDL or an index past the last
    // page gives address 0.
    address.QuadPart = LONGLONG(p->Frames[Index] << PAGE_SHIFT);
    return address;
}

// The memory is returned whether or not it is mapped; AllocateBuffer uses this to check that a
// miniport's buffer MDL came from this stream.
PUCHAR CPortWaveRTStream::AddressOf(PMDL Mdl)
{
    std::lock_guard guard(m_Lock);
    Pages* p = Find(Mdl);
    return p ? static_cast<PUCHAR>(p->Memory) : nullptr;
}

// --- formats and ranges -------------------------------------------------------

namespace {

// GUID_NULL in the range matches any format GUID; a null GUID in the format matches only a null or
// equal range GUID.
bool RangeGuidMatches(const GUID& Range, const GUID& Format)
{
    return IsEqualGUID(Range, GUID_NULL) || IsEqualGUID(Range, Format);
}

// Every attribute of an attribute list, checked to lie inside it.
bool Attributes(const KSMULTIPLE_ITEM* List, std::vector<const KSATTRIBUTE*>& Out)
{
    // A null list has no attributes and is not an error.
    Out.clear();
    if (List == nullptr)
        return true;
    auto* base = reinterpret_cast<const UCHAR*>(List);
    size_t offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < List->Count; ++i) {
        // Each attribute starts on an 8-byte boundary, as AttributeItems lays them out.
        offset = Align8(offset);
        // The whole KSATTRIBUTE header must lie inside List->Size before it is read.
        if (offset > List->Size || List->Size - offset < sizeof(KSATTRIBUTE))
            return false;
        auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(base + offset);
        // The attribute's own Size must cover its header and fit in what remains; the pointers in
        // Out point into List.
        if (attribute->Size < sizeof(KSATTRIBUTE) || attribute->Size > List->Size - offset)
            return false;
        Out.push_back(attribute);
        offset += attribute->Size;
    }
    return true;
}

} // namespace

// Flattens a KSATTRIBUTE_LIST's pointer array into one KSMULTIPLE_ITEM block that Attributes can
// walk; null or undersized entries are skipped and not counted. Two 24-byte attributes give an
// 8-byte header, one at 8 to 32 and one at 32 to 56: Size 56, Count 2.
std::vector<uint8_t> AttributeItems(const KSATTRIBUTE_LIST* List)
{
    std::vector<uint8_t> items(sizeof(KSMULTIPLE_ITEM));
    ULONG count = 0;
    for (ULONG i = 0; List != nullptr && List->Attributes != nullptr && i < List->Count; ++i) {
        const KSATTRIBUTE* attribute = List->Attributes[i];
        if (attribute == nullptr || attribute->Size < sizeof(KSATTRIBUTE))
            continue;
        items.resize(Align8(items.size()));
        const auto* bytes = reinterpret_cast<const uint8_t*>(attribute);
        items.insert(items.end(), bytes, bytes + attribute->Size);
        ++count;
    }
    // The header is written last, once size and count are known.
    const KSMULTIPLE_ITEM head{ULONG(items.size()), count};
    std::memcpy(items.data(), &head, sizeof(head));
    return items;
}

bool FormatMatchesRange(const KSDATAFORMAT* Format, ULONG FormatBytes, const KSMULTIPLE_ITEM* FormatAttributes,
                        const KSDATARANGE* Range, const KSMULTIPLE_ITEM* RangeAttributes)
{
    if (!RangeGuidMatches(Range->MajorFormat, Format->MajorFormat) ||
        !RangeGuidMatches(Range->SubFormat, Format->SubFormat) ||
        !RangeGuidMatches(Range->Specifier, Format->Specifier))
        return false;
    // Channels, bits and rate are checked only against a full KSDATARANGE_AUDIO of the audio major
    // type, and only for the two wave specifiers below.
    if (Range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(Range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        size_t waveAt = 0;
        // For DSOUND the wave format follows two ULONGs of the DirectSound descriptor.
        if (IsEqualGUID(Format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            waveAt = sizeof(KSDATAFORMAT);
        else if (IsEqualGUID(Format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
            waveAt = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
        if (waveAt != 0) {
            // The whole WAVEFORMATEX must lie within FormatBytes.
            if (FormatBytes < waveAt + sizeof(WAVEFORMATEX))
                return false;
            WAVEFORMATEX wave;
            // Copied out, so the read does not depend on the alignment of its offset.
            std::memcpy(&wave, reinterpret_cast<const UCHAR*>(Format) + waveAt, sizeof(wave));
            auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(Range);
            // Zero channels never match; each range bound is inclusive.
            if (wave.nChannels == 0 || wave.nChannels > audio->MaximumChannels ||
                wave.wBitsPerSample < audio->MinimumBitsPerSample ||
                wave.wBitsPerSample > audio->MaximumBitsPerSample ||
                wave.nSamplesPerSec < audio->MinimumSampleFrequency ||
                wave.nSamplesPerSec > audio->MaximumSampleFrequency)
                return false;
        }
    }
    // A list that cannot be walked means no match.
    std::vector<const KSATTRIBUTE*> wanted, offered;
    if (!Attributes(FormatAttributes, wanted) || !Attributes(RangeAttributes, offered))
        return false;
    if (!wanted.empty() && RangeAttributes == nullptr)
        return false;
    // Every attribute the format carries must be offered by the range, and every attribute the
    // range marks required must be carried by the format; attributes are matched by GUID only.
    for (const KSATTRIBUTE* w : wanted) {
        if (std::none_of(offered.begin(), offered.end(),
                         [&](const KSATTRIBUTE* o) { return IsEqualGUID(o->Attribute, w->Attribute); }))
            return false;
    }
    for (const KSATTRIBUTE* o : offered) {
        if ((o->Flags & KSATTRIBUTE_REQUIRED) &&
            std::none_of(wanted.begin(), wanted.end(),
                         [&](const KSATTRIBUTE* w) { return IsEqualGUID(o->Attribute, w->Attribute); }))
            return false;
    }
    return true;
}

// --- pins ---------------------------------------------------------------------

PinObject::PinObject(std::shared_ptr<FilterObject> Filter, ULONG PinId) : Filter(std::move(Filter)), PinId(PinId)
{
}

PinObject::~PinObject()
{
    // As the port does when a pin closes: back to STOP one step at a time,
    // events unregistered, the buffer freed, the stream released.
    while (State != KSSTATE_STOP && Stream != nullptr) {
        // KSSTATE runs STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so from RUN the miniport sees PAUSE,
        // ACQUIRE, STOP; SetState failures are ignored here. Without a stream the state is left
        // alone.
        const auto next = KSSTATE(State - 1);
        Stream->SetState(next);
        State = next;
    }
    // Unregistered before NotificationEvents drops its references, so the miniport keeps no
    // pointer to a freed event.
    for (const auto& event : NotificationEvents) {
        if (Notification != nullptr)
            Notification->UnregisterNotificationEvent(&event->Event);
    }
    NotificationEvents.clear();
    // FreeBuffer calls into Stream or Notification, so it runs before they are released, and it
    // frees the buffer pages before the port stream is released.
    FreeBuffer();
    if (Output != nullptr)
        Output->Release();
    if (Notification != nullptr)
        Notification->Release();
    if (Stream != nullptr)
        Stream->Release();
    if (PortStream != nullptr)
        static_cast<IPortWaveRTStream*>(PortStream)->Release();
    // Format is null when creation failed before it was allocated.
    if (Format != nullptr)
        ExFreePoolWithTag(Format, FormatTag);
    // Undoes the counts CreatePinObject raised; this runs for every PinObject, including one
    // dropped partway through creation.
    CPort* port = Filter->Port;
    std::lock_guard guard(port->InstanceLock);
    --Filter->PinInstances[PinId];
    --port->GlobalInstances[PinId];
}

NTSTATUS CreatePinObject(const std::shared_ptr<FilterObject>& Filter, const uint8_t* Connect, ULONG Bytes,
                         std::shared_ptr<PinObject>& Out)
{
    PAGED_CODE();
    CPort* port = Filter->Port;
    // The data format follows the KSPIN_CONNECT directly.
    constexpr size_t formatAt = sizeof(KSPIN_CONNECT);
    if (Bytes < formatAt + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    // A private copy: the request's bytes are read once.
    std::vector<uint8_t> request(Connect, Connect + Bytes);
    KSPIN_CONNECT connect;
    std::memcpy(&connect, request.data(), sizeof(connect));
    auto* format = reinterpret_cast<const KSDATAFORMAT*>(request.data() + formatAt);
    // FormatSize must cover the KSDATAFORMAT header and end inside the request.
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > Bytes - formatAt)
        return STATUS_INVALID_PARAMETER;
    size_t total = format->FormatSize;
    const KSMULTIPLE_ITEM* formatAttributes = nullptr;
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The attribute list starts at the next 8-byte boundary after the format: FormatSize 82
        // puts it 88 bytes past the format's start.
        const size_t listAt = formatAt + Align8(format->FormatSize);
        if (listAt > Bytes || Bytes - listAt < sizeof(KSMULTIPLE_ITEM))
            return STATUS_INVALID_PARAMETER;
        formatAttributes = reinterpret_cast<const KSMULTIPLE_ITEM*>(request.data() + listAt);
        if (formatAttributes->Size < sizeof(KSMULTIPLE_ITEM) || formatAttributes->Size > Bytes - listAt)
            return STATUS_INVALID_PARAMETER;
        std::vector<const KSATTRIBUTE*> attributes;
        if (!Attributes(formatAttributes, attributes))
            return STATUS_INVALID_PARAMETER;
        // total then spans the format, its padding and the list, and is what gets copied into
        // Format, for instance 88 plus the list's Size; without attributes it is just FormatSize.
        total = Align8(format->FormatSize) + formatAttributes->Size;
    }

    // Null for a pin id the filter lacks.
    const PCPIN_DESCRIPTOR* pin = port->Pin(connect.PinId);
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // Only a WaveRT port serves pins here, and the pin must accept connections as a sink or both
    // ways.
    if (port->Kind() != PortKind::WaveRT ||
        (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH))
        return STATUS_INVALID_DEVICE_REQUEST;

    // A wave format must hold what it says it holds: its extra bytes, and
    // all of a WAVEFORMATEXTENSIBLE when tagged so.
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX))
            return STATUS_INVALID_PARAMETER;
        WAVEFORMATEX wave;
        std::memcpy(&wave, request.data() + formatAt + sizeof(KSDATAFORMAT), sizeof(wave));
        // The cbSize extra bytes must fit within FormatSize, and a WAVE_FORMAT_EXTENSIBLE tag
        // needs cbSize of at least 22, the bytes WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
        if (format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) + size_t(wave.cbSize) ||
            (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
             wave.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)))
            return STATUS_INVALID_PARAMETER;
    }

    // The first matching range wins.
    bool matched = false;
    for (ULONG i = 0; i < ks.DataRangesCount && ks.DataRanges != nullptr && !matched; ++i) {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (range == nullptr)
            continue;
        const KSMULTIPLE_ITEM* rangeAttributes = nullptr;
        std::vector<uint8_t> rangeList;
        // A range flagged with attributes is followed in DataRanges by its attribute list; ++i
        // consumes it so it is not tried as a range. A flagged last range gets no list.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < ks.DataRangesCount) {
            rangeList = AttributeItems(reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[++i]));
            rangeAttributes = reinterpret_cast<const KSMULTIPLE_ITEM*>(rangeList.data());
        }
        // rangeList stays alive through this call because rangeAttributes points into it.
        matched = FormatMatchesRange(format, format->FormatSize, formatAttributes, range, rangeAttributes);
    }
    if (!matched)
        return STATUS_NO_MATCH;

    {
        // The check and the increment share one lock, so two concurrent creates cannot both take
        // the last instance.
        std::lock_guard guard(port->InstanceLock);
        if (Filter->PinInstances[connect.PinId] >= pin->MaxFilterInstanceCount ||
            port->GlobalInstances[connect.PinId] >= pin->MaxGlobalInstanceCount)
            return STATUS_INSUFFICIENT_RESOURCES;
        ++Filter->PinInstances[connect.PinId];
        ++port->GlobalInstances[connect.PinId];
    }
    // From here the pin object owns the instance counts and undoes them.
    auto object = std::make_shared<PinObject>(Filter, connect.PinId);
    // A nonpaged copy that outlives the request; the miniport receives it in NewStream.
    object->Format = static_cast<PKSDATAFORMAT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, total, FormatTag));
    if (object->Format == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(object->Format, request.data() + formatAt, total);
    object->PortStream = new (std::nothrow) CPortWaveRTStream();
    if (object->PortStream == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The pin's reference to the port stream, released in ~PinObject.
    object->PortStream->NonDelegatingAddRef();

    PMINIPORTWAVERTSTREAM stream = nullptr;
    // DataFlow OUT means data leaves the pin, which is capture.
    const BOOLEAN capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    NTSTATUS status = port->WaveMiniport()->NewStream(&stream, object->PortStream, connect.PinId, capture,
                                                      object->Format);
    // Success without a stream counts as failure.
    if (NT_SUCCESS(status) && stream == nullptr)
        status = STATUS_UNSUCCESSFUL;
    // On any failure object goes out of scope, and its destructor returns the instance counts and
    // frees Format and PortStream.
    if (!NT_SUCCESS(status)) {
        if (stream != nullptr)
            stream->Release();
        return status;
    }
    object->Stream = stream;
    PVOID interface = nullptr;
    // Both interfaces are optional and stay null when the miniport stream lacks them; the property
    // handlers check for that.
    if (NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &interface)))
        object->Notification = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(interface);
    interface = nullptr;
    if (NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTOutputStream, &interface)))
        object->Output = static_cast<PMINIPORTWAVERTOUTPUTSTREAM>(interface);
    Out = std::move(object);
    return STATUS_SUCCESS;
}

// Going STOP to RUN passes ACQUIRE, PAUSE and RUN; a failing step leaves State at the last state
// reached, so failing at PAUSE leaves ACQUIRE.
NTSTATUS PinObject::StepTo(KSSTATE Target)
{
    // The miniport sees every state in between, one step at a time.
    while (State != Target) {
        const auto next = KSSTATE(State < Target ? State + 1 : State - 1);
        const NTSTATUS status = Stream->SetState(next);
        if (!NT_SUCCESS(status))
            return status;
        State = next;
    }
    return STATUS_SUCCESS;
}

// Frees through the call that matches how the buffer was allocated; does nothing without a buffer.
void PinObject::FreeBuffer()
{
    if (BufferMdl == nullptr)
        return;
    if (BufferWithNotification && Notification != nullptr)
        Notification->FreeBufferWithNotification(BufferMdl, BufferSize);
    else
        Stream->FreeAudioBuffer(BufferMdl, BufferSize);
    BufferMdl = nullptr;
    BufferSize = 0;
    BufferWithNotification = false;
}

NTSTATUS PinObject::AllocateBuffer(bool WithNotification, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out,
                                   ULONG& Returned)
{
    const size_t needed =
        WithNotification ? sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) : sizeof(KSRTAUDIO_BUFFER_PROPERTY);
    if (In.size() < needed)
        return STATUS_INVALID_BUFFER_SIZE;
    if (WithNotification && Notification == nullptr)
        return STATUS_NOT_SUPPORTED;
    // An empty output is a size query, answered with the reply size and STATUS_BUFFER_OVERFLOW
    // before any state check or allocation.
    if (Out.empty()) {
        Returned = sizeof(KSRTAUDIO_BUFFER);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Out.size() < sizeof(KSRTAUDIO_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;
    // Allowed only in STOP; an earlier buffer is freed first, so a pin holds one buffer at a time.
    if (State != KSSTATE_STOP)
        return STATUS_INVALID_DEVICE_STATE;
    FreeBuffer();

    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    NTSTATUS status;
    if (WithNotification) {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request;
        std::memcpy(&request, In.data(), sizeof(request));
        status = Notification->AllocateBufferWithNotification(request.NotificationCount,
                                                              request.RequestedBufferSize, &mdl, &actual, &offset,
                                                              &cache);
    } else {
        KSRTAUDIO_BUFFER_PROPERTY request;
        std::memcpy(&request, In.data(), sizeof(request));
        status = Stream->AllocateAudioBuffer(request.RequestedBufferSize, &mdl, &actual, &offset, &cache);
    }
    if (!NT_SUCCESS(status))
        return status;
    // The MDL must come from this pin's port stream; that memory plus the miniport's offset is the
    // address handed back. Otherwise the trap fires and the MDL is not kept.
    PUCHAR base = mdl ? PortStream->AddressOf(mdl) : nullptr;
    if (base == nullptr) {
        StandinAssertionTrap("buffer allocated without pages of the port stream", __FILE__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    BufferMdl = mdl;
    BufferSize = actual;
    BufferWithNotification = WithNotification;
    KSRTAUDIO_BUFFER reply{};
    reply.BufferAddress = base + offset;
    reply.ActualBufferSize = actual;
    reply.CallMemoryBarrier = FALSE;
    std::memcpy(Out.data(), &reply, sizeof(reply));
    Returned = sizeof(reply);
    return STATUS_SUCCESS;
}

NTSTATUS PinObject::NotificationEvent(bool Register, const std::vector<uint8_t>& In)
{
    if (In.size() < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY))
        return STATUS_INVALID_BUFFER_SIZE;
    if (Notification == nullptr)
        return STATUS_NOT_SUPPORTED;
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request;
    std::memcpy(&request, In.data(), sizeof(request));
    // The handle is resolved to its event object; an unknown handle gives STATUS_INVALID_HANDLE.
    std::shared_ptr<EventObject> event = ReferenceEvent(request.NotificationEvent);
    if (!event)
        return STATUS_INVALID_HANDLE;
    if (Register) {
        const NTSTATUS status = Notification->RegisterNotificationEvent(&event->Event);
        if (NT_SUCCESS(status))
            NotificationEvents.push_back(std::move(event)); // referenced while registered
        return status;
    }
    // Registration does not check for duplicates, and a successful unregister removes only one
    // entry, so an event registered twice is listed twice.
    const NTSTATUS status = Notification->UnregisterNotificationEvent(&event->Event);
    if (NT_SUCCESS(status)) {
        auto it = std::find(NotificationEvents.begin(), NotificationEvents.end(), event);
        if (it != NotificationEvents.end())
            NotificationEvents.erase(it);
    }
    return status;
}

// Requests are serialized by the pin's Lock. In starts with the KSPROPERTY; Out carries the value
// for a SET and receives the reply for a GET.
NTSTATUS PinObject::Property(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned)
{
    std::lock_guard guard(Lock);
    KSPROPERTY property;
    std::memcpy(&property, In.data(), sizeof(property));
    const ULONG verb = property.Flags;
    CPort* port = Filter->Port;
    // A handler in the pin's automation table takes precedence over all the built-in handling
    // below.
    if (const PCPROPERTY_ITEM* item = FindPropertyItem(port->Pin(PinId)->AutomationTable, property.Set, property.Id))
        return CallPropertyHandler(Irp, item, verb, port->Miniport(), Stream, ULONG(-1), In, Out, Returned);

    if (IsEqualGUID(property.Set, KSPROPSETID_Connection) && property.Id == KSPROPERTY_CONNECTION_STATE) {
        if (verb == KSPROPERTY_TYPE_GET)
            return ReplyValue(ULONG(State), Out, Returned);
        if (verb != KSPROPERTY_TYPE_SET)
            return STATUS_INVALID_DEVICE_REQUEST;
        // A SET reads the new state from Out, the property's value buffer.
        if (Out.size() < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        ULONG target;
        std::memcpy(&target, Out.data(), sizeof(target));
        // Values above RUN are no state.
        if (target > KSSTATE_RUN)
            return STATUS_INVALID_PARAMETER;
        return StepTo(KSSTATE(target));
    }

    if (IsEqualGUID(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        // An empty buffer is a size query; a short non-empty one is too small.
        if (Out.size() < sizeof(KSAUDIO_POSITION))
            return Out.empty() ? (Returned = sizeof(KSAUDIO_POSITION), STATUS_BUFFER_OVERFLOW)
                               : STATUS_BUFFER_TOO_SMALL;
        KSAUDIO_POSITION position{};
        const NTSTATUS status = Stream->GetPosition(&position);
        if (!NT_SUCCESS(status))
            return status;
        return ReplyValue(position, Out, Returned);
    }

    if (!IsEqualGUID(property.Set, KSPROPSETID_RtAudio))
        return STATUS_NOT_FOUND;
    // Only SETWRITEPACKET is a SET; each other id here must be a GET.
    const ULONG expected = property.Id == KSPROPERTY_RTAUDIO_SETWRITEPACKET ? KSPROPERTY_TYPE_SET
                                                                             : KSPROPERTY_TYPE_GET;
    switch (property.Id) {
    case KSPROPERTY_RTAUDIO_BUFFER:
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION:
    case KSPROPERTY_RTAUDIO_HWLATENCY:
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT:
    case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT:
    case KSPROPERTY_RTAUDIO_PACKETCOUNT:
    case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION:
    case KSPROPERTY_RTAUDIO_SETWRITEPACKET:
        break;
    default:
        return STATUS_NOT_FOUND;
    }
    if (verb != expected)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Fixed-size answers: a size query learns the size before anything runs.
    auto sized = [&](size_t bytes) -> NTSTATUS {
        // STATUS_SUCCESS only when Out can hold the bytes; callers go on only then.
        if (Out.empty()) {
            Returned = ULONG(bytes);
            return STATUS_BUFFER_OVERFLOW;
        }
        return Out.size() < bytes ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    };
    NTSTATUS status;
    switch (property.Id) {
    case KSPROPERTY_RTAUDIO_BUFFER:
        return AllocateBuffer(false, In, Out, Returned);
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION:
        return AllocateBuffer(true, In, Out, Returned);
    case KSPROPERTY_RTAUDIO_HWLATENCY: {
        if ((status = sized(sizeof(KSRTAUDIO_HWLATENCY))) != STATUS_SUCCESS)
            return status;
        KSRTAUDIO_HWLATENCY latency{};
        Stream->GetHWLatency(&latency);
        return ReplyValue(latency, Out, Returned);
    }
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
        return NotificationEvent(true, In);
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT:
        return NotificationEvent(false, In);
    case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT:
        // TRUE exactly when the miniport stream offered the notification interface.
        return ReplyValue(BOOL(Notification != nullptr), Out, Returned);
    case KSPROPERTY_RTAUDIO_PACKETCOUNT: {
        if (Output == nullptr)
            return STATUS_NOT_SUPPORTED;
        if ((status = sized(sizeof(ULONG))) != STATUS_SUCCESS)
            return status;
        ULONG count = 0;
        status = Output->GetPacketCount(&count);
        return NT_SUCCESS(status) ? ReplyValue(count, Out, Returned) : status;
    }
    case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION: {
        if (Output == nullptr)
            return STATUS_NOT_SUPPORTED;
        if ((status = sized(sizeof(KSAUDIO_PRESENTATION_POSITION))) != STATUS_SUCCESS)
            return status;
        KSAUDIO_PRESENTATION_POSITION position{};
        status = Output->GetOutputStreamPresentationPosition(&position);
        return NT_SUCCESS(status) ? ReplyValue(position, Out, Returned) : status;
    }
    case KSPROPERTY_RTAUDIO_SETWRITEPACKET: {
        if (Output == nullptr)
            return STATUS_NOT_SUPPORTED;
        // The packet info is read from Out, the value buffer; nothing is returned in it.
        if (Out.size() < sizeof(KSRTAUDIO_SETWRITEPACKET_INFO))
            return STATUS_BUFFER_TOO_SMALL;
        KSRTAUDIO_SETWRITEPACKET_INFO info;
        std::memcpy(&info, Out.data(), sizeof(info));
        return Output->SetWritePacket(info.PacketNumber, info.Flags, info.EosPacketLength);
    }
    }
    return STATUS_NOT_FOUND;
}

} // namespace standin::portcls::detail

// Kernel streaming on a filter: handles, the request entry point with its
// staging buffers, property dispatch to the miniport's automation table and
// to the port's own pin properties, and client events.
#include "portcls_private.h"

#include <ksmedia.h>
#include <standin/kernel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace standin::portcls::detail {
namespace {

// What uninitialised pool looks like: a handler that reports bytes it never
// wrote shows them as this pattern, never as the caller's old data.
constexpr uint8_t StagingFill = 0xCD;

// The parameter type turns a FilterObject or PinObject pointer into its KsObject base before
// InsertHandle sees it.
HANDLE InsertKsHandle(std::shared_ptr<KsObject> Object) { return InsertHandle(std::move(Object)); }

void AppendAligned(std::vector<uint8_t>& Body, const void* Data, size_t Bytes)
{
    // Pads with zero bytes up to Align8 of the current size before the item goes in, so every item
    // starts on an 8-byte boundary: a 20-byte body grows to 24 first.
    Body.resize(Align8(Body.size()));
    const auto* p = static_cast<const uint8_t*>(Data);
    Body.insert(Body.end(), p, p + Bytes);
}

// A list of identifiers (interfaces, mediums) after a KSMULTIPLE_ITEM.
NTSTATUS ReplyIdentifiers(const KSIDENTIFIER* Items, ULONG Count, const KSIDENTIFIER& Default,
                          std::vector<uint8_t>& Out, ULONG& Returned)
{
    // An empty or missing list is answered with the single default identifier, so the reply always
    // carries at least one item.
    if (Count == 0 || Items == nullptr) {
        Items = &Default;
        Count = 1;
    }
    // Room for the header comes first; the header is written last, because its Size must count
    // every item and all padding.
    std::vector<uint8_t> body(sizeof(KSMULTIPLE_ITEM));
    for (ULONG i = 0; i < Count; ++i)
        AppendAligned(body, &Items[i], sizeof(KSIDENTIFIER));
    // Size covers the header and every item, Count only the identifiers: two 24-byte KSIDENTIFIERs
    // after the 8-byte header give Size 56 and Count 2.
    KSMULTIPLE_ITEM head{ULONG(body.size()), Count};
    std::memcpy(body.data(), &head, sizeof(head));
    return Reply(body.data(), body.size(), Out, Returned);
}

bool AnyOrEqual(const GUID& Range, const GUID& Format)
{
    // GUID_NULL on either side acts as a wildcard that matches anything.
    return IsEqualGUID(Range, GUID_NULL) || IsEqualGUID(Format, GUID_NULL) || IsEqualGUID(Range, Format);
}

bool IsAudioRange(const KSDATARANGE* Range)
{
    // FormatSize must cover a whole KSDATARANGE_AUDIO, so the cast in DefaultIntersection reads
    // only inside the range.
    return Range->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
           IsEqualGUID(Range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           (IsEqualGUID(Range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            IsEqualGUID(Range->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
}

// The port driver's own intersection of two ranges, used when the miniport
// leaves it to the port: the highest channels, bits and rate both allow.
NTSTATUS DefaultIntersection(const KSDATARANGE* Client, const KSDATARANGE* Own, std::vector<uint8_t>& Out,
                             ULONG& Returned)
{
    if (!AnyOrEqual(Own->MajorFormat, Client->MajorFormat) || !AnyOrEqual(Own->SubFormat, Client->SubFormat) ||
        !AnyOrEqual(Own->Specifier, Client->Specifier))
        return STATUS_NO_MATCH;
    // Takes the first GUID unless it is GUID_NULL, so the port's own concrete value wins and the
    // client's only fills a wildcard.
    auto pick = [](const GUID& a, const GUID& b) { return IsEqualGUID(a, GUID_NULL) ? b : a; };
    // The audio path runs only when the chosen specifier is WAVEFORMATEX. A DSOUND range falls to
    // the plain path below, whose size test then rejects it.
    if (IsAudioRange(Own) && Client->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
        IsEqualGUID(pick(Own->Specifier, Client->Specifier), KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(Own);
        auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(Client);
        // Maxima take the smaller value and minima the larger. Own 2 channels, 16–24 bits,
        // 44100–48000 Hz against client 8 channels, 8–16 bits, 8000–44100 Hz gives 2 channels, 16
        // bits and 44100 Hz.
        const ULONG channels = std::min(own->MaximumChannels, client->MaximumChannels);
        const ULONG bitsLow = std::max(own->MinimumBitsPerSample, client->MinimumBitsPerSample);
        const ULONG bits = std::min(own->MaximumBitsPerSample, client->MaximumBitsPerSample);
        const ULONG rateLow = std::max(own->MinimumSampleFrequency, client->MinimumSampleFrequency);
        const ULONG rate = std::min(own->MaximumSampleFrequency, client->MaximumSampleFrequency);
        // No match when an interval is empty or zero, or when the bit depth is not a whole number
        // of bytes (20 bits fails), since the block alignment below is counted in bytes.
        if (channels == 0 || bits < bitsLow || bits == 0 || (bits % 8) != 0 || rate < rateLow || rate == 0)
            return STATUS_NO_MATCH;
        // An empty output buffer is a size query: the needed byte count comes back with
        // STATUS_BUFFER_OVERFLOW.
        if (Out.empty()) {
            Returned = sizeof(KSDATAFORMAT_WAVEFORMATEX);
            return STATUS_BUFFER_OVERFLOW;
        }
        // A buffer that is present but short fails without setting Returned.
        if (Out.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX))
            return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT_WAVEFORMATEX format{};
        format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = pick(Own->SubFormat, Client->SubFormat);
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX& wave = format.WaveFormatEx;
        // Only the IEEE float subtype gets the float tag; every other subtype is reported as PCM.
        wave.wFormatTag = IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
                              ? WAVE_FORMAT_IEEE_FLOAT
                              : WAVE_FORMAT_PCM;
        wave.nChannels = WORD(channels);
        wave.nSamplesPerSec = rate;
        wave.wBitsPerSample = WORD(bits);
        // With 2 channels of 16 bits the block is 4 bytes, so 44100 Hz gives 176400 bytes per
        // second; SampleSize repeats the block size.
        wave.nBlockAlign = WORD(channels * bits / 8);
        wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
        wave.cbSize = 0;
        format.DataFormat.SampleSize = wave.nBlockAlign;
        std::memcpy(Out.data(), &format, sizeof(format));
        Returned = sizeof(format);
        return STATUS_SUCCESS;
    }
    // The plain path copies exactly a KSDATARANGE, so a larger range would lose its extra fields
    // and is refused instead.
    if (Own->FormatSize != sizeof(KSDATARANGE))
        return STATUS_NO_MATCH; // a range this port cannot turn into a format by itself
    KSDATAFORMAT format = *Own;
    // Every flag is cleared, including KSDATARANGE_ATTRIBUTES, so the format does not claim an
    // attribute list it lacks.
    format.Flags = 0;
    format.MajorFormat = pick(Own->MajorFormat, Client->MajorFormat);
    format.SubFormat = pick(Own->SubFormat, Client->SubFormat);
    format.Specifier = pick(Own->Specifier, Client->Specifier);
    return ReplyValue(format, Out, Returned);
}

// The pin's data ranges as a KSMULTIPLE_ITEM: each range, and behind a range
// flagged KSDATARANGE_ATTRIBUTES its attribute list (the next entry of the
// pin's DataRanges), each item at a multiple of 8 bytes; Count counts both.
std::vector<uint8_t> DataRangesOf(const KSPIN_DESCRIPTOR& Pin)
{
    // The header slot is reserved here and filled once the item count and total size are known.
    std::vector<uint8_t> body(sizeof(KSMULTIPLE_ITEM));
    ULONG count = 0;
    for (ULONG i = 0; i < Pin.DataRangesCount && Pin.DataRanges != nullptr; ++i) {
        const KSDATARANGE* range = Pin.DataRanges[i];
        // A null or undersized entry is skipped and not counted.
        if (range == nullptr || range->FormatSize < sizeof(KSDATARANGE))
            continue;
        AppendAligned(body, range, range->FormatSize);
        ++count;
        // The attribute list is the next entry, and ++i steps over it so it is not read as a
        // range. Pin entries [A flagged, L, B] give the items A, L's attributes, B, with Count 3.
        // A flagged range in the last slot gets no list.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < Pin.DataRangesCount) {
            const std::vector<uint8_t> list =
                AttributeItems(reinterpret_cast<const KSATTRIBUTE_LIST*>(Pin.DataRanges[++i]));
            AppendAligned(body, list.data(), list.size());
            ++count;
        }
    }
    KSMULTIPLE_ITEM head{ULONG(body.size()), count};
    std::memcpy(body.data(), &head, sizeof(head));
    return body;
}

NTSTATUS DataIntersection(CPort* Port, ULONG PinId, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out,
                          ULONG& Returned)
{
    // KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges.
    constexpr size_t listAt = sizeof(KSP_PIN);
    // Input is a KSP_PIN followed by a KSMULTIPLE_ITEM of the client's ranges; the header must fit
    // before anything is read.
    if (In.size() < listAt + sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_BUFFER_SIZE;
    const auto head = Read<KSMULTIPLE_ITEM>(In, listAt);
    // Size includes its own header and must fit in the bytes after the KSP_PIN, so end never
    // passes In.size().
    if (head.Size < sizeof(KSMULTIPLE_ITEM) || head.Size > In.size() - listAt)
        return STATUS_INVALID_PARAMETER;
    const size_t end = listAt + head.Size;
    std::vector<const KSDATARANGE*> clientRanges;
    size_t offset = listAt + sizeof(KSMULTIPLE_ITEM);
    for (ULONG k = 0; k < head.Count; ++k) {
        offset = Align8(offset);
        // Testing offset > end first keeps end - offset from wrapping when padding has pushed
        // offset past the list.
        if (offset > end || end - offset < sizeof(KSDATARANGE))
            return STATUS_INVALID_PARAMETER;
        auto* range = reinterpret_cast<const KSDATARANGE*>(In.data() + offset);
        // Each range must hold at least a KSDATARANGE and must end inside the list before it is
        // kept.
        if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > end - offset)
            return STATUS_INVALID_PARAMETER;
        clientRanges.push_back(range);
        offset += range->FormatSize;
        // A flagged range's attribute list counts as an item of head.Count. It is only checked
        // against its own Size and skipped, so client attributes never reach an intersection.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && k + 1 < head.Count) {
            ++k; // its attribute list, checked and passed over
            offset = Align8(offset);
            if (offset > end || end - offset < sizeof(KSMULTIPLE_ITEM))
                return STATUS_INVALID_PARAMETER;
            const auto list = Read<KSMULTIPLE_ITEM>(In, offset);
            if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > end - offset)
                return STATUS_INVALID_PARAMETER;
            offset += list.Size;
        }
    }

    // PinId has already been checked by PinProperty, so Pin returns a descriptor here.
    const KSPIN_DESCRIPTOR& pin = Port->Pin(PinId)->KsPinDescriptor;
    for (const KSDATARANGE* client : clientRanges) {
        // Client ranges are tried in the client's order, each against the pin's ranges in their
        // order; the first pair that succeeds or asks for a bigger buffer decides the answer.
        for (ULONG i = 0; i < pin.DataRangesCount && pin.DataRanges != nullptr; ++i) {
            const KSDATARANGE* own = pin.DataRanges[i];
            if (own == nullptr)
                continue;
            const bool hasList = (own->Flags & KSDATARANGE_ATTRIBUTES) != 0;
            if (!AnyOrEqual(own->MajorFormat, client->MajorFormat) ||
                !AnyOrEqual(own->SubFormat, client->SubFormat) || !AnyOrEqual(own->Specifier, client->Specifier)) {
                // A flagged own range is followed by its attribute list, which must be stepped
                // over as well.
                i += hasList ? 1 : 0;
                continue;
            }
            ULONG length = 0;
            // The miniport gets the first try; passing a null buffer with size 0 asks it for the
            // needed size.
            NTSTATUS status = Port->Miniport()->DataRangeIntersection(
                PinId, const_cast<PKSDATARANGE>(client), const_cast<PKSDATARANGE>(own), ULONG(Out.size()),
                Out.empty() ? nullptr : Out.data(), &length);
            // STATUS_NOT_IMPLEMENTED means the miniport leaves the pair to the port's own
            // intersection.
            if (status == STATUS_NOT_IMPLEMENTED)
                status = DefaultIntersection(client, own, Out, length);
            if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
                // A success that claims more bytes than the buffer holds traps and is clamped, so
                // the caller never copies past the staging buffer.
                if (status == STATUS_SUCCESS && length > Out.size()) {
                    StandinAssertionTrap("data intersection wrote past the buffer it was given", __FILE__,
                                         __LINE__);
                    length = ULONG(Out.size());
                }
                Returned = length;
                return status;
            }
            // A too-small buffer ends the search; any other failure, such as STATUS_NO_MATCH,
            // moves on to the next pair.
            if (status == STATUS_BUFFER_TOO_SMALL)
                return status;
            i += hasList ? 1 : 0;
        }
    }
    return STATUS_NO_MATCH;
}

// KSPROPSETID_Pin as the port answers it for a filter.
NTSTATUS PinProperty(FilterObject& Filter, ULONG Id, ULONG Verb, const std::vector<uint8_t>& In,
                     std::vector<uint8_t>& Out, ULONG& Returned)
{
    CPort* port = Filter.Port;
    // Every pin property here is read-only, so any verb other than a plain get is refused.
    if (Verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // KSPROPERTY_PIN_CTYPES carries no pin id, so it is answered before the KSP_PIN size check.
    if (Id == KSPROPERTY_PIN_CTYPES)
        return ReplyValue(ULONG(port->PinCount()), Out, Returned);
    // Only these ids read a pin id; an unknown id is refused before the KSP_PIN is read.
    switch (Id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
    case KSPROPERTY_PIN_DATAFLOW:
    case KSPROPERTY_PIN_COMMUNICATION:
    case KSPROPERTY_PIN_CATEGORY:
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_DATAINTERSECTION:
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS:
    case KSPROPERTY_PIN_PHYSICALCONNECTION:
        break;
    default:
        return STATUS_NOT_FOUND;
    }
    if (In.size() < sizeof(KSP_PIN))
        return STATUS_INVALID_BUFFER_SIZE;
    const ULONG pinId = Read<KSP_PIN>(In, 0).PinId;
    const PCPIN_DESCRIPTOR* pin = port->Pin(pinId);
    // A pin id that Port->Pin does not resolve is rejected before any descriptor field is read.
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        KSPIN_CINSTANCES c{};
        // This count belongs to this filter's handle; GLOBALCINSTANCES below counts across the
        // port. Both are read under InstanceLock.
        std::lock_guard guard(port->InstanceLock);
        c.PossibleCount = pin->MaxFilterInstanceCount;
        c.CurrentCount = Filter.PinInstances[pinId];
        return ReplyValue(c, Out, Returned);
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES c{};
        std::lock_guard guard(port->InstanceLock);
        c.PossibleCount = pin->MaxGlobalInstanceCount;
        c.CurrentCount = port->GlobalInstances[pinId];
        return ReplyValue(c, Out, Returned);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return ReplyValue(ULONG(pin->MinFilterInstanceCount), Out, Returned);
    case KSPROPERTY_PIN_DATAFLOW:
        return ReplyValue(ULONG(ks.DataFlow), Out, Returned);
    case KSPROPERTY_PIN_COMMUNICATION:
        return ReplyValue(ULONG(ks.Communication), Out, Returned);
    case KSPROPERTY_PIN_CATEGORY:
        // A pin without a category reports STATUS_NOT_FOUND rather than a zero GUID.
        if (ks.Category == nullptr)
            return STATUS_NOT_FOUND;
        return ReplyValue(*ks.Category, Out, Returned);
    case KSPROPERTY_PIN_DATARANGES: {
        const std::vector<uint8_t> body = DataRangesOf(ks);
        return Reply(body.data(), body.size(), Out, Returned);
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(port, pinId, In, Out, Returned);
    case KSPROPERTY_PIN_INTERFACES: {
        // A pin that lists no interfaces is reported as standard streaming, and one without
        // mediums as the standard any-instance medium.
        KSIDENTIFIER standard{};
        standard.Set = KSINTERFACESETID_Standard;
        standard.Id = KSINTERFACE_STANDARD_STREAMING;
        return ReplyIdentifiers(ks.Interfaces, ks.InterfacesCount, standard, Out, Returned);
    }
    case KSPROPERTY_PIN_MEDIUMS: {
        KSIDENTIFIER standard{};
        standard.Set = KSMEDIUMSETID_Standard;
        standard.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        return ReplyIdentifiers(ks.Mediums, ks.MediumsCount, standard, Out, Returned);
    }
    case KSPROPERTY_PIN_PHYSICALCONNECTION: {
        std::wstring link;
        ULONG other = 0;
        if (!PhysicalConnectionOf(port, pinId, link, other))
            return STATUS_NOT_FOUND;
        // The fixed part before the name plus the name with its terminating NUL: a 10-character
        // link gives 8 + 22 = 30 bytes, which is also head.Size.
        std::vector<uint8_t> body(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) +
                                  (link.size() + 1) * sizeof(WCHAR));
        KSPIN_PHYSICALCONNECTION head{};
        head.Size = ULONG(body.size());
        head.Pin = other;
        // Only the part before SymbolicLinkName comes from head; the name follows straight from
        // the string.
        std::memcpy(body.data(), &head, offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName));
        std::memcpy(body.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName), link.c_str(),
                    (link.size() + 1) * sizeof(WCHAR));
        return Reply(body.data(), body.size(), Out, Returned);
    }
    }
    return STATUS_NOT_FOUND;
}

// The request as a driver sees it: an IRP whose stack location describes
// the control code and the (staging) buffers, from user mode when the
// requesting thread acts for a user-mode caller, else from kernel mode. It
// lives on the requesting thread's stack, so that requests made while audio
// streams allocate nothing from pool.
class Irp {
public:
    // Both buffer fields point into the staging vectors, so the Irp must not outlive In and Out,
    // and neither vector may be resized while it exists, since that would move data().
    Irp(ULONG Code, std::vector<uint8_t>& In, std::vector<uint8_t>& Out)
    {
        PIRP irp = &m_Storage.Irp;
        irp->Type = IO_TYPE_IRP;
        irp->Size = USHORT(sizeof(m_Storage));
        irp->StackCount = 1;
        irp->CurrentLocation = 1; // the one location is current
        irp->Tail.Overlay.CurrentStackLocation = &m_Storage.Stack;
        irp->RequestorMode = standin::kernel::ActsForUser() ? UserMode : KernelMode;
        irp->Tail.Overlay.Thread = KeGetCurrentThread();
        irp->UserBuffer = Out.empty() ? nullptr : Out.data();
        PIO_STACK_LOCATION stack = &m_Storage.Stack;
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = Code;
        stack->Parameters.DeviceIoControl.InputBufferLength = ULONG(In.size());
        stack->Parameters.DeviceIoControl.OutputBufferLength = ULONG(Out.size());
        stack->Parameters.DeviceIoControl.Type3InputBuffer = In.empty() ? nullptr : In.data();
    }
    // Copying is refused because CurrentStackLocation points into this object's own storage; a
    // copy would still point at the original.
    Irp(const Irp&) = delete;
    Irp& operator=(const Irp&) = delete;
    operator PIRP() { return &m_Storage.Irp; }

private:
    // The IRP is followed directly by its single stack location; value-initialisation leaves every
    // field not set above zero.
    struct {
        IRP Irp;
        IO_STACK_LOCATION Stack;
    } m_Storage{};
};

void FreeEventRecord(EventRecord* Record)
{
    // Records are placement-constructed in pool, so the destructor runs explicitly and the memory
    // goes back with the tag it was allocated with.
    Record->~EventRecord();
    ExFreePoolWithTag(Record, EventEntryTag);
}

} // namespace

namespace {

// An item of a set and id in a table of Count items Stride bytes apart.
template <typename Item>
const Item* FindItem(const Item* Items, ULONG Count, ULONG Stride, const GUID& Set, ULONG Id)
{
    // A null table gives no item, and a stride smaller than the item would make entries overlap. A
    // larger stride lets an item carry extra trailing fields: item 3 of stride 40 sits at byte
    // 120.
    if (Items == nullptr || Stride < sizeof(Item))
        return nullptr;
    auto* base = reinterpret_cast<const UCHAR*>(Items);
    for (ULONG i = 0; i < Count; ++i) {
        auto* item = reinterpret_cast<const Item*>(base + size_t(i) * Stride);
        // Items with no set pointer are skipped and never match.
        if (item->Set != nullptr && IsEqualGUID(*item->Set, Set) && item->Id == Id)
            return item;
    }
    return nullptr;
}

} // namespace

const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id)
{
    // A null automation table simply has no items.
    return Table ? FindItem(Table->Properties, Table->PropertyCount, Table->PropertyItemSize, Set, Id) : nullptr;
}

const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id)
{
    return Table ? FindItem(Table->Events, Table->EventCount, Table->EventItemSize, Set, Id) : nullptr;
}

NTSTATUS CallPropertyHandler(PIRP Irp, const PCPROPERTY_ITEM* Item, ULONG Verb, PUNKNOWN Major, PVOID Minor,
                             ULONG Node, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned)
{
    // Every verb of the request must be one the item allows; the handler
    // sorts out a request that carries several.
    constexpr ULONG known = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT |
                            KSPROPERTY_TYPE_DEFAULTVALUES;
    // Every requested verb bit must be known and allowed by the item: GET|SET needs both flags,
    // and a zero verb is refused.
    if (Verb == 0 || (Verb & ~known) != 0 || (Item->Flags & Verb) != Verb || Item->Handler == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = Major;
    request.MinorTarget = Minor;
    request.Node = Node;
    request.PropertyItem = Item;
    request.Verb = Verb;
    // The instance is whatever follows the KSPROPERTY, such as the node id of a KSP_NODE. In must
    // hold at least a KSPROPERTY, or the subtraction wraps.
    request.InstanceSize = ULONG(In.size() - sizeof(KSPROPERTY));
    request.Instance = request.InstanceSize ? const_cast<uint8_t*>(In.data()) + sizeof(KSPROPERTY) : nullptr;
    // ValueSize starts as the buffer size; the handler replaces it with the bytes it used or, on
    // overflow, the bytes it needs.
    request.ValueSize = ULONG(Out.size());
    request.Value = Out.empty() ? nullptr : Out.data();
    request.Irp = Irp;
    const NTSTATUS status = Item->Handler(&request);
    // On overflow the needed size is passed on unclamped, since nothing is copied back; on failure
    // Returned is left untouched.
    if (status == STATUS_BUFFER_OVERFLOW) {
        Returned = request.ValueSize;
    } else if (NT_SUCCESS(status)) {
        if (request.ValueSize > Out.size()) {
            StandinAssertionTrap("property handler reported more bytes than its buffer holds", __FILE__, __LINE__);
            request.ValueSize = ULONG(Out.size());
        }
        Returned = request.ValueSize;
    }
    return status;
}

KsObject::KsObject() = default;
KsObject::~KsObject() = default;

FilterObject::FilterObject(CPort* Port) : Port(Port)
{
    // One instance count per pin, all starting at zero.
    PinInstances.assign(Port->PinCount(), 0);
}

FilterObject::~FilterObject()
{
    // The events are swapped out under the lock and disabled outside it, because disabling calls
    // the miniport's handler. That happens before the port reference is released, since disabling
    // still uses Port.
    std::vector<EventRecord*> events;
    {
        std::lock_guard guard(EventsLock);
        events.swap(Events);
    }
    for (EventRecord* record : events)
        DisableEventRecord(record);
    Port->FilterClosed();
    ReleasePort(Port);
}

NTSTATUS FilterObject::Property(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned)
{
    // The caller has already checked that In holds a KSPROPERTY.
    const auto property = Read<KSPROPERTY>(In, 0);
    const PCFILTER_DESCRIPTOR* descriptor = Port->Descriptor();
    PUNKNOWN major = Port->Miniport();
    if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        // A node's property: KSP_NODE names the node.
        if (In.size() < sizeof(KSP_NODE))
            return STATUS_INVALID_BUFFER_SIZE;
        const ULONG node = Read<KSP_NODE>(In, 0).NodeId;
        // NodeSize is the stride between node descriptors and must be at least a
        // PCNODE_DESCRIPTOR, as for automation items.
        if (node >= descriptor->NodeCount || descriptor->Nodes == nullptr ||
            descriptor->NodeSize < sizeof(PCNODE_DESCRIPTOR))
            return STATUS_INVALID_PARAMETER;
        auto* nodes = reinterpret_cast<const UCHAR*>(descriptor->Nodes);
        auto* desc = reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + size_t(node) * descriptor->NodeSize);
        const PCPROPERTY_ITEM* item = FindPropertyItem(desc->AutomationTable, property.Set, property.Id);
        if (item == nullptr)
            return STATUS_NOT_FOUND;
        // The topology bit is stripped so that only real verb bits reach the verb check.
        return CallPropertyHandler(Irp, item, property.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY), major, nullptr,
                                   node, In, Out, Returned);
    }
    // The miniport's filter table is searched first, so it can answer pin properties itself; only
    // then does the port's own KSPROPSETID_Pin apply. ULONG(-1) as the node means the filter
    // itself.
    if (const PCPROPERTY_ITEM* item = FindPropertyItem(descriptor->AutomationTable, property.Set, property.Id))
        return CallPropertyHandler(Irp, item, property.Flags, major, nullptr, ULONG(-1), In, Out, Returned);
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin))
        return PinProperty(*this, property.Id, property.Flags, In, Out, Returned);
    return STATUS_NOT_FOUND;
}

NTSTATUS FilterObject::EnableEvent(PIRP Irp, const std::vector<uint8_t>& In, std::vector<uint8_t>& Out, ULONG& Returned)
{
    PAGED_CODE();
    Returned = 0;
    if (In.size() < sizeof(KSEVENT))
        return STATUS_INVALID_BUFFER_SIZE;
    const auto event = Read<KSEVENT>(In, 0);
    ULONG pinId = ULONG(-1);
    // Any input large enough for a KSE_PIN is read as one and its pin id checked; shorter input
    // leaves ULONG(-1), meaning no pin.
    if (In.size() >= sizeof(KSE_PIN)) {
        pinId = Read<KSE_PIN>(In, 0).PinId;
        if (pinId >= Port->PinCount())
            return STATUS_INVALID_PARAMETER;
    }
    if (event.Flags & KSEVENT_TYPE_TOPOLOGY)
        return STATUS_NOT_FOUND; // this port has no node events
    const PCEVENT_ITEM* item = FindEventItem(Port->Descriptor()->AutomationTable, event.Set, event.Id);
    if (item == nullptr)
        return STATUS_NOT_FOUND;
    // A request that is exactly basic support is answered from the item's flags alone, and no
    // record is made.
    if (event.Flags == KSEVENT_TYPE_BASICSUPPORT)
        return (item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    // Enable must be requested and allowed, no bits besides ENABLE and ONESHOT may be set, and
    // ONESHOT needs the item's permission: ENABLE|ONESHOT on an item without the one-shot flag is
    // refused.
    if ((event.Flags & KSEVENT_TYPE_ENABLE) == 0 || (item->Flags & PCEVENT_ITEM_FLAG_ENABLE) == 0 ||
        (event.Flags & ~ULONG(KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT)) != 0 ||
        ((event.Flags & KSEVENT_TYPE_ONESHOT) && (item->Flags & PCEVENT_ITEM_FLAG_ONESHOT) == 0) ||
        item->Handler == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Out.size() < sizeof(KSEVENTDATA))
        return STATUS_INVALID_BUFFER_SIZE;
    // The KSEVENTDATA comes from the output buffer, which DeviceIoControl filled from the client's
    // buffer.
    const auto data = Read<KSEVENTDATA>(Out, 0);
    if (data.NotificationType != KSEVENTF_EVENT_HANDLE)
        return STATUS_INVALID_PARAMETER; // the one kind of notification this port delivers
    // The record keeps this reference, so the KEVENT that Entry.Object points at outlives a close
    // of the client's event handle.
    std::shared_ptr<EventObject> object = ReferenceEvent(data.EventHandle.Event);
    if (!object)
        return STATUS_INVALID_HANDLE;

    // The record comes from non-paged pool and is built with placement new, so only
    // FreeEventRecord may release it.
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(EventRecord), EventEntryTag);
    if (memory == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* record = new (memory) EventRecord{};
    InitializeListHead(&record->Entry.ListEntry);
    record->Magic = EventRecordMagic;
    record->Set = event.Set;
    record->Id = event.Id;
    record->PinId = pinId;
    record->Data = data;
    record->Item = item;
    record->Owner = this;
    record->Entry.Object = &object->Event;
    // EventData points at the record's own copy, not the staging buffer, which is gone once the
    // request returns.
    record->Entry.EventData = &record->Data;
    record->Entry.NotificationType = data.NotificationType;
    record->Entry.Flags = event.Flags;
    record->EventObject = std::move(object);

    PCEVENT_REQUEST request{};
    request.MajorTarget = Port->Miniport();
    request.MinorTarget = nullptr;
    request.Node = ULONG(-1);
    request.EventItem = item;
    request.EventEntry = &record->Entry;
    request.Verb = PCEVENT_VERB_ADD;
    request.Irp = Irp;
    const NTSTATUS status = item->Handler(&request);
    // If the handler fails, the record is removed from the port in case the handler queued it,
    // then freed; only a record that was accepted joins Events.
    if (!NT_SUCCESS(status)) {
        Port->RemoveEvent(record);
        FreeEventRecord(record);
        return status;
    }
    std::lock_guard guard(EventsLock);
    Events.push_back(record);
    return STATUS_SUCCESS;
}

NTSTATUS FilterObject::DisableEvent(const std::vector<uint8_t>& In)
{
    PAGED_CODE();
    std::vector<EventRecord*> chosen;
    {
        std::lock_guard guard(EventsLock);
        // Empty input disables every event of this handle.
        if (In.empty()) {
            chosen.swap(Events); // no event data: every event of this handle
        } else {
            if (In.size() < sizeof(KSEVENTDATA))
                return STATUS_INVALID_BUFFER_SIZE;
            const auto data = Read<KSEVENTDATA>(In, 0);
            // Records match on notification type and event handle; only the first match goes, so
            // an event enabled twice needs two disables.
            auto it = std::find_if(Events.begin(), Events.end(), [&](EventRecord* r) {
                return r->Data.NotificationType == data.NotificationType &&
                       r->Data.EventHandle.Event == data.EventHandle.Event;
            });
            if (it == Events.end())
                return STATUS_NOT_FOUND;
            chosen.push_back(*it);
            Events.erase(it);
        }
    }
    // Disabling runs outside the lock because it calls into the miniport.
    for (EventRecord* record : chosen)
        DisableEventRecord(record);
    return STATUS_SUCCESS;
}

NTSTATUS FilterObject::DisableEventRecord(EventRecord* Record)
{
    // Off the list first, so that nothing signals the entry once the
    // miniport has let go of it.
    Port->RemoveEvent(Record);
    PCEVENT_REQUEST request{};
    request.MajorTarget = Port->Miniport();
    request.Node = ULONG(-1);
    request.EventItem = Record->Item;
    request.EventEntry = &Record->Entry;
    request.Verb = PCEVENT_VERB_REMOVE;
    // The remove request carries no Irp, and the handler's status only becomes the return value;
    // the record is freed whatever it is.
    const NTSTATUS status = Record->Item->Handler(&request);
    // A handler may have put the entry back; it is freed all the same.
    Port->RemoveEvent(Record);
    FreeEventRecord(Record);
    return status;
}

} // namespace standin::portcls::detail

namespace standin::ks {

using namespace portcls::detail;

NTSTATUS OpenFilter(std::wstring_view SymbolicLink, HANDLE* Filter)
{
    PAGED_CODE(); // a system service: the caller runs at PASSIVE_LEVEL
    if (Filter == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Filter = nullptr;
    // On success FindSubdevice hands back a port reference that is either released here or passed
    // on to the filter.
    CPort* port = FindSubdevice(SymbolicLink);
    if (port == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // When the port refuses another filter, the reference is dropped and the link is reported as
    // not found.
    if (!port->FilterOpened()) {
        ReleasePort(port);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto filter = std::make_shared<FilterObject>(port); // takes the reference
    *Filter = InsertKsHandle(std::move(filter));
    return STATUS_SUCCESS;
}

NTSTATUS CreatePin(HANDLE Filter, const void* Connect, ULONG ConnectBytes, HANDLE* Pin)
{
    PAGED_CODE();
    if (Pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Pin = nullptr;
    auto filter = LookupHandleAs<FilterObject>(Filter);
    if (!filter)
        return STATUS_INVALID_HANDLE;
    // A null connect buffer is allowed only with a zero byte count.
    if (Connect == nullptr && ConnectBytes != 0)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<PinObject> pin;
    // The pin gets the shared filter object, so a pin keeps its filter alive.
    NTSTATUS status = CreatePinObject(filter, static_cast<const uint8_t*>(Connect), ConnectBytes, pin);
    if (!NT_SUCCESS(status))
        return status;
    *Pin = InsertKsHandle(std::move(pin));
    return STATUS_SUCCESS;
}

NTSTATUS DeviceIoControl(HANDLE Handle, ULONG IoControlCode, const void* Input, ULONG InputBytes, void* Output,
                         ULONG OutputBytes, ULONG* BytesReturned)
{
    PAGED_CODE();
    // Zeroed first so that every early return reports no bytes.
    if (BytesReturned != nullptr)
        *BytesReturned = 0;
    auto object = LookupHandleAs<KsObject>(Handle);
    if (!object)
        return STATUS_INVALID_HANDLE;
    if ((Input == nullptr && InputBytes != 0) || (Output == nullptr && OutputBytes != 0))
        return STATUS_INVALID_PARAMETER;

    // The request's buffers are copied into staging buffers of exactly the
    // sizes given, so a handler never sees the caller's memory beyond them.
    const auto* input = static_cast<const uint8_t*>(Input);
    // Input is copied exactly; output starts as StagingFill, so bytes a handler reports without
    // writing show the fill pattern.
    std::vector<uint8_t> in(input, input + InputBytes);
    std::vector<uint8_t> out(OutputBytes, StagingFill);
    bool copyBack = true;
    // For properties, a handle that is not a filter is dispatched as a pin.
    auto* filter = dynamic_cast<FilterObject*>(object.get());
    auto* pin = dynamic_cast<PinObject*>(object.get());
    // The Irp is built after both staging vectors reach their final size, so the buffer pointers
    // it holds stay valid.
    Irp irp(IoControlCode, in, out);
    ULONG returned = 0;
    NTSTATUS status;
    switch (IoControlCode) {
    case IOCTL_KS_PROPERTY: {
        if (InputBytes < sizeof(KSPROPERTY))
            return STATUS_INVALID_BUFFER_SIZE;
        KSPROPERTY property;
        std::memcpy(&property, in.data(), sizeof(property));
        // Only a plain set, with or without the topology bit, loads the caller's output as its
        // value; GET|SET takes the get path and copies back.
        if ((property.Flags & ~ULONG(KSPROPERTY_TYPE_TOPOLOGY)) == KSPROPERTY_TYPE_SET) {
            // A set carries its value in the output buffer.
            if (OutputBytes)
                std::memcpy(out.data(), Output, OutputBytes);
            copyBack = false;
        }
        status = filter ? filter->Property(irp, in, out, returned) : pin->Property(irp, in, out, returned);
        break;
    }
    case IOCTL_KS_ENABLE_EVENT:
        // Enabling reads the client's KSEVENTDATA from the output buffer, which is never written
        // back.
        if (OutputBytes)
            std::memcpy(out.data(), Output, OutputBytes); // the client's KSEVENTDATA
        copyBack = false;
        status = filter ? filter->EnableEvent(irp, in, out, returned) : STATUS_NOT_FOUND;
        break;
    case IOCTL_KS_DISABLE_EVENT:
        copyBack = false;
        status = filter ? filter->DisableEvent(in) : STATUS_NOT_FOUND;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Failures other than overflow return here with BytesReturned still zero.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        return status;
    // What the handler reports as the value size is the byte count of the
    // request, for a set too, whose value is left where the caller put it.
    if (copyBack && NT_SUCCESS(status)) {
        // The copy never exceeds the caller's buffer, even if returned were larger.
        const size_t bytes = std::min<size_t>(returned, OutputBytes);
        if (bytes != 0)
            std::memcpy(Output, out.data(), bytes);
    } else if (status != STATUS_BUFFER_OVERFLOW && !(NT_SUCCESS(status) && IoControlCode == IOCTL_KS_PROPERTY)) {
        returned = 0;
    }
    if (BytesReturned != nullptr)
        *BytesReturned = returned;
    return status;
}

NTSTATUS Close(HANDLE Handle)
{
    PAGED_CODE();
    auto object = TakeHandleAs<KsObject>(Handle);
    if (!object)
        return STATUS_INVALID_HANDLE;
    // A filter's events end with its handle, even while its pins keep the
    // filter object.
    if (auto* filter = dynamic_cast<FilterObject*>(object.get()))
        filter->DisableEvent({});
    object.reset(); // the last reference runs the file object's clean-up
    return STATUS_SUCCESS;
}

size_t OpenHandles()
{
    // Counts open handles whose object is a KsObject, which covers filter and pin handles.
    return OpenHandleCount([](const KernelObject& O) { return dynamic_cast<const KsObject*>(&O) != nullptr; });
}

} // namespace standin::ks

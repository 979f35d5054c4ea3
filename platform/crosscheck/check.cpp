// Compares what our Windows headers say with what an independent Windows
// toolchain's headers say, wherever both define a name: values of macros,
// enumerators and constant objects (statuses, error codes, I/O control
// codes, property sets and ids, GUIDs), sizes, alignments and signedness of
// types, offsets and sizes of fields, the bits of bit fields. Each side is a
// module of its own, built for the Windows target; this program runs there
// too (under Wine on Linux). It exits with 1 on any disagreement the table
// below does not explain, and on an explanation that no longer applies.
// Fields that only our record of a type has are listed as notes: our headers
// follow a newer kit in places, or keep a field opaque.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry.h"

extern "C" const crosscheck::Entry* OurTable(size_t* Count);
extern "C" const crosscheck::Entry* TheirUserTable(size_t* Count);
extern "C" const crosscheck::Entry* TheirKernelTable(size_t* Count);

namespace {

// Disagreements where the toolchain's header is the wrong one, with the
// evidence. Side is "user", "kernel" or "*".
struct Allowed {
    const char* Side;
    const char* What;
    const char* Name;
    const char* Reason;
};

const Allowed AllowList[] = {
    {"kernel", "value", "IID_IUnknown",
     "the toolchain's ddk/punknown.h misplaces 0xC0 in Data4; its own unknwn.h and libuuid give "
     "{00000000-0000-0000-C000-000000000046}, as ours does"},
    {"*", "value", "MaxEventInfo",
     "the toolchain's evntprov.h ends EVENT_INFO_CLASS after EventProviderBinaryTrackInfo; it lacks "
     "EventProviderSetTraits and EventProviderUseDescriptorType, which provider traits need"},
    {"user", "value", "MaximumWaitReason",
     "the toolchain's winternl.h keeps an old partial KWAIT_REASON (up to WrKernel); its own ddk/wdm.h "
     "lists every reason up to WrPhysicalFault and agrees with ours (40)"},
    {"kernel", "size", "DEVICE_DESCRIPTION",
     "the toolchain's DEVICE_DESCRIPTION stops at version 2; ours has the version 3 fields "
     "(DmaAddressWidth, DmaControllerInstance, DmaRequestLine, DeviceAddress) that it lacks"},
    {"kernel", "size", "_DEVICE_DESCRIPTION", "as DEVICE_DESCRIPTION"},
    {"kernel", "align", "DEVICE_DESCRIPTION", "as its size: the version 3 DeviceAddress is a ULONGLONG"},
    {"kernel", "align", "_DEVICE_DESCRIPTION", "as DEVICE_DESCRIPTION"},
    {"kernel", "align", "IRP",
     "the kit declares the IRP DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT), 16 on x64; the toolchain's "
     "ddk/wdm.h drops the alignment (its size, 0xD0, agrees)"},
    {"kernel", "align", "_IRP", "as IRP"},
    {"kernel", "size", "DEVICE_OBJECT",
     "the kit declares DEVICE_OBJECT DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT), so x64 Windows' is "
     "0x150 bytes (Reserved at 0x140); the toolchain's ddk/wdm.h drops the alignment, making it 0x148"},
    {"kernel", "size", "_DEVICE_OBJECT", "as DEVICE_OBJECT"},
    {"kernel", "align", "DEVICE_OBJECT", "as its size"},
    {"kernel", "align", "_DEVICE_OBJECT", "as DEVICE_OBJECT"},
    {"kernel", "fieldsize", "KDPC.DpcListEntry",
     "Windows 8.1 made DpcListEntry a SINGLE_LIST_ENTRY followed by ProcessorHistory (same offsets after "
     "it, same size); the toolchain's ddk/wdm.h keeps the older LIST_ENTRY and has no ProcessorHistory"},
    {"kernel", "fieldsize", "_KDPC.DpcListEntry", "as KDPC"},
};

struct Table {
    const char* Side;
    const crosscheck::Entry* Rows;
    size_t Count;
};

std::string Show(const crosscheck::Entry& e)
{
    char buf[128];
    switch (e.Kind) {
    case crosscheck::KindSigned:
        std::snprintf(buf, sizeof buf, "%" PRId64 " (0x%" PRIX64 ", %u bytes, signed)", int64_t(e.Value), e.Value,
                      e.Size);
        return buf;
    case crosscheck::KindUnsigned:
        std::snprintf(buf, sizeof buf, "%" PRIu64 " (0x%" PRIX64 ", %u bytes, unsigned)", e.Value, e.Value, e.Size);
        return buf;
    case crosscheck::KindMissing:
        return "no such field";
    default:
        break;
    }
    const uint8_t* h = e.Head;
    if (e.Size == 16) {
        uint32_t d1;
        uint16_t d2, d3;
        std::memcpy(&d1, h, 4);
        std::memcpy(&d2, h + 4, 2);
        std::memcpy(&d3, h + 6, 2);
        std::snprintf(buf, sizeof buf, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3,
                      h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]);
        return buf;
    }
    std::string s = std::to_string(e.Size) + " bytes:";
    for (uint32_t i = 0; i < e.Size && i < sizeof e.Head; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", h[i]);
        s += buf;
    }
    if (e.Size > sizeof e.Head)
        s += " ...";
    return s;
}

bool Same(const crosscheck::Entry& a, const crosscheck::Entry& b)
{
    const bool aInt = a.Kind == crosscheck::KindSigned || a.Kind == crosscheck::KindUnsigned;
    const bool bInt = b.Kind == crosscheck::KindSigned || b.Kind == crosscheck::KindUnsigned;
    if (aInt && bInt) {
        // The same number in the wider of the two types: 0xC0000001L as an
        // int and as an unsigned long are the same status.
        const uint32_t bytes = a.Size > b.Size ? a.Size : b.Size;
        const uint64_t mask = bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
        return (a.Value & mask) == (b.Value & mask);
    }
    return a.Kind == crosscheck::KindObject && b.Kind == crosscheck::KindObject && a.Size == b.Size &&
           a.Value == b.Value;
}

const Allowed* AllowedFor(const char* Side, const crosscheck::Entry& e)
{
    for (const Allowed& a : AllowList)
        if (a.Side && (!std::strcmp(a.Side, "*") || !std::strcmp(a.Side, Side)) && !std::strcmp(a.What, e.What) &&
            !std::strcmp(a.Name, e.Name))
            return &a;
    return nullptr;
}

} // namespace

int main()
{
    size_t n = 0;
    const crosscheck::Entry* ours = OurTable(&n);
    const std::vector<crosscheck::Entry> our(ours, ours + n);
    const crosscheck::Entry* (*const theirs[])(size_t*) = {TheirUserTable, TheirKernelTable};
    const char* const sides[] = {"user", "kernel"};

    std::vector<const Allowed*> used;
    int bad = 0;
    int notes = 0;
    for (int s = 0; s < 2; ++s) {
        size_t count = 0;
        const crosscheck::Entry* rows = theirs[s](&count);
        size_t values = 0, types = 0, fields = 0, bits = 0;
        for (size_t i = 0; i < count; ++i) {
            const crosscheck::Entry& t = rows[i];
            const crosscheck::Entry* o = nullptr;
            for (const auto& e : our)
                if (!std::strcmp(e.What, t.What) && !std::strcmp(e.Name, t.Name)) {
                    o = &e;
                    break;
                }
            if (!std::strcmp(t.What, "value"))
                ++values;
            else if (!std::strcmp(t.What, "size"))
                ++types;
            else if (!std::strcmp(t.What, "offset"))
                ++fields;
            else if (!std::strcmp(t.What, "bits"))
                ++bits;
            if (t.Kind == crosscheck::KindMissing) {
                // A field that only our record has: not a disagreement in
                // anything both define, but worth seeing.
                ++notes;
                std::printf("note      %-6s only ours %s\n", sides[s], t.Name);
                continue;
            }
            if (!o) {
                std::printf("INTERNAL %s %s %s: not in our table\n", sides[s], t.What, t.Name);
                ++bad;
                continue;
            } else if (Same(*o, t)) {
                continue;
            }
            const std::string mine = o ? Show(*o) : "present";
            if (const Allowed* a = AllowedFor(sides[s], t)) {
                used.push_back(a);
                std::printf("allowed   %-6s %-9s %s: ours %s, theirs %s (%s)\n", sides[s], t.What, t.Name,
                            mine.c_str(), Show(t).c_str(), a->Reason);
            } else {
                std::printf("DISAGREE  %-6s %-9s %s: ours %s, theirs %s\n", sides[s], t.What, t.Name, mine.c_str(),
                            Show(t).c_str());
                ++bad;
            }
        }
        std::printf("%s-mode headers: %zu values, %zu types, %zu fields, %zu bit fields compared\n", sides[s], values,
                    types, fields, bits);
    }
    for (const Allowed& a : AllowList) {
        if (!a.Side)
            continue;
        bool hit = false;
        for (const Allowed* u : used)
            hit = hit || u == &a;
        if (!hit) {
            std::printf("STALE     %s %s %s: allowed, but the headers agree or no longer both define it\n", a.Side,
                        a.What, a.Name);
            ++bad;
        }
    }
    std::printf("%d field(s) only in our records; %d unexplained disagreement(s)\n", notes, bad);
    return bad ? 1 : 0;
}

#pragma once
// TraceLogging: self-describing ETW events. A provider is defined once with
// TRACELOGGING_DEFINE_PROVIDER, registered with TraceLoggingRegister and
// written with TraceLoggingWrite(provider, "EventName", fields...). Each
// event carries its own metadata (event name, field names, input and output
// types), so a consumer needs no manifest.
//
// The provider keeps what its enable callback was told: the enabled level
// plus one (0 while no session enables it, 256 when a session asks for level
// 0, meaning every level), the any- and all-keyword masks, and the ETW
// registration handle. The enabled test reads them without a lock.
#include <ntdef.h>
#include <ntstatus.h>
#include <evntprov.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

// Field input types (how the payload bytes are laid out).
enum TlgIn_t : UCHAR {
    TlgInNULL = 0,
    TlgInUNICODESTRING = 1,
    TlgInANSISTRING = 2,
    TlgInINT8 = 3,
    TlgInUINT8 = 4,
    TlgInINT16 = 5,
    TlgInUINT16 = 6,
    TlgInINT32 = 7,
    TlgInUINT32 = 8,
    TlgInINT64 = 9,
    TlgInUINT64 = 10,
    TlgInFLOAT = 11,
    TlgInDOUBLE = 12,
    TlgInBOOL32 = 13,
    TlgInBINARY = 14,
    TlgInGUID = 15,
    TlgInFILETIME = 17,
    TlgInSYSTEMTIME = 18,
    TlgInSID = 19,
    TlgInHEXINT32 = 20,
    TlgInHEXINT64 = 21,
    TlgInCOUNTEDSTRING = 22,
    TlgInCOUNTEDANSISTRING = 23,
    TlgInMax,
    // Set on the input type byte when an output type byte follows it.
    TlgInChain = 0x80
};

// Field output types (how a consumer shows the value).
enum TlgOut_t : UCHAR {
    TlgOutNULL = 0,
    TlgOutNOPRINT = 1,
    TlgOutSTRING = 2,
    TlgOutBOOLEAN = 3,
    TlgOutHEX = 4,
    TlgOutPID = 5,
    TlgOutTID = 6,
    TlgOutPORT = 7,
    TlgOutIPV4 = 8,
    TlgOutIPV6 = 9,
    TlgOutSOCKETADDRESS = 10,
    TlgOutXML = 11,
    TlgOutJSON = 12,
    TlgOutWIN32ERROR = 13,
    TlgOutNTSTATUS = 14,
    TlgOutHRESULT = 15,
    TlgOutFILETIME = 16,
    TlgOutSIGNED = 17,
    TlgOutUNSIGNED = 18,
    TlgOutUTF8 = 35,
    TlgOutMax,
    TlgOutChain = 0x80
};

// The channel every TraceLogging event is written on.
#define TRACELOGGING_CHANNEL 11

// Event metadata larger than this is not written (it would not fit an ETW
// event either way once the payload is added).
#define TLG_MAX_EVENT_METADATA 2048

typedef struct _tlgProvider_t {
    GUID ProviderId;
    // UINT16 total size (little-endian), the name with its NUL.
    const char* ProviderMetadata;
    // State set by the enable callback and by registration.
    mutable std::atomic<ULONG> LevelPlus1{0};
    mutable std::atomic<ULONGLONG> KeywordAny{0};
    mutable std::atomic<ULONGLONG> KeywordAll{0};
    mutable REGHANDLE RegHandle{0};
} _tlgProvider_t;
typedef const _tlgProvider_t* TraceLoggingHProvider;

namespace tlg_detail {

template <size_t N>
constexpr std::array<char, N + 2> ProviderMetadata(const char (&Name)[N])
{
    static_assert(N + 2 <= 0xffff, "provider name too long");
    std::array<char, N + 2> out{};
    out[0] = static_cast<char>((N + 2) & 0xff);
    out[1] = static_cast<char>(((N + 2) >> 8) & 0xff);
    for (size_t i = 0; i < N; ++i)
        out[2 + i] = Name[i];
    return out;
}

inline USHORT MetadataSize(const char* Blob)
{
    return static_cast<USHORT>(static_cast<UCHAR>(Blob[0]) | (static_cast<UCHAR>(Blob[1]) << 8));
}

// A scalar field: its value is passed by reference to the write routine.
template <class T, UCHAR In, UCHAR Out>
struct Scalar {
    static constexpr bool IsField = true;
    T Value;
    const char* Name;
};

// A NUL-terminated 8-bit string field; NULL is written as "".
struct AnsiString {
    static constexpr bool IsField = true;
    const char* Value;
    const char* Name;
};

struct LevelArg {
    static constexpr bool IsField = false;
    UCHAR Value;
};
struct KeywordArg {
    static constexpr bool IsField = false;
    ULONGLONG Value;
};
struct OpcodeArg {
    static constexpr bool IsField = false;
    UCHAR Value;
};
struct ChannelArg {
    static constexpr bool IsField = false;
    UCHAR Value;
};
struct DescriptionArg {
    static constexpr bool IsField = false;
};

struct EventParams {
    UCHAR Level = TRACE_LEVEL_VERBOSE;
    ULONGLONG Keyword = 0;
    UCHAR Opcode = 0;
    UCHAR Channel = TRACELOGGING_CHANNEL;
};

inline void Apply(EventParams& P, const LevelArg& A) { P.Level = A.Value; }
inline void Apply(EventParams& P, const KeywordArg& A) { P.Keyword |= A.Value; }
inline void Apply(EventParams& P, const OpcodeArg& A) { P.Opcode = A.Value; }
inline void Apply(EventParams& P, const ChannelArg& A) { P.Channel = A.Value; }
inline void Apply(EventParams&, const DescriptionArg&) {}
template <class T, UCHAR In, UCHAR Out>
inline void Apply(EventParams&, const Scalar<T, In, Out>&) {}
inline void Apply(EventParams&, const AnsiString&) {}

class MetaWriter {
public:
    MetaWriter(char* Buffer, size_t Capacity) : m_Buffer(Buffer), m_Capacity(Capacity) {}
    void Byte(UCHAR B)
    {
        if (m_Length < m_Capacity)
            m_Buffer[m_Length] = static_cast<char>(B);
        else
            m_Overflow = true;
        ++m_Length;
    }
    void Str(const char* S)
    {
        size_t n = std::strlen(S) + 1;
        if (m_Length + n <= m_Capacity)
            std::memcpy(m_Buffer + m_Length, S, n);
        else
            m_Overflow = true;
        m_Length += n;
    }
    void Type(UCHAR In, UCHAR Out)
    {
        if (Out == TlgOutNULL) {
            Byte(In);
        } else {
            Byte(static_cast<UCHAR>(In | TlgInChain));
            Byte(Out);
        }
    }
    size_t Length() const { return m_Length; }
    bool Overflow() const { return m_Overflow || m_Length > 0xffff; }

private:
    char* m_Buffer;
    size_t m_Capacity;
    size_t m_Length = 0;
    bool m_Overflow = false;
};

template <class T, UCHAR In, UCHAR Out>
inline void Add(MetaWriter& M, PEVENT_DATA_DESCRIPTOR& D, const Scalar<T, In, Out>& F)
{
    M.Str(F.Name);
    M.Type(In, Out);
    EventDataDescCreate(D++, &F.Value, sizeof(T));
}

inline void Add(MetaWriter& M, PEVENT_DATA_DESCRIPTOR& D, const AnsiString& F)
{
    M.Str(F.Name);
    M.Type(TlgInANSISTRING, TlgOutNULL);
    const char* s = F.Value != NULL ? F.Value : "";
    EventDataDescCreate(D++, s, static_cast<ULONG>(std::strlen(s) + 1));
}

template <class T>
inline void Add(MetaWriter&, PEVENT_DATA_DESCRIPTOR&, const T&)
{
    static_assert(!T::IsField, "field without an encoder");
}

// The enable callback: a disable request clears the level, an enable
// request stores level + 1 and the keyword masks; other requests change
// nothing. The masks are stored before the level so that a racing enabled
// test never pairs a new level with old masks.
inline VOID NTAPI EnableCallback(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                           ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                           PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext)
{
    UNREFERENCED_PARAMETER(SourceId);
    UNREFERENCED_PARAMETER(FilterData);
    auto provider = static_cast<TraceLoggingHProvider>(CallbackContext);
    switch (ControlCode) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER:
        provider->KeywordAny.store(MatchAnyKeyword, std::memory_order_relaxed);
        provider->KeywordAll.store(MatchAllKeyword, std::memory_order_relaxed);
        // Level 0 asks for every level: stored as 255 + 1, which needs more
        // than a byte.
        provider->LevelPlus1.store(static_cast<ULONG>(Level == 0 ? 255 : Level) + 1, std::memory_order_release);
        break;
    case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
        provider->LevelPlus1.store(0, std::memory_order_release);
        break;
    default:
        break;
    }
}

// Enabled for an event of this level and keyword: the stored level + 1 is
// greater than Level, and either Keyword is 0 or it meets the any-keyword
// mask and covers the all-keyword mask.
inline BOOLEAN ProviderEnabled(TraceLoggingHProvider Provider, UCHAR Level, ULONGLONG Keyword)
{
    ULONG levelPlus1 = Provider->LevelPlus1.load(std::memory_order_acquire);
    if (static_cast<ULONG>(Level) >= levelPlus1)
        return FALSE;
    if (Keyword == 0)
        return TRUE;
    ULONGLONG all = Provider->KeywordAll.load(std::memory_order_relaxed);
    return (Keyword & Provider->KeywordAny.load(std::memory_order_relaxed)) != 0 && (Keyword & all) == all;
}

// Field values are already evaluated when this runs; emitters that compute
// costly values test TraceLoggingProviderEnabled first. Nothing is
// allocated: the metadata is built on the stack and the payload is passed by
// reference.
template <class... A>
inline void Write(TraceLoggingHProvider Provider, const char* EventName, const A&... Args)
{
    EventParams p;
    (Apply(p, Args), ...);
    if (!ProviderEnabled(Provider, p.Level, p.Keyword))
        return;

    constexpr size_t fieldCount = (size_t{0} + ... + (A::IsField ? 1 : 0));
    char meta[TLG_MAX_EVENT_METADATA];
    MetaWriter m(meta, sizeof(meta));
    m.Byte(0); // size, filled in below
    m.Byte(0);
    m.Byte(0); // no event tags
    m.Str(EventName);

    EVENT_DATA_DESCRIPTOR data[2 + fieldCount];
    PEVENT_DATA_DESCRIPTOR next = data + 2;
    (Add(m, next, Args), ...);
    (void)next;
    if (m.Overflow())
        return;
    meta[0] = static_cast<char>(m.Length() & 0xff);
    meta[1] = static_cast<char>((m.Length() >> 8) & 0xff);

    EventDataDescCreate(&data[0], Provider->ProviderMetadata, MetadataSize(Provider->ProviderMetadata));
    data[0].Type = EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA;
    EventDataDescCreate(&data[1], meta, static_cast<ULONG>(m.Length()));
    data[1].Type = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;

    EVENT_DESCRIPTOR desc = {};
    desc.Channel = p.Channel;
    desc.Level = p.Level;
    desc.Opcode = p.Opcode;
    desc.Keyword = p.Keyword;
    (void)EtwWriteTransfer(Provider->RegHandle, &desc, NULL, NULL, static_cast<ULONG>(2 + fieldCount), data);
}

} // namespace tlg_detail

#define _TLG_FIRST(First, ...) First
#define _TLG_NAME(Default, ...) _TLG_FIRST(__VA_ARGS__ __VA_OPT__(, ) Default)
#define _TLG_GUID(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    { (l), (w1), (w2), { (b1), (b2), (b3), (b4), (b5), (b6), (b7), (b8) } }

#define TRACELOGGING_DECLARE_PROVIDER(HandleVariable) extern TraceLoggingHProvider const HandleVariable

// TRACELOGGING_DEFINE_PROVIDER(g_Provider, "Name", (0x..., 0x..., 0x..., 0x.., ...8 bytes));
// Extra options (a provider group) are not carried.
#define TRACELOGGING_DEFINE_PROVIDER(HandleVariable, ProviderName, ProviderId, ...)                          \
    static constexpr auto _tlgMeta_##HandleVariable = ::tlg_detail::ProviderMetadata(ProviderName);          \
    static _tlgProvider_t _tlgProv_##HandleVariable = {_TLG_GUID ProviderId, _tlgMeta_##HandleVariable.data()}; \
    extern TraceLoggingHProvider const HandleVariable = &_tlgProv_##HandleVariable

// Registers the provider with ETW and announces its name. The enable
// callback may run before this returns.
inline NTSTATUS TraceLoggingRegister(TraceLoggingHProvider Provider)
{
    Provider->LevelPlus1.store(0, std::memory_order_relaxed);
    Provider->KeywordAny.store(0, std::memory_order_relaxed);
    Provider->KeywordAll.store(0, std::memory_order_relaxed);
    REGHANDLE handle = 0;
    NTSTATUS status = EtwRegister(&Provider->ProviderId, &tlg_detail::EnableCallback,
                                  const_cast<_tlgProvider_t*>(Provider), &handle);
    Provider->RegHandle = handle;
    if (!NT_SUCCESS(status))
        return status;
    (void)EtwSetInformation(handle, EventProviderSetTraits, const_cast<char*>(Provider->ProviderMetadata),
                            tlg_detail::MetadataSize(Provider->ProviderMetadata));
    return status;
}

// Unregisters the provider (whatever its handle, 0 included), then clears
// the stored level and the handle.
inline VOID TraceLoggingUnregister(TraceLoggingHProvider Provider)
{
    (void)EtwUnregister(Provider->RegHandle);
    Provider->LevelPlus1.store(0, std::memory_order_release);
    Provider->RegHandle = 0;
}

inline BOOLEAN TraceLoggingProviderEnabled(TraceLoggingHProvider Provider, UCHAR Level, ULONGLONG Keyword)
{
    return tlg_detail::ProviderEnabled(Provider, Level, Keyword);
}

inline REGHANDLE TraceLoggingProviderId_RegHandle(TraceLoggingHProvider Provider) { return Provider->RegHandle; }
inline LPCGUID TraceLoggingProviderId(TraceLoggingHProvider Provider) { return &Provider->ProviderId; }

// TraceLoggingWrite(Provider, "EventName", [TraceLoggingLevel(n),] fields...)
// Level defaults to 5 (verbose), keyword to 0, opcode to 0, channel to 11.
#define TraceLoggingWrite(HProvider, EventName, ...) \
    ::tlg_detail::Write((HProvider), (EventName)__VA_OPT__(, ) __VA_ARGS__)

#define TraceLoggingLevel(Level) (::tlg_detail::LevelArg{static_cast<UCHAR>(Level)})
#define TraceLoggingKeyword(Keyword) (::tlg_detail::KeywordArg{static_cast<ULONGLONG>(Keyword)})
#define TraceLoggingOpcode(Opcode) (::tlg_detail::OpcodeArg{static_cast<UCHAR>(Opcode)})
#define TraceLoggingChannel(Channel) (::tlg_detail::ChannelArg{static_cast<UCHAR>(Channel)})
#define TraceLoggingDescription(Description) (::tlg_detail::DescriptionArg{})

// Field macros: (value[, "FieldName"[, "description"]]); the name defaults
// to the text of the value expression.
#define _TLG_SCALAR(T, In, Out, Value, ...) \
    (::tlg_detail::Scalar<T, In, Out>{static_cast<T>(Value), _TLG_NAME(#Value __VA_OPT__(, ) __VA_ARGS__)})

#define TraceLoggingInt8(Value, ...) _TLG_SCALAR(INT8, TlgInINT8, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingUInt8(Value, ...) _TLG_SCALAR(UINT8, TlgInUINT8, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingInt16(Value, ...) _TLG_SCALAR(INT16, TlgInINT16, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingUInt16(Value, ...) _TLG_SCALAR(UINT16, TlgInUINT16, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingInt32(Value, ...) _TLG_SCALAR(INT32, TlgInINT32, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingUInt32(Value, ...) _TLG_SCALAR(UINT32, TlgInUINT32, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingInt64(Value, ...) _TLG_SCALAR(INT64, TlgInINT64, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingUInt64(Value, ...) _TLG_SCALAR(UINT64, TlgInUINT64, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingHexUInt32(Value, ...) _TLG_SCALAR(UINT32, TlgInHEXINT32, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingHexUInt64(Value, ...) _TLG_SCALAR(UINT64, TlgInHEXINT64, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingBoolean(Value, ...) _TLG_SCALAR(UINT8, TlgInUINT8, TlgOutBOOLEAN, Value, __VA_ARGS__)
#define TraceLoggingBool(Value, ...) _TLG_SCALAR(INT32, TlgInBOOL32, TlgOutNULL, Value, __VA_ARGS__)
#define TraceLoggingNTStatus(Value, ...) _TLG_SCALAR(UINT32, TlgInUINT32, TlgOutNTSTATUS, Value, __VA_ARGS__)
#define TraceLoggingWinError(Value, ...) _TLG_SCALAR(UINT32, TlgInUINT32, TlgOutWIN32ERROR, Value, __VA_ARGS__)
#define TraceLoggingString(Value, ...) \
    (::tlg_detail::AnsiString{(Value), _TLG_NAME(#Value __VA_OPT__(, ) __VA_ARGS__)})

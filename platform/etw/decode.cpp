// Decoding of self-describing (TraceLogging) events: the provider and event
// metadata name the event and its fields, the payload descriptors carry the
// values back to back.
#include "etw_private.h"

#include <TraceLoggingProvider.h>
#include <standin/text.h>

#include <cstring>

namespace standin::etw {

namespace {

// A bounds-checked cursor over a byte range. Byte, Bytes and CString fail without moving the
// position when the data runs short. Multi-byte values are read little-endian whatever the host's
// byte order.
class Reader {
public:
    Reader(const unsigned char* Data, size_t Size) : m_Data(Data), m_Size(Size) {}

    bool AtEnd() const { return m_Pos == m_Size; }
    bool Byte(UCHAR& Out)
    {
        if (m_Pos >= m_Size)
            return false;
        Out = m_Data[m_Pos++];
        return true;
    }
    bool Bytes(size_t N, const unsigned char*& Out)
    {
        // Compares against the remaining count rather than computing m_Pos + N, which could wrap
        // for a huge N.
        if (m_Size - m_Pos < N)
            return false;
        Out = m_Data + m_Pos;
        m_Pos += N;
        return true;
    }
    bool CString(std::string& Out)
    {
        if (m_Pos >= m_Size)
            return false;
        auto start = m_Data + m_Pos;
        // Searches only the remaining bytes; the NUL is consumed but not kept.
        auto end = static_cast<const unsigned char*>(std::memchr(start, 0, m_Size - m_Pos));
        if (end == nullptr)
            return false;
        Out.assign(reinterpret_cast<const char*>(start), end - start);
        m_Pos += (end - start) + 1;
        return true;
    }
    bool WString(std::string& Out)
    {
        // UTF-16LE up to a 16-bit NUL, converted to UTF-8.
        const size_t start = m_Pos;
        // Steps two bytes at a time, so an odd byte never starts a character. The bytes 41 00 00
        // 00 advance the position by four and convert the two bytes before the terminator.
        for (;;) {
            const unsigned char* p;
            if (!Bytes(2, p))
                return false;
            if (p[0] == 0 && p[1] == 0)
                break;
        }
        const std::wstring text = standin::text::WideFromUtf16Le(m_Data + start, m_Pos - start - 2);
        Out = standin::text::Utf8FromWide(text);
        return true;
    }
    bool Counted(std::vector<uint8_t>& Out)
    {
        const unsigned char* p;
        if (!Bytes(2, p))
            return false;
        // A 16-bit little-endian length precedes the bytes, so 03 00 61 62 63 yields three bytes.
        size_t n = p[0] | (p[1] << 8);
        if (!Bytes(n, p))
            return false;
        Out.assign(p, p + n);
        return true;
    }
    template <class T>
    bool Little(T& Out)
    {
        const unsigned char* p;
        if (!Bytes(sizeof(T), p))
            return false;
        uint64_t v = 0;
        // Assembles the value little-endian, then narrows it: FE FF read as an int16_t gives -2.
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= uint64_t(p[i]) << (8 * i);
        Out = static_cast<T>(v);
        return true;
    }

private:
    const unsigned char* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// Skips a chain of bytes whose high bit says another follows (tags).
bool SkipChain(Reader& R)
{
    // For example, 81 02 consumes both bytes, while 02 alone consumes one.
    UCHAR b;
    do {
        if (!R.Byte(b))
            return false;
    } while (b & 0x80);
    return true;
}

bool ParseEventMetadata(const unsigned char* Data, size_t Size, Event& Out)
{
    // The first two bytes hold the block's total size, little-endian, and must equal Size exactly.
    // The tag chain after them is skipped, then come the event name and its fields.
    if (Size < 4 || size_t(Data[0] | (Data[1] << 8)) != Size)
        return false;
    Reader r(Data + 2, Size - 2);
    if (!SkipChain(r) || !r.CString(Out.Name))
        return false;
    while (!r.AtEnd()) {
        Field f;
        UCHAR in;
        // Each field is a name followed by an in-type byte, whose low five bits are the type.
        if (!r.CString(f.Name) || !r.Byte(in))
            return false;
        f.InType = in & 0x1f;
        // Arrays and custom-encoded fields are not decoded here.
        if (in & 0x60)
            return false;
        // The chain bit says an out-type byte follows, and that byte may itself be followed by a
        // tag chain.
        if (in & TlgInChain) {
            UCHAR out;
            if (!r.Byte(out))
                return false;
            f.OutType = out & 0x7f;
            if ((out & TlgOutChain) && !SkipChain(r))
                return false;
        }
        Out.Fields.push_back(std::move(f));
    }
    return true;
}

bool ParseValue(Reader& R, Field& F)
{
    // Signed types widen into int64_t, unsigned, hex and BOOL32 types into uint64_t, and FLOAT
    // into double. Callers therefore see only int64_t, uint64_t, double, strings and byte vectors.
    switch (F.InType) {
    case TlgInINT8: { int8_t v; if (!R.Little(v)) return false; F.Value = int64_t(v); return true; }
    case TlgInUINT8: { uint8_t v; if (!R.Little(v)) return false; F.Value = uint64_t(v); return true; }
    case TlgInINT16: { int16_t v; if (!R.Little(v)) return false; F.Value = int64_t(v); return true; }
    case TlgInUINT16: { uint16_t v; if (!R.Little(v)) return false; F.Value = uint64_t(v); return true; }
    case TlgInINT32: { int32_t v; if (!R.Little(v)) return false; F.Value = int64_t(v); return true; }
    case TlgInUINT32:
    case TlgInHEXINT32:
    case TlgInBOOL32: { uint32_t v; if (!R.Little(v)) return false; F.Value = uint64_t(v); return true; }
    case TlgInINT64: { int64_t v; if (!R.Little(v)) return false; F.Value = v; return true; }
    case TlgInUINT64:
    case TlgInHEXINT64: { uint64_t v; if (!R.Little(v)) return false; F.Value = v; return true; }
    case TlgInFLOAT: {
        uint32_t bits; float v;
        if (!R.Little(bits)) return false;
        std::memcpy(&v, &bits, sizeof(v));
        F.Value = double(v);
        return true;
    }
    case TlgInDOUBLE: {
        uint64_t bits; double v;
        if (!R.Little(bits)) return false;
        std::memcpy(&v, &bits, sizeof(v));
        F.Value = v;
        return true;
    }
    // Strings of either width end up as UTF-8.
    case TlgInANSISTRING: { std::string s; if (!R.CString(s)) return false; F.Value = std::move(s); return true; }
    case TlgInUNICODESTRING: { std::string s; if (!R.WString(s)) return false; F.Value = std::move(s); return true; }
    case TlgInCOUNTEDANSISTRING: {
        std::vector<uint8_t> b;
        if (!R.Counted(b)) return false;
        F.Value = std::string(b.begin(), b.end());
        return true;
    }
    case TlgInCOUNTEDSTRING: {
        std::vector<uint8_t> b;
        if (!R.Counted(b) || b.size() % 2 != 0) return false;
        F.Value = standin::text::Utf8FromWide(standin::text::WideFromUtf16Le(b.data(), b.size()));
        return true;
    }
    case TlgInBINARY: { std::vector<uint8_t> b; if (!R.Counted(b)) return false; F.Value = std::move(b); return true; }
    case TlgInGUID:
    case TlgInSYSTEMTIME:
    case TlgInFILETIME: {
        // FILETIME is 8 bytes and GUID and SYSTEMTIME are 16; all three are kept as raw bytes.
        size_t n = F.InType == TlgInFILETIME ? 8 : 16;
        const unsigned char* p;
        if (!R.Bytes(n, p)) return false;
        F.Value = std::vector<uint8_t>(p, p + n);
        return true;
    }
    // An unknown type fails the whole event.
    default:
        return false;
    }
}

} // namespace

// Copies the descriptor fields, then walks the data descriptors in order. Provider metadata
// replaces the registered provider name, event metadata supplies the event name and field list,
// and plain data is concatenated into one payload. Values are then read from the payload one field
// after another.
bool Decode(const Registration& R, PCEVENT_DESCRIPTOR Descriptor, ULONG Count, const EVENT_DATA_DESCRIPTOR* Data,
            Event& Out)
{
    Out.ProviderId = R.Id;
    Out.Provider = R.Name;
    Out.Id = Descriptor->Id;
    Out.Version = Descriptor->Version;
    Out.Channel = Descriptor->Channel;
    Out.Level = Descriptor->Level;
    Out.Opcode = Descriptor->Opcode;
    Out.Task = Descriptor->Task;
    Out.Keyword = Descriptor->Keyword;

    bool haveMetadata = false;
    std::vector<unsigned char> payload;
    for (ULONG i = 0; i < Count; ++i) {
        auto p = reinterpret_cast<const unsigned char*>(static_cast<ULONG_PTR>(Data[i].Ptr));
        size_t n = Data[i].Size;
        // A null pointer is accepted only for an empty descriptor.
        if (n != 0 && p == nullptr)
            return false;
        switch (Data[i].Type) {
        case EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA: {
            if (n < 3 || size_t(p[0] | (p[1] << 8)) != n)
                return false;
            Reader r(p + 2, n - 2);
            std::string name;
            if (!r.CString(name))
                return false;
            Out.Provider = name;
            break;
        }
        case EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA:
            // A second event-metadata block fails the decode.
            if (haveMetadata || !ParseEventMetadata(p, n, Out))
                return false;
            haveMetadata = true;
            break;
        case EVENT_DATA_DESCRIPTOR_TYPE_NONE:
            if (n != 0)
                payload.insert(payload.end(), p, p + n);
            break;
        // Any other descriptor type is ignored.
        default:
            break;
        }
    }

    if (!haveMetadata) {
        // Not self-describing: the payload is kept as it is.
        if (!payload.empty()) {
            Field f;
            f.InType = TlgInBINARY;
            f.Value = std::move(payload);
            Out.Fields.push_back(std::move(f));
        }
        return true;
    }
    Reader r(payload.data(), payload.size());
    for (auto& f : Out.Fields)
        if (!ParseValue(r, f))
            return false;
    // The payload must be consumed exactly, so trailing bytes fail the decode even when every
    // field parsed.
    return r.AtEnd();
}

// ---------------------------------------------------------------------------

uint64_t Field::Unsigned() const
{
    // Unsigned, Signed and Text return 0 or an empty string when the value holds another
    // alternative. For example, Unsigned on an INT32 field gives 0, because that value is stored
    // as int64_t.
    auto p = std::get_if<uint64_t>(&Value);
    return p != nullptr ? *p : 0;
}

int64_t Field::Signed() const
{
    auto p = std::get_if<int64_t>(&Value);
    return p != nullptr ? *p : 0;
}

std::string Field::Text() const
{
    auto p = std::get_if<std::string>(&Value);
    return p != nullptr ? *p : std::string();
}

const Field* Event::Find(std::string_view FieldName) const
{
    // Linear search; when names repeat, the first matching field wins.
    for (auto& f : Fields)
        if (f.Name == FieldName)
            return &f;
    return nullptr;
}

} // namespace standin::etw

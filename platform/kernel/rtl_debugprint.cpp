// DbgPrint: printf conventions as the kernel reads them (l is 32 bits, %S and
// %ws take UTF-16 strings, %wZ a UNICODE_STRING), written to a replaceable
// sink. Each call's output is limited to 512 bytes, as on Windows.
#include <ntrtl.h>
#include <standin/debugprint.h>
#include <standin/text.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>

namespace {

// PrintV applies this limit after the whole text is formatted, so a longer result keeps only its
// first 512 bytes.
constexpr size_t kMaxOutputPerCall = 512;

// Shared by Emit, DbgPrintEx, SetSink and SetExLevel, and each of them reads or changes it only
// while holding Lock.
struct SinkState {
    // Recursive so that a sink may itself print; held while the sink runs,
    // so a sink is never called after it has been replaced.
    std::recursive_mutex Lock;
    // When empty, Emit writes to stderr instead.
    standin::debugprint::Sink Sink;
    // DbgPrintEx compares each call's Level against this threshold. SetExLevel changes it.
    unsigned long ExLevel = DPFLTR_ERROR_LEVEL;
};

// The function-local static is initialised once, on first use, even if several threads call this
// at the same time.
SinkState& State()
{
    static SinkState* state = new SinkState; // lives until the process ends
    return *state;
}

// Each call hands the whole text to one destination in one piece. The lock is held throughout, so
// two messages passing through here never mix within a single sink call or write.
void Emit(std::string_view Text)
{
    auto& s = State();
    std::lock_guard guard(s.Lock);
    if (s.Sink) {
        s.Sink(Text);
    } else {
        // The flush makes each message appear at once rather than when the stream's buffer fills.
        fwrite(Text.data(), 1, Text.size(), stderr);
        fflush(stderr);
    }
}

void AppendUtf16(std::string& Out, const WCHAR* Text, size_t Units)
{
    // Exactly Units code units are converted, and the conversion does not stop at a NUL. A unit
    // that does not form a valid character becomes U+FFFD.
    Out += standin::text::Utf8FromWide({Text, Units});
}

// Pads Text to the width, on the left unless the directive says '-'.
void AppendPadded(std::string& Out, const std::string& Text, int Width, bool LeftAlign)
{
    // Width -1 means no width was given. For example, width 5 with text "ab" gives 3 spaces, and
    // width 2 with text "abc" gives none.
    size_t pad = Width > 0 && static_cast<size_t>(Width) > Text.size() ? Width - Text.size() : 0;
    if (!LeftAlign)
        Out.append(pad, ' ');
    Out += Text;
    if (LeftAlign)
        Out.append(pad, ' ');
}

// A 128-byte stack buffer is tried first. snprintf returns the full length it needed, so a longer
// result is formatted again into a string of n+1 bytes, which is then cut back to n. For example,
// n = 200 gives a 201-byte string resized to 200. A negative n, meaning an encoding error, appends
// nothing.
template <typename T>
void AppendFormatted(std::string& Out, const std::string& Directive, T Value)
{
    char buffer[128];
    int n = snprintf(buffer, sizeof(buffer), Directive.c_str(), Value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        Out.append(buffer, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), Directive.c_str(), Value);
    big.resize(static_cast<size_t>(n));
    Out += big;
}

// Length counts bytes, and Buffer need not end with a NUL.
struct CountedAnsi { // the layout of an ANSI_STRING
    USHORT Length;
    USHORT MaximumLength;
    const char* Buffer;
};

// Literal text is copied in runs. Each directive is rebuilt as a C-library directive, or rendered
// here for the string and character conversions. Arguments are read in the order the directives
// ask for them, so each argument must have the type its directive implies.
std::string Format(const char* Format, va_list Args)
{
    std::string out;
    if (!Format)
        return out;
    for (const char* p = Format; *p;) {
        if (*p != '%') {
            // Everything up to the next '%', or to the end, is copied in one append.
            const char* next = strchr(p, '%');
            size_t n = next ? static_cast<size_t>(next - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        // start keeps the position of the '%', so an unknown or unfinished directive can be copied
        // out verbatim.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Flags, width and precision are handed to the C library as written,
        // with '*' replaced by the argument's value.
        std::string directive = "%";
        bool leftAlign = false;
        while (*p && strchr("-+ #0", *p)) {
            leftAlign |= *p == '-';
            directive += *p++;
        }
        int width = -1;
        // A negative '*' width sets leftAlign and keeps its magnitude. For example, -8 gives width
        // 8, and only the digits "8" go into the directive.
        if (*p == '*') {
            width = va_arg(Args, int);
            if (width < 0) {
                leftAlign = true;
                width = -width;
            }
            directive += std::to_string(width);
            ++p;
        } else {
            // Width stays -1 when no digits follow, and becomes 0 as soon as a digit is seen.
            if (isdigit(static_cast<unsigned char>(*p)))
                width = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                width = width * 10 + (*p - '0');
                directive += *p++;
            }
        }
        // Precision -1 means none was given, and a bare '.' means 0. A negative '*' precision is
        // written into the directive as 0, but the variable keeps the negative value, so %.*s then
        // prints the whole string.
        int precision = -1;
        if (*p == '.') {
            directive += *p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(Args, int);
                directive += std::to_string(precision < 0 ? 0 : precision);
                ++p;
            } else {
                while (isdigit(static_cast<unsigned char>(*p))) {
                    precision = precision * 10 + (*p - '0');
                    directive += *p++;
                }
            }
        }
        // Size prefixes. The kernel's long is 32 bits.
        enum class Size { Int, Short, Char, Bits64, Pointer, LongDouble } size = Size::Int;
        bool wide = false;
        // The longer prefixes are tested first: I64 and I32 before a lone I, ll before l, and hh
        // before h. Otherwise a shorter prefix would claim the first letters of a longer one.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::Bits64, p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::Int, p += 3;
        } else if (p[0] == 'I') {
            size = Size::Pointer, ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Size::Bits64, p += 2;
        } else if (p[0] == 'h' && p[1] == 'h') {
            size = Size::Char, p += 2;
        } else if (*p == 'l') {
            wide = true; // %ls and %lc are wide, %ld is 32 bits
            ++p;
        } else if (*p == 'w') {
            wide = true, ++p;
        } else if (*p == 'h') {
            size = Size::Short, ++p;
        } else if (*p == 'z' || *p == 't' || *p == 'j') {
            size = *p == 'j' ? Size::Bits64 : Size::Pointer, ++p;
        } else if (*p == 'L') {
            size = Size::LongDouble, ++p;
        }
        // A directive whose text runs to the end of the format without a conversion letter is
        // copied out verbatim from its '%', and formatting ends.
        char conversion = *p;
        if (!conversion) {
            out.append(start); // a lone '%' at the end stands as written
            break;
        }
        ++p;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            bool isSigned = conversion == 'd' || conversion == 'i';
            // A pointer-sized value is read as intptr_t and widened, so one "ll" directive serves
            // both it and the 64-bit case.
            if (size == Size::Bits64 || size == Size::Pointer) {
                long long v = size == Size::Pointer ? static_cast<long long>(va_arg(Args, intptr_t))
                                                    : va_arg(Args, long long);
                AppendFormatted(out, directive + "ll" + conversion, v);
            } else {
                // Short and char arguments arrive promoted to int, so the casts narrow them back.
                // For example, %hx of 0x12345 prints 2345, and %hhd of 200 prints -56.
                int v = va_arg(Args, int);
                if (size == Size::Short)
                    v = isSigned ? static_cast<int16_t>(v) : static_cast<uint16_t>(v);
                else if (size == Size::Char)
                    v = isSigned ? static_cast<int8_t>(v) : static_cast<uint8_t>(v);
                AppendFormatted(out, directive + conversion, v);
            }
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(Args, int);
            std::string text;
            // %lc, %wc and %C take the value as one UTF-16 unit. It is converted to UTF-8 here and
            // padded here, and any precision is not used.
            if (wide || conversion == 'C') {
                WCHAR unit = static_cast<WCHAR>(v);
                AppendUtf16(text, &unit, 1);
            } else {
                text.assign(1, static_cast<char>(v));
            }
            AppendPadded(out, text, width, leftAlign);
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            // For wide strings, precision counts UTF-16 units, not output bytes. The scan stops at
            // a NUL or at the precision, whichever comes first.
            if (wide || conversion == 'S') {
                auto* s = va_arg(Args, const WCHAR*);
                if (!s) {
                    text = "(null)";
                } else {
                    size_t units = 0;
                    while (s[units] && (precision < 0 || units < static_cast<size_t>(precision)))
                        ++units;
                    AppendUtf16(text, s, units);
                }
            } else {
                auto* s = va_arg(Args, const char*);
                // strnlen reads no byte beyond the precision, so the string need not be
                // NUL-terminated when a precision is given.
                text = s ? std::string(s, precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(precision)))
                         : "(null)";
            }
            AppendPadded(out, text, width, leftAlign);
            break;
        }
        // With w or l, the argument is a UNICODE_STRING whose Length is in bytes, so it is halved
        // to get units. Without either, it is taken as an ANSI_STRING. Neither kind needs a NUL,
        // and precision is not used.
        case 'Z': {
            std::string text;
            if (wide) {
                auto* s = va_arg(Args, PCUNICODE_STRING);
                if (!s || !s->Buffer)
                    text = "(null)";
                else
                    AppendUtf16(text, s->Buffer, s->Length / sizeof(WCHAR));
            } else {
                auto* s = va_arg(Args, const CountedAnsi*);
                text = !s || !s->Buffer ? "(null)" : std::string(s->Buffer, s->Length);
            }
            AppendPadded(out, text, width, leftAlign);
            break;
        }
        case 'p':
            AppendFormatted(out, directive + "p", va_arg(Args, void*));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (size == Size::LongDouble)
                AppendFormatted(out, directive + "L" + conversion, va_arg(Args, long double));
            else
                AppendFormatted(out, directive + conversion, va_arg(Args, double));
            break;
        // The pointer is still read so that the directives after it take their own arguments.
        case 'n':
            // Writing through %n is refused, as the kernel does.
            (void)va_arg(Args, void*);
            break;
        default:
            // Nothing is read for an unknown conversion, and its text from '%' through the letter
            // is copied as written, so "%q" prints "%q". A '*' in its width or precision has
            // already taken an argument.
            out.append(start, static_cast<size_t>(p - start));
            break;
        }
    }
    return out;
}

ULONG PrintV(const char* FormatText, va_list Args)
{
    // The text is formatted completely first, then cut to the per-call limit and emitted once. The
    // result is always STATUS_SUCCESS.
    std::string text = Format(FormatText, Args);
    if (text.size() > kMaxOutputPerCall)
        text.resize(kMaxOutputPerCall);
    Emit(text);
    return STATUS_SUCCESS;
}

} // namespace

// No level filtering happens here; every call is emitted.
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = PrintV(Format, args);
    va_end(args);
    return status;
}

// ComponentId has no effect. The threshold is read under the lock, and the lock is released before
// any formatting takes place.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    UNREFERENCED_PARAMETER(ComponentId);
    unsigned long enabled = 0;
    {
        auto& s = State();
        std::lock_guard guard(s.Lock);
        enabled = s.ExLevel;
    }
    // Levels above 31 are masks of level bits.
    bool print = Level <= 31 ? Level <= enabled : (Level & ((2ull << enabled) - 1)) != 0;
    if (!print)
        return STATUS_SUCCESS;
    va_list args;
    va_start(args, Format);
    ULONG status = PrintV(Format, args);
    va_end(args);
    return status;
}

namespace standin::debugprint {

// The previous sink is returned so the caller can restore it later. Passing an empty sink sends
// output back to stderr.
Sink SetSink(Sink NewSink)
{
    auto& s = State();
    std::lock_guard guard(s.Lock);
    Sink previous = std::move(s.Sink);
    s.Sink = std::move(NewSink);
    return previous;
}

// Only DbgPrintEx reads this threshold; DbgPrint ignores it.
void SetExLevel(unsigned long Level)
{
    auto& s = State();
    std::lock_guard guard(s.Lock);
    s.ExLevel = Level;
}

// The installed sink appends to m_Text under m_Lock, and the replaced sink is kept for the
// destructor. Nested captures must end in the reverse order of their creation, because each one
// restores the sink it replaced.
Capture::Capture()
{
    m_Previous = SetSink([this](std::string_view Text) {
        std::lock_guard guard(m_Lock);
        m_Text.append(Text);
    });
}

Capture::~Capture()
{
    // SetSink waits for the state lock, which is held while any sink runs. Once it returns, this
    // object's lambda is no longer being called.
    SetSink(std::move(m_Previous));
}

// A copy is returned, taken under m_Lock, so it cannot change while a sink is appending.
std::string Capture::Text() const
{
    std::lock_guard guard(m_Lock);
    return m_Text;
}

void Capture::Clear()
{
    std::lock_guard guard(m_Lock);
    m_Text.clear();
}

} // namespace standin::debugprint

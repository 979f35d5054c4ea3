/*
 * Reads INF text into memory as sections of keyed lines and answers queries about it. Load reads a
 * host file's bytes and hands them to Parse, which decodes UTF-16LE or UTF-8, joins
 * backslash-continued lines, strips comments, groups lines under their bracketed headers (merging
 * repeated names), splits each line into an optional key and fields, and finally substitutes
 * %name% tokens from [Strings]. Find, Value and Lines then look things up without regard to case.
 * FindDriver chains those lookups from [Manufacturer] to a models section, then to an install
 * section, then to its CopyFiles and AddService entries, and fills a DriverInstall.
 */
#include "setup_inf.h"

#include "win32_private.h"

#include <setupapi.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace standin::win32::inf {
namespace {

// Parse refuses longer section names with ERROR_SECTION_NAME_TOO_LONG.
constexpr size_t MaxSectionName = 255;

// Only ASCII a to z are raised, so every other character, including non-ASCII letters, compares as
// itself in EqualNoCase and Upper.
wchar_t Fold(wchar_t C)
{
    return C >= L'a' && C <= L'z' ? wchar_t(C - L'a' + L'A') : C;
}

// Newline is absent because Parse has already split lines at it; a trailing carriage return from
// CRLF text is trimmed through this test.
bool IsSpace(wchar_t C)
{
    return C == L' ' || C == L'\t' || C == L'\r' || C == L'\f' || C == L'\v';
}

std::wstring Trim(std::wstring_view S)
{
    // Indices close in from both ends, so an all-space input leaves b equal to e and returns an
    // empty string.
    size_t b = 0, e = S.size();
    while (b < e && IsSpace(S[b]))
        ++b;
    while (e > b && IsSpace(S[e - 1]))
        --e;
    return std::wstring(S.substr(b, e - b));
}

// Text of the file: UTF-16LE with its byte order mark, else UTF-8 (a byte
// order mark allowed); anything else is not an INF this reader takes.
bool Decode(std::string_view Bytes, std::wstring& Out)
{
    // FF FE is the UTF-16LE byte order mark, and the rest must be a whole number of two-byte
    // units: a five-byte file (mark plus three bytes) is refused.
    if (Bytes.size() >= 2 && uint8_t(Bytes[0]) == 0xFF && uint8_t(Bytes[1]) == 0xFE) {
        if (Bytes.size() % 2 != 0)
            return false;
        Out = standin::text::WideFromUtf16Le(Bytes.data() + 2, Bytes.size() - 2);
        return true;
    }
    // The UTF-8 mark is dropped so that it does not become the first character of the first line.
    if (Bytes.size() >= 3 && Bytes.substr(0, 3) == "\xEF\xBB\xBF")
        Bytes.remove_prefix(3);
    bool invalid = false;
    Out = standin::text::WideFromUtf8(Bytes, &invalid);
    return !invalid;
}

// One logical line without its comment; false for an unterminated quote.
bool StripComment(std::wstring_view Line, std::wstring& Out)
{
    // Each quote flips the flag, so a semicolon inside quotes survives: in a"b;c";d the cut falls
    // at the last semicolon. An odd number of quotes leaves the flag set and the line is refused.
    bool quoted = false;
    size_t i = 0;
    for (; i < Line.size(); ++i) {
        if (Line[i] == L'"')
            quoted = !quoted;
        else if (Line[i] == L';' && !quoted)
            break;
    }
    Out = Trim(Line.substr(0, i));
    return !quoted;
}

// Splits at a separator outside quotes; quotes are removed and "" inside
// quotes is one quote.
std::vector<std::wstring> SplitFields(std::wstring_view S)
{
    std::vector<std::wstring> out;
    std::wstring field;
    bool quoted = false;
    for (size_t i = 0; i < S.size(); ++i) {
        const wchar_t c = S[i];
        if (c == L'"') {
            // A doubled quote means a literal quote only inside quotes: "a""b" gives a"b, while
            // outside quotes two quotes just open and close an empty run.
            if (quoted && i + 1 < S.size() && S[i + 1] == L'"') {
                field.push_back(L'"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == L',' && !quoted) {
            // Trimming happens after the quotes are gone, so spaces at the edge of a quoted field
            // are trimmed as well.
            out.push_back(Trim(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // The last field is always pushed, so empty text yields one empty field and a,b, yields three
    // fields, the last empty.
    out.push_back(Trim(field));
    return out;
}

// Parse uses this so that an equals sign inside a quoted value does not split key from fields;
// npos when C occurs only inside quotes or not at all.
size_t FindUnquoted(std::wstring_view S, wchar_t C)
{
    bool quoted = false;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == L'"')
            quoted = !quoted;
        else if (S[i] == C && !quoted)
            return i;
    }
    return std::wstring_view::npos;
}

std::wstring Upper(std::wstring_view S)
{
    std::wstring out(S);
    for (auto& c : out)
        c = Fold(c);
    return out;
}

} // namespace

// Lengths must match first, then each pair of characters is compared after Fold; used for section
// names, keys, string names and hardware ids.
bool EqualNoCase(std::wstring_view A, std::wstring_view B)
{
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (Fold(A[i]) != Fold(B[i]))
            return false;
    return true;
}

// A failing stat maps ENOENT and ENOTDIR to ERROR_FILE_NOT_FOUND and every other errno to
// ERROR_ACCESS_DENIED; a directory is refused the same way. The whole file is read in binary mode
// before Parse sees it.
DWORD File::Load(const std::string& Path)
{
    struct stat st{};
    if (::stat(Path.c_str(), &st) != 0)
        return errno == ENOTDIR || errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (S_ISDIR(st.st_mode))
        return ERROR_ACCESS_DENIED;
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        return ERROR_ACCESS_DENIED;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(bytes);
}

DWORD File::Parse(std::string_view Bytes)
{
    // The new bytes are stored and earlier sections dropped before decoding, so after a failed
    // parse Bytes() holds the new text and m_Sections holds only what was parsed before the error.
    m_Bytes.assign(Bytes.data(), Bytes.size());
    m_Sections.clear();
    std::wstring text;
    if (!Decode(Bytes, text))
        return ERROR_GENERAL_SYNTAX;

    Section* current = nullptr;
    std::wstring pending; // a line continued with a trailing backslash
    size_t at = 0;
    // Looping while at is at most the size handles a last line with no newline; text ending in a
    // newline gives one more, empty, line that is skipped.
    while (at <= text.size()) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line;
        if (!StripComment(std::wstring_view(text).substr(at, end - at), line))
            return ERROR_GENERAL_SYNTAX;
        at = end + 1;
        // A backslash left at the end after comment removal marks a continuation: the text without
        // it is kept in pending and joined in front of the next line.
        if (!line.empty() && line.back() == L'\\') {
            line.pop_back();
            pending += line;
            if (at <= text.size())
                continue;
        }
        line = Trim(pending + line);
        pending.clear();
        if (line.empty())
            continue;
        if (line.front() == L'[') {
            if (line.back() != L']')
                return ERROR_BAD_SECTION_NAME_LINE;
            const std::wstring name = Trim(std::wstring_view(line).substr(1, line.size() - 2));
            // Brackets inside the name are refused, so [a]b] and [[x]] both give
            // ERROR_BAD_SECTION_NAME_LINE.
            if (name.empty() || name.find_first_of(L"[]") != std::wstring::npos)
                return ERROR_BAD_SECTION_NAME_LINE;
            if (name.size() > MaxSectionName)
                return ERROR_SECTION_NAME_TOO_LONG;
            // A section named twice is one section.
            current = nullptr;
            // current is taken only after any push_back, so a reallocation of m_Sections never
            // leaves it pointing into the old storage during the lines that follow.
            for (auto& s : m_Sections)
                if (EqualNoCase(s.Name, name))
                    current = &s;
            if (current == nullptr) {
                m_Sections.push_back({name, {}});
                current = &m_Sections.back();
            }
            continue;
        }
        // Any non-header line before the first header fails with ERROR_EXPECTED_SECTION_NAME.
        if (current == nullptr)
            return ERROR_EXPECTED_SECTION_NAME;
        Line parsed;
        // The text before the first unquoted equals sign must be exactly one non-empty field, so
        // a,b=c and =x are syntax errors; without one the whole line is fields and HasKey stays
        // false.
        const size_t eq = FindUnquoted(line, L'=');
        if (eq != std::wstring::npos) {
            parsed.HasKey = true;
            const auto key = SplitFields(std::wstring_view(line).substr(0, eq));
            if (key.size() != 1 || key[0].empty())
                return ERROR_GENERAL_SYNTAX;
            parsed.Key = key[0];
            parsed.Fields = SplitFields(std::wstring_view(line).substr(eq + 1));
        } else {
            parsed.Fields = SplitFields(line);
        }
        current->Lines.push_back(std::move(parsed));
    }

    // %name% from [Strings] in every other section; %% is a percent sign,
    // and names not defined (such as directory ids) stay as they are.
    const Section* strings = Find(L"Strings");
    // At a percent sign with another after it, the text between is a name: %% becomes one percent
    // sign, a name defined in [Strings] is replaced by its first field and scanning resumes after
    // the closing sign, and otherwise only the opening sign is copied. With Name=X, %10%\%Name%
    // becomes %10%\X. Replaced text is not rescanned, and when a name is defined twice the later
    // line wins.
    auto substitute = [&](std::wstring& S) {
        std::wstring out;
        for (size_t i = 0; i < S.size(); ++i) {
            const size_t close = S[i] == L'%' ? S.find(L'%', i + 1) : std::wstring::npos;
            if (close == std::wstring::npos) {
                out.push_back(S[i]);
                continue;
            }
            const std::wstring_view name = std::wstring_view(S).substr(i + 1, close - i - 1);
            const std::wstring* found = nullptr;
            if (name.empty()) {
                out.push_back(L'%');
                i = close;
                continue;
            }
            if (strings != nullptr)
                for (const auto& l : strings->Lines)
                    if (l.HasKey && EqualNoCase(l.Key, name) && !l.Fields.empty())
                        found = &l.Fields[0];
            if (found) {
                out += *found;
                i = close;
            } else {
                out.push_back(S[i]);
            }
        }
        S = std::move(out);
    };
    // Keys are substituted as well as fields; [Strings] itself is left as written.
    for (auto& s : m_Sections) {
        if (EqualNoCase(s.Name, L"Strings"))
            continue;
        for (auto& l : s.Lines) {
            substitute(l.Key);
            for (auto& f : l.Fields)
                substitute(f);
        }
    }
    return 0;
}

// Because Parse merges repeated headers, at most one section matches the name.
const Section* File::Find(std::wstring_view Name) const
{
    for (const auto& s : m_Sections)
        if (EqualNoCase(s.Name, Name))
            return &s;
    return nullptr;
}

// Goes through Lines, so with two lines of the same key the earlier one in the file gives the
// value.
std::optional<std::wstring> File::Value(std::wstring_view SectionName, std::wstring_view Key) const
{
    const auto lines = Lines(SectionName, Key);
    if (lines.empty() || lines.front()->Fields.empty())
        return std::nullopt;
    return lines.front()->Fields.front();
}

// Only keyed lines can match; plain field lines of the section are never returned.
std::vector<const Line*> File::Lines(std::wstring_view SectionName, std::wstring_view Key) const
{
    std::vector<const Line*> out;
    if (const Section* s = Find(SectionName))
        for (const auto& l : s->Lines)
            if (l.HasKey && EqualNoCase(l.Key, Key))
                out.push_back(&l);
    return out;
}

// The signature is compared upper-cased, so $Windows NT$ and $WINDOWS NT$ both give
// INF_STYLE_WIN4; no [Version], no Signature or any other text gives INF_STYLE_NONE.
DWORD Style(const File& Inf)
{
    const auto signature = Inf.Value(L"Version", L"Signature");
    if (!signature)
        return INF_STYLE_NONE;
    const std::wstring s = Upper(*signature);
    return s == L"$WINDOWS NT$" || s == L"$CHICAGO$" || s == L"$WINDOWS 95$" ? INF_STYLE_WIN4 : INF_STYLE_NONE;
}

namespace {

// The section for this platform: <name>.NTamd64, else <name>.NT, else
// <name>.
const Section* Decorated(const File& Inf, std::wstring_view Name, std::wstring& Chosen)
{
    // Suffixes are tried in order and Chosen keeps the last one tried: for Install it looks for
    // Install.NTamd64, then Install.NT, then Install, and when none exists Chosen ends as the
    // undecorated name.
    for (std::wstring_view suffix : {L".NTamd64", L".NT", L""}) {
        Chosen = std::wstring(Name) + std::wstring(suffix);
        if (const Section* s = Inf.Find(Chosen))
            return s;
    }
    return nullptr;
}

// A [Manufacturer] entry's models section for this platform: undecorated
// when the entry names no target, else the first target that is NTamd64 or
// plain NT (with or without a version).
std::optional<std::wstring> ModelsSection(const Line& L)
{
    // Fields[0] is the models base name and the rest are targets; the text up to a dot found from
    // the third character on is compared. For Models,NTx86,NTamd64.10.0 the NTX86 target is
    // skipped and Models.NTamd64.10.0 is returned in its written case.
    if (L.Fields.empty() || L.Fields[0].empty())
        return std::nullopt;
    if (L.Fields.size() == 1)
        return L.Fields[0];
    for (size_t i = 1; i < L.Fields.size(); ++i) {
        const std::wstring t = Upper(L.Fields[i]);
        const std::wstring head = t.substr(0, t.find(L'.', 2));
        if (head == L"NTAMD64" || head == L"NT")
            return L.Fields[0] + L"." + L.Fields[i];
    }
    // Targets are listed but none is NTamd64 or NT, so FindDriver skips this manufacturer.
    return std::nullopt;
}

// dir\sub/drv.sys gives drv.sys; a path without either separator is returned whole.
std::wstring FileName(std::wstring_view Path)
{
    const size_t slash = Path.find_last_of(L"\\/");
    return std::wstring(slash == std::wstring_view::npos ? Path : Path.substr(slash + 1));
}

// Decimal, or hexadecimal after 0x with at least one digit; any other character maps to 99, which
// exceeds both bases, so signs, spaces and suffixes fail. The value is checked after each digit,
// so 4294967296 fails while 0xFFFFFFFF passes, and Out is written only on success.
bool ParseDword(std::wstring_view S, DWORD& Out)
{
    if (S.empty())
        return false;
    unsigned long long v = 0;
    size_t i = 0;
    int base = 10;
    if (S.size() > 2 && S[0] == L'0' && (S[1] == L'x' || S[1] == L'X')) {
        base = 16;
        i = 2;
    }
    for (; i < S.size(); ++i) {
        const wchar_t c = S[i];
        int d = c >= L'0' && c <= L'9' ? c - L'0' : (c >= L'a' && c <= L'f' ? c - L'a' + 10 : (c >= L'A' && c <= L'F' ? c - L'A' + 10 : 99));
        if (d >= base)
            return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull)
            return false;
    }
    Out = DWORD(v);
    return true;
}

} // namespace

// A models line reads Description=Install,Id1,Id2: its first field is the install section and the
// later fields are hardware ids.
DWORD FindDriver(const File& Inf, std::wstring_view HardwareId, DriverInstall& Out)
{
    const Section* manufacturers = Inf.Find(L"Manufacturer");
    if (manufacturers == nullptr)
        return ERROR_NO_DRIVER_SELECTED;
    std::wstring install;
    for (const Line& m : manufacturers->Lines) {
        const auto models = ModelsSection(m);
        const Section* s = models ? Inf.Find(*models) : nullptr;
        if (s == nullptr)
            continue;
        // The inner condition stops at the first matching line of a models section and the break
        // stops at the first manufacturer that matched, so earlier entries in the file win.
        for (const Line& model : s->Lines)
            for (size_t i = 1; i < model.Fields.size() && install.empty(); ++i)
                if (EqualNoCase(model.Fields[i], HardwareId) && !model.Fields[0].empty())
                    install = model.Fields[0];
        if (!install.empty())
            break;
    }
    if (install.empty())
        return ERROR_NO_DRIVER_SELECTED;

    // Later lookups for CopyFiles and the .Services section use the decorated name stored here.
    const Section* section = Decorated(Inf, install, Out.InstallSection);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;

    // The files it copies: CopyFiles names sections of file lines, or a
    // single file as @name.
    Out.Files.clear();
    // Every CopyFiles line is used; a field starting with @ names one file, any other names a
    // section of file lines, and an unknown section fails the whole search. In such a section a
    // keyed line gives its key, a plain line its first field.
    for (const Line* copy : Inf.Lines(Out.InstallSection, L"CopyFiles")) {
        for (const auto& entry : copy->Fields) {
            if (entry.empty())
                continue;
            if (entry[0] == L'@') {
                Out.Files.push_back(FileName(std::wstring_view(entry).substr(1)));
                continue;
            }
            const Section* files = Inf.Find(entry);
            if (files == nullptr)
                return ERROR_SECTION_NOT_FOUND;
            for (const Line& f : files->Lines) {
                const std::wstring& name = f.HasKey ? f.Key : (f.Fields.empty() ? L"" : f.Fields[0]);
                if (!name.empty())
                    Out.Files.push_back(FileName(name));
            }
        }
    }

    // The service: AddService=name,flags,install section in <install>.Services.
    const auto services = Inf.Lines(Out.InstallSection + L".Services", L"AddService");
    // Only the first AddService line counts; its third field names the service section read next.
    if (services.empty())
        return ERROR_SECTION_NOT_FOUND;
    const Line& add = *services.front();
    if (add.Fields.size() < 3 || add.Fields[0].empty())
        return ERROR_LINE_NOT_FOUND;
    Out.ServiceName = add.Fields[0];
    const std::wstring& serviceSection = add.Fields[2];
    const auto binary = Inf.Value(serviceSection, L"ServiceBinary");
    if (!binary)
        return ERROR_LINE_NOT_FOUND;
    Out.ImageName = FileName(*binary);
    DWORD type = 0;
    // A missing ServiceType becomes an empty string, which ParseDword refuses, so it must be
    // present and equal 1.
    if (!ParseDword(Inf.Value(serviceSection, L"ServiceType").value_or(L""), type) || type != 1)
        return ERROR_LINE_NOT_FOUND; // only kernel drivers are installed here
    // StartType and ErrorControl are both required, so on success the defaults in DriverInstall
    // are always replaced by the INF's values.
    if (auto start = Inf.Value(serviceSection, L"StartType"); !start || !ParseDword(*start, Out.StartType))
        return ERROR_LINE_NOT_FOUND;
    if (auto error = Inf.Value(serviceSection, L"ErrorControl"); !error || !ParseDword(*error, Out.ErrorControl))
        return ERROR_LINE_NOT_FOUND;
    // The service binary's file name must match, without regard to case, one of the collected file
    // names.
    bool copied = false;
    for (const auto& f : Out.Files)
        copied = copied || EqualNoCase(f, Out.ImageName);
    if (!copied)
        return ERROR_LINE_NOT_FOUND; // the service would run a file the package does not bring
    return 0;
}

} // namespace standin::win32::inf

// The two layout rules: the product under windows/ is Windows code (it
// includes only the platform's Windows-named headers, its own headers and the
// C++ standard library), and platform/ knows nothing of the product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path Root = TESS_SOURCE_DIR;
const fs::path DriverSrc = Root / "windows" / "driver" / "src";

bool Under(const fs::path& File, const fs::path& Dir)
{
    const std::string f = File.lexically_normal().generic_string();
    const std::string d = Dir.lexically_normal().generic_string() + "/";
    return f.compare(0, d.size(), d) == 0;
}

bool IsSource(const fs::path& p)
{
    static const std::set<std::string> exts = {".h", ".hpp", ".c", ".cpp", ".cc", ".inl"};
    return exts.count(p.extension().string()) != 0;
}

std::vector<fs::path> SourcesUnder(const fs::path& dir)
{
    std::vector<fs::path> out;
    if (!fs::exists(dir))
        return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && IsSource(e.path()))
            out.push_back(e.path());
    return out;
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::set<std::string>& StandardHeaders()
{
    static const std::set<std::string> h = {
        "algorithm", "array", "atomic", "bit", "bitset", "cassert", "cctype", "cerrno", "cinttypes",
        "climits", "cmath", "compare", "concepts", "cstdarg", "cstddef", "cstdint", "cstdio",
        "cstdlib", "cstring", "cwchar", "functional", "initializer_list", "iterator", "limits",
        "memory", "new", "numeric", "optional", "span", "string", "string_view", "tuple",
        "type_traits", "utility", "variant", "vector", "map", "set", "unordered_map",
        "unordered_set", "deque", "list", "iostream", "sstream", "iomanip", "fstream", "chrono",
        "mutex", "thread", "condition_variable", "stdexcept", "system_error", "random", "ranges",
        "charconv", "locale", "codecvt", "exception", "source_location", "numbers", "format"};
    return h;
}

// The processor intrinsics every Windows compiler ships (MSVC's, and the
// same x86 headers in the GNU toolchains).
const std::set<std::string>& CompilerIntrinsicHeaders()
{
    static const std::set<std::string> h = {"intrin.h", "emmintrin.h"};
    return h;
}

struct Include {
    std::string Name;
    bool Angled;
    int Line;
};

// Parses "#include <x>" / "#include \"x\"" with any spacing (no std::regex:
// it trips -Wmaybe-uninitialized in sanitizer builds).
std::vector<Include> IncludesOf(const std::string& text)
{
    std::vector<Include> out;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#')
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0)
            continue;
        i = line.find_first_not_of(" \t", i + 7);
        if (i == std::string::npos || (line[i] != '<' && line[i] != '"'))
            continue;
        char close = line[i] == '<' ? '>' : '"';
        size_t end = line.find(close, i + 1);
        if (end == std::string::npos)
            continue;
        out.push_back({line.substr(i + 1, end - i - 1), line[i] == '<', n});
    }
    return out;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::set<std::string> PlatformHeaders()
{
    std::set<std::string> out;
    fs::path inc = Root / "platform" / "include";
    for (auto& p : SourcesUnder(inc))
        out.insert(fs::relative(p, inc).generic_string());
    return out;
}

// What the product is known by, in one table: platform/ holds none of it,
// not even as an example.
struct ProductMarks {
    std::vector<std::string> Names;    // lower case
    std::vector<std::string> PoolTags; // four characters as they lie in memory
    uint32_t ProviderGuidData1;        // the trace provider's GUID, first word
    std::string ProviderGuidText;      // the whole GUID as text, lower case
};

const ProductMarks& Product()
{
    static const ProductMarks m = {
        {"tessora", "tsrctl", "tsrinstall", "\"tess\""},
        {"TsNt", "SyAu", "MNWR", "MWRS"},
        0x4b344c40,
        "4b344c40-bcdc-43a4-bfa4-2063c30107b2",
    };
    return m;
}

// A tag as the ULONG it is in memory, and as a multi-character constant
// would spell it (the bytes the other way round).
uint32_t TagValue(const std::string& Tag)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(Tag[size_t(i)]);
    return v;
}

uint32_t ByteSwapped(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

bool IsIdentifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A literal of the text, with its line. Character literals ('T') and
// numbers (hex or decimal, suffixes and digit separators allowed) are what a
// tag or a GUID can be spelled with; Statement counts ';', '{' and '}' seen
// before it, so a tag written as a ULONG built from characters is found
// however the pieces are spaced or split over lines.
struct Literal {
    char Character = 0; // 0: a number
    unsigned long long Value = 0;
    int Line = 0;
    int Statement = 0;
};

std::vector<Literal> LiteralsOf(const std::string& text)
{
    std::vector<Literal> out;
    int line = 1, statement = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == ';' || c == '{' || c == '}') {
            ++statement;
        } else if (c == '\'' && i + 2 < text.size() && text[i + 1] != '\\' && text[i + 2] == '\'') {
            out.push_back({text[i + 1], 0, line, statement});
            i += 2;
        } else if (std::isdigit(static_cast<unsigned char>(c)) && (i == 0 || !IsIdentifierChar(text[i - 1]))) {
            size_t end = i;
            while (end < text.size() && (IsIdentifierChar(text[end]) || text[end] == '\''))
                ++end;
            std::string digits;
            for (size_t k = i; k < end; ++k)
                if (text[k] != '\'')
                    digits += text[k];
            while (!digits.empty() && std::strchr("uUlL", digits.back()))
                digits.pop_back();
            const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
            errno = 0;
            char* stop = nullptr;
            const unsigned long long v = std::strtoull(digits.c_str(), &stop, hex ? 16 : 10);
            if (errno == 0 && stop && *stop == '\0')
                out.push_back({0, v, line, statement});
            i = end - 1;
        }
    }
    return out;
}

// Every place the text shows one of the product's marks: "line: what".
std::vector<std::string> ProductMarksIn(const std::string& text)
{
    const ProductMarks& m = Product();
    std::vector<std::string> hits;
    const auto hit = [&](int line, const std::string& what) { hits.push_back(std::to_string(line) + ": " + what); };

    // As text, in any case: names, tags either way round (a string, a
    // multi-character constant, a comment) and the GUID's hex words.
    std::vector<std::string> needles = m.Names;
    for (const auto& tag : m.PoolTags) {
        needles.push_back(Lower(tag));
        needles.push_back(Lower(std::string(tag.rbegin(), tag.rend())));
    }
    char data1[9];
    std::snprintf(data1, sizeof data1, "%08x", m.ProviderGuidData1);
    needles.push_back(data1);
    needles.push_back(m.ProviderGuidText);
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const std::string l = Lower(line);
        for (const auto& needle : needles)
            if (l.find(needle) != std::string::npos)
                hit(n, needle);
    }

    // As values: a tag's ULONG either way round, the GUID's first word in
    // any base, and a tag built from four character literals in a row.
    const auto literals = LiteralsOf(text);
    for (const auto& lit : literals) {
        if (lit.Character != 0)
            continue;
        if (lit.Value == m.ProviderGuidData1)
            hit(lit.Line, "the trace provider's GUID");
        for (const auto& tag : m.PoolTags)
            if (lit.Value == TagValue(tag) || lit.Value == ByteSwapped(TagValue(tag)))
                hit(lit.Line, "pool tag " + tag + " as a number");
    }
    std::vector<Literal> characters;
    std::copy_if(literals.begin(), literals.end(), std::back_inserter(characters),
                 [](const Literal& l) { return l.Character != 0; });
    for (size_t i = 0; i + 4 <= characters.size(); ++i) {
        if (characters[i + 3].Statement != characters[i].Statement)
            continue;
        std::string chars;
        for (size_t k = i; k < i + 4; ++k)
            chars += characters[k].Character;
        for (const auto& tag : m.PoolTags)
            if (Lower(chars) == Lower(tag) || Lower(chars) == Lower(std::string(tag.rbegin(), tag.rend())))
                hit(characters[i].Line, "pool tag " + tag + " built from characters");
    }
    return hits;
}

// Where the text writes wide characters other than as Windows does: a
// char16_t or std::u16string (comments included), or a u"..." or u'...'
// literal. Literals and comments are skipped when looking for a prefix, so
// "%u" in a format or a 'u' character is no hit.
std::vector<std::string> NonWindowsWideTextIn(const std::string& text)
{
    std::vector<std::string> hits;
    int line = 1;
    const auto hit = [&](const std::string& what) { hits.push_back(std::to_string(line) + ": " + what); };
    std::string word;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (IsIdentifierChar(c)) {
            word += c;
            continue;
        }
        if (word == "char16_t" || word == "u16string" || word == "u16string_view")
            hit(word);
        const std::string prefix = word;
        word.clear();
        if (c == '\n') {
            ++line;
        } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            // A comment: only the names are looked for in it.
            const bool block = text[i + 1] == '*';
            const size_t end = block ? text.find("*/", i + 2) : text.find('\n', i);
            const size_t stop = end == std::string::npos ? text.size() : end + (block ? 2 : 0);
            for (const char* name : {"char16_t", "u16string"})
                for (size_t at = text.find(name, i); at != std::string::npos && at < stop; at = text.find(name, at + 1))
                    hit(name);
            line += int(std::count(text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(stop), '\n'));
            i = stop - 1;
        } else if (c == '"' || (c == '\'' && (prefix.empty() || !std::isdigit(static_cast<unsigned char>(prefix[0]))))) {
            if (prefix == "u")
                hit(std::string("u") + c);
            size_t j = i + 1;
            while (j < text.size() && text[j] != c && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            i = std::min(j, text.size() - 1);
        }
    }
    return hits;
}

} // namespace

TEST(Layout, ProductIncludesOnlyWindowsHeadersAndTheStandardLibrary)
{
    const auto platform = PlatformHeaders();
    // The driver's folders find one another's headers by name.
    std::set<std::string> driver;
    for (auto& p : SourcesUnder(DriverSrc))
        driver.insert(p.filename().string());
    std::vector<std::string> bad;
    for (auto& file : SourcesUnder(Root / "windows")) {
        for (auto& inc : IncludesOf(ReadAll(file))) {
            bool ok = StandardHeaders().count(inc.Name) || platform.count(inc.Name) ||
                      (inc.Angled && CompilerIntrinsicHeaders().count(inc.Name));
            if (!ok && !inc.Angled)
                ok = (fs::exists(file.parent_path() / inc.Name) || (Under(file, DriverSrc) && driver.count(inc.Name))) &&
                     inc.Name.find("standin/") != 0;
            // The stand-in's own control headers are not Windows.
            if (inc.Name.rfind("standin/", 0) == 0)
                ok = false;
            if (!ok)
                bad.push_back(fs::relative(file, Root).string() + ":" + std::to_string(inc.Line) + " " + inc.Name);
        }
    }
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "windows/ includes what is not Windows or the standard library:";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
}

TEST(Layout, PlatformKnowsNothingOfTheProduct)
{
    std::vector<std::string> bad;
    std::vector<fs::path> files = SourcesUnder(Root / "platform");
    if (fs::exists(Root / "platform" / "CMakeLists.txt"))
        files.push_back(Root / "platform" / "CMakeLists.txt");
    for (auto& file : files)
        for (auto& h : ProductMarksIn(ReadAll(file)))
            bad.push_back(fs::relative(file, Root).string() + ":" + h);
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "platform/ knows the product:";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
}

// What a platform file includes from host/: a header that lives there (by
// its path from host/'s include folders), or anything through host/ itself.
// The platform is below the host; it must not know it.
std::vector<std::string> HostIncludesOf(const std::vector<fs::path>& Files)
{
    std::set<std::string> host;
    for (auto& p : SourcesUnder(Root / "host")) {
        host.insert(p.filename().string());
        for (const char* inc : {"include", "src", "tools", "programs"}) {
            const fs::path base = Root / "host" / inc;
            const auto rel = fs::relative(p, base).generic_string();
            if (rel.rfind("..", 0) != 0)
                host.insert(rel);
        }
    }
    std::vector<std::string> bad;
    for (auto& file : Files)
        for (auto& inc : IncludesOf(ReadAll(file))) {
            const bool own = !inc.Angled && fs::exists(file.parent_path() / inc.Name);
            const bool named = host.count(inc.Name) != 0 && !own;
            const bool throughHost = inc.Name.find("host/") != std::string::npos &&
                                     inc.Name.find("standin/") == std::string::npos;
            if (named || throughHost || inc.Name.rfind("tshost/", 0) == 0)
                bad.push_back(fs::relative(file, Root).string() + ":" + std::to_string(inc.Line) + " " + inc.Name);
        }
    return bad;
}

TEST(Layout, PlatformIncludesNothingFromTheHost)
{
    const auto bad = HostIncludesOf(SourcesUnder(Root / "platform"));
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "platform/ includes from host/:";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
    // Nor does it link a library of the host.
    const std::string lists = ReadAll(Root / "platform" / "CMakeLists.txt");
    EXPECT_EQ(lists.find("tshost"), std::string::npos) << "platform/CMakeLists.txt links a library of the host";

    // The checker itself sees a planted include, in each form.
    const fs::path probe = fs::temp_directory_path() / ("layout_host_probe_" + std::to_string(::getpid()) + ".cpp");
    std::ofstream(probe) << "#include <tshost/client.h>\n#include \"server.h\"\n#include \"../../host/src/hostlog.h\"\n"
                            "#include <standin/syscall.h>\n#include <vector>\n";
    EXPECT_EQ(HostIncludesOf({probe}).size(), 3u);
    fs::remove(probe);
}

// The wire codec is the one piece of the driver that the receiver, the
// fuzzers and the benchmarks share; they reach the engine only through a
// support library, never by including its headers.
std::set<std::string> HeaderNamesIn(const fs::path& Dir, bool Recursive)
{
    std::set<std::string> out;
    if (Recursive) {
        for (auto& p : SourcesUnder(Dir))
            if (p.extension() == ".h")
                out.insert(p.filename().string());
    } else if (fs::exists(Dir)) {
        for (auto& e : fs::directory_iterator(Dir))
            if (e.is_regular_file() && e.path().extension() == ".h")
                out.insert(e.path().filename().string());
    }
    return out;
}

// The codec's public headers: the only driver headers anything outside the
// driver includes.
const std::set<std::string>& CodecHeaders()
{
    static const std::set<std::string> h = HeaderNamesIn(DriverSrc / "wire" / "include", true);
    return h;
}

// The engine's private headers (its state); its operations live in
// engine/include.
const std::set<std::string>& EnginePrivateHeaders()
{
    static const std::set<std::string> h = HeaderNamesIn(DriverSrc / "engine", false);
    return h;
}

// An include that names a file beside the including one, which is not the
// driver's, is the file's own header of the same name.
bool OwnHeader(const fs::path& File, const Include& Inc)
{
    const fs::path beside = File.parent_path() / Inc.Name;
    return !Inc.Angled && fs::exists(beside) && !Under(fs::weakly_canonical(beside), fs::weakly_canonical(DriverSrc));
}

std::string Where(const fs::path& File, int Line, const std::string& What)
{
    const fs::path rel = Under(File, Root) ? fs::relative(File, Root) : File;
    return rel.string() + ":" + std::to_string(Line) + " " + What;
}

std::vector<std::string> DriverHeadersIncludedOutsideTheCodec(const std::vector<fs::path>& Files)
{
    std::set<std::string> driver = HeaderNamesIn(DriverSrc, true);
    std::vector<std::string> bad;
    for (auto& file : Files)
        for (auto& inc : IncludesOf(ReadAll(file))) {
            const std::string name = fs::path(inc.Name).filename().string();
            if (driver.count(name) && !CodecHeaders().count(name) && !OwnHeader(file, inc))
                bad.push_back(Where(file, inc.Line, inc.Name));
        }
    return bad;
}

// Whether the text names the engine object as an identifier (in code or in
// a comment alike).
bool NamesTheEngineObject(const std::string& Text)
{
    static const std::string name = std::string("g_Net") + "Sender";
    for (size_t at = Text.find(name); at != std::string::npos; at = Text.find(name, at + 1)) {
        const bool before = at > 0 && IsIdentifierChar(Text[at - 1]);
        const bool after = at + name.size() < Text.size() && IsIdentifierChar(Text[at + name.size()]);
        if (!before && !after)
            return true;
    }
    return false;
}

std::vector<std::string> EngineStateReachedFrom(const std::vector<fs::path>& Files)
{
    std::vector<std::string> bad;
    for (auto& file : Files) {
        const std::string text = ReadAll(file);
        for (auto& inc : IncludesOf(text))
            if (EnginePrivateHeaders().count(fs::path(inc.Name).filename().string()) && !OwnHeader(file, inc))
                bad.push_back(Where(file, inc.Line, inc.Name));
        if (NamesTheEngineObject(text))
            bad.push_back(Where(file, 0, "names the engine object"));
    }
    return bad;
}

// The driver's test harnesses in support/: they drive a subsystem for the
// tests and benchmarks, as the subsystem's own tests do.
const std::set<std::string>& DriverHarnesses()
{
    static const std::set<std::string> h = {"support/engine_harness.cpp", "support/endpoint_rig.cpp",
                                            "support/include/tssupport/producer.h"};
    return h;
}

std::string Listed(const std::string& Title, const std::vector<std::string>& Bad)
{
    std::string s = Title;
    for (auto& b : Bad)
        s += "\n  " + b;
    return s;
}

fs::path Plant(const std::string& Name, const std::string& Text)
{
    const fs::path dir = fs::temp_directory_path() / ("layout_probe_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / Name;
    std::ofstream(file) << Text;
    return file;
}

TEST(Layout, OnlyTheCodecHeadersLeaveTheDriver)
{
    // Everything outside the driver but a subsystem's own tests (which reach
    // it through its test-only build interface) and the harnesses.
    std::vector<fs::path> files;
    for (const char* dir : {"receiver", "fuzz", "bench", "host", "platform", "support", "tests", "windows"})
        for (auto& p : SourcesUnder(Root / dir)) {
            const std::string rel = fs::relative(p, Root).generic_string();
            if (Under(p, Root / "windows" / "driver") || Under(p, Root / "tests" / "driver") ||
                Under(p, Root / "tests" / "layout") || DriverHarnesses().count(rel))
                continue;
            files.push_back(p);
        }
    ASSERT_GT(files.size(), 100u) << "the scan found the tree";
    const auto bad = DriverHeadersIncludedOutsideTheCodec(files);
    EXPECT_TRUE(bad.empty()) << Listed("files outside the driver include a driver header that is not the codec's:", bad);

    // Planted: an engine header, an endpoint header and one reached by a
    // relative path are caught; the codec's headers, by name or by path, pass.
    const fs::path probe = Plant("probe.cpp", "#include \"wire.h\"\n#include <netcontrol.h>\n"
                                              "#include \"../driver/src/wire/include/formats.h\"\n"
                                              "#include \"netengine.h\"\n#include \"minwavert.h\"\n"
                                              "#include \"../windows/driver/src/engine/netsender.h\"\n");
    const auto planted = DriverHeadersIncludedOutsideTheCodec({probe});
    ASSERT_EQ(planted.size(), 3u) << Listed("planted:", planted);
    EXPECT_NE(planted[0].find("netengine.h"), std::string::npos);
    EXPECT_NE(planted[1].find("minwavert.h"), std::string::npos);
    EXPECT_NE(planted[2].find("netsender.h"), std::string::npos);
    fs::remove_all(probe.parent_path());
}

TEST(Layout, OnlyTheEngineReachesItsState)
{
    ASSERT_TRUE(EnginePrivateHeaders().count("netsender.h"));
    ASSERT_FALSE(EnginePrivateHeaders().count("netengine.h")) << "the operations header is not private";
    // Inside the driver: every folder but the engine's. Outside it: every
    // test but the engine's own (and the ring's, an engine part tested on
    // its own), and the engine harness the other tests drive it through.
    std::vector<fs::path> files;
    for (auto& p : SourcesUnder(DriverSrc))
        if (!Under(p, DriverSrc / "engine") || Under(p, DriverSrc / "engine" / "include"))
            files.push_back(p);
    for (const char* dir : {"receiver", "fuzz", "bench", "host", "platform", "support", "tests", "windows"})
        for (auto& p : SourcesUnder(Root / dir)) {
            const std::string rel = fs::relative(p, Root).generic_string();
            if (Under(p, Root / "windows" / "driver") || Under(p, Root / "tests" / "driver" / "engine") ||
                Under(p, Root / "tests" / "driver" / "ring") || Under(p, Root / "tests" / "layout") ||
                rel == "support/engine_harness.cpp")
                continue;
            files.push_back(p);
        }
    const auto bad = EngineStateReachedFrom(files);
    EXPECT_TRUE(bad.empty()) << Listed("the engine's state is reached from outside the engine:", bad);

    // Planted: the private header, another engine header and the object by
    // name are caught; the operations and names that merely contain it pass.
    const fs::path probe = Plant("probe.cpp", "#include \"netengine.h\"\n#include \"netsender.h\"\n"
                                              "#include \"streamqueue.h\"\n"
                                              "void F() { NetHelloNow(NetEngine()); my_g_NetSenderX = 1; }\n");
    const auto planted = EngineStateReachedFrom({probe});
    ASSERT_EQ(planted.size(), 2u) << Listed("planted:", planted);
    EXPECT_NE(planted[0].find("netsender.h"), std::string::npos);
    EXPECT_NE(planted[1].find("streamqueue.h"), std::string::npos);
    const fs::path named = Plant("named.cpp", std::string("int n = sizeof(g_Net") + "Sender);\n");
    EXPECT_EQ(EngineStateReachedFrom({named}).size(), 1u);
    fs::remove_all(probe.parent_path());
}

TEST(Layout, CheckerCatchesEveryFormOfTheProductsMarks)
{
    // Each written as the product or a careless example would write it.
    const char* const planted[] = {
        "// Tessora's stand-in",
        "constexpr ULONG Tag = MakeTag(\"TsNt\");",
        "constexpr ULONG Tag = 'tNsT';",
        "// pool tag syau for the adapter",
        "constexpr ULONG Tag = ULONG('M') | ULONG('N') << 8 |\n    ULONG('W') << 16 | ULONG('R') << 24;",
        "constexpr ULONG Tag = ('S' << 24) | ('R' << 16) | ('W' << 8) | 'M';",
        "constexpr ULONG Tag = 0x744e7354;",
        "constexpr ULONG Tag = 0x5352574DUL;",
        "GUID g = {0x4B344C40, 0xbcdc, 0x43a4, {0xbf, 0xa4}};",
        "GUID g = {1261718592u, 0, 0};",
        "// \"{4B344C40-BCDC-43A4-BFA4-2063C30107B2}\"",
    };
    for (const char* text : planted)
        EXPECT_FALSE(ProductMarksIn(text).empty()) << text;

    // What the stand-in may well write.
    const char* const neutral[] = {
        "constexpr ULONG TimerTag = MakeTag(\"ExTm\");",
        "constexpr ULONG Tag = ULONG('A') | ULONG('b') << 8 | ULONG('c') << 16 | ULONG('d') << 24;",
        "// \"{01234567-89AB-CDEF-...}\" style",
        "#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)",
        "x = 'T'; y = 's'; z = 'N'; w = 't';",
        "tess_sources(KERNEL_SRCS ${CMAKE_CURRENT_SOURCE_DIR}/kernel/*.cpp)",
    };
    for (const char* text : neutral)
        EXPECT_TRUE(ProductMarksIn(text).empty()) << text << ": " << ProductMarksIn(text).front();
}

TEST(Layout, CheckerCatchesALinuxInclude)
{
    // The scanner must see through spacing variants of an include line.
    auto incs = IncludesOf("#include <unistd.h>\n  #  include \"x.h\"\n#include<sys/socket.h>\n");
    ASSERT_EQ(incs.size(), 3u);
    EXPECT_EQ(incs[0].Name, "unistd.h");
    EXPECT_FALSE(StandardHeaders().count(incs[0].Name));
    EXPECT_EQ(incs[2].Name, "sys/socket.h");
    EXPECT_FALSE(PlatformHeaders().count(incs[2].Name));
}

TEST(Layout, ProductWritesWideTextAsWindowsDoes)
{
    std::vector<std::string> bad;
    for (auto& file : SourcesUnder(Root / "windows"))
        for (auto& h : NonWindowsWideTextIn(ReadAll(file)))
            bad.push_back(fs::relative(file, Root).string() + ":" + h);
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "windows/ writes wide text that is not WCHAR (wchar_t) and L\"...\":";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
}

TEST(Layout, CheckerCatchesNonWindowsWideText)
{
    const char* const planted[] = {
        "const WCHAR* Name = u\"Receiver\";",
        "if (c == u'\\0')",
        "std::u16string Text;",
        "std::u16string_view View;",
        "const char16_t* p;",
        "// kept as a char16_t array",
        "auto a = L\"x\" + (u\"y\");",
    };
    for (const char* text : planted)
        EXPECT_FALSE(NonWindowsWideTextIn(text).empty()) << text;

    const char* const neutral[] = {
        "std::printf(\"%u.%u:%u\", a, b, c);",
        "char c = 'u'; const char* s = \"u\";",
        "const WCHAR* Name = L\"u\\\"u\";",
        "constexpr ULONG Tag = PoolTag('S', 'y', 'A', 'u');",
        "std::wstring menu = L\"u\"; // a u\"-free comment'",
        "int n = 1'000'000u;",
    };
    for (const char* text : neutral)
        EXPECT_TRUE(NonWindowsWideTextIn(text).empty()) << text << ": " << NonWindowsWideTextIn(text).front();
}

// The two layout rules: the product under windows/ is Windows code (it
// includes only the platform's Windows-named headers, its own headers and the
// C++ standard library), and platform/ knows nothing of the product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path Root = TESS_SOURCE_DIR;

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

} // namespace

TEST(Layout, ProductIncludesOnlyWindowsHeadersAndTheStandardLibrary)
{
    const auto platform = PlatformHeaders();
    std::vector<std::string> bad;
    for (auto& file : SourcesUnder(Root / "windows")) {
        for (auto& inc : IncludesOf(ReadAll(file))) {
            bool ok = StandardHeaders().count(inc.Name) || platform.count(inc.Name);
            if (!ok && !inc.Angled)
                ok = fs::exists(file.parent_path() / inc.Name) && inc.Name.find("standin/") != 0;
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

TEST(Layout, PlatformNeverNamesTheProduct)
{
    std::vector<std::string> bad;
    std::vector<fs::path> files = SourcesUnder(Root / "platform");
    if (fs::exists(Root / "platform" / "CMakeLists.txt"))
        files.push_back(Root / "platform" / "CMakeLists.txt");
    for (auto& file : files) {
        std::istringstream in(ReadAll(file));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            ++n;
            const std::string l = Lower(line);
            if (l.find("tessora") != std::string::npos || l.find("tsrctl") != std::string::npos ||
                l.find("tsrinstall") != std::string::npos || line.find("\"TESS\"") != std::string::npos)
                bad.push_back(fs::relative(file, Root).string() + ":" + std::to_string(n));
        }
    }
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "platform/ names the product:";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
}

// The wire codec is the one piece of the driver that the receiver, the
// fuzzers and the benchmarks share; they reach the engine only through a
// support library, never by including its headers.
const std::set<std::string>& CodecHeaders()
{
    static const std::set<std::string> h = {"wire.h", "formats.h", "streamclock.h", "dop.h"};
    return h;
}

std::vector<std::string> DriverHeadersIncludedOutsideTheCodec(const std::vector<fs::path>& Files)
{
    std::set<std::string> driver;
    for (auto& p : SourcesUnder(Root / "windows" / "driver" / "src"))
        driver.insert(p.filename().string());
    std::vector<std::string> bad;
    for (auto& file : Files)
        for (auto& inc : IncludesOf(ReadAll(file))) {
            const std::string name = fs::path(inc.Name).filename().string();
            const bool own = !inc.Angled && fs::exists(file.parent_path() / inc.Name) &&
                             !fs::equivalent(file.parent_path() / inc.Name, Root / "windows" / "driver" / "src" / name);
            if (driver.count(name) && !CodecHeaders().count(name) && !own)
                bad.push_back(fs::relative(file, Root).string() + ":" + std::to_string(inc.Line) + " " + inc.Name);
        }
    return bad;
}

TEST(Layout, OnlyTheCodecHeadersLeaveTheDriver)
{
    std::vector<fs::path> files;
    for (const char* dir : {"receiver", "fuzz", "bench"})
        for (auto& p : SourcesUnder(Root / dir))
            files.push_back(p);
    const auto bad = DriverHeadersIncludedOutsideTheCodec(files);
    EXPECT_TRUE(bad.empty()) << [&] {
        std::string s = "receiver/, fuzz/ or bench/ include a driver header that is not the codec's:";
        for (auto& b : bad)
            s += "\n  " + b;
        return s;
    }();
    // The checker itself sees an engine header.
    const fs::path probe = fs::temp_directory_path() / ("layout_probe_" + std::to_string(::getpid()) + ".cpp");
    std::ofstream(probe) << "#include \"wire.h\"\n#include \"netsender.h\"\n";
    EXPECT_EQ(DriverHeadersIncludedOutsideTheCodec({probe}).size(), 1u);
    fs::remove(probe);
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

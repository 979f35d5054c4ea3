// The host's log keeps a flood of one debug line down to a few lines and a
// count, without losing the count.
#include "hostlog.h"

#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using tshost::HostLog;

std::string ReadAll(const std::string& Path)
{
    std::ifstream In(Path);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

size_t Count(const std::string& Text, const std::string& What)
{
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1))
        ++N;
    return N;
}

TEST(HostLogTest, ARepeatedDebugLineIsCountedNotWrittenEachTime)
{
    tsrtest::TempFolder Folder{"tessora-hostlog"};
    const std::string Path = Folder.Path() + "/host.log";
    HostLog::Clock::time_point Now{};
    {
        HostLog Log(Path, [&] { return Now; });
        for (int i = 0; i < 100; ++i) {
            Log.Debug("Tessora: [Positions]\n");
            Log.Debug("Tessora: [Presentation]\n");
        }
        Log.Debug("Tessora: once\n");
        Now += std::chrono::milliseconds(1500);
        Log.Debug("Tessora: later\n");
        EXPECT_EQ(Log.Errors(), 0u);
        const std::string Text = ReadAll(Path);
        EXPECT_EQ(Count(Text, "[Positions]\n"), HostLog::RepeatsPerSecond) << Text;
        EXPECT_EQ(Count(Text, "[Positions] (97 more times in that second)"), 1u) << Text;
        EXPECT_EQ(Count(Text, "[Presentation] (97 more times in that second)"), 1u) << Text;
        EXPECT_EQ(Count(Text, "once"), 1u);
        EXPECT_LT(Text.find("more times"), Text.find("later")) << "counts come out when their second is over";

        // A new second writes the line again.
        Log.Debug("Tessora: [Positions]\n");
    }
    EXPECT_EQ(Count(ReadAll(Path), "[Positions]\n"), HostLog::RepeatsPerSecond + 1);
}

} // namespace

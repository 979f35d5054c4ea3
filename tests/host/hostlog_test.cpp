// The host's log keeps a flood of one debug line down to a few lines and a
// count, without losing the count.
#include "hostlog.h"

#include "test_text.h"
#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using tshost::HostLog;
using tshost::test::Count;
using tshost::test::ReadAll;

// With 100 calls of each line in one second, RepeatsPerSecond are written and the count says 97
// more, so both checks hold only if RepeatsPerSecond is 3.
TEST(HostLogTest, ARepeatedDebugLineIsCountedNotWrittenEachTime)
{
    tsrtest::TempFolder Folder{"tessora-hostlog"};
    const std::string Path = Folder.Path() + "/host.log";
    // The log's clock is this variable: it starts at the epoch and moves only when the test moves
    // it, so all 200 lines fall in one second.
    HostLog::Clock::time_point Now{};
    {
        HostLog Log(Path, [&] { return Now; });
        for (int i = 0; i < 100; ++i) {
            Log.Debug("Tessora: [Positions]\n");
            Log.Debug("Tessora: [Presentation]\n");
        }
        Log.Debug("Tessora: once\n");
        // Moving 1.5 s on starts a new second, and the next line is what makes the log write the
        // counts of the finished one.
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
    // Read after the log is destroyed, so the last line is in the file; it started a new second
    // and was written rather than counted, hence the one extra.
    EXPECT_EQ(Count(ReadAll(Path), "[Positions]\n"), HostLog::RepeatsPerSecond + 1);
}

} // namespace

namespace {

// 1000 refusals in one second give RefusalsPerSecond written lines plus a count of 995, which
// holds only if RefusalsPerSecond is 5; the later refusal adds one more line.
TEST(HostLogTest, RefusalsAreLimitedPerUserAndCountedAndClientTextIsEscaped)
{
    tsrtest::TempFolder Folder{"tessora-hostlog"};
    const std::string Path = Folder.Path() + "/host.log";
    HostLog::Clock::time_point Now{};
    {
        HostLog Log(Path, [&] { return Now; });
        for (int i = 0; i < 1000; ++i)
            Log.Refusal(65534, "request refused for uid 65534");
        // Another user is not silenced by the first.
        Log.Refusal(1000, "request refused for uid 1000\n  0.000000 error forged");
        Now += std::chrono::milliseconds(1500);
        Log.Refusal(65534, "request refused for uid 65534");
        const std::string Text = ReadAll(Path);
        EXPECT_EQ(Count(Text, "request refused for uid 65534\n"), HostLog::RefusalsPerSecond + 1) << Text;
        EXPECT_EQ(Count(Text, "995 more refusals for uid 65534 in that second"), 1u) << Text;
        // The client's line break comes out as the four characters \x0A, so its text stays on one
        // log line and cannot pose as an entry.
        EXPECT_EQ(Count(Text, "request refused for uid 1000\\x0A  0.000000 error forged\n"), 1u) << Text;
        EXPECT_EQ(Text.find("\n  0.000000 error"), std::string::npos) << Text;
    }
    // Control characters of every kind, not only line breaks.
    EXPECT_EQ(HostLog::Escape("a\rb\x1b[2Jc\x7f\td\\x"), "a\\x0Db\\x1B[2Jc\\x7F\\x09d\\x");
}

TEST(HostLogTest, TheLogIsCappedWithOneRotatedFile)
{
    tsrtest::TempFolder Folder{"tessora-hostlog"};
    const std::string Path = Folder.Path() + "/host.log";
    HostLog Log(Path);
    Log.SetSizeCap(4096);
    const std::string Line(100, 'x');
    for (int i = 0; i < 1000; ++i)
        Log.Info(std::to_string(i) + " " + Line);
    const auto Size = [](const std::string& P) { return std::ifstream(P, std::ios::binary | std::ios::ate).tellg(); };
    EXPECT_LE(Size(Path), 4096);
    // The rotated file may pass the cap by up to 200 bytes, about one line of roughly 104 bytes
    // plus whatever the log adds to it.
    EXPECT_LE(Size(Path + ".1"), 4096 + 200);
    // More than 3000 bytes shows it was rotated near the cap, not early.
    EXPECT_GT(Size(Path + ".1"), 3000);
    EXPECT_FALSE(std::ifstream(Path + ".2").good());
    // The newest lines are in the file, the ones before them in the rotated one.
    EXPECT_NE(ReadAll(Path).find("999 " + Line), std::string::npos);
    EXPECT_EQ(ReadAll(Path + ".1").find("999 " + Line), std::string::npos);
}

} // namespace

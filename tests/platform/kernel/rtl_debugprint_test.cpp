// DbgPrint's formatting and its sink.
#include <ntrtl.h>
#include <standin/debugprint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RtlDebugPrintTest, FormatsWithTheKernelsConventions)
{
    standin::debugprint::Capture capture;
    // %wZ must stop after Length, four WCHARs, and not read on to the terminator of the longer
    // literal.
    UNICODE_STRING counted{4 * sizeof(WCHAR), 5 * sizeof(WCHAR), const_cast<PWCH>(L"WaveSpeaker")}; // only "Wave" counts
    const LONG negative = -5;
    const ULONG big = 0xFFFFFFFFu;
    const ULONGLONG wide = 0x123456789ULL;

    struct Case {
        std::string Expected;
        ULONG Status;
    };
    std::vector<Case> got;
    // Clearing first leaves only this call's text in the capture, stored with the status DbgPrint
    // returned.
    auto print = [&](auto... args) {
        capture.Clear();
        ULONG status = DbgPrint(args...);
        got.push_back({capture.Text(), status});
    };
    print("[InstallSubDevice %S]", L"TopologySpeaker");
    // Wide text comes out as UTF-8, so the ü becomes two bytes. %-6S pads on the right, %4S on the
    // left, and %.3ws stops after three characters.
    print("%ws|%wZ|%-6S|%4S|%.3ws", L"Küche", &counted, L"ab", L"ab", L"abcdef");
    print("%ld %lu %lx %d", negative, big, big, 42);
    print("%I64u %llx %Iu", wide, wide, size_t{7});
    print("0x%08x %5.1f %c %s %%", 0xABCu, 2.25, 'Z', "text");
    // Null pointers for %S, %s and %wZ print (null) instead of being read.
    print("%S %s %wZ", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr),
          static_cast<PCUNICODE_STRING>(nullptr));
    // A lone % at the end is copied as is.
    print("trailing %");

    const std::string expected[] = {
        "[InstallSubDevice TopologySpeaker]",
        "K\xC3\xBC" "che|Wave|ab    |  ab|abc",
        "-5 4294967295 ffffffff 42",
        "4886718345 123456789 7",
        "0x00000abc   2.2 Z text %",
        "(null) (null) (null)",
        "trailing %",
    };
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Expected, expected[i]) << "call " << i;
        EXPECT_EQ(got[i].Status, ULONG{STATUS_SUCCESS});
    }
}

TEST(RtlDebugPrintTest, SinkReceivesEachCallAndIsRestored)
{
    std::string outer;
    auto previous = standin::debugprint::SetSink([&](std::string_view t) { outer.append(t); });
    {
        standin::debugprint::Capture capture;
        DbgPrint("Driver: ");
        DbgPrint("Entering D%u", 3u);
        DbgPrint("\n");
        EXPECT_EQ(capture.Text(), "Driver: Entering D3\n");
        // One call carries at most 512 bytes.
        capture.Clear();
        // 600 characters come out as 512 from the single call.
        DbgPrint("%s", std::string(600, 'x').c_str());
        EXPECT_EQ(capture.Text().size(), 512u);
    }
    DbgPrint("after");
    EXPECT_EQ(outer, "after");

    // DbgPrintEx prints errors; more only when asked.
    outer.clear();
    // By default only DPFLTR_ERROR_LEVEL passes. INFO passes once SetExLevel allows it, and the
    // level is put back before the sink is restored.
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "e");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "i");
    standin::debugprint::SetExLevel(DPFLTR_INFO_LEVEL);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "I");
    standin::debugprint::SetExLevel(DPFLTR_ERROR_LEVEL);
    EXPECT_EQ(outer, "eI");
    standin::debugprint::SetSink(std::move(previous));
}

} // namespace

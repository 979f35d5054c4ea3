// The parts of receiver discovery that need no network: instance names,
// TXT numbers and keys, and the browse collector's rules.
#include "discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DiscoveryParts, InstanceNameDropsOneDotAndTheServiceSuffix)
{
    const struct {
        const wchar_t* Dns;
        const wchar_t* Instance;
    } Cases[] = {
        {L"Living Room._tessora._udp.local.", L"Living Room"},
        {L"Living Room._tessora._udp.local", L"Living Room"},
        {L"living room._TESSORA._UDP.Local", L"living room"},
        {L"Mr. Speaker._tessora._udp.local", L"Mr. Speaker"},
        {L"Box._other._udp.local.", L"Box._other._udp.local"},
        {L"._tessora._udp.local.", L"._tessora._udp.local"}, // not longer than the suffix
        {L"Box..", L"Box."},
        {L".", L""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(InstanceNameFromDnsName(C.Dns), C.Instance) << std::wstring(C.Dns).size();
}

TEST(DiscoveryParts, TxtNumberIsStrictBaseTen)
{
    const struct {
        const wchar_t* Value;
        uint32_t Number;
    } Cases[] = {
        {L"1", 1},      {L" 1", 1},          {L"+1", 1},  {L"01", 1},          {L"2", 2},
        {L"1.0", 0},    {L"1 ", 0},          {L"", 0},    {L"x1", 0},          {L"0x1", 0},
        {L"-1", 0xFFFFFFFFu}, {L"99999999999", 0x7FFFFFFFu}, {L"\u0661", 0}, // Arabic-Indic one is not a digit
    };
    for (const auto& C : Cases)
        EXPECT_EQ(TxtNumber(C.Value), C.Number) << std::wstring(C.Value).size();
    EXPECT_EQ(TxtNumber(nullptr), 0u);
}

TEST(DiscoveryParts, ReceiverFromInstanceMatchesKeysIgnoringCase)
{
    IP4_ADDRESS Address = 0x0200A8C0; // 192.168.0.2 as it lies in memory
    PWSTR Keys[] = {const_cast<PWSTR>(L"TXTVERS"), const_cast<PWSTR>(L"Pv"), const_cast<PWSTR>(L"MODEL"),
                    const_cast<PWSTR>(L"id"), const_cast<PWSTR>(L"other")};
    PWSTR Values[] = {const_cast<PWSTR>(L"1"), const_cast<PWSTR>(L"1"), const_cast<PWSTR>(L"DAC 9"), nullptr,
                      const_cast<PWSTR>(L"x")};
    DNS_SERVICE_INSTANCE I{};
    I.pszInstanceName = const_cast<PWSTR>(L"Den._tessora._udp.local");
    I.ip4Address = &Address;
    I.wPort = 4021;
    I.dwPropertyCount = 5;
    I.keys = Keys;
    I.values = Values;

    ResolvedReceiver R = ReceiverFromInstance(I);
    EXPECT_EQ(R.Name, L"Den");
    EXPECT_EQ(std::vector<uint8_t>(R.Receiver.ReceiverAddress, R.Receiver.ReceiverAddress + 4),
              (std::vector<uint8_t>{192, 168, 0, 2}));
    EXPECT_EQ(R.Receiver.ReceiverPort, 4021);
    EXPECT_EQ(R.Model, L"DAC 9");
    EXPECT_EQ(R.Id, L""); // a key without a value reads as empty
    EXPECT_EQ(R.TxtVers, 1u);
    EXPECT_EQ(R.Pv, 1u);

    // Without an IPv4 address nothing of the socket address is kept, and
    // absent keys are empty or 0.
    I.ip4Address = nullptr;
    I.dwPropertyCount = 0;
    R = ReceiverFromInstance(I);
    EXPECT_EQ(std::vector<uint8_t>(R.Receiver.ReceiverAddress, R.Receiver.ReceiverAddress + 4),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(R.Receiver.ReceiverPort, 0);
    EXPECT_EQ(R.Model, L"");
    EXPECT_EQ(R.TxtVers, 0u);
    EXPECT_EQ(R.Pv, 0u);
}

// A browse answer as a chain of records.
struct Answer {
    std::vector<std::wstring> Targets;
    std::vector<DNS_RECORD> Records;
    // With a type other than PTR, the target is still written through the PTR member of the union.
    // That is how the SRV case gets a target that the collector must ignore.
    explicit Answer(std::vector<std::wstring> T, WORD Type = DNS_TYPE_PTR) : Targets(std::move(T))
    {
        Records.resize(Targets.size());
        for (size_t i = 0; i < Targets.size(); ++i) {
            Records[i].wType = Type;
            Records[i].Data.PTR.pNameHost = Targets[i].data();
            Records[i].pNext = i + 1 < Targets.size() ? &Records[i + 1] : nullptr;
        }
    }
    // An empty answer gives a null chain.
    const DNS_RECORD* First() const { return Records.empty() ? nullptr : Records.data(); }
};

TEST(DiscoveryParts, CollectorKeepsDistinctNamesAsFirstSeenUpToSixteen)
{
    std::vector<std::wstring> Names;
    CollectInstanceNames(Answer({L"Living Room._tessora._udp.local."}).First(), &Names);
    CollectInstanceNames(Answer({L"living room._tessora._udp.local", L"."}).First(), &Names);
    CollectInstanceNames(Answer({L"Srv._tessora._udp.local"}, DNS_TYPE_SRV).First(), &Names);
    DNS_RECORD NoTarget{};
    NoTarget.wType = DNS_TYPE_PTR;
    CollectInstanceNames(&NoTarget, &Names);
    EXPECT_EQ(Names, std::vector<std::wstring>{L"Living Room"});

    std::vector<std::wstring> Many;
    // The 17 names run from "Ra" to "Rq". With "Living Room" already present, "Ra" through "Ro"
    // fill the 16 slots and "Rq" is ignored too.
    for (int i = 0; i < 17; ++i)
        Many.push_back(L"R" + std::wstring(1, wchar_t(L'a' + i)) + L"._tessora._udp.local");
    CollectInstanceNames(Answer(Many).First(), &Names);
    ASSERT_EQ(Names.size(), 16u);
    EXPECT_EQ(Names[15], L"Ro"); // the sixteenth; the seventeenth (Rp) is ignored
}

} // namespace

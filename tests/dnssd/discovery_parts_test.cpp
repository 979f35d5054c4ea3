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
        const char16_t* Dns;
        const char16_t* Instance;
    } Cases[] = {
        {u"Living Room._tessora._udp.local.", u"Living Room"},
        {u"Living Room._tessora._udp.local", u"Living Room"},
        {u"living room._TESSORA._UDP.Local", u"living room"},
        {u"Mr. Speaker._tessora._udp.local", u"Mr. Speaker"},
        {u"Box._other._udp.local.", u"Box._other._udp.local"},
        {u"._tessora._udp.local.", u"._tessora._udp.local"}, // not longer than the suffix
        {u"Box..", u"Box."},
        {u".", u""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(InstanceNameFromDnsName(C.Dns), C.Instance) << std::u16string(C.Dns).size();
}

TEST(DiscoveryParts, TxtNumberIsStrictBaseTen)
{
    const struct {
        const char16_t* Value;
        uint32_t Number;
    } Cases[] = {
        {u"1", 1},      {u" 1", 1},          {u"+1", 1},  {u"01", 1},          {u"2", 2},
        {u"1.0", 0},    {u"1 ", 0},          {u"", 0},    {u"x1", 0},          {u"0x1", 0},
        {u"-1", 0xFFFFFFFFu}, {u"99999999999", 0x7FFFFFFFu}, {u"\u0661", 0}, // Arabic-Indic one is not a digit
    };
    for (const auto& C : Cases)
        EXPECT_EQ(TxtNumber(C.Value), C.Number) << std::u16string(C.Value).size();
    EXPECT_EQ(TxtNumber(nullptr), 0u);
}

TEST(DiscoveryParts, ReceiverFromInstanceMatchesKeysIgnoringCase)
{
    IP4_ADDRESS Address = 0x0200A8C0; // 192.168.0.2 as it lies in memory
    PWSTR Keys[] = {const_cast<PWSTR>(u"TXTVERS"), const_cast<PWSTR>(u"Pv"), const_cast<PWSTR>(u"MODEL"),
                    const_cast<PWSTR>(u"id"), const_cast<PWSTR>(u"other")};
    PWSTR Values[] = {const_cast<PWSTR>(u"1"), const_cast<PWSTR>(u"1"), const_cast<PWSTR>(u"DAC 9"), nullptr,
                      const_cast<PWSTR>(u"x")};
    DNS_SERVICE_INSTANCE I{};
    I.pszInstanceName = const_cast<PWSTR>(u"Den._tessora._udp.local");
    I.ip4Address = &Address;
    I.wPort = 4021;
    I.dwPropertyCount = 5;
    I.keys = Keys;
    I.values = Values;

    ResolvedReceiver R = ReceiverFromInstance(I);
    EXPECT_EQ(R.Name, u"Den");
    EXPECT_EQ(std::vector<uint8_t>(R.Receiver.ReceiverAddress, R.Receiver.ReceiverAddress + 4),
              (std::vector<uint8_t>{192, 168, 0, 2}));
    EXPECT_EQ(R.Receiver.ReceiverPort, 4021);
    EXPECT_EQ(R.Model, u"DAC 9");
    EXPECT_EQ(R.Id, u""); // a key without a value reads as empty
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
    EXPECT_EQ(R.Model, u"");
    EXPECT_EQ(R.TxtVers, 0u);
    EXPECT_EQ(R.Pv, 0u);
}

// A browse answer as a chain of records.
struct Answer {
    std::vector<std::u16string> Targets;
    std::vector<DNS_RECORD> Records;
    explicit Answer(std::vector<std::u16string> T, WORD Type = DNS_TYPE_PTR) : Targets(std::move(T))
    {
        Records.resize(Targets.size());
        for (size_t i = 0; i < Targets.size(); ++i) {
            Records[i].wType = Type;
            Records[i].Data.PTR.pNameHost = Targets[i].data();
            Records[i].pNext = i + 1 < Targets.size() ? &Records[i + 1] : nullptr;
        }
    }
    const DNS_RECORD* First() const { return Records.empty() ? nullptr : Records.data(); }
};

TEST(DiscoveryParts, CollectorKeepsDistinctNamesAsFirstSeenUpToSixteen)
{
    std::vector<std::u16string> Names;
    CollectInstanceNames(Answer({u"Living Room._tessora._udp.local."}).First(), &Names);
    CollectInstanceNames(Answer({u"living room._tessora._udp.local", u"."}).First(), &Names);
    CollectInstanceNames(Answer({u"Srv._tessora._udp.local"}, DNS_TYPE_SRV).First(), &Names);
    DNS_RECORD NoTarget{};
    NoTarget.wType = DNS_TYPE_PTR;
    CollectInstanceNames(&NoTarget, &Names);
    EXPECT_EQ(Names, std::vector<std::u16string>{u"Living Room"});

    std::vector<std::u16string> Many;
    for (int i = 0; i < 17; ++i)
        Many.push_back(u"R" + std::u16string(1, char16_t(u'a' + i)) + u"._tessora._udp.local");
    CollectInstanceNames(Answer(Many).First(), &Names);
    ASSERT_EQ(Names.size(), 16u);
    EXPECT_EQ(Names[15], u"Ro"); // the sixteenth; the seventeenth (Rp) is ignored
}

} // namespace

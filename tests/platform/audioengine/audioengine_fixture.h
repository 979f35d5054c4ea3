#pragma once
// A machine with the test endpoint registered, under the manual clock.
#include <standin/audioengine.h>
#include <standin/kernel.h>
#include <standin/portcls.h>

#include "test_miniport.h"
#include "tssupport/machine_root.h"

#include <gtest/gtest.h>

#include <memory>

namespace aetest {

namespace ae = standin::audioengine;

inline constexpr ULONG64 Ms = 10'000; // interrupt-time units per millisecond

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::clock::UseManual();
        m_Endpoint = std::make_unique<TestEndpoint>();
        ASSERT_TRUE(NT_SUCCESS(m_Endpoint->Status())) << std::hex << m_Endpoint->Status();
    }
    void TearDown() override
    {
        m_Endpoint.reset();
        standin::clock::UseReal();
    }

    EndpointState& State() { return m_Endpoint->State(); }
    TestEndpoint& Device() { return *m_Endpoint; }

    // The one render endpoint of the machine, opened.
    std::unique_ptr<ae::Endpoint> OpenEndpoint()
    {
        const auto found = ae::RenderEndpoints();
        EXPECT_EQ(found.size(), 1u);
        std::unique_ptr<ae::Endpoint> endpoint;
        if (found.empty())
            return endpoint;
        const ae::Result r = ae::Endpoint::Open(found[0].SymbolicLink, endpoint);
        EXPECT_TRUE(r.Ok()) << r.Message;
        return endpoint;
    }

private:
    tsrtest::TempMachineRoot m_Root{"tessora-audioengine"};
    std::unique_ptr<TestEndpoint> m_Endpoint;
};

// Bytes that show where each one came from.
inline std::vector<uint8_t> Pattern(size_t Bytes)
{
    std::vector<uint8_t> v(Bytes);
    for (size_t i = 0; i < Bytes; ++i)
        v[i] = uint8_t(1 + (i * 7 + i / 251) % 255); // never 0, so silence shows
    return v;
}

} // namespace aetest

// Installing a render endpoint: the wave port's ETW helper goes to the
// adapter object when the port has one; a port without one still installs;
// the ports' references come back either way.
#include <portcls.h>

#include <gtest/gtest.h>

#include "../adapter_stub.h"
#include "adapter.h"
#include "minipairs.h"

namespace {

// A port that counts its references and may answer for the ETW helper.
class FakePort final : public IPortClsEtwHelper {
public:
    explicit FakePort(bool HasHelper) : m_HasHelper(HasHelper) {}
    NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override
    {
        if (IsEqualGUID(Iid, IID_IUnknown) || (m_HasHelper && IsEqualGUID(Iid, IID_IPortClsEtwHelper))) {
            *Object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++Refs); }
    ULONG Release() override { return ULONG(--Refs); }
    NTSTATUS MiniportWriteEtwEvent(EPcMiniportEngineEvent, ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG) override
    {
        return STATUS_SUCCESS;
    }
    LONG Refs = 1; // the test's own

private:
    bool m_HasHelper;
};

// The adapter object's part in an endpoint install: hands out the ports it
// was given and takes the helper.
class FakeAdapter final : public drivertest::AdapterCommonStub {
public:
    NTSTATUS InstallEndpointFilters(PIRP, PENDPOINT_MINIPAIR, PVOID, PUNKNOWN* Topology, PUNKNOWN* Wave, PUNKNOWN*,
                                    PUNKNOWN*) override
    {
        *Topology = nullptr;
        *Wave = nullptr;
        if (!NT_SUCCESS(InstallStatus))
            return InstallStatus;
        TopologyPort->AddRef();
        *Topology = TopologyPort;
        WavePort->AddRef();
        *Wave = WavePort;
        return STATUS_SUCCESS;
    }
    void AttachEtwHelper(PPORTCLSETWHELPER Helper) override
    {
        ++Attached;
        AttachedHelper = Helper;
    }

    NTSTATUS InstallStatus = STATUS_SUCCESS;
    PUNKNOWN TopologyPort = nullptr;
    PUNKNOWN WavePort = nullptr;
    int Attached = 0;
    PPORTCLSETWHELPER AttachedHelper = nullptr;
};

TEST(InstallRenderEndpoint, TheWavePortsHelperGoesToTheAdapterWhenThereIsOne)
{
    struct Case {
        const char* Name;
        bool WaveHasHelper;
        NTSTATUS Install;
        int Attached;
    };
    const Case cases[] = {
        {"helper", true, STATUS_SUCCESS, 1},
        {"no helper", false, STATUS_SUCCESS, 0},
        {"failed install", true, STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakePort topology(false);
        FakePort wave(c.WaveHasHelper);
        FakeAdapter adapter;
        adapter.TopologyPort = &topology;
        adapter.WavePort = &wave;
        adapter.InstallStatus = c.Install;
        EXPECT_EQ(InstallRenderEndpoint(nullptr, &adapter, &SpeakerMiniports), c.Install);
        EXPECT_EQ(adapter.Attached, c.Attached);
        if (c.Attached != 0) {
            EXPECT_EQ(adapter.AttachedHelper, static_cast<PPORTCLSETWHELPER>(&wave));
        }
        // Every reference the install took is given back.
        EXPECT_EQ(topology.Refs, 1);
        EXPECT_EQ(wave.Refs, 1);
    }
}

} // namespace

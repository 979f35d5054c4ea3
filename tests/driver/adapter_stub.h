/*
 * Implements every IAdapterCommon method with no behaviour. QueryInterface clears the out pointer
 * and fails. AddRef and Release return a fixed 1, so no count is kept and nothing is freed.
 * Status-returning methods answer STATUS_NOT_IMPLEMENTED, device getters return null, and void
 * methods do nothing. Code under test that reaches an unanswered call sees failure, not a crash in
 * unset state.
 */
#pragma once
// The adapter object's interface with nothing behind it: every call fails or
// does nothing. A test's own adapter derives from it and answers only for
// the calls its test is about.
#include <portcls.h>

#include "common.h"

namespace drivertest {

class AdapterCommonStub : public IAdapterCommon {
public:
    // Object must not be null, since it is written before the call fails. Callers that ignore the
    // status still see null.
    NTSTATUS QueryInterface(REFIID, PVOID* Object) override
    {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Returning 1 from both means the object's lifetime stays with the test that owns it; Release
    // never deletes.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    NTSTATUS Init(PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    PDEVICE_OBJECT FunctionalDevice() override { return nullptr; }
    PDEVICE_OBJECT PhysicalDevice() override { return nullptr; }
    WDFDEVICE FrameworkDevice() override { return nullptr; }
    void SetWaveServiceGroup(PSERVICEGROUP) override {}
    NTSTATUS WriteMiniportEvent(EPcMiniportEngineEvent, ULONGLONG, ULONGLONG, ULONGLONG, ULONGLONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void AttachEtwHelper(PPORTCLSETWHELPER) override {}
    // Installing a subdevice fails here, so a test that needs subdevices must override this.
    NTSTATUS InstallSubDevice(PIRP, PCWSTR, PCWSTR, REFGUID, REFGUID, PFNCREATEMINIPORT, ULONG,
                              const InterfaceProperty*, PVOID, PENDPOINT_MINIPAIR, PRESOURCELIST, REFGUID, PVOID*,
                              PUNKNOWN*, PUNKNOWN*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS UnregisterSubdevice(PUNKNOWN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ConnectTopologies(PUNKNOWN, PUNKNOWN, const PhysicalConnection*, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS DisconnectTopologies(PUNKNOWN, PUNKNOWN, const PhysicalConnection*, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS InstallEndpointFilters(PIRP, PENDPOINT_MINIPAIR, PVOID, PUNKNOWN*, PUNKNOWN*, PUNKNOWN*,
                                    PUNKNOWN*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS RemoveEndpointFilters(PENDPOINT_MINIPAIR, PUNKNOWN, PUNKNOWN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetFilters(PENDPOINT_MINIPAIR, PUNKNOWN*, PUNKNOWN*, PUNKNOWN*, PUNKNOWN*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS SetIdlePowerManagement(PENDPOINT_MINIPAIR, BOOL) override { return STATUS_NOT_IMPLEMENTED; }
    void Cleanup() override {}
};

} // namespace drivertest

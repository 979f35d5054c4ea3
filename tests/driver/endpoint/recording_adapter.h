#pragma once
// The adapter object as one miniport sees it, for the stream's unit tests
// (a wave filter and its stream made directly, with no device around them):
// it answers for IAdapterCommon, counts its references and records the
// miniport engine events written through it (the stream's glitch reports).
// Everything the adapter does for the device frame is not its business here.
#include <portcls.h>

#include "../adapter_stub.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace streamtest {

class RecordingAdapter final : public drivertest::AdapterCommonStub {
public:
    struct Report {
        EPcMiniportEngineEvent Type;
        ULONGLONG Data[4];
    };

    NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override
    {
        if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_IAdapterCommon)) {
            *Object = static_cast<IAdapterCommon*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The object lives as long as its owner; the count shows that every
    // holder let go.
    ULONG AddRef() override { return ULONG(++m_Refs); }
    ULONG Release() override { return ULONG(--m_Refs); }
    LONG References() const { return m_Refs.load(); }

    NTSTATUS WriteMiniportEvent(EPcMiniportEngineEvent EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                ULONGLONG Data4) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Reports.push_back({EventType, {Data1, Data2, Data3, Data4}});
        return STATUS_SUCCESS;
    }
    std::vector<Report> Reports() const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Reports;
    }

private:
    std::atomic<LONG> m_Refs{0};
    mutable std::mutex m_Lock;
    std::vector<Report> m_Reports;
};

} // namespace streamtest

#pragma once
// PortCls's standard unknown: a reference count and an outer unknown that
// the IUnknown methods of an object forward to. An object derives from its
// interfaces and from CUnknown, declares DECLARE_STD_UNKNOWN() and
// implements NonDelegatingQueryInterface; the last NonDelegatingRelease
// deletes it through its own class delete. The base NonDelegatingQueryInterface
// answers IID_IUnknown only.
#include <unknown.h>

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN OuterUnknown);
    virtual ~CUnknown();

    NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    PUNKNOWN GetOuterUnknown() const { return m_UnknownOuter; }

protected:
    volatile LONG m_RefCount;
    PUNKNOWN m_UnknownOuter; // &m_Inner when not aggregated

private:
    // The object's own IUnknown when it is not aggregated: forwards to the
    // non-delegating methods.
    struct Inner final : IUnknown {
        CUnknown* Owner;
        explicit Inner(CUnknown* o) : Owner(o) {}
        NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override
        {
            return Owner->NonDelegatingQueryInterface(Iid, Object);
        }
        ULONG AddRef() override { return Owner->NonDelegatingAddRef(); }
        ULONG Release() override { return Owner->NonDelegatingRelease(); }
    };
    Inner m_Inner;
};

// The IUnknown methods of an object on CUnknown: forward to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                             \
    NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override;            \
    NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override                          \
    {                                                                                     \
        return GetOuterUnknown()->QueryInterface(Iid, Object);                            \
    }                                                                                     \
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }                       \
    ULONG Release() override { return GetOuterUnknown()->Release(); }

// The constructor every such object has: (outer unknown).
#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}

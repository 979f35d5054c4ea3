#pragma once
// The kernel's COM-style base interface. Methods return NTSTATUS, as kernel
// components that speak COM do.
#include <ntdef.h>
#include <ntstatus.h>

typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef GUID IID;
typedef GUID CLSID;

#ifndef BOOL_DEFINED
#define BOOL_DEFINED
typedef int BOOL;
typedef BOOL* PBOOL;
#endif

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

// Non-delegating half of an aggregatable object (the object's own
// reference count); IUnknown of an aggregate forwards to its outer unknown.
struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

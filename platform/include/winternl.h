#pragma once
// Native-API helpers that user-mode programs may call.
#include <ntdef.h>
#include <ntstatus.h>

// The Win32 error code Windows reports for an NTSTATUS: the kernel's table,
// Win32 codes wrapped in an NTSTATUS unwrapped, customer codes passed
// through, ERROR_MR_MID_NOT_FOUND (317) for a status without a mapping.
NTSYSAPI ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);

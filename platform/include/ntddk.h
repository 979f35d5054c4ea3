#pragma once
// The kernel-mode driver's view of the stand-in kernel.
#include <ntdef.h>
#include <ntstatus.h>
#include <wdm.h>
#include <zwapi.h>
#include <ntrtl.h>

#pragma once
// I/O control codes: how a code packs its device type, access, function and
// transfer method.
#include <ntdef.h>

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif
#ifndef FILE_DEVICE_KS
#define FILE_DEVICE_KS 0x0000002F
#endif

#define DEVICE_TYPE_FROM_CTL_CODE(ControlCode) (((DWORD)((ControlCode) & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ControlCode) ((DWORD)((ControlCode) & 3))

#pragma once
// The configuration manager: the state of device nodes in the machine's
// device tree.
#include <windows.h>

typedef DWORD CONFIGRET;
typedef DWORD DEVINST;
typedef DEVINST DEVNODE;
typedef DEVINST* PDEVINST;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_ACCESS_DENIED 0x00000033

// Device node status bits.
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_STARTED 0x00000008
#define DN_HAS_PROBLEM 0x00000400
#define DN_DISABLEABLE 0x00002000

// Problem codes.
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_PROB_DEVICE_NOT_THERE 0x00000018
#define CM_PROB_FAILED_ADD 0x0000001F
#define CM_PROB_FAILED_DRIVER_ENTRY 0x00000025
#define CM_PROB_DRIVER_FAILED_LOAD 0x00000027

// Status and problem of a device node that is present; CR_NO_SUCH_DEVINST
// for one that is not (removed, or gone from the tree).
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);

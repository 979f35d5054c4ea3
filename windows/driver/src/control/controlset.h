#pragma once
// The driver's private control property set on the wave filter: the status
// record, the receiver and the identity reload, for the control tool.
#include <portcls.h>

#include "netcontrol.h"

extern const GUID KSPROPSETID_NetControl;

// The one handler of the set's three items (PASSIVE_LEVEL, any number of
// threads at once).
NTSTATUS PropertyHandler_NetControl(PPCPROPERTY_REQUEST PropertyRequest);

// True for a request from kernel mode, else whether the caller's token (the
// impersonated one if the caller impersonates) is an administrator's.
bool IsCallerAdministrator(PIRP Irp);

// The toolchain's user-mode Windows headers, as a console program includes
// them. initguid.h comes first so that every GUID the headers declare is
// also defined in this module (windows.h brings winioctl.h, whose GUIDs
// would be defined twice if it were included again).
#include <initguid.h>
#include <winsock2.h>
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <devpkey.h>
#include <windns.h>
#include <bcrypt.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <evntprov.h>
#include <ws2def.h>
#include <ws2ipdef.h>
#include <mstcpip.h>
#include <inaddr.h>
#include <fileapi.h>
#include <sysinfoapi.h>

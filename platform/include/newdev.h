#pragma once
// Device installation: a driver package installed on the devices of a
// hardware id, and a device uninstalled.
#include <setupapi.h>

#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004
#define INSTALLFLAG_BITS 0x00000007

// Stages the package of the INF in the driver store (the INF as oemNN.inf,
// its files), installs its driver for every device in the tree with the
// hardware id, and has the running machine load and start them. A device
// that then fails to start keeps a problem code; the call still succeeds.
// *bRebootRequired (when given) tells whether the change waits for a
// restart. Administrators only (ERROR_ACCESS_DENIED). No such device:
// ERROR_NO_SUCH_DEVINST; the INF has no driver for the id:
// ERROR_NO_DRIVER_SELECTED; a file of the package missing:
// ERROR_FILE_NOT_FOUND.
BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                               DWORD InstallFlags, PBOOL bRebootRequired);

// Removes the device's stack from the running machine (its driver unloaded
// once no device uses it) and the device from the tree. *NeedReboot when
// the running device refused its removal. Administrators only.
BOOL WINAPI DiUninstallDevice(HWND hwndParent, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Flags,
                              PBOOL NeedReboot);

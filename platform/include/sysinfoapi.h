#pragma once
// Where the machine's Windows directory is: the folder "Windows" in the
// machine root.
#include <windows.h>

// Returns the length without the NUL; when uSize is too small, the size
// needed with the NUL and nothing written.
UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

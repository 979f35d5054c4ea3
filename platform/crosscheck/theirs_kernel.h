// The toolchain's kernel-mode headers (its ddk folder first on the include
// path), as a driver includes them.
//
// What the toolchain's headers need to compile in C++ at all, and is no part
// of any value compared (these names are left out of the kernel side's
// table; the user side has the real ones):
// prelude-names: TCHAR KSRTAUDIO_HWLATENCY KSRTAUDIO_HWREGISTER
// - its wdm.h redefines two interlocked intrinsics that its intrin headers
//   already define (the build defines __INTRINSIC_DEFINED_ for both);
// - its punknown.h and portcls.h use DECLSPEC_NOVTABLE and DECLSPEC_NOTHROW,
//   which no kernel header defines (the build defines them empty);
// - its ksmedia.h uses user-mode types (BYTE, RECT, TCHAR), and its portcls.h
//   uses the WaveRT register and latency structures that its ksmedia.h lacks
//   (declared here, incomplete: only pointers to them are used).
#include <initguid.h>
#include <ntddk.h>
#include <windef.h>
typedef WCHAR TCHAR;
typedef struct KsrtaudioHwLatency KSRTAUDIO_HWLATENCY;
typedef struct KsrtaudioHwRegister KSRTAUDIO_HWREGISTER;
#include <ks.h>
#include <ksmedia.h>
#include <portcls.h>
#include <stdunk.h>
#include <evntprov.h>
#include <inaddr.h>
#include <ws2def.h>

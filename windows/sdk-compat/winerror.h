#pragma once
// The Windows SDK's winerror.h defines DNS_REQUEST_PENDING, the status of a
// DNS-SD browse or resolve that goes on asynchronously; the mingw-w64
// winerror.h lacks it. This header, first on the include path of the tools'
// mingw build only, takes the toolchain's winerror.h and adds that value.
#include_next <winerror.h>

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

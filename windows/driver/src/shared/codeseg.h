#pragma once
// Where a routine's code lives: PAGE for what runs only at PASSIVE_LEVEL
// (pageable), INIT for what runs only while the driver loads (discarded
// after DriverEntry). Compilers without code_seg keep everything resident,
// which is always safe.
#if defined(_MSC_VER)
#define PAGED_CODE_SEG __declspec(code_seg("PAGE"))
#define INIT_CODE_SEG __declspec(code_seg("INIT"))
#else
#define PAGED_CODE_SEG
#define INIT_CODE_SEG
#endif

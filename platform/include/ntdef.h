/*
 * Defines the basic Windows scalar, character, handle and status types as fixed-width `<cstdint>`
 * aliases, so each has the same size on every target rather than following the C++ `long` or `int`
 * of the platform. It also defines the status test macros, the 64-bit and GUID layouts, counted
 * UTF-16 strings and object attributes with their initializer, plus the access-right, object-flag
 * and IRQL constants. Source annotations and calling-convention keywords expand to nothing, so
 * annotated kernel declarations compile as plain C++.
 */
#pragma once
// Basic Windows types with their Windows sizes (LONG and ULONG are 32 bits).
// WCHAR is wchar_t, and each WCHAR holds one UTF-16 code unit, as on
// Windows; where wchar_t is wider than two bytes, the upper bits stay zero.
#include <cstddef>
#include <cstdint>

#define VOID void
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef char CCHAR;
typedef const CHAR* PCSTR;
typedef CHAR* PSTR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef uint64_t ULONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef DWORD* PDWORD;
// `ULONG_PTR` and `LONG_PTR` are as wide as a pointer: 4 bytes on 32-bit targets and 8 on 64-bit
// ones.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;
// `NTSTATUS` is signed, which lets `NT_SUCCESS` test the sign bit alone.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef CCHAR KPROCESSOR_MODE;
typedef int16_t CSHORT;
typedef ULONG LOGICAL;
typedef ULONG_PTR KAFFINITY;

#ifndef NULL
// With `nullptr`, `NULL` converts to any pointer but not to an integer.
#define NULL nullptr
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Success means severity bits 31..30 are 00 or 01. For example, 0x00000103 passes, while
// 0xC0000001 is negative as a `LONG` and fails.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// These three macros read the two severity bits. For example, 0x80000005 >> 30 is 2, so it is a
// warning and also fails `NT_SUCCESS`.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define UNREFERENCED_PARAMETER(P) ((void)(P))

// `LowPart` comes first, so on a little-endian target a `QuadPart` of 0x100000005 reads as
// `LowPart` 5 and `HighPart` 1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
// Holds only if the union adds no padding beyond its 64-bit member.
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes, with no padding between them.
static_assert(sizeof(GUID) == 16);

// Compares field by field, so any padding bytes never take part. The result is true only when all
// four fields and all eight `Data4` bytes match.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
           a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
           a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}

// `Buffer` need not end in a NUL, and the character count is `Length / sizeof(WCHAR)`. With a
// two-byte `WCHAR`, "abc" gives a `Length` of 6. The `USHORT` lengths cap a string at 65535 bytes.
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating NUL
    USHORT MaximumLength; // bytes
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Access rights shared by every object type.
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
// This is `DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER`: 0x10000 + 0x20000 + 0x40000 + 0x80000
// = 0xF0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
// This is `STANDARD_RIGHTS_REQUIRED` plus `SYNCHRONIZE`: 0xF0000 | 0x100000 = 0x1F0000.
#define STANDARD_RIGHTS_ALL      0x001F0000L
// The low 16 bits carry the rights specific to each object type.
#define SPECIFIC_RIGHTS_ALL      0x0000FFFFL
// The generic rights occupy the top four bits, 31 down to 28.
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L

// Object attributes: the name and flags with which an object is opened.
#define OBJ_INHERIT          0x00000002L
#define OBJ_PERMANENT        0x00000010L
#define OBJ_EXCLUSIVE        0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF           0x00000080L
#define OBJ_OPENLINK         0x00000100L
#define OBJ_KERNEL_HANDLE    0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

// The `do`/`while(0)` wrapper makes the macro a single statement inside an unbraced `if`/`else`.
// `p` is evaluated six times, so it must have no side effects. `SecurityQualityOfService` is
// always cleared, and `Length` records the structure's size.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// A doubly linked list entry: `Flink` points to the next entry and `Blink` to the previous one.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Interrupt request levels.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define KernelMode 0
#define UserMode 1

// Source annotations carry no meaning here.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(x)
#define _In_reads_bytes_opt_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_bytes_to_(x, y)
#define _In_reads_(x)
#define _Out_writes_(x)
#define _Inout_updates_bytes_(x)
#define _Must_inspect_result_
#define _Use_decl_annotations_
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(a, b)
#define _IRQL_restores_global_(a, b)
#define _When_(a, b)
#define _Success_(x)
#define _Function_class_(x)
#define _Requires_lock_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Analysis_assume_(x)
#define _Post_satisfies_(x)
#define _Ret_maybenull_
#define _Check_return_
#define _At_(a, b)
#define __drv_aliasesMem
#define __drv_freesMem(x)
#define __drv_allocatesMem(x)
#define __drv_maxIRQL(x)
#define __drv_minIRQL(x)
#define __drv_requiresIRQL(x)
#define __drv_savesIRQL
#define __drv_restoresIRQL
#define __drv_setsIRQL(x)
#define __drv_dispatchType(x)
#define _Dispatch_type_(x)
#define _Field_size_bytes_(x)
#define _Field_size_(x)
#define _Interlocked_operand_
#define _Inexpressible_(x)

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define FASTCALL
#define STDMETHODCALLTYPE
#define WINAPI
#define CALLBACK
// Uses the GCC/Clang attribute syntax, which aligns the declared object to `x` bytes.
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x))) // where the kit puts it, after the type too
// Plain `inline` only permits inlining; it does not force it.
#define FORCEINLINE inline

#pragma once
// Cryptographic primitives: random numbers from the system's generator.
#include <ntdef.h>
#include <ntstatus.h>

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_RNG_USE_ENTROPY_IN_BUFFER 0x00000001
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// With BCRYPT_USE_SYSTEM_PREFERRED_RNG hAlgorithm must be NULL. Fills
// pbBuffer with cbBuffer random bytes; STATUS_INVALID_PARAMETER for a bad
// combination, STATUS_UNSUCCESSFUL when the system generator fails.
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);

// Random numbers from the system's generator.
#include <bcrypt.h>

#include <cerrno>
#include <sys/random.h>

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags)
{
    // Only the system-preferred generator is kept; it takes no handle and
    // no entropy from the caller.
    if ((dwFlags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG | BCRYPT_RNG_USE_ENTROPY_IN_BUFFER)) != 0)
        return STATUS_INVALID_PARAMETER;
    if (!(dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || hAlgorithm != nullptr)
        return STATUS_INVALID_HANDLE;
    if (pbBuffer == nullptr && cbBuffer != 0)
        return STATUS_INVALID_PARAMETER;
    ULONG done = 0;
    while (done < cbBuffer) {
        const ssize_t n = ::getrandom(pbBuffer + done, cbBuffer - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += ULONG(n);
    }
    return STATUS_SUCCESS;
}

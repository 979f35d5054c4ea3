// Linux socket errors as the statuses Windows reports for them.
#include <standin/wsk.h>

#include <cerrno>

namespace standin::wsk {

// 0 maps to STATUS_SUCCESS, so a udp call's return can be passed straight in. Any errno not listed
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromErrno(int Errno)
{
    switch (Errno) {
    case 0:
        return STATUS_SUCCESS;
    case ENETUNREACH:
    case ENETDOWN:
        return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return STATUS_HOST_UNREACHABLE;
    case ECONNREFUSED:
        return STATUS_CONNECTION_REFUSED;
    case ECONNRESET:
        return STATUS_CONNECTION_RESET;
    case EADDRINUSE:
        return STATUS_ADDRESS_ALREADY_EXISTS;
    case EADDRNOTAVAIL:
        return STATUS_INVALID_ADDRESS_COMPONENT;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EINVAL:
    case EAFNOSUPPORT:
    case EDESTADDRREQ:
        return STATUS_INVALID_PARAMETER;
    case EMSGSIZE:
        return STATUS_INVALID_BUFFER_SIZE;
    case ENOMEM:
    case ENOBUFS:
    // EAGAIN arrives here, for example, when udp::SendTo found the send buffer still full after
    // its wait.
    case EAGAIN:
    case EMFILE:
    case ENFILE:
        return STATUS_INSUFFICIENT_RESOURCES;
    case EBADF:
    case ENOTSOCK:
        return STATUS_INVALID_HANDLE;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

} // namespace standin::wsk

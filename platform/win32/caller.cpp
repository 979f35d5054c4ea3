// Who the calling process is, as the machine's access rules see it.
#include "win32_private.h"

#include <unistd.h>

namespace standin::win32 {

bool IsAdministrator()
{
    return ::geteuid() == 0;
}

} // namespace standin::win32

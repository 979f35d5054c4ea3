/*
 * Converts names between wide strings and UTF-8 through the platform's text library.
 */
#include "text.h"

#include <standin/text.h>

namespace tshost {

std::string ToUtf8(std::wstring_view S)
{
    return standin::text::Utf8FromWide(S);
}

std::wstring ToUtf16(std::string_view S)
{
    return standin::text::WideFromUtf8(S);
}

} // namespace tshost

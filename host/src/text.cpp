#include "text.h"

namespace tshost {

std::string ToUtf8(std::u16string_view S)
{
    std::string Out;
    for (size_t i = 0; i < S.size(); ++i) {
        char32_t c = S[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            Out += static_cast<char>(c);
        } else if (c < 0x800) {
            Out += static_cast<char>(0xC0 | (c >> 6));
            Out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            Out += static_cast<char>(0xE0 | (c >> 12));
            Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            Out += static_cast<char>(0xF0 | (c >> 18));
            Out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            Out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return Out;
}

std::u16string ToUtf16(std::string_view S)
{
    std::u16string Out;
    size_t i = 0;
    while (i < S.size()) {
        const unsigned char b = static_cast<unsigned char>(S[i]);
        int More = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        char32_t c = More == 0 ? b : More == 1 ? (b & 0x1F) : More == 2 ? (b & 0x0F) : (b & 0x07);
        bool Ok = More >= 0;
        for (int k = 1; Ok && k <= More; ++k) {
            if (i + k >= S.size() || (static_cast<unsigned char>(S[i + k]) & 0xC0) != 0x80) {
                Ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(S[i + k]) & 0x3F);
        }
        if (!Ok || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            Out += u'\uFFFD';
            ++i;
            continue;
        }
        i += static_cast<size_t>(More) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            Out += static_cast<char16_t>(0xD800 + (c >> 10));
            Out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            Out += static_cast<char16_t>(c);
        }
    }
    return Out;
}

} // namespace tshost

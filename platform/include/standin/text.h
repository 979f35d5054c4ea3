#pragma once
// Wide text (not part of Windows). A WCHAR string holds UTF-16 code units,
// one unit per WCHAR whatever the width of wchar_t, exactly as on Windows: a
// character past U+FFFF is a surrogate pair. These are the stand-in's one
// set of conversions between that form, UTF-8 (what Linux speaks) and
// UTF-16LE bytes (what the machine stores and sends).
#include <ntdef.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace standin::text {

constexpr char32_t Replacement = 0xFFFD;

inline bool IsHighSurrogate(char32_t C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

// Decodes one character from Text[0..Size) (Size > 0): a surrogate pair, or
// one unit. A lone surrogate, or a value no UTF-16 unit can have, gives
// U+FFFD with Valid false. Used is 1 or 2.
char32_t DecodeUtf16(const WCHAR* Text, size_t Size, size_t& Used, bool& Valid);
// Decodes one character of UTF-8 from Text[0..Size) (Size > 0). A malformed
// sequence gives U+FFFD with Valid false and consumes its maximal
// well-formed-looking prefix (at least one byte): overlong forms, surrogates
// and values past U+10FFFF are malformed.
char32_t DecodeUtf8(const unsigned char* Text, size_t Size, size_t& Used, bool& Valid);

// The encoded lengths of a character (a scalar value).
inline size_t Utf8Length(char32_t C) { return C < 0x80 ? 1 : C < 0x800 ? 2 : C < 0x10000 ? 3 : 4; }
inline size_t Utf16Length(char32_t C) { return C < 0x10000 ? 1 : 2; }
// Writes the character; Out has room for its length. Returns the length.
size_t EncodeUtf8(char32_t C, char* Out);
size_t EncodeUtf16(char32_t C, WCHAR* Out);

// Whole strings. Invalid (when given) tells whether anything was replaced
// by U+FFFD.
std::wstring WideFromUtf8(std::string_view Text, bool* Invalid = nullptr);
std::string Utf8FromWide(std::wstring_view Text, bool* Invalid = nullptr);

// UTF-16LE bytes, two per unit, and back (an odd last byte is dropped).
std::string Utf16LeFromWide(std::wstring_view Text);
std::wstring WideFromUtf16Le(const void* Bytes, size_t Size);

} // namespace standin::text

#pragma once
// Text of unknown encoding made into UTF-8: validity, detection (uchardet) and conversion
// (iconv). Whatever the bytes, the result is valid UTF-8 and no byte is dropped silently:
// what does not decode becomes U+FFFD.

#include <string>
#include <string_view>

namespace os {

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// The encoding uchardet finds for bytes, as its name ("WINDOWS-1252", "SHIFT_JIS", ...);
// empty when it finds none.
std::string detect_encoding(std::string_view bytes);

// bytes in encoding (an iconv name) as UTF-8. Each byte that does not decode (a sequence
// cut off at the end included) becomes one U+FFFD. False, with bytes read as UTF-8 the same
// way, when iconv does not know the encoding.
bool to_utf8(std::string_view bytes, const std::string& encoding, std::string& utf8);

}  // namespace os

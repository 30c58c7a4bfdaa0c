#include "platform/os/text_encoding.h"

#include <iconv.h>
#include <strings.h>
#include <uchardet.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace os {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at the start of bytes, 0 when there is none.
size_t utf8_sequence(std::string_view bytes)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Well-formed sequences kept, every other byte one U+FFFD.
std::string repaired_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = utf8_sequence(bytes);
        if (length == 0) {
            out += REPLACEMENT;
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

bool is_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        const size_t length = utf8_sequence(bytes);
        if (length == 0)
            return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string detect_encoding(std::string_view bytes)
{
    uchardet_t detector = uchardet_new();
    if (detector == nullptr)
        return {};
    std::string name;
    if (uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
        uchardet_data_end(detector);
        const char* found = uchardet_get_charset(detector);
        if (found != nullptr)
            name = found;
    }
    uchardet_delete(detector);
    return name;
}

bool to_utf8(std::string_view bytes, const std::string& encoding, std::string& utf8)
{
    utf8.clear();
    // glibc's UTF-8 decoder passes five- and six-byte forms through as they are.
    if (strcasecmp(encoding.c_str(), "UTF-8") == 0 || strcasecmp(encoding.c_str(), "UTF8") == 0) {
        utf8 = repaired_utf8(bytes);
        return true;
    }
    const iconv_t opened = iconv_open("UTF-8", encoding.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) {
        utf8 = repaired_utf8(bytes);
        return false;
    }
    const std::unique_ptr<void, iconv_closer> cd(opened);
    char block[1024];
    // iconv takes char** for its input, which it only reads.
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out = block;
        size_t out_left = sizeof block;
        const size_t result = iconv(opened, &in, &in_left, &out, &out_left);
        utf8.append(block, static_cast<size_t>(out - block));
        if (result != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ: a byte that is no character; EINVAL: a sequence the input ends inside.
        // Either way one byte is given up and the shift state starts afresh.
        utf8 += REPLACEMENT;
        ++in;
        --in_left;
        iconv(opened, nullptr, nullptr, nullptr, nullptr);
    }
    // A stateful encoding's return to its initial shift state.
    char* out = block;
    size_t out_left = sizeof block;
    iconv(opened, nullptr, nullptr, &out, &out_left);
    utf8.append(block, static_cast<size_t>(out - block));
    return true;
}

}  // namespace os

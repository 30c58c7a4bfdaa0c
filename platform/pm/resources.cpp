// The resource registries' shared pieces and the string lookup of the API.

#include "platform/pm/resources.h"

#include <algorithm>
#include <cstdio>

namespace pm::detail {

void report_duplicate(const char* kind, ULONG id)
{
    std::fprintf(stderr, "resources: a second %s with id %u is ignored\n", kind, id);
}

}  // namespace pm::detail

LONG WinLoadString(HAB, HMODULE hmod, ULONG id, LONG cchMax, char* buffer)
{
    const pm::string_resource* s = hmod == 0 ? pm::find_resource<pm::string_resource>(id) : nullptr;
    if (!s || cchMax <= 0 || !buffer) {
        if (buffer && cchMax > 0)
            buffer[0] = '\0';
        return 0;
    }
    size_t n = std::min(s->text.size(), static_cast<size_t>(cchMax - 1));
    // A cut never splits a UTF-8 sequence: back off over continuation bytes.
    if (n < s->text.size())
        while (n > 0 && (static_cast<unsigned char>(s->text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(buffer, s->text.data(), n);
    buffer[n] = '\0';
    return static_cast<LONG>(n);
}

#pragma once
// `make fuzz` seeds the fuzz targets with the files the tests build: with TARNELIO_FUZZ_SEEDS
// naming a directory, every file a test hands to the reader or writes for the player is also
// kept there, named by a hash of its content.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Larger files cost the fuzzer more than they teach it.
constexpr size_t FUZZ_SEED_MAX_BYTES = size_t{1} << 20;

inline void keep_fuzz_seed(const std::vector<uint8_t>& content) {
    const char* dir = std::getenv("TARNELIO_FUZZ_SEEDS");
    if (dir == nullptr || *dir == '\0' || content.size() > FUZZ_SEED_MAX_BYTES) return;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (uint8_t byte : content) hash = (hash ^ byte) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.mid", static_cast<unsigned long long>(hash));
    if (FILE* file = std::fopen((dir + std::string(name)).c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
}

}  // namespace testsupport

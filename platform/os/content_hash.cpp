/*
 * Computes a file's SHA-256 as lowercase hexadecimal text, reading it piece by piece so that its
 * size does not matter to memory. Small owner types release the descriptor and the digest context
 * on every return path.
 */
#include "platform/os/content_hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace os {

namespace {

constexpr size_t READ_BYTES = 65536;

struct digest_context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~digest_context() { EVP_MD_CTX_free(context); }
};

struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool content_hash(const std::string& path, std::string& hash, std::string& error) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging.
    descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    digest_context digest;
    if (digest.context == nullptr || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_BYTES]);
    for (;;) {
        const ssize_t got = read(file.fd, buffer.get(), READ_BYTES);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        EVP_DigestUpdate(digest.context, buffer.get(), size_t(got));
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.context, value, &length);
    static const char DIGITS[] = "0123456789abcdef";
    // The caller's hash is untouched until here, so a failure leaves its old value.
    hash.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of the digest become 64
        // characters.
        hash += DIGITS[value[i] >> 4];
        hash += DIGITS[value[i] & 0x0F];
    }
    return true;
}

}  // namespace os

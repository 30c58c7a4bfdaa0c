#pragma once
// The SHA-256 of a file's bytes, as 64 lowercase hexadecimal digits: a name for the contents
// that stays when the file is renamed or moved and changes with any byte of it.

#include <string>

namespace os {

// False with a reason a user can read when the file cannot be read.
bool content_hash(const std::string& path, std::string& hash, std::string& error);

}  // namespace os

#pragma once
// Opening a file the user chose for reading, refusing what is no regular file without
// waiting on it: a FIFO would hold the caller until a writer came, and a device such as
// /dev/zero never ends.

#include <cstdio>
#include <string>

namespace os {

// The regular file at path opened "rb", or null with the reason in words ("Permission
// denied", "a named pipe, not a file").
FILE* open_regular_file(const std::string& path, std::string& reason);

}  // namespace os

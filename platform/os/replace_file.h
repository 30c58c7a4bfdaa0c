#pragma once
// A file replaced whole, never written in place: the new contents go to a temporary beside
// the target, created under a unique name that no existing file or link can stand in for,
// and are renamed over the target only once they are on disk. A reader sees the old file or
// the new one, never a torn one, and a program killed half-way leaves the target as it was.
//
// A symbolic link at the path is followed to the file it names (the link stays, its target
// is replaced), and a path that names anything but a regular file (a directory, a device, a
// FIFO, a socket) is refused: replacing /dev/full with a regular file is never what a user
// asked for.

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

class replace_file {
public:
    replace_file() = default;
    ~replace_file();  // without commit(): the temporary goes, the target stays as it was
    replace_file(const replace_file&) = delete;
    replace_file& operator=(const replace_file&) = delete;

    // Creates the temporary; false with a reason a user can read.
    bool open(const std::string& path, std::string& error);
    // The temporary, open for writing and seeking; -1 when not open.
    int fd() const { return fd_; }
    // The file that commit() replaces: the path with any links at it followed.
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_path_; }

    // Flushes the temporary to disk and renames it over the target. On failure the temporary
    // is removed and the target left as it was. Without to_disk the rename does not wait for
    // the data to reach the disk (seconds for gigabytes): for a program told to end now,
    // which still leaves a whole file to every reader.
    bool commit(std::string& error, bool to_disk = true);
    // Drops what was written; the target stays as it was.
    void abandon();

private:
    std::string path_;
    std::string target_;
    std::string temp_path_;
    int fd_ = -1;
};

// Writes every byte, going on after a short write or an interrupt; false with errno set.
bool write_all(int fd, const void* data, size_t bytes);
// The whole replacement in one call: open, write contents, commit.
bool replace_file_contents(const std::string& path, std::string_view contents, std::string& error);

}  // namespace os

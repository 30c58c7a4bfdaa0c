/*
 * Replaces a regular file by filling a temporary in the same directory and renaming it over the
 * target. open() follows links to the real target, creates the temporary and gives it the old
 * file's mode; the caller writes through fd(), and commit() syncs, closes, looks at the target
 * again and renames. fd_ and temp_path_ record what is still to be cleaned up, and abandon() works
 * from them after a failure, on a reopen and in the destructor. replace_file_contents runs the
 * whole sequence for contents already in memory.
 */
#include "platform/os/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the kernel's own limit (ELOOP)
constexpr int MAX_NAME_TRIES = 100;

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a" gives "/", "d/a" gives "d", and a bare "a" gives "." above.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string reason(const std::string& what, const std::string& path, int error_number)
{
    return what + " " + path + ": " + std::strerror(error_number);
}

// Follows links at path to the file they name. `existing` tells whether it exists, and
// `status` is its status when it does.
bool resolve_target(const std::string& path, std::string& target, bool& existing,
                    struct stat& status, std::string& error)
{
    target = path;
    // The bound is inclusive: 40 links can be followed, and the 41st pass looks at what the last
    // one names. A loop of links ends here with ELOOP.
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        if (::lstat(target.c_str(), &status) != 0) {
            // A missing file is no error. For a dangling link, target is by now the name it points
            // to, so the new file is created there and the link stays.
            if (errno != ENOENT) {
                error = reason("cannot replace", path, errno);
                return false;
            }
            existing = false;
            return true;
        }
        if (S_ISREG(status.st_mode)) {
            existing = true;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            error = "cannot replace " + path + ": it is " + kind_of(status.st_mode) +
                    ", not a regular file";
            return false;
        }
        // Some links, such as those in /proc, report size 0, so 255 is assumed for them.
        std::string link(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0) {
            error = reason("cannot replace", path, errno);
            return false;
        }
        // readlink writes no terminator; the length it returns is the only mark of where the name
        // ends.
        link.resize(static_cast<size_t>(length));
        // A relative link counts from the directory that holds it: "../b" read at "/x/y/a" becomes
        // "/x/y/../b".
        target = link.starts_with('/') ? link : directory_of(target) + "/" + link;
    }
    error = reason("cannot replace", path, ELOOP);
    return false;
}

}  // namespace

replace_file::~replace_file()
{
    abandon();
}

bool replace_file::open(const std::string& path, std::string& error)
{
    // Reopening drops an earlier temporary that was not committed.
    abandon();
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    bool existing = false;
    struct stat status {};
    if (!resolve_target(path, target_, existing, status, error))
        return false;

    // A name of our own choosing, created exclusively: O_EXCL refuses any file or link that
    // is already there, so nothing planted beside the target is opened or followed.
    std::random_device entropy;
    std::mt19937_64 names((static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^
                          static_cast<uint64_t>(::getpid()));
    // For "/d/a.txt" the names are "/d/.a.txt.", 16 hex digits and ".tmp". Staying in the target's
    // directory matters because rename cannot cross file systems.
    const std::string prefix = directory_of(target_) + "/." + base_name_of(target_) + ".";
    for (int tries = 0; tries < MAX_NAME_TRIES; ++tries) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(names()));
        std::string candidate = prefix + suffix + ".tmp";
        fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            // Recorded only once the file is ours, so abandon() never unlinks a file that merely
            // had the same name.
            temp_path_ = std::move(candidate);
            break;
        }
        // Only a name clash is worth another try with a new random name; other errors end the
        // search at once.
        if (errno != EEXIST) {
            error = reason("cannot create", target_, errno);
            return false;
        }
    }
    if (fd_ < 0) {
        error = reason("cannot create a file beside", target_, EEXIST);
        return false;
    }
    path_ = path;
    // The replacement keeps the permissions of the file it replaces, and its owner where we
    // may set it (as root); a new file gets the usual 0666 less the umask.
    if (existing) {
        // fchmod sets the mode exactly, whereas the 0666 given to open is cut by the umask. The
        // mask 07777 strips the file type bits from st_mode.
        if (::fchmod(fd_, status.st_mode & 07777) != 0) {
            error = reason("cannot set the permissions of", temp_path_, errno);
            abandon();
            return false;
        }
        if (status.st_uid != ::geteuid() || status.st_gid != ::getegid())
            (void)!::fchown(fd_, status.st_uid, status.st_gid);  // not ours to give: keep ours
    }
    return true;
}

bool replace_file::commit(std::string& error, bool to_disk)
{
    if (fd_ < 0) {
        error = "cannot replace " + (path_.empty() ? std::string("a file") : path_) + ": not open";
        return false;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on a file whose contents never arrived.
    if (to_disk && ::fsync(fd_) != 0) {
        error = reason("cannot write", path_, errno);
        abandon();
        return false;
    }
    // Forgotten before the close, so that abandon() cannot close the number a second time, when
    // another thread may already have been given it.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = reason("cannot write", path_, errno);
        abandon();
        return false;
    }
    // What stands at the target may have changed since open(): still nothing but a regular
    // file is replaced.
    struct stat status {};
    // lstat sees a link itself instead of what it names; rename would replace that link, not the
    // file behind it. A target that does not exist passes.
    if (::lstat(target_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = "cannot replace " + path_ + ": it is " +
                (S_ISLNK(status.st_mode) ? std::string("now a link") : std::string(kind_of(status.st_mode))) +
                ", not a regular file";
        abandon();
        return false;
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        error = reason("cannot replace", path_, errno);
        abandon();
        return false;
    }
    // The temporary's name is gone after the rename; clearing it leaves abandon() nothing to
    // unlink.
    temp_path_.clear();
    if (!to_disk)
        return true;
    // The rename itself is on disk once the directory is.
    const int directory = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced here, so a directory that cannot be opened does not turn the
    // result into a failure.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

// Can be called repeatedly: each field is reset once dealt with, so after a successful commit()
// this does nothing.
void replace_file::abandon()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

bool write_all(int fd, const void* data, size_t bytes)
{
    const auto* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t written = ::write(fd, at, bytes);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero bytes written is no progress and sets no errno; going on could loop for ever, so
        // EIO is supplied for the caller's message.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // After a short write the rest follows: if 4 of 10 bytes were taken, the next call starts
        // at byte 4 with 6 left.
        at += written;
        bytes -= static_cast<size_t>(written);
    }
    return true;
}

bool replace_file_contents(const std::string& path, std::string_view contents, std::string& error)
{
    replace_file file;
    if (!file.open(path, error))
        return false;
    // On failure the reason is built while errno still holds; the destructor then removes the
    // temporary.
    if (!write_all(file.fd(), contents.data(), contents.size())) {
        error = reason("cannot write", path, errno);
        return false;
    }
    return file.commit(error);
}

}  // namespace os

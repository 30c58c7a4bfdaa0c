#pragma once
// The file behind the wav sink: WAV written by the sink itself (wav.cpp), FLAC and Ogg
// Vorbis through libsndfile (sndfile_file.cpp). Each goes to a temporary beside PATH and is
// renamed over it at finish, so PATH never holds a torn render.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace mpu401 {

class audio_file {
public:
    virtual ~audio_file() = default;
    // Adds frames of stereo audio in -1..1; false once a write has failed.
    virtual bool append(const float* left, const float* right, int frames) = 0;
    // Brings what is on disk up to date (a WAV header's sizes), so a reader sees a whole file.
    virtual bool update_header(std::string& error) = 0;
    // Leaves PATH as it was.
    virtual void abandon() = 0;
    // Puts the file in place of PATH; `at_once` when the program must end now.
    virtual bool finish(std::string& error, bool at_once) = 0;
    // The text of the first failure (errno's, unless one was kept), in error.
    bool fail(std::string& error) {
        if (!failed_) failure_ = std::strerror(errno);
        failed_ = true;
        error = "wav: cannot write " + path_ + ": " + failure_;
        return false;
    }
    bool failed() const { return failed_; }

protected:
    std::string path_;
    bool failed_ = false;
    std::string failure_;
};

// True for a path that names a FLAC (.flac) or Ogg Vorbis (.ogg) file, by its extension in
// any case.
bool is_sndfile_path(const std::string& path);

// A FLAC (16-bit) or Ogg Vorbis file of sample_rate stereo, or null with a reason.
std::unique_ptr<audio_file> open_sndfile(const std::string& path, int sample_rate, std::string& error);

}  // namespace mpu401

// FLAC and Ogg Vorbis files for the wav sink, through libsndfile on the temporary of an
// os::replace_file: libsndfile writes and seeks the descriptor, the rename stays ours.

#include "platform/mpu401/sinks/audio_file.h"

#include "platform/os/replace_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mpu401 {

namespace {

constexpr int CHANNELS = 2;
// libsndfile's scale, 0 (smallest) to 1 (best); 0.5 is about 160 kbit/s for stereo music.
constexpr double VORBIS_QUALITY = 0.5;

// Discards sf_close's result, so this serves only the paths that give the file up; finish()
// releases the handle and closes it itself to see the result.
struct sndfile_closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

std::string lower_extension(const std::string& path) {
    // Looking for the slash too keeps a dot in a directory name out: "a.b/song" stops at the slash
    // and gives an empty extension, "a.b/Song.OGG" gives ".ogg".
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

class sndfile_file : public audio_file {
public:
    bool open(const std::string& path, int sample_rate, std::string& error) {
        path_ = path;
        if (!file_.open(path, error)) return false;
        SF_INFO info{};
        info.samplerate = sample_rate;
        info.channels = CHANNELS;
        const bool vorbis = lower_extension(path) == ".ogg";
        info.format = vorbis ? SF_FORMAT_OGG | SF_FORMAT_VORBIS : SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        // SF_FALSE leaves the descriptor with file_: sf_close does not close it, so the commit
        // after it still has it.
        sound_.reset(sf_open_fd(file_.fd(), SFM_WRITE, &info, SF_FALSE));
        if (!sound_) {
            error = "wav: cannot write " + path + ": " + sf_strerror(nullptr);
            return false;
        }
        if (vorbis) {
            // Has to be set before the first samples are written, as the encoder is set up by
            // then.
            double quality = VORBIS_QUALITY;
            sf_command(sound_.get(), SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        }
        return true;
    }

    bool append(const float* left, const float* right, int frames) override {
        if (failed_) return false;
        interleaved_.resize(static_cast<size_t>(frames) * CHANNELS);
        for (int i = 0; i < frames; ++i) {
            // Frame 3 lands at indexes 6 and 7. A sample of 1.2 is stored as 1.0.
            interleaved_[2 * i] = std::clamp(left[i], -1.0f, 1.0f);
            interleaved_[2 * i + 1] = std::clamp(right[i], -1.0f, 1.0f);
        }
        // Counts frames, not samples. A short write is final: later appends return false at once
        // and finish() drops the temporary.
        if (sf_writef_float(sound_.get(), interleaved_.data(), frames) != frames) {
            failure_ = sf_strerror(sound_.get());
            failed_ = true;
            return false;
        }
        return true;
    }

    // The encoders keep their own blocks; the file is whole only at close.
    bool update_header(std::string& error) override { return failed_ ? fail(error) : true; }

    // The handle goes first, because closing it may still write to the descriptor that file_
    // holds.
    void abandon() override {
        sound_.reset();
        file_.abandon();
    }

    bool finish(std::string& error, bool at_once) override {
        if (failed_) {
            fail(error);
            abandon();
            return false;
        }
        // Closing writes the last blocks (and FLAC's stream header) before the rename.
        const int closed = sf_close(sound_.release());
        // The handle is gone by now, so the text comes from the error number and only file_ is
        // left to abandon.
        if (closed != 0) {
            failure_ = sf_error_number(closed);
            failed_ = true;
            fail(error);
            file_.abandon();
            return false;
        }
        // With at_once the rename does not wait for the disk.
        if (!file_.commit(error, !at_once)) {
            error = "wav: " + error;
            return false;
        }
        return true;
    }

private:
    // Declared before sound_ so that it is destroyed after it: sf_close then still finds the
    // descriptor open.
    os::replace_file file_;
    std::unique_ptr<SNDFILE, sndfile_closer> sound_;
    std::vector<float> interleaved_;
};

}  // namespace

bool is_sndfile_path(const std::string& path) {
    const std::string extension = lower_extension(path);
    return extension == ".flac" || extension == ".ogg";
}

std::unique_ptr<audio_file> open_sndfile(const std::string& path, int sample_rate, std::string& error) {
    auto file = std::make_unique<sndfile_file>();
    if (!file->open(path, sample_rate, error)) return nullptr;
    return file;
}

}  // namespace mpu401

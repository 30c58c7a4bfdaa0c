// dense_song OUT.mid [SECONDS [CHANNELS [CHORD_NOTES [SEED [VELOCITY [CHORD_BEATS]]]]]]: writes a
// generated loud song (by default 30 s, 16 channels, six-note chords at velocity 127 every two
// beats, drums on every sixteenth).

#include "tools/dense_song.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 8) {
        std::cerr << "usage: dense_song OUT.mid [SECONDS [CHANNELS [CHORD_NOTES [SEED [VELOCITY [CHORD_BEATS]]]]]]\n";
        return 2;
    }
    tools::dense_song_shape shape;
    int* fields[] = {&shape.seconds, &shape.channels, &shape.chord_notes, nullptr,
                     &shape.velocity, &shape.chord_beats};
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        long value = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || value < 1 || value > 100'000) {
            std::cerr << "dense_song: not a count: " << argv[i] << "\n";
            return 2;
        }
        if (i == 5)
            shape.seed = static_cast<uint32_t>(value);
        else
            *fields[i - 2] = static_cast<int>(value);
    }
    std::string error;
    if (!tools::write_song(argv[1], tools::dense_song(shape), error)) {
        std::cerr << "dense_song: " << error << "\n";
        return 1;
    }
    return 0;
}

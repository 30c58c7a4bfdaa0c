#!/usr/bin/env python3
"""Writes the demonstration songs in resources/demo/: short Standard MIDI Files of our own
arrangement, from melodies in the public domain, so a new user has something to open.

    tools/demo_songs.py [OUTPUT_DIR]     (default: resources/demo beside this folder)

The output is the same on every run, so the files can be checked in and regenerated."""

import os
import struct
import sys

DIVISION = 480
Q = DIVISION          # quarter
E = DIVISION // 2     # eighth
S = DIVISION // 4     # sixteenth


def varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track_chunk(events):
    """events: (tick, order, bytes); order keeps note-offs before note-ons at one tick."""
    data = bytearray()
    now = 0
    for tick, _, message in sorted(events, key=lambda e: (e[0], e[1])):
        data += varlen(tick - now) + message
        now = tick
    data += varlen(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def meta(kind, payload):
    return bytes([0xFF, kind]) + varlen(len(payload)) + payload


def tempo(bpm):
    return meta(0x51, struct.pack(">I", round(60_000_000 / bpm))[1:])


def name(text):
    return meta(0x03, text.encode("ascii"))


def time_signature(numerator, denominator_power):
    return meta(0x58, bytes([numerator, denominator_power, 24, 8]))


def notes(channel, start, line, velocity=80, gap=0):
    """line: (key or None for a rest, length) pairs played one after another."""
    events = []
    tick = start
    for key, length in line:
        if key is not None:
            events.append((tick, 1, bytes([0x90 | channel, key, velocity])))
            events.append((tick + length - gap, 0, bytes([0x80 | channel, key, 0])))
        tick += length
    return events, tick


def smf(tracks):
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), DIVISION)
    return header + b"".join(track_chunk(t) for t in tracks)


KEY = {n: k for n, k in zip(["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"],
                            range(12))}


def pitch(spelled):
    """'F#4' -> 66 (middle C is C4 = 60)."""
    return 12 * (int(spelled[-1]) + 1) + KEY[spelled[:-1]]


def line(text):
    """'D5:q G4:e -:q' -> [(74, Q), (67, E), (None, Q)]; h, dh, q, e, s lengths."""
    lengths = {"w": 4 * Q, "dh": 3 * Q, "h": 2 * Q, "q": Q, "e": E, "s": S}
    out = []
    for word in text.split():
        spelled, length = word.split(":")
        out.append((None if spelled == "-" else pitch(spelled), lengths[length]))
    return out


def scale_with_tempo_changes():
    """Two octaves of C major up and down, speeding up on the way up and slowing at the end."""
    conductor = [(0, 0, name("C major scale")), (0, 0, time_signature(4, 2)), (0, 0, tempo(90))]
    up = [pitch(n) for n in "C4 D4 E4 F4 G4 A4 B4 C5 D5 E5 F5 G5 A5 B5".split()]
    keys = up + [pitch("C6")] + list(reversed(up))
    piano = [(0, 0, bytes([0xC0, 0]))]
    tick = 0
    for index, key in enumerate(keys):
        if index in (4, 8, 12):
            conductor.append((tick, 0, tempo(90 + 15 * (index // 4))))
        if index == len(keys) - 5:
            conductor.append((tick, 0, tempo(80)))
        if index == len(keys) - 2:
            conductor.append((tick, 0, tempo(60)))
        length = 2 * Q if index == len(keys) - 1 else Q
        events, tick = notes(0, tick, [(key, length)], velocity=90, gap=E // 4)
        piano += events
    return smf([conductor, piano])


def minuet():
    """Minuet in G major from the notebook for Anna Magdalena Bach (attributed to Petzold),
    the first sixteen bars for two hands."""
    right = line(
        "D5:q G4:e A4:e B4:e C5:e  D5:q G4:q G4:q  E5:q C5:e D5:e E5:e F#5:e  G5:q G4:q G4:q "
        "C5:q D5:e C5:e B4:e A4:e  B4:q C5:e B4:e A4:e G4:e  F#4:q G4:e A4:e B4:e G4:e  A4:dh "
        "D5:q G4:e A4:e B4:e C5:e  D5:q G4:q G4:q  E5:q C5:e D5:e E5:e F#5:e  G5:q G4:q G4:q "
        "C5:q D5:e C5:e B4:e A4:e  B4:q C5:e B4:e A4:e G4:e  A4:q B4:e A4:e G4:e F#4:e  G4:dh")
    left = line(
        "G3:h A3:q  B3:dh  C4:dh  B3:dh  A3:dh  G3:dh  D4:q B3:q G3:q  D4:q D3:e C4:e B3:e A3:e "
        "B3:h A3:q  G3:q B3:q G3:q  C4:dh  B3:q C4:e B3:e A3:e G3:e  A3:h F#3:q  G3:h B3:q "
        "C4:q D4:q D3:q  G3:h G2:q")
    conductor = [(0, 0, name("Minuet in G")), (0, 0, time_signature(3, 2)), (0, 0, tempo(112))]
    right_events, _ = notes(0, 0, right, velocity=84, gap=E // 8)
    left_events, _ = notes(1, 0, left, velocity=64, gap=E // 8)
    treble = [(0, 0, name("Right hand")), (0, 0, bytes([0xC0, 6]))] + right_events
    bass = [(0, 0, name("Left hand")), (0, 0, bytes([0xC1, 6]))] + left_events
    return smf([conductor, treble, bass])


def drum_groove():
    """Four bars of a rock beat on the General MIDI drum channel (10), with a fill and a
    crash to end on."""
    kick, snare, hat, crash, tom_high, tom_low = 36, 38, 42, 49, 50, 45
    conductor = [(0, 0, name("Drum groove")), (0, 0, time_signature(4, 2)), (0, 0, tempo(110))]
    drums = [(0, 0, name("Drums"))]
    hit_length = S

    def hit(tick, key, velocity):
        drums.append((tick, 1, bytes([0x99, key, velocity])))
        drums.append((tick + hit_length, 0, bytes([0x89, key, 0])))

    bar = 4 * Q
    for number in range(4):
        start = number * bar
        if number == 0:
            hit(start, crash, 110)
        for eighth in range(8):
            if number == 3 and eighth >= 4:
                break
            hit(start + eighth * E, hat, 90 if eighth % 2 == 0 else 64)
        for beat, key in ((0, kick), (1, snare), (2, kick), (3, snare)):
            if number == 3 and beat >= 2:
                break
            hit(start + beat * Q, key, 112 if key == snare else 104)
        hit(start + 2 * Q + E, kick, 88)
    fill_start = 3 * bar + 2 * Q
    for step, key in enumerate([snare, snare, tom_high, tom_high, tom_low, tom_low, snare, snare]):
        hit(fill_start + step * S, key, 80 + 5 * step)
    hit(4 * bar, crash, 120)
    hit(4 * bar, kick, 120)
    return smf([conductor, drums])


def text(words):
    return meta(0x01, words.encode("ascii"))


def are_you_sleeping():
    """The round known as Frere Jacques, in English, as a Karaoke file: the tune on the
    piano, and its words as text events after the "@KMIDI KARAOKE FILE" header ("\\" begins
    a paragraph, "/" a line)."""
    tune = (
        "C4:q D4:q E4:q C4:q  C4:q D4:q E4:q C4:q  E4:q F4:q G4:h  E4:q F4:q G4:h "
        "G4:e A4:e G4:e F4:e E4:q C4:q  G4:e A4:e G4:e F4:e E4:q C4:q  C4:q G3:q C4:h  C4:q G3:q C4:h")
    words = (
        "\\Are |you |sleep|ing, |are |you |sleep|ing, "
        "|/Bro|ther |John? |Bro|ther |John? "
        "|\\Morn|ing |bells |are |ring|ing, |morn|ing |bells |are |ring|ing, "
        "|/Ding, |dang, |dong. |Ding, |dang, |dong.").split("|")
    played = line(tune)
    assert len(played) == len(words)
    conductor = [(0, 0, name("Are You Sleeping")), (0, 0, time_signature(4, 2)), (0, 0, tempo(96)),
                 (0, 0, text("@KMIDI KARAOKE FILE")), (0, 0, text("@V0100")),
                 (0, 0, text("@IMade for Tarnelio's demonstration"))]
    lyrics = [(0, 0, name("Words")), (0, 0, text("@LENGL")), (0, 0, text("@TAre You Sleeping")),
              (0, 0, text("@TTraditional"))]
    tick = Q  # a beat to count in
    for (_, length), syllable in zip(played, words):
        lyrics.append((tick, 0, text(syllable)))
        tick += length
    events, _ = notes(0, Q, played, velocity=88, gap=E // 8)
    piano = [(0, 0, name("Tune")), (0, 0, bytes([0xC0, 0]))] + events
    return smf([conductor, lyrics, piano])


SONGS = {
    "c-major-scale.mid": scale_with_tempo_changes,
    "minuet-in-g.mid": minuet,
    "drum-groove.mid": drum_groove,
    "are-you-sleeping.kar": are_you_sleeping,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "demo")
    os.makedirs(out_dir, exist_ok=True)
    for file_name, make in SONGS.items():
        with open(os.path.join(out_dir, file_name), "wb") as out:
            out.write(make())


if __name__ == "__main__":
    main()

#pragma once
// The play list: files given together (several names on the command line or over the bus,
// several dropped, a folder's MIDI files) open one after the other. When a song of the list
// plays to its end by itself, the next opens and plays; after the last, playback stops.
// Next and Previous in the File menu move along it. A single file opened by Open or a recent
// item makes a list of that one file. Everything here runs on the window thread.

#include <cstddef>
#include <string>
#include <vector>

// The MIDI files by their name: .mid, .midi, .kar and .rmi, in any case.
bool IsMidiFileName(const std::string& name);
// names, each folder among them replaced by the MIDI files directly in it in name order; a
// folder that holds none stays, so that opening it says why it cannot be.
std::vector<std::string> ExpandPlayList(const std::vector<std::string>& names);

// Makes names (expanded) the list and opens its first file as a dropped file is opened.
void OpenPlayList(const std::vector<std::string>& names);
// The files of the command line or of another start: one file (not a folder) opens as if
// chosen with Open, several or a folder make a list. Names are taken from the current folder.
void OpenGivenFiles(const std::vector<std::string>& names);
// The window is about to open path: unless the list itself opens it, the list becomes path.
void PlayListOpening(const std::string& path);

const std::vector<std::string>& PlayListFiles();
// How many times the window has begun to open a file: each opening is a track of its own.
unsigned PlayListOpenings();
size_t PlayListCurrent();
bool PlayListHasNext();
bool PlayListHasPrevious();
// Opens the file step places along the list (when there is one) and plays it when play.
void PlayListGo(int step, bool play);
// A run has played its song to the end by itself: the next file opens and plays.
void PlayListSongEnded();

#pragma once
// Ids of the window's resources and commands, shared by the resource script and ui/.

// The frame: its window id, menu, accelerator table, icon and help table.
constexpr unsigned ID_MAINWINDOW = 1;

// Menu items and the commands they and the accelerators give.
constexpr unsigned IDM_FILE = 2000;
constexpr unsigned IDM_OPEN = 2001;
constexpr unsigned IDM_PLAY = 2002;
constexpr unsigned IDM_STOP = 2003;
constexpr unsigned IDM_CONTINUE = 2004;
constexpr unsigned IDM_OPTIONS = 2010;
constexpr unsigned IDM_VELOCITY = 2011;
constexpr unsigned IDM_FILTERS = 2012;
constexpr unsigned IDM_HELP = 2020;
constexpr unsigned IDM_WELCOME = 2021;
constexpr unsigned IDM_HELP_FOR_HELP = 2022;
constexpr unsigned IDM_KEYS_HELP = 2023;
constexpr unsigned IDM_HELP_INDEX = 2024;
constexpr unsigned IDM_ABOUT = 2025;

// Items beyond the original menus, past a separator after a menu's own items; their help
// panels keep the item id - 800 rule.
constexpr unsigned IDM_RECORD = 2105;          // File: record what leaves MIDI OUT to a file
constexpr unsigned IDM_STOP_RECORDING = 2106;  // File: end that recording
constexpr unsigned IDM_SHOW_NOTES = 2130;  // Options: the piano lights what sounds
// The Practice menu, after Options: the song's tempo and transposition, kept for each file.
constexpr unsigned IDM_PRACTICE = 2140;
constexpr unsigned IDM_FASTER = 2141;
constexpr unsigned IDM_SLOWER = 2142;
constexpr unsigned IDM_NORMAL_TEMPO = 2143;
constexpr unsigned IDM_TRANSPOSE_UP = 2144;
constexpr unsigned IDM_TRANSPOSE_DOWN = 2145;
constexpr unsigned IDM_NO_TRANSPOSITION = 2146;
constexpr unsigned IDM_FORGET_FILE_SETTINGS = 2147;
// Practice, after the practice items: the A-B loop.
constexpr unsigned IDM_LOOP_START = 2150;
constexpr unsigned IDM_LOOP_END = 2151;
constexpr unsigned IDM_LOOP_ON = 2152;
constexpr unsigned IDM_LOOP_BARS = 2153;
constexpr unsigned IDM_LOOP_CLEAR = 2154;
constexpr unsigned IDM_LOOP_MARKERS = 2155;
constexpr unsigned IDM_LYRICS = 2132;      // Options: shows or hides the lyrics window

// The lyrics window: its frame (window id, menu) and the items of its Encoding menu, one per
// entry of midi::ENCODING_CHOICES in that order.
constexpr unsigned ID_LYRICS_WINDOW = 1620;
constexpr unsigned IDM_LYRICS_ENCODING = 1621;
constexpr unsigned IDM_LYRICS_ENCODING_FIRST = 1622;
constexpr unsigned IDM_LYRICS_ENCODING_LAST = 1629;
// File: the files opened last, newest first, after a separator of their own; all share
// panel 1310.
constexpr unsigned IDM_RECENT_FIRST = 2110;
constexpr unsigned IDM_RECENT_LAST = 2117;
constexpr unsigned IDM_RECENT_SEPARATOR = 2118;
constexpr unsigned IDM_NEXT = 2119;      // File: the play list's next file
constexpr unsigned IDM_PREVIOUS = 2120;  // File: the play list's file before
constexpr unsigned IDM_NOTE_NAMES = 2131;  // Options: each C shows its name
// File: the open file, or every MIDI file of a folder, rendered to audio files.
constexpr unsigned IDM_EXPORT = 2107;
constexpr unsigned IDM_EXPORT_FOLDER = 2108;

// Dialogs and their controls.
// The export's progress (modeless) and the folder export's choice of format.
constexpr unsigned IDD_EXPORT = 1650;
constexpr unsigned IDC_EXPORT_FILE = 1651;
constexpr unsigned IDC_EXPORT_BAR = 1652;
constexpr unsigned IDC_EXPORT_RESULT = 1653;
constexpr unsigned IDD_EXPORT_FORMAT = 1654;
constexpr unsigned IDC_EXPORT_FORMAT_TEXT = 1655;
constexpr unsigned IDC_EXPORT_WAV = 1656;
constexpr unsigned IDC_EXPORT_FLAC = 1657;
constexpr unsigned IDC_EXPORT_OGG = 1658;
constexpr unsigned IDD_VELOCITY = 1400;
constexpr unsigned IDD_ABOUT = 1403;
constexpr unsigned IDD_FILTERS = 1404;
constexpr unsigned IDC_VELOCITY_SLIDER = 1401;
constexpr unsigned IDC_VELOCITY_HELP = 1402;
constexpr unsigned IDC_FILTERS_GROUP = 1405;
constexpr unsigned IDC_FILTER_PROGRAM_CHANGE = 1406;
constexpr unsigned IDC_FILTER_KEYBOARD_PROGRAM = 1407;
constexpr unsigned IDC_FILTER_SYSEX = 1408;
constexpr unsigned IDC_FILTERS_HELP = 1409;
constexpr unsigned IDC_FILTER_KEY_PRESSURE = 1410;
constexpr unsigned IDC_FILTER_CONTROLLER = 1411;
constexpr unsigned IDC_FILTER_PITCH_BEND = 1412;
constexpr unsigned IDC_FILTER_CHANNEL_PRESSURE = 1413;
// The loop by bars.
constexpr unsigned IDD_LOOP = 1660;
constexpr unsigned IDC_LOOP_FROM_LABEL = 1661;
constexpr unsigned IDC_LOOP_FROM = 1662;
constexpr unsigned IDC_LOOP_TO_LABEL = 1663;
constexpr unsigned IDC_LOOP_TO = 1664;
constexpr unsigned IDC_LOOP_HELP = 1665;
constexpr unsigned IDC_ABOUT_NAME = 5102;
constexpr unsigned IDC_ABOUT_CREDIT_1 = 5103;
constexpr unsigned IDC_ABOUT_CREDIT_2 = 5104;

// Options: the Sound dialog, which changes the synth while a song plays.
constexpr unsigned IDM_SOUND = 2133;
constexpr unsigned IDD_SOUND = 1630;
constexpr unsigned IDC_SOUND_FONT = 1631;
constexpr unsigned IDC_SOUND_BROWSE = 1632;
constexpr unsigned IDC_SOUND_GAIN = 1633;
constexpr unsigned IDC_SOUND_GAIN_VALUE = 1634;
constexpr unsigned IDC_SOUND_REVERB = 1635;
constexpr unsigned IDC_SOUND_CHORUS = 1636;
constexpr unsigned IDC_SOUND_AUDIO = 1637;
constexpr unsigned IDC_SOUND_RESET = 1638;
constexpr unsigned IDC_SOUND_NOTE = 1639;
constexpr unsigned IDC_SOUND_HELP = 1640;
constexpr unsigned IDC_SOUND_FONT_LABEL = 1641;
constexpr unsigned IDC_SOUND_GAIN_LABEL = 1642;
constexpr unsigned IDC_SOUND_AUDIO_LABEL = 1643;
constexpr unsigned IDC_SOUND_RESET_LABEL = 1644;
constexpr unsigned IDH_SOUND = 1649;

// Options: the MIDI Outputs dialog, where MIDI OUT goes and what plays into MIDI IN.
constexpr unsigned IDM_MIDI_OUTPUTS = 2134;
constexpr unsigned IDD_MIDI_OUTPUTS = 1670;
constexpr unsigned IDC_OUTPUTS_OUT_LABEL = 1671;
constexpr unsigned IDC_OUTPUTS_FIRST = 1672;  // the outputs' check boxes, OUTPUTS_SLOTS of them
constexpr unsigned OUTPUTS_SLOTS = 10;
constexpr unsigned IDC_OUTPUTS_IN_LABEL = 1682;
constexpr unsigned IDC_OUTPUTS_IN = 1683;
constexpr unsigned IDC_OUTPUTS_NOTE = 1684;
constexpr unsigned IDC_OUTPUTS_REFRESH = 1685;
constexpr unsigned IDC_OUTPUTS_HELP = 1686;
constexpr unsigned IDH_MIDI_OUTPUTS = 1689;

// Help subtables.
constexpr unsigned IDH_MAINWINDOW = 1000;
constexpr unsigned IDH_VELOCITY = 1500;
constexpr unsigned IDH_FILTERS = 1501;

// Bitmaps: the white keys by the side a black key narrows, the black key, the logo and
// the two lamp images.
constexpr unsigned IDB_KEY_NARROW_RIGHT = 1100;  // C and F
constexpr unsigned IDB_KEY_NARROW_LEFT = 1101;   // E and B
constexpr unsigned IDB_KEY_NARROW_BOTH = 1102;   // D, G and A
constexpr unsigned IDB_KEY_BLACK = 1103;
constexpr unsigned IDB_LOGO = 1104;
constexpr unsigned IDB_LAMPS = 1105;

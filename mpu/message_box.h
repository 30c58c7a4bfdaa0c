#pragma once
// The one way an error or warning reaches the user. The window system fills in the real box;
// until then (and in programs without windows) caption and text go to standard error.
// Called off the main thread it must return at once; the hook decides how.

using MessageBoxWarnHook = void (*)(const char* caption, const char* text);

void MessageBoxWarn(const char* caption, const char* text);
// Installs the hook (null restores the default) and returns the previous one.
MessageBoxWarnHook SetMessageBoxWarnHook(MessageBoxWarnHook hook);

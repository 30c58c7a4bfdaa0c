#pragma once
// The driver's and the sinks' lines for the user ("cannot open MIDI OUT sink ...", a sink
// that cannot keep up). They go to standard error after "MPU401: ", or to a hook a program
// installs to print them in its own style.

#include <string>

namespace mpu401 {

using report_hook = void (*)(const std::string& text);

// One line, without its line feed. Callable from any thread.
void report(const std::string& text);
// Installs the hook (null restores the default) and returns the previous one.
report_hook set_report_hook(report_hook hook);

}  // namespace mpu401

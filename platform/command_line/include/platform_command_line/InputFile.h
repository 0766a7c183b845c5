#pragma once

// The check a program makes of a file named on its command line that it is to
// read (a control document, a key, CA certificates) before it starts its work,
// so that a file that cannot serve ends it with a usage message and the reason
// instead of a run that fails later for a cause it does not name.

#include <optional>
#include <string>

namespace tervane::command_line {

// Why the file at `path` cannot serve as input, in a text that names it as
// `shown`, or nothing: "cannot read SHOWN: No such file or directory" (the
// system's reason), "SHOWN is a folder", "SHOWN is empty". Only a regular file
// is opened (and its first byte looked at); a FIFO or a device is left to the
// program's own read, since opening it here could block or use up what it
// holds (a key from `<(...)`).
std::optional<std::string> unusableInputFile(const std::string& path, const std::string& shown);
inline std::optional<std::string> unusableInputFile(const std::string& path) { return unusableInputFile(path, path); }

}  // namespace tervane::command_line

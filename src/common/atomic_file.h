#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace mk {

// Writes the whole text to `path` through a temporary file beside it, flushed to disk and
// renamed over it, so a crash or a full disk never leaves half a file. The temporary name
// is unpredictable and created exclusively, never through a link someone planted. An
// existing file keeps its permissions (and its owner where that may be set); a new one
// gets `new_file_mode` less the umask. A symbolic link is written through: its final
// target gets the text and the link stays. A save also removes the temporary files that
// saves cut off long ago (by a kill) left beside the file. Returns 0 or errno.
int WriteFileAtomically(const std::string& path, const std::string& text, mode_t new_file_mode = 0644);

// Writes all of text to fd, going on after short writes and interruptions; false with
// errno set when a write fails.
bool WriteAll(int fd, std::string_view text);

}  // namespace mk

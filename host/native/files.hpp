// File access of the native host: whole-file reads of text and atomic
// whole-file replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vardo::native {

// The whole content of a regular file when it is readable and well-formed
// UTF-8; nothing for a missing, unreadable or non-regular file (folders,
// FIFOs, devices) or for bytes that are not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file's whole content so that a reader sees either the old or
// the new content, never a mix, and a crash leaves no half-written file: the
// text goes to a temporary file in the same folder, is flushed to disk, then
// renamed over the target. A file that is replaced keeps its permission bits
// (and, where allowed, its owner); a new file gets `new_file_mode`. A missing
// folder is not created. Throws std::system_error naming the path; no
// temporary file is left behind on failure, and temporary files that killed
// writers left beside the same target are removed after the next success.
void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode = 0644);

}  // namespace vardo::native

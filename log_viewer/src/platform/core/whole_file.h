// Reading a small file whole (a kubeconfig, a certificate, a key, a token) with a bound on its size and on the
// time it may take, so that /dev/zero, a FIFO or a pipe never grows memory without end or blocks the reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/core/result.h"

namespace whole_file {

inline constexpr size_t kMaxSize = 16 << 20;
inline constexpr std::chrono::milliseconds kMaxWait{5000};

// The file's bytes. It is opened without blocking: a FIFO without a writer reads as empty, one whose writer
// stays silent fails after `max_wait`. The error is a short reason ("is a directory", "is larger than 16 MiB",
// the system's message) for the caller to put after the file's name.
Result<std::string> read(const std::filesystem::path& path, size_t max_size = kMaxSize,
                         std::chrono::milliseconds max_wait = kMaxWait);

}  // namespace whole_file

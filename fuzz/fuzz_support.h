// What the fuzz targets share: a scratch directory for the files under test,
// made once per process and emptied between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "msgbase/msgapi.h"

namespace tobrane::fuzz {

// The process's scratch directory (created on first use).
const std::filesystem::path& scratch_dir();

// Makes the scratch directory the folder of the test env, where the commands
// under test work, and starts the message base; the process's own directory
// stays, so that a corpus named by a relative path is still found. The commands under test
// print a lot: run their targets with -close_fd_mask=3.
void start_in_scratch();
// The message-base session started for this process, once.
Session& session();

// Removes everything inside the scratch directory.
void clear_scratch();

void write_bytes(const std::filesystem::path& file, const uint8_t* data, std::size_t size);

// A Squish pair packed into one input: a 4-byte little-endian length of the
// .sqd, the .sqd bytes, then the .sqi bytes. A length beyond the input takes
// the whole rest as .sqd.
void unpack_squish_pair(const uint8_t* data, std::size_t size, const std::filesystem::path& base);
std::string pack_squish_pair(const std::string& sqd, const std::string& sqi);

}  // namespace tobrane::fuzz

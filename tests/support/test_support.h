// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, and running the built tobrane as a user would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tobrane::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& file, const std::string& bytes);
std::string read_file(const fs::path& file);

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;
};

// Runs the built tobrane with args in directory dir and collects both streams
// and the exit code (-1 when it did not exit normally).
RunResult run_tobrane(const fs::path& dir, const std::vector<std::string>& args);

// The banner that starts every run's standard error.
inline const std::string BANNER = "\nTobrane 0.72b, QWK-to-Squish import-export utility,\n\n";

}  // namespace tobrane::test

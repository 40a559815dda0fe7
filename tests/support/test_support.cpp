/*
 * Makes and removes scratch directories, moves whole files to and from strings, and prepares the
 * import summary for comparison. import_summary() and mask_speed() belong together: the first
 * builds the expected text with "#" as its default speed, the second puts the same mark into real
 * output.
 */
#include "tests/support/test_support.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tobrane::test {

// The generator is shared by all objects, so a retry or a later directory draws the next name. A
// name taken by another directory is retried, up to 100 attempts in all.
TempDir::TempDir() {
  static std::mt19937_64 names{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("tobrane-test-" + std::to_string(names()));
    // create_directory is false when the name is taken: never share one.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only files or directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Links are skipped because permissions() follows them and would change a target that may lie
    // outside the directory.
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tobrane_exe() {
  const char* chosen = std::getenv("TOBRANE_EXE");
  // A variable that is set but empty counts as not set.
  return chosen != nullptr && *chosen != 0 ? chosen : built_tobrane_exe();
}

std::string read_stream(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

std::string import_summary(int total, int errors, const std::string& speed) {
  return "\n\nTotal # of messages: " + std::to_string(total) + "\nErrors: " + std::to_string(errors) +
         "\nSpeed: " + speed + " Msgs/s\n\n";
}

// Takes the last match, so earlier text may hold the same words. "Speed: 120 Msgs/s" becomes
// "Speed: # Msgs/s"; without digits after the key, err comes back unchanged.
std::string mask_speed(const std::string& err) {
  const std::string key = "\nSpeed: ";
  const std::size_t at = err.rfind(key);
  if (at == std::string::npos) return err;
  const std::size_t start = at + key.size();
  std::size_t end = start;
  while (end < err.size() && std::isdigit(static_cast<unsigned char>(err[end]))) ++end;
  return end == start ? err : err.substr(0, start) + "#" + err.substr(end);
}

}  // namespace tobrane::test

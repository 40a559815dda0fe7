// Running tobrane on Windows: CreateProcessW with its standard output and
// error redirected to files, TerminateProcess for a kill, the peak memory from
// the process's own counters.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include <stdexcept>
#include <string>

#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote(const std::wstring& argument) {
  // Backslashes matter only before a quote, so an argument without blanks, tabs or quotes passes
  // as it is. An empty one takes the quotes, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // The loop has no end condition of its own, so that a run of backslashes at the very end still
  // reaches the check below.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // These stand before the closing quote and would escape it, so they are doubled: one
      // trailing backslash is written as two and read back as one.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: a pair read back as one backslash, and
      // a third that makes the quote literal.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted += argument[i];
  }
  return quoted + L"\"";
}

// The system's text for an error code, with the code itself.
std::string system_error_text(DWORD error) {
  char* text = nullptr;
  // The call allocates the buffer itself and stores its address in text, hence the cast and the
  // LocalFree below. Without IGNORE_INSERTS a text with %1 in it would ask for arguments that are
  // not given.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "Windows error " + std::to_string(error);
  if (length > 0 && text != nullptr) {
    // System texts usually end in a line break, which would split the message before the closing
    // bracket.
    std::string said(text, length);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    message += " (" + said + ")";
  }
  if (text != nullptr) LocalFree(text);
  return message;
}

// A handle the child inherits: a new file to write, or NUL to read.
HANDLE inheritable(const fs::path& file, bool output) {
  // The TRUE makes the handle inheritable; CreateProcessW passes on only handles marked so.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The wide sharing lets err_so_far read a stream's file while the child still writes it.
  const HANDLE handle =
      CreateFileW(file.wstring().c_str(), output ? GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                  output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + file.string());
  return handle;
}

// Starts argv[0] with the rest of argv in dir, its streams into the files
// out and err.
HANDLE start(const fs::path& dir, const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  // An empty argv throws here, before any handle is opened.
  const std::wstring program = fs::path(argv.at(0)).wstring();
  std::wstring command = quote(program);
  for (std::size_t i = 1; i < argv.size(); ++i) command += L" " + quote(fs::path(argv[i]).wstring());
  const HANDLE streams[3] = {inheritable("NUL", false), inheritable(out, true), inheritable(err, true)};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = streams[0];
  startup.hStdOutput = streams[1];
  startup.hStdError = streams[2];
  PROCESS_INFORMATION started{};
  // Wine fails CreateProcessW with ERROR_INTERNAL_ERROR when the new process
  // ended before its start-up was done, which a busy machine brings about now
  // and then. None of the program ran then, so it is started again, saying so.
  BOOL ok = FALSE;
  // Kept at once, since the calls made while reporting and sleeping may change the last error
  // before the final throw needs it.
  DWORD error = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The
    // program is also named apart, so its path is not parsed out of that line.
    ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.wstring().c_str(),
                        &startup, &started);
    if (ok) break;
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
    std::fprintf(stderr, "note: %s did not start (%s), starting it again\n", fs::path(program).string().c_str(),
                 system_error_text(error).c_str());
    // The pause grows with each failure: 100 ms after the first, 200 ms after the second.
    Sleep(100 * attempt);
  }
  // A started child has its own copies, so these are closed on success and failure alike.
  for (const HANDLE stream : streams) CloseHandle(stream);
  if (!ok) throw std::runtime_error("cannot start " + fs::path(program).string() + ": " + system_error_text(error));
  // Only the process handle is passed on; the caller has to close it.
  CloseHandle(started.hThread);
  return started.hProcess;
}

std::vector<std::string> tobrane_with(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tobrane_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Blocks until the process ends and leaves the handle open. A crash code above the int range turns
// negative: 0xC0000005 becomes -1073741819.
int finish(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) throw std::runtime_error("no exit code");
  return static_cast<int>(code);
}

}  // namespace

std::string built_tobrane_exe() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A path that does not fit is cut and the buffer's full size returned, so only a smaller
    // length proves it whole. Otherwise the buffer doubles, from 260 to 520 characters and on.
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return (fs::path(self).parent_path() / "tobrane.exe").string();
}

bool can_measure_peak_memory() { return false; }

// Agrees with the RunningTobrane constructor, which throws when given a max_memory.
bool can_limit_memory() { return false; }

bool can_limit_file_size() { return false; }

bool can_use_linux_tools() { return false; }

// The streams and exit code of a started process, once it has ended.
static RunResult finished(HANDLE process, const TempDir& streams) {
  RunResult result;
  // The wait comes before the files are read, so that they hold all the process wrote. The handle
  // is closed here, so callers must not use it again.
  result.exit_code = finish(process);
  CloseHandle(process);
  result.out = read_file(streams / "stdout");
  result.err = read_file(streams / "stderr");
  return result;
}

RunResult run_program(const fs::path& dir, const std::vector<std::string>& argv) {
  TempDir streams;
  return finished(start(dir, argv, streams / "stdout", streams / "stderr"), streams);
}

RunResult run_tobrane(const fs::path& dir, const std::vector<std::string>& args) {
  TempDir streams;
  const HANDLE process = start(dir, tobrane_with(args), streams / "stdout", streams / "stderr");
  // The peak is final only after the end, and must be read before finished closes the handle; the
  // second wait in there returns at once.
  WaitForSingleObject(process, INFINITE);
  PROCESS_MEMORY_COUNTERS counters{};
  // Stays -1 when the counters cannot be read or show no peak.
  long peak_kib = -1;
  if (GetProcessMemoryInfo(process, &counters, sizeof counters) && counters.PeakWorkingSetSize > 0) {
    peak_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
  }
  RunResult result = finished(process, streams);
  result.peak_rss_kib = peak_kib;
  return result;
}

// Tries each folder in PATH order, the plain name before the one with .exe, and returns an empty
// path when nothing matches.
fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string rest = path != nullptr ? path : "";
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find(';', start);
    if (end == std::string::npos) end = rest.size();
    for (const char* suffix : {"", ".exe"}) {
      const fs::path candidate = fs::path(rest.substr(start, end - start)) / (name + suffix);
      // An empty entry, as between two semicolons, is skipped; it would otherwise make the
      // candidate relative to the current directory.
      if (end > start && fs::is_regular_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

struct RunningTobrane::Process {
  TempDir streams;
  HANDLE handle = nullptr;
  bool killed = false;
};

RunningTobrane::RunningTobrane(const fs::path& dir, const std::vector<std::string>& args,
                               std::optional<uint64_t> max_file_size, std::optional<uint64_t> max_memory)
    : process_(std::make_unique<Process>()) {
  // Both limits are refused before the start, so no process is left running by the throw.
  if (max_file_size) throw std::logic_error("Windows cannot limit the size of a process's files");
  if (max_memory) throw std::logic_error("Windows cannot limit a process's memory here");
  process_->handle = start(dir, tobrane_with(args), process_->streams / "stdout", process_->streams / "stderr");
}

RunningTobrane::~RunningTobrane() {
  if (process_->handle != nullptr) {
    // Termination is only requested here, so the wait follows to see the process gone before its
    // stream folder is given up.
    TerminateProcess(process_->handle, 1);
    WaitForSingleObject(process_->handle, INFINITE);
    CloseHandle(process_->handle);
  }
}

std::string RunningTobrane::err_so_far() const { return read_file(process_->streams / "stderr"); }

void RunningTobrane::kill() {
  // Marked only when the call succeeded, so that wait still reports the real code of a process
  // that had ended by itself.
  if (process_->handle != nullptr && TerminateProcess(process_->handle, 1)) process_->killed = true;
}

RunResult RunningTobrane::wait_at_most(std::chrono::milliseconds limit, bool* hung) {
  const DWORD waited = WaitForSingleObject(process_->handle, static_cast<DWORD>(limit.count()));
  *hung = waited == WAIT_TIMEOUT;
  if (*hung) kill();
  return wait();
}

RunResult RunningTobrane::wait() {
  RunResult result;
  const int code = finish(process_->handle);
  CloseHandle(process_->handle);
  // Tells the destructor that nothing is left to end or close.
  process_->handle = nullptr;
  // A killed process ends with code 1, which could pass for its own; -1 keeps the two apart.
  result.exit_code = process_->killed ? -1 : code;
  result.out = read_file(process_->streams / "stdout");
  result.err = read_file(process_->streams / "stderr");
  return result;
}

InProcessRun::InProcessRun(const fs::path& dir) : old_folder_(env().folder) {
  env().folder = fs::absolute(dir).string();
  // Text still buffered belongs to the old stderr, so it goes out before the descriptor is
  // redirected.
  std::fflush(stderr);
  saved_stderr_ = _dup(_fileno(stderr));
  const int file = _wopen((dir / "stderr").wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  if (file < 0) throw std::runtime_error("cannot create " + (dir / "stderr").string());
  _dup2(file, _fileno(stderr));
  // Descriptor 2 now refers to the file by itself, so this one is no longer needed.
  _close(file);
}

InProcessRun::~InProcessRun() {
  // Flushed while stderr still points at the file, or the run's last output would land in the
  // restored stream.
  std::fflush(stderr);
  _dup2(saved_stderr_, _fileno(stderr));
  _close(saved_stderr_);
  env().folder = old_folder_;
}

}  // namespace tobrane::test

// The texts a user looks up: every error and note the program can print (the
// string literals of its sources that start "Fatal Error:", "Error:" or
// "Info:") is listed in the manual's DIAGNOSTICS and in the README's
// troubleshooting, and everything listed there is a text the program prints.
// In all three a number stands as N and a file's name as "file": "%d" in the
// sources, \fIN\fP in the manual; "%s" or a name added to the literal in the
// sources, \fIfile\fP in the manual, <file> in the README.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tobrane {
namespace {

namespace fs = std::filesystem;

fs::path source_root() { return fs::path(TOBRANE_SOURCE_DIR); }

bool is_diagnostic(const std::string& text) {
  for (const char* prefix : {"Fatal Error: ", "Error: ", "Info: "}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The string literals of a C++ source, adjacent ones joined, comments and
// character literals passed over; followed_by_plus when a '+' comes next (a
// name is added to the text).
struct Literal {
  std::string text;
  bool followed_by_plus = false;
};

std::vector<Literal> literals_of(const std::string& code) {
  std::vector<Literal> found;
  bool joining = false;  // the last token was a string literal
  bool behind = false;   // nothing but ')' since it
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      i = code.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      i = code.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string text;
      for (++i; i < code.size() && code[i] != c; ++i) {
        if (code[i] != '\\' || i + 1 >= code.size()) {
          text += code[i];
          continue;
        }
        const char escaped = code[++i];
        text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
      }
      ++i;
      if (c == '\'') {
        joining = behind = false;
        continue;
      }
      if (joining) {
        found.back().text += text;
      } else {
        found.push_back({text, false});
      }
      joining = true;
      behind = true;
      continue;
    }
    // A name added behind the literal, or behind the call that makes it a
    // string: "text" + name, std::string("text") + name.
    if (c == '+' && behind) found.back().followed_by_plus = true;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      behind = behind && c == ')';
      joining = false;
    }
    ++i;
  }
  return found;
}

// The diagnostics of the program's sources, normalized.
std::set<std::string> program_texts() {
  const std::regex number("%[-+ 0#]*[0-9]*l{0,2}[diu]");
  const std::regex name("%[-0-9.]*s");
  std::set<std::string> texts;
  for (const char* layer : {"app", "common", "config", "file", "msgbase", "qwk"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / layer)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      for (const Literal& literal : literals_of(test::read_file(entry.path()))) {
        std::size_t start = 0;
        while (start <= literal.text.size()) {
          std::size_t end = literal.text.find('\n', start);
          const bool last = end == std::string::npos;
          if (last) end = literal.text.size();
          std::string line = literal.text.substr(start, end - start);
          if (last && literal.followed_by_plus) line += "file";
          line = trimmed(std::regex_replace(std::regex_replace(line, number, "N"), name, "file"));
          if (is_diagnostic(line)) texts.insert(line);
          start = end + 1;
        }
      }
    }
  }
  return texts;
}

// The lines of text from the line starting with heading up to the next line
// starting with next (or the end).
std::vector<std::string> section(const fs::path& file, const std::string& heading, const std::string& next) {
  std::vector<std::string> lines;
  const std::string text = test::read_file(file);
  bool inside = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == heading) {
      inside = true;
    } else if (inside && line.rfind(next, 0) == 0) {
      break;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The manual's DIAGNOSTICS: each tag line after .TP that is a diagnostic,
// as it reads formatted.
std::set<std::string> manual_texts() {
  const std::regex font(R"(\\f[BIRP])");
  std::set<std::string> texts;
  const std::vector<std::string> lines = section(source_root() / "doc" / "tobrane.1.in", ".SH DIAGNOSTICS", ".SH ");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::string tag = lines[i + 1];
    if (tag.rfind(".B ", 0) == 0) tag = tag.substr(3);
    tag = std::regex_replace(tag, font, "");
    for (const auto& [from, to] : {std::pair{"\\(aq", "'"}, {"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}}) {
      tag = replace_all(tag, from, to);
    }
    tag = trimmed(tag);
    if (is_diagnostic(tag)) texts.insert(tag);
  }
  return texts;
}

// The README's troubleshooting: every `quoted` diagnostic of its items.
std::set<std::string> readme_texts() {
  const std::regex quoted("`([^`]*)`");
  std::vector<std::string> items;
  for (const std::string& line : section(source_root() / "README.md", "## Troubleshooting", "## ")) {
    if (line.rfind("- ", 0) == 0) {
      items.push_back(line);
    } else if (!items.empty() && !trimmed(line).empty()) {
      items.back() += " " + trimmed(line);
    }
  }
  std::set<std::string> texts;
  for (const std::string& item : items) {
    for (std::sregex_iterator it(item.begin(), item.end(), quoted), end; it != end; ++it) {
      const std::string text = replace_all((*it)[1].str(), "<file>", "file");
      if (is_diagnostic(text)) texts.insert(text);
    }
  }
  return texts;
}

// What one list holds that the other does not, a line each.
std::string missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::string lines;
  for (const std::string& text : from) {
    if (in.count(text) == 0) lines += "  " + text + "\n";
  }
  return lines;
}

TEST(DocumentedTexts, EveryDiagnosticOfTheProgramIsInTheManualAndTheReadmeAndNothingElse) {
  const std::set<std::string> program = program_texts();
  // The sources are read, not guessed: the texts of each command are there.
  ASSERT_GT(program.count("Fatal Error: Can't open TOBRANE.CFG file"), 0u);
  ASSERT_GT(program.count("Error: Can't open area #N"), 0u);
  ASSERT_GT(program.count("Fatal Error: Can't open file"), 0u);

  const std::set<std::string> manual = manual_texts();
  const std::set<std::string> readme = readme_texts();
  EXPECT_EQ(missing(program, manual), "") << "printed by the program, not in the manual's DIAGNOSTICS";
  EXPECT_EQ(missing(manual, program), "") << "in the manual's DIAGNOSTICS, never printed";
  EXPECT_EQ(missing(program, readme), "") << "printed by the program, not in the README's troubleshooting";
  EXPECT_EQ(missing(readme, program), "") << "in the README's troubleshooting, never printed";
}

}  // namespace
}  // namespace tobrane

// Writes the seed corpora of the fuzz targets: fuzz_seeds DIR makes
// DIR/config, DIR/import, DIR/squish and DIR/export.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/generator.h"
#include "fuzz/fuzz_support.h"
#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/test_session.h"

namespace fs = std::filesystem;
using namespace tobrane;

namespace {

void write(const fs::path& file, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be read back at once.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An area of `messages` messages written through the message base.
std::string squish_seed(Session& session, const fs::path& dir, int messages, bool marked) {
  const fs::path base = dir / "seed";
  // Every seed is built under the same base name and the open below takes an existing area as it
  // is, so a pair left by the previous call would add its messages to this seed. concat changes
  // its path in place, hence the copies of base.
  fs::remove(fs::path(base).concat(".sqd"));
  fs::remove(fs::path(base).concat(".sqi"));
  AreaPtr area = open_area(session, base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  if (!area) return {};
  for (int i = 0; i < messages; ++i) {
    MessageHeader header;
    // Odd numbers are local: of four messages, 1 and 3 are, 0 and 2 are private.
    header.attr = i % 2 ? ATTR_LOCAL : ATTR_PRIVATE;
    std::snprintf(header.from, sizeof header.from, "Sender %d", i);
    std::snprintf(header.to, sizeof header.to, "All");
    std::snprintf(header.subject, sizeof header.subject, "Subject %d", i);
    const std::string text = "Line one\rLine " + std::to_string(i) + "\r";
    const std::string control = "\x01MSGID: 1:2/3 " + std::to_string(1000 + i);
    // The text length counts the terminating NUL that c_str() supplies; the control string gets
    // its NUL appended explicitly.
    if (test::append_bytes(*area, header, text.c_str(), static_cast<uint32_t>(text.size() + 1), control + '\0') !=
        StatusCode::ok) {
      return {};
    }
  }
  // Four messages put the mark at 2, in the middle of the area.
  if (marked) set_high_water(*area, static_cast<uint32_t>(messages / 2));
  close_area(area);
  return fuzz::pack_squish_pair(slurp(fs::path(base).concat(".sqd")), slurp(fs::path(base).concat(".sqi")));
}

}  // namespace

// Returns 2 on a wrong argument count and 1 when the message base does not start, by which time
// the config seeds are already written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* sub : {"config", "import", "squish", "export"}) fs::create_directories(root / sub);

  write(root / "config" / "plain", "; areas\n1 general MYBBS\n2\tnet\tMYBBS extra\r\n");
  // Signed numbers, 2^32 (one more than 32 bits hold), digits running into letters, and a last
  // line ending in 0x1A without a newline.
  write(root / "config" / "signs", "-3 a B\n+7 c D\n4294967296 e F\n12abc g H\x1A");
  write(root / "config" / "long", ";" + std::string(250, 'x') + "\n5 p ABCDEFGHIJ\n");

  SessionPtr session;
  if (open_api(ApiInfo{}, test::env(), &session) != StatusCode::ok) return 1;
  const fs::path work = root / "work";
  fs::create_directories(work);
  // Both packets are made in the same folder, so each is copied out before the next is generated.
  for (int messages : {1, 5}) {
    bench::PacketShape shape;
    shape.messages = static_cast<uint64_t>(messages);
    shape.conferences = 2;
    bench::write_packet(work, shape);
    write(root / "import" / ("packet" + std::to_string(messages)), slurp(work / "MESSAGES.DAT"));
  }
  write(root / "import" / "empty", "");
  // With no messages the append loop does not run, but the seed still has the length prefix and
  // the new area's files.
  write(root / "squish" / "empty", squish_seed(*session, work, 0, false));
  write(root / "squish" / "one", squish_seed(*session, work, 1, false));
  write(root / "squish" / "four", squish_seed(*session, work, 4, true));
  // Half of a seed area's messages are local: the export has work to do.
  for (const char* name : {"one", "four"}) fs::copy_file(root / "squish" / name, root / "export" / name);
  close_api(session);
  fs::remove_all(work);
  return 0;
}

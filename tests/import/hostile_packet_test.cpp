// Hostile MESSAGES.DAT files: each ends with its documented texts and exit
// code, stores what it should, and keeps the process's peak memory within a
// small margin of an empty run, whatever its headers claim.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mail_fixtures.h"

namespace tobrane::test {
namespace {

constexpr long MEMORY_MARGIN_KIB = 8 * 1024;

std::string header_errors(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "Error: Error in message header, skipping message.\n";
  return out;
}

QwkMessageFields message(uint16_t conference, const std::string& body) {
  QwkMessageFields m;
  m.conference = conference;
  m.body = body;
  return m;
}

struct HostilePacket {
  const char* name;
  std::string packet;
  std::string config;
  std::string out;
  std::string err;  // after the banner, the speed masked
  int exit_code;
  std::map<std::string, std::vector<std::string>> stored;  // area -> texts
};

TEST(HostilePackets, EachEndsAsDocumentedWithBoundedMemory) {
  const std::string config = "1 ONE P\n65535 LAST P\n";
  const std::string packet_block = qwk_block_of("Produced by the Tobrane tests");
  const std::string hello = stored_text(std::string("Hello") + QWK_CR);

  QwkMessageFields huge_count = message(1, "Hello" + std::string(1, QWK_CR));
  huge_count.blocks = "999999";  // its last digit is trimmed away: 99999 blocks
  QwkMessageFields huge_count_with_room = huge_count;
  huge_count_with_room.blocks = "99999 ";

  const std::vector<HostilePacket> cases = {
      {"zero bytes", "", config, "", import_summary(0, 0), 0, {}},
      {"one block", packet_block, config, "", import_summary(0, 0), 0, {}},
      {"a truncated header after the packet block", packet_block + std::string(100, 'x'), config, "",
       import_summary(0, 0), 0, {}},
      {"a truncated header after a message", qwk_packet({message(1, "Hello\xE3")}) + std::string(127, '9'), config, "",
       import_heading(1) + import_count(1) + import_summary(1, 0), 0, {{"ONE", {hello}}}},
      {"a block count of 999999 with one body block", qwk_packet({huge_count}), config, "",
       import_heading(1) + import_count(1) + import_summary(1, 0), 0, {{"ONE", {hello}}}},
      {"a block count of 99999 with one body block", qwk_packet({huge_count_with_room}), config, "",
       import_heading(1) + import_count(1) + import_summary(1, 0), 0, {{"ONE", {hello}}}},
      // Every block after the packet block is a header whose count holds no
      // digit; each is reported and the next block read as a header.
      {"every byte 0xFF", std::string(64 * 128, '\xFF'), config, header_errors(63), import_summary(0, 0), 0, {}},
      {"every byte 0x00", std::string(64 * 128, '\0'), config, header_errors(63), import_summary(0, 0), 0, {}},
      {"conference 65535, configured", qwk_packet({message(65535, "Hello\xE3")}), config, "",
       import_heading(65535) + import_count(1) + import_summary(1, 0), 0, {{"LAST", {hello}}}},
      {"conference 65535, not configured", qwk_packet({message(65535, "Hello\xE3")}), "1 ONE P\n", "",
       import_heading(65535) + import_count(1) + "Error: Area #65535 not in CFG file\n" + import_summary(1, 1), 1, {}},
      // Three blocks of line ends, every one of them kept.
      {"a body of 0xE3 only", qwk_packet({message(1, std::string(3 * 128, '\xE3'))}), config, "",
       import_heading(1) + import_count(1) + import_summary(1, 0), 0, {{"ONE", {std::string(384, '\r') + '\0'}}}},
  };

  // The peak of a run that reads nothing is the yardstick.
  long baseline_kib = 0;
  {
    TempDir dir;
    write_file(dir / "Tobrane.Cfg", config);
    write_file(dir / "MESSAGES.DAT", "");
    baseline_kib = run_tobrane(dir.path(), {"IN"}).peak_rss_kib;
    if (can_measure_peak_memory()) {
      ASSERT_GT(baseline_kib, 0);
    }
  }

  for (const HostilePacket& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "Tobrane.Cfg", c.config);
    write_file(dir / "MESSAGES.DAT", c.packet);

    const RunResult result = run_tobrane(dir.path(), {"IN"});

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(mask_speed(result.err), BANNER + c.err);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (can_measure_peak_memory()) {
      EXPECT_LE(result.peak_rss_kib, baseline_kib + MEMORY_MARGIN_KIB) << "baseline " << baseline_kib << " KiB";
    }
    for (const char* area : {"ONE", "LAST"}) {
      const auto expected = c.stored.find(area);
      if (expected == c.stored.end()) {
        EXPECT_FALSE(fs::exists(dir / (std::string(area) + ".sqd"))) << area;
      } else {
        EXPECT_EQ(checked_texts((dir / area).string()), expected->second) << area;
      }
    }
  }
}

// A claim of 99999 blocks in front of a body that is really there: the whole
// rest of the file becomes the body, and memory follows the file, not the claim.
TEST(HostilePackets, AHugeBlockCountTakesOnlyWhatTheFileHolds) {
  QwkMessageFields first = message(1, "First\xE3");
  first.blocks = "99999 ";
  const QwkMessageFields second = message(1, "Second\xE3");
  TempDir dir;
  write_file(dir / "Tobrane.Cfg", "1 ONE P\n");
  write_file(dir / "MESSAGES.DAT", qwk_packet({first, second}));

  const RunResult result = run_tobrane(dir.path(), {"IN"});

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(mask_speed(result.err), BANNER + import_heading(1) + import_count(1) + import_summary(1, 0));
  EXPECT_EQ(result.exit_code, 0);
  // The second message's header and body are part of the first one's body,
  // whose text ends at the first NUL: the high byte of that header's conference.
  std::string body = qwk_body_blocks("First\xE3") + qwk_message(second);
  body.erase(body.find('\0'));
  EXPECT_EQ(checked_texts((dir / "ONE").string()), std::vector<std::string>{stored_text(body)});
}

}  // namespace
}  // namespace tobrane::test

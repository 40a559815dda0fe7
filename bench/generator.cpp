/*
 * Builds benchmark input in two steps that share a directory. write_packet writes a configuration
 * and a packet of made-up messages, and prepare_export later loads that configuration and changes
 * the attributes of a random share of the messages in its areas. Each step draws from one seeded
 * generator passed down through the helpers, so the order and number of draws decide the result: a
 * draw added, dropped or moved changes what comes after it for the same seed. The packet is built
 * from 128-byte blocks, one for each header and a whole number for each body.
 */
#include "bench/generator.h"

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/little_endian.h"
#include "config/area_config.h"
#include "msgbase/msgapi.h"
#include "tests/support/header_rewriter.h"

namespace tobrane::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK = 128;

const std::array<const char*, 24> FIRST = {"Al",     "Joe",    "Mary",     "Kim",   "Alexander", "Jo",
                                           "Sysop",  "Eve",    "Bartholomew", "Li", "Ann",       "Robert",
                                           "Sue",    "Mikael", "Olga",     "Tom",   "Wilhelmina", "Ed",
                                           "Pat",    "Zoe",    "Fred",     "Ingrid", "Ray",      "Uma"};
const std::array<const char*, 16> LAST = {"Smith", "Kowalski-Smith", "O", "Nguyen", "Svensson", "Lee",
                                          "Papadopoulos", "Berg", "Ng", "Fitzgerald", "Moreau", "Xu",
                                          "Abernathy", "Kim", "Quist", "Van der Berg"};
const std::array<const char*, 40> WORDS = {
    "the",     "mail",   "packet",  "modem",   "node",   "echo",    "area",    "reply",  "offline", "reader",
    "sysop",   "point",  "net",     "zone",    "file",   "request", "baud",    "dial",   "board",  "message",
    "thanks",  "for",    "your",    "answer",  "about",  "this",    "and",     "that",   "it",     "works",
    "again",   "after",  "update",  "config",  "tosser", "weekend", "meeting", "quoted", "line",   "yes"};

// The engine's sequence is fixed by the C++ standard but the distribution's mapping is not, so one
// seed may give different data under another standard library. below(n) needs n of at least 1,
// since n - 1 wraps at 0; between includes both ends.
struct Rng {
  std::mt19937_64 engine;
  explicit Rng(uint64_t seed) : engine(seed) {}
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine); }
  uint64_t between(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(engine); }
};

std::string person(Rng& rng) {
  std::string name = FIRST[rng.below(FIRST.size())];
  if (rng.below(10) != 0) name += std::string(" ") + LAST[rng.below(LAST.size())];
  // The header field holds 25 bytes. "Bartholomew Kowalski-Smith" has 26 and loses its last
  // letter.
  return name.substr(0, 25);
}

std::string subject(Rng& rng, bool reply) {
  std::string s = reply ? "Re: " : "";
  const uint64_t words = rng.between(1, 6);
  for (uint64_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += WORDS[rng.below(WORDS.size())];
  }
  return s.substr(0, 25);
}

uint64_t body_size(Rng& rng) {
  // Picks 0 to 89 give the small sizes, 90 to 98 the middle ones and 99 alone the long tail: 90, 9
  // and 1 percent.
  const uint64_t pick = rng.below(100);
  if (pick < 90) return rng.between(1024, 4096);
  if (pick < 99) return rng.between(4096, 16384);
  return rng.between(16384, 65000);  // with its trailer, at most 64 KB
}

const std::array<const char*, 8> EDITORS = {"GoldED+ 1.1.5", "timEd 1.10", "FleetStreet 1.27", "MsgEd 4.30",
                                          "Blue Wave 2.30", "OLX 4.0", "SLMR 2.1a", "Qedit 2.0"};
const std::array<const char*, 6> BOARDS = {"The Night Owl BBS", "Pier 7", "Dragon's Lair (2:5020/1)",
                                          "Midnight Express", "Sto\x84rtebeker Hafen", "The Byte Bucket"};

// One line of up to 72 characters of words after prefix, ended by the QWK
// line end.
void add_line(Rng& rng, const char* prefix, std::string& body) {
  // Taken before the prefix is added, so the prefix counts towards the width.
  const std::size_t start = body.size();
  body += prefix;
  const std::size_t width = rng.between(20, 72);
  bool first = true;
  while (body.size() - start < width) {
    if (!first) body += ' ';
    first = false;
    body += WORDS[rng.below(WORDS.size())];
    // Now and then a word with a code page 437 letter or punctuation.
    const uint64_t extra = rng.below(40);
    if (extra == 0) body += '\x84';
    if (extra == 1) body += ',';
    if (extra == 2) body += '.';
  }
  body += '\xE3';
}

// Text of about `size` bytes as a reader writes it: paragraphs, sometimes a
// block quoted from the message answered, and mostly a tear line and an
// origin line at the end. QWK line ends, no carriage returns.
void fill_body(Rng& rng, uint64_t size, bool reply, std::string& body) {
  // write_packet passes the same string for every message, so the previous text has to go first.
  body.clear();
  if (reply) {
    body += "Hi!\xE3\xE3";
    for (uint64_t quoted = rng.between(1, 6); quoted > 0; --quoted) add_line(rng, " XY> ", body);
    body += '\xE3';
  }
  // The greeting and quote count towards size, so a long quote leaves less new text. The last line
  // may run past size, and the trailer below comes on top.
  while (body.size() < size) {
    add_line(rng, "", body);
    if (rng.below(6) == 0) body += '\xE3';  // paragraph break
  }
  if (rng.below(10) != 0) {
    body += "\xE3--- ";
    body += EDITORS[rng.below(EDITORS.size())];
    body += "\xE3 * Origin: ";
    body += BOARDS[rng.below(BOARDS.size())];
    body += '\xE3';
  }
}

void put_text(uint8_t* block, std::size_t offset, std::size_t width, const std::string& text) {
  // Writes no terminator and leaves the rest of the field as it was, so callers fill the block
  // with spaces first: "42" in a width of 7 keeps five spaces behind it. Longer text is cut at the
  // width.
  for (std::size_t i = 0; i < width && i < text.size(); ++i) block[offset + i] = static_cast<uint8_t>(text[i]);
}

void put_number(uint8_t* block, std::size_t offset, unsigned value) {
  // Room for two digits and the terminator snprintf adds; only the digits are copied, so 7 becomes
  // "07" and no zero byte enters the header.
  char text[3];
  std::snprintf(text, sizeof text, "%02u", value % 100);
  block[offset] = static_cast<uint8_t>(text[0]);
  block[offset + 1] = static_cast<uint8_t>(text[1]);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

PacketStats write_packet(const fs::path& dir, const PacketShape& shape) {
  fs::create_directories(dir / "areas");
  {
    // The inner scope closes the configuration before the packet is begun.
    std::unique_ptr<std::FILE, FileCloser> cfg(std::fopen((dir / "Tobrane.Cfg").c_str(), "w"));
    if (!cfg) throw std::runtime_error("cannot write Tobrane.Cfg");
    std::fprintf(cfg.get(), "; generated for the benchmark\n");
    for (unsigned c = 1; c <= shape.conferences; ++c) std::fprintf(cfg.get(), "%u areas/conf%u BENCH\n", c, c);
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen((dir / "MESSAGES.DAT").c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot write MESSAGES.DAT");
  std::vector<char> buffer(1 << 20);
  std::setvbuf(out.get(), buffer.data(), _IOFBF, buffer.size());

  Rng rng(shape.seed);
  std::array<uint8_t, BLOCK> block;
  block.fill(' ');
  put_text(block.data(), 0, BLOCK, "Produced by the Tobrane benchmark generator");
  std::fwrite(block.data(), 1, BLOCK, out.get());

  PacketStats stats;
  stats.bytes = BLOCK;
  std::string body;
  unsigned conference = 1;
  uint64_t run_left = 0;
  for (uint64_t n = 0; n < shape.messages; ++n) {
    // A new run may draw the same conference again. shape.conferences must be at least 1, or the
    // range is empty.
    if (run_left == 0) {
      conference = static_cast<unsigned>(rng.between(1, shape.conferences));
      run_left = rng.between(1, 200);
    }
    --run_left;
    const bool reply = rng.below(3) == 0;
    fill_body(rng, shape.equal_body != 0 ? shape.equal_body : body_size(rng), reply, body);
    // fill_body overshoots, so the text is cut to the exact length here, which can take off part
    // or all of the trailer.
    if (shape.equal_body != 0) body.resize(shape.equal_body);
    // Rounds up to whole blocks: 1000 bytes give (1000 + 127) / 128 = 8 blocks, padded with spaces
    // to 1024 bytes.
    const std::size_t body_blocks = (body.size() + BLOCK - 1) / BLOCK;
    body.resize(body_blocks * BLOCK, ' ');

    block.fill(' ');
    block[0] = rng.below(20) == 0 ? '*' : ' ';
    put_text(block.data(), 1, 7, std::to_string(n + 1));
    put_number(block.data(), 8, static_cast<unsigned>(rng.between(1, 12)));
    block[10] = '-';
    // Stopping at 28 keeps the day valid in every month.
    put_number(block.data(), 11, static_cast<unsigned>(rng.between(1, 28)));
    block[13] = '-';
    put_number(block.data(), 14, static_cast<unsigned>(rng.between(0, 99)));
    put_number(block.data(), 16, static_cast<unsigned>(rng.between(0, 23)));
    block[18] = ':';
    put_number(block.data(), 19, static_cast<unsigned>(rng.between(0, 59)));
    put_text(block.data(), 21, 25, person(rng));
    put_text(block.data(), 46, 25, person(rng));
    put_text(block.data(), 71, 25, subject(rng, reply));
    // The count includes the header's own block, so a body of 8 blocks is written as "9".
    put_text(block.data(), 116, 6, std::to_string(body_blocks + 1));
    block[122] = 0xE1;
    put_u16(block.data() + 123, static_cast<uint16_t>(conference));
    // Only 16 bits fit here: message 65536 gets 0, while the decimal number at offset 1 goes on
    // counting.
    put_u16(block.data() + 125, static_cast<uint16_t>(n + 1));
    std::fwrite(block.data(), 1, BLOCK, out.get());
    std::fwrite(body.data(), 1, body.size(), out.get());
    stats.bytes += BLOCK + body.size();
    ++stats.messages;
  }
  // The fwrite results above are not looked at; the stream's error flag keeps an earlier failure,
  // and the flush brings out one still waiting in the buffer.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) throw std::runtime_error("cannot write MESSAGES.DAT");
  return stats;
}

uint64_t prepare_export(const fs::path& dir, double share, uint64_t seed, bool local) {
  SystemEnv env;
  AreaList areas;
  if (load_areas(areas, (dir / "Tobrane.Cfg").c_str(), env) != LOAD_AREAS_OK) throw std::runtime_error("bad Tobrane.Cfg");
  SessionPtr session;
  if (open_api(ApiInfo{}, env, &session) != StatusCode::ok) throw std::runtime_error("message base unavailable");
  Rng rng(seed);
  // Share in millionths: 0.25 gives 250000, and draws of 0 to 249999 out of 0 to 999999 pick a
  // message. A share of 0 picks none, 1 picks all.
  const auto threshold = static_cast<uint64_t>(share * 1000000.0);
  uint64_t chosen = 0;
  for (const AreaEntry& entry : areas) {
    const std::string base = (dir / entry.path).string();
    AreaPtr area = open_area(*session, base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    // A skipped area uses no draws, so the picks in later areas depend on which areas could be
    // opened.
    if (!area) continue;
    // The program only adds bits to a header; taking them away is another
    // tool's change, made beside the engine.
    test::HeaderRewriter rewriter;
    if (!test::HeaderRewriter::open(base, &rewriter).ok()) throw std::runtime_error("cannot open " + base);
    for (uint32_t n = 1; n <= area->message_count; ++n) {
      // One draw for each message, picked or not and whatever local says, so a second call with
      // the same seed and share finds the same messages while the areas hold the same number.
      if (rng.below(1000000) >= threshold) continue;
      const Status status = rewriter.rewrite(n, [local](MessageHeader& header) {
        // Sent and scanned are cleared in both directions; only the local bit depends on the
        // argument.
        header.attr &= ~(ATTR_SENT | ATTR_SCANNED);
        header.attr = local ? header.attr | ATTR_LOCAL : header.attr & ~ATTR_LOCAL;
      });
      if (!status.ok()) throw std::runtime_error(status.message());
      ++chosen;
    }
    // Reset even where no message was picked, and while the area is still open.
    if (set_high_water(*area, 0) != tobrane::StatusCode::ok) throw std::runtime_error("cannot reset the mark");
    close_area(area);
  }
  close_api(session);
  return chosen;
}

}  // namespace tobrane::bench

// The point's whole mail run through examples/mail-run, with Info-ZIP's unzip
// and zip: a real packet zipped as a .QWK imported, a reply written into the
// imported area as an editor writes it, and the .REP it makes unpacked to a
// reply file that holds it. The script runs the tobrane the tests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "tests/support/api_helpers.h"
#include "tests/support/area_reader.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane::test {
namespace {

fs::path sample_dir() {
  const char* configured = std::getenv("TOBRANE_QWK_SAMPLES");
  if (configured != nullptr) return fs::path(configured);
  return (fs::path(TOBRANE_SOURCE_DIR) / ".." / "shared" / "qwk-samples").lexically_normal();
}

// Appended piece by piece: GCC 12 warns falsely of overlapping copies
// (-Wrestrict) in operator+(const char*, std::string&&) on 32-bit targets.
std::string quoted(const fs::path& path) {
  std::string text = "'";
  text += path.string();
  text += '\'';
  return text;
}

bool samples_required() { return std::getenv("TOBRANE_REQUIRE_SAMPLES") != nullptr; }

// Why the mail run cannot be tried here, or empty: it needs Info-ZIP's zip
// and unzip.
std::string missing_archiver() {
  for (const char* tool : {"zip", "unzip"}) {
    if (find_on_path(tool).empty()) return std::string("the mail run needs Info-ZIP's ") + tool + ", which is not installed";
  }
  return "";
}

// examples/mail-run with args in dir, starting the tobrane under test (the
// build's, a package's, or the emulated one of a cross build).
RunResult mail_run(const fs::path& dir, const std::vector<std::string>& args) {
  EXPECT_EQ(::setenv("TOBRANE", tobrane_exe().c_str(), 1), 0);
  std::vector<std::string> argv = {"/bin/sh", (fs::path(TOBRANE_SOURCE_DIR) / "examples" / "mail-run").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv);
}

struct Sample {
  const char* name;
  // A packet as the system sends it, or the unpacked files of one that the
  // test zips itself, as they are.
  const char* packet;
  std::vector<const char*> unpacked;
  const char* config;  // its conference in Tobrane.Cfg, with the packet id
  const char* area;
  const char* id;
  const char* sender;  // who wrote the packet's message, whom the reply goes to
  const char* subject;
};

const Sample SAMPLES[] = {
    {"ViSiON3", "vision3/TESTBBS.QWK", {}, "1 vision TESTBBS\n", "vision", "TESTBBS", "Felonius",
     "This is a very long subje"},
    // Stored in lower case, as PCBoard names them: the script finds MESSAGES.DAT all the same.
    {"PCBoard", nullptr, {"pcboard15/messages.dat", "pcboard15/control.dat"}, "0 pcboard PCBOARD\n", "pcboard",
     "PCBOARD", "SYSOP", "test"},
};

// Test names show the sample, not the bytes of the struct.
void PrintTo(const Sample& sample, std::ostream* os) { *os << sample.name; }

class MailRun : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    const Sample& s = GetParam();
    const fs::path first = sample_dir() / (s.packet != nullptr ? s.packet : s.unpacked.front());
    if (!fs::exists(first)) {
      if (samples_required()) FAIL() << first << " is missing";
      GTEST_SKIP() << "no real sample packets: " << first << " is missing (looked in " << sample_dir() << ")";
    }
    const std::string missing = missing_archiver();
    if (!missing.empty()) {
      if (samples_required()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    write_file(dir / "Tobrane.Cfg", s.config);
    qwk = std::string(s.id) + ".QWK";
    if (s.packet != nullptr) {
      fs::copy_file(sample_dir() / s.packet, dir / qwk);
    } else {
      std::string command = "zip -q -j " + quoted(dir / qwk);
      for (const char* file : s.unpacked) {
        command += ' ';
        command += quoted(sample_dir() / file);
      }
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }

  RunResult mail_run(const std::vector<std::string>& args) { return test::mail_run(dir.path(), args); }

  // A reply as a Squish editor stores it: a new local message, neither sent
  // nor scanned, at the end of the area.
  void write_reply(const std::string& text) {
    const Sample& s = GetParam();
    AreaPtr area = open_area(session(), (dir / s.area).string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    MessageHeader header;
    header.attr = ATTR_LOCAL;
    std::strncpy(header.to, s.sender, sizeof header.to - 1);
    std::strncpy(header.from, "Point User", sizeof header.from - 1);
    std::strncpy(header.subject, (std::string("Re: ") + s.subject).c_str(), sizeof header.subject - 1);
    const auto length = static_cast<uint32_t>(text.size());
    ASSERT_EQ(test::append_bytes(*area, header, text.data(), length), StatusCode::ok);
    ASSERT_EQ(close_area(area), StatusCode::ok);
  }

  // The names in the .REP and the reply file it holds.
  std::string listing(const std::string& rep) {
    return run_program(dir.path(), {find_on_path("unzip").string(), "-Z1", rep}).out;
  }
  std::string unpacked(const std::string& rep, const std::string& name) {
    return run_program(dir.path(), {find_on_path("unzip").string(), "-p", rep, name}).out;
  }

  // A reply file of one message to the sender: the packet id block, then
  // the header block and body blocks of the reply, its lines ended by 0xE3.
  void expect_reply(const std::string& reply, const std::string& text) {
    const Sample& s = GetParam();
    ASSERT_EQ(reply.size() % 128, 0u);
    ASSERT_GE(reply.size(), 3u * 128);
    const std::string id(s.id);
    EXPECT_EQ(reply.substr(0, 128), id + std::string(128 - id.size(), ' '));
    const std::string header = reply.substr(128, 128);
    EXPECT_EQ(header.substr(21, 25).substr(0, std::strlen(s.sender)), s.sender);
    EXPECT_EQ(header.substr(46, 10), "Point User");
    EXPECT_EQ(header.substr(71, 4), "Re: ");
    EXPECT_EQ(std::atoi(header.substr(116, 6).c_str()), static_cast<int>(reply.size() / 128 - 1));
    std::string encoded = text;
    std::replace(encoded.begin(), encoded.end(), '\r', '\xE3');
    EXPECT_EQ(reply.substr(256, encoded.size()), encoded);
  }

  TempDir dir;
  std::string qwk;
};

TEST_P(MailRun, PacketInReplyOutPackedAndNothingLost) {
  const Sample& s = GetParam();
  const std::string rep = std::string(s.id) + ".REP";
  const std::string msg = std::string(s.id) + ".MSG";

  RunResult r = mail_run({"in", qwk});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("Total # of messages: 1\nErrors: 0\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "MESSAGES.DAT")) << "an imported packet must not be imported again";
  EXPECT_TRUE(fs::exists(dir / qwk));
  ASSERT_EQ(read_area((dir / s.area).string()).size(), 1u);

  const std::string text = "Thanks, it came through.\rPoint User\r";
  write_reply(text);
  r = mail_run({"out"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "mail-run: upload " + rep + "\n");
  EXPECT_FALSE(fs::exists(dir / msg)) << "a packed reply file is removed";
  ASSERT_EQ(listing(rep), msg + "\n");
  const std::string packed = read_file(dir / rep);
  expect_reply(unpacked(rep, msg), text);
  const auto stored = read_area((dir / s.area).string());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].header.attr & ATTR_SENT, 0u);

  // Nothing new: no reply file, and the .REP as it was.
  r = mail_run({"out"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_FALSE(fs::exists(dir / msg));
  EXPECT_EQ(read_file(dir / rep), packed);

  // A new reply while the .REP is not uploaded yet: it waits in the reply
  // file and the .REP stays whole; once the .REP is gone it is packed alone.
  const std::string second = "One more thing.\r";
  write_reply(second);
  r = mail_run({"out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("mail-run: " + rep + " is not uploaded yet"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / rep), packed);
  ASSERT_TRUE(fs::exists(dir / msg));
  fs::remove(dir / rep);
  r = mail_run({"out"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_FALSE(fs::exists(dir / msg));
  expect_reply(unpacked(rep, msg), second);
}

INSTANTIATE_TEST_SUITE_P(Samples, MailRun, ::testing::ValuesIn(SAMPLES),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

TEST(MailRunPacket, WithoutMessagesIsRefusedBeforeTheImport) {
  const std::string missing = missing_archiver();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  write_file(dir / "CONTROL.DAT", "nothing else\r\n");
  const std::string command = "cd " + quoted(dir.path()) + " && zip -q EMPTY.QWK CONTROL.DAT";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const RunResult r = mail_run(dir.path(), {"in", "EMPTY.QWK"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("mail-run: EMPTY.QWK holds no MESSAGES.DAT\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "MESSAGES.DAT"));
  EXPECT_FALSE(fs::exists(dir / "MESSAGES.DAT.part"));
}

}  // namespace
}  // namespace tobrane::test

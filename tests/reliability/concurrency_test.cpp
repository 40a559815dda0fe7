// Concurrent use of the same areas by real tobrane processes: two imports at
// once, an import appending while an export scans, and a header changed by
// another program while an export waits to mark it. Afterwards every area
// is valid, every message is there exactly once, in its packet's order, and
// UMSGIDs strictly rise in the raw index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/file.h"
#include "msgbase/squish_format.h"
#include "tests/msgbase/api_helpers.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_session.h"

namespace tobrane::test {
namespace {

// The texts of `all` that begin with prefix, in their order.
std::vector<std::string> with_prefix(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> picked;
  for (const std::string& text : all) {
    if (text.starts_with(prefix)) picked.push_back(text);
  }
  return picked;
}

class Concurrency : public ::testing::Test {
 protected:
  TempDir areas;
  TempDir first;
  TempDir second;
};

TEST_F(Concurrency, TwoImportsIntoTheSameAreasAtOnce) {
  // Neither area exists yet: the two runs race to create them as well. Short
  // runs of conferences make each run close and reopen its areas often.
  const std::string config = "1 " + (areas / "ONE").string() + " P\n2 " + (areas / "TWO").string() + " P\n";
  const ManyMessages a = many_messages("first", 1500, {1, 2}, 7);
  const ManyMessages b = many_messages("second", 1500, {2, 1}, 11);
  write_file(first / "Tobrane.Cfg", config);
  write_file(second / "Tobrane.Cfg", config);
  write_file(first / "MESSAGES.DAT", a.bytes);
  write_file(second / "MESSAGES.DAT", b.bytes);

  RunningTobrane run_a(first.path(), {"IN"});
  RunningTobrane run_b(second.path(), {"IN"});
  const RunResult result_a = run_a.wait();
  const RunResult result_b = run_b.wait();

  for (const RunResult* r : {&result_a, &result_b}) {
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("\n\nTotal # of messages: 1500\nErrors: 0\n"), std::string::npos) << r->err;
  }
  const auto a_texts = a.texts_by_conference(a.messages.size());
  const auto b_texts = b.texts_by_conference(b.messages.size());
  for (uint16_t conference : {1, 2}) {
    SCOPED_TRACE("area " + std::to_string(conference));
    const std::vector<std::string> texts = checked_texts((areas / (conference == 1 ? "ONE" : "TWO")).string());
    EXPECT_EQ(texts.size(), a_texts.at(conference).size() + b_texts.at(conference).size());
    EXPECT_EQ(with_prefix(texts, "first message "), a_texts.at(conference));
    EXPECT_EQ(with_prefix(texts, "second message "), b_texts.at(conference));
  }
}

TEST_F(Concurrency, AnImportAppendsWhileAnExportScans) {
  // The shared area starts with local replies waiting to go out.
  constexpr int REPLIES = 1500;
  const std::string shared = (areas / "SHARED").string();
  {
    AreaPtr area = open_area(test::session(), shared.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (int i = 0; i < REPLIES; ++i) {
      const std::string subject = "Reply " + std::to_string(i);
      ASSERT_EQ(append_message(*area, make_header("Sysop", "All", subject, ATTR_LOCAL), subject + "\r"), 0);
    }
  }
  const std::string config = "1 " + shared + " REPLY\n2 " + (areas / "OTHER").string() + " REPLY\n";
  write_file(first / "Tobrane.Cfg", config);
  write_file(second / "Tobrane.Cfg", config);
  const ManyMessages packet = many_messages("incoming", 1500, {1, 2}, 50);
  write_file(first / "MESSAGES.DAT", packet.bytes);

  RunningTobrane import(first.path(), {"IN"});
  RunningTobrane scan(second.path(), {"OUT"});
  const RunResult imported = import.wait();
  const RunResult exported = scan.wait();

  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_TRUE(exported.err.ends_with("\n\nMessages exported: " + std::to_string(REPLIES) + ", Errors: 0\n"))
      << exported.err;

  // Every reply once in the reply file, marked; every imported message once
  // behind them, in packet order, unmarked.
  const std::string reply = read_file(second / "REPLY.MSG");
  ASSERT_EQ(reply.size() % 128, 0u);
  std::vector<std::string> subjects;
  for (std::size_t at = 128; at + 128 <= reply.size();) {
    std::string subject = reply.substr(at + 71, 25);
    subject.erase(subject.find_last_not_of(' ') + 1);
    subjects.push_back(subject);
    at += std::stoul(reply.substr(at + 116, 6)) * 128;
  }
  std::vector<std::string> expected_subjects;
  for (int i = 0; i < REPLIES; ++i) expected_subjects.push_back("Reply " + std::to_string(i));
  EXPECT_EQ(subjects, expected_subjects);

  const auto incoming = packet.texts_by_conference(packet.messages.size());
  const std::vector<std::string> texts = checked_texts(shared);
  ASSERT_EQ(texts.size(), REPLIES + incoming.at(1).size());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + REPLIES, texts.end()), incoming.at(1));
  EXPECT_EQ(checked_texts((areas / "OTHER").string()), incoming.at(2));
  const std::vector<StoredMessage> stored = read_area(shared);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const uint32_t sent = stored[i].header.attr & (ATTR_SENT | ATTR_SCANNED);
    EXPECT_EQ(sent, i < REPLIES ? ATTR_SENT | ATTR_SCANNED : 0u) << "message " << i + 1;
  }

  // A second export finds nothing new: nothing goes out twice.
  const RunResult again = run_tobrane(second.path(), {"OUT"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.err.ends_with("\n\nMessages exported: 0, Errors: 0\n")) << again.err;
  EXPECT_EQ(read_file(second / "REPLY.MSG"), reply);
}

// Another program changes a message's header after the export read it and
// before the export marks it. The test holds the area's lock, as that program
// would: the export writes its reply, then waits for the lock to mark it; the
// change is made meanwhile. A changed attribute or field stays (the mark only
// adds its bits, 0x20000 and the UMSGID), and a message the other program
// marked sent itself is taken back out of the reply.
TEST_F(Concurrency, AHeaderChangedBetweenTheReadAndTheMarkIsKept) {
  struct Case {
    const char* name;
    uint32_t their_attr;
    uint32_t attr_after;
    std::size_t reply_messages;
    const char* their_subject = "Reply 0";  // as stored
  };
  const std::vector<Case> cases = {
      {"another attribute set", ATTR_LOCAL | squish::ATTR_READ | 0x20000000u,
       ATTR_LOCAL | squish::ATTR_READ | 0x20000000u | ATTR_SENT | ATTR_SCANNED, 1},
      {"marked sent by the other program", ATTR_LOCAL | ATTR_SENT, ATTR_LOCAL | ATTR_SENT, 0},
      {"the subject changed and 0x20000 dropped", ATTR_LOCAL, ATTR_LOCAL | ATTR_SENT | ATTR_SCANNED, 1, "Theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_area(dir / "area", {{ATTR_LOCAL, "Hello\r"}});
    write_file(dir / "Tobrane.Cfg", "1 area PKT\n");

    File data;
    ASSERT_TRUE(File::open((dir / "area.sqd").string(), File::Mode::read_write, &data).ok());
    ASSERT_TRUE(data.lock_first_byte().ok());
    RunningTobrane run(dir.path(), {"OUT"});
    // The reply holds the message once its blocks are written: the mark comes next.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!fs::exists(dir / "PKT.MSG") || fs::file_size(dir / "PKT.MSG") < 3 * 128) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Message 1's attributes: its frame follows the base header.
    uint8_t attr[4];
    for (int i = 0; i < 4; ++i) attr[i] = static_cast<uint8_t>(c.their_attr >> (8 * i));
    ASSERT_TRUE(data.write_at(256 + 28, attr, sizeof attr).ok());
    char subject[72] = {};
    std::memcpy(subject, c.their_subject, std::strlen(c.their_subject));
    ASSERT_TRUE(data.write_at(256 + 28 + 76, subject, sizeof subject).ok());
    data.unlock_first_byte();
    data.close();
    const RunResult result = run.wait();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("Messages exported: " + std::to_string(c.reply_messages) + ", Errors: 0\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(reply_messages(read_file(dir / "PKT.MSG")).size(), c.reply_messages);
    AreaPtr area = open_area(test::session(), (dir / "area").string().c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    MessageHeader header;
    ASSERT_TRUE(read_header(*area, 1, &header));
    EXPECT_EQ(header.attr & ~squish::ATTR_UMSGID_VALID, c.attr_after);
    EXPECT_STREQ(header.subject, c.their_subject);
    if (c.reply_messages == 1) {
      EXPECT_NE(header.attr & squish::ATTR_UMSGID_VALID, 0u);
      EXPECT_EQ(header.umsgid, 1u);
    }
    EXPECT_EQ(squish::check_area((dir / "area").string()).message(), "");
  }
}

}  // namespace
}  // namespace tobrane::test

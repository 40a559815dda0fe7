// Concurrent use of the same areas by real tobrane processes: two imports at
// once, an import appending while an export scans, two exports into one reply
// file at once, an area locked for good, and a header changed by another
// program while an export waits for the lock. Afterwards every area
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

#include "file/file.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/mail_fixtures.h"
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
      ASSERT_EQ(append_message(*area, make_header("Sysop", "All", subject, ATTR_LOCAL), subject + "\r"), StatusCode::ok);
    }
  }
  // The second area exists before both runs start: were the import to create
  // it, an export that got there first would rightly fail to open it.
  ASSERT_TRUE(open_area(test::session(), (areas / "OTHER").string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH));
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

// Two OUT at once in one directory, over a few hundred messages, several
// times: one waits for the other's reply file, or is refused without
// changing anything. Either way the reply holds every message once, whole,
// and every one is marked.
TEST_F(Concurrency, TwoExportsIntoOneReplyFileAtOnceSendEachMessageOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    std::vector<std::string> subjects;
    for (const char* name : {"ONE", "TWO"}) {
      AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
      ASSERT_TRUE(area);
      for (int i = 0; i < 300; ++i) {
        const std::string subject = std::string(name) + " " + std::to_string(i);
        subjects.push_back(subject);
        const std::string text = subject + "\r" + std::string(static_cast<std::size_t>(i * 37 % 900), 'x') + "\r";
        ASSERT_EQ(append_message(*area, make_header("Sysop", "All", subject, ATTR_LOCAL), text), StatusCode::ok);
      }
    }
    write_file(dir / "Tobrane.Cfg", "1 ONE REPLY\n2 TWO REPLY\n");

    RunningTobrane first_run(dir.path(), {"OUT"});
    RunningTobrane second_run(dir.path(), {"OUT"});
    int exported = 0;
    for (const RunResult& result : {first_run.wait(), second_run.wait()}) {
      if (result.exit_code == 2) {
        EXPECT_TRUE(result.err.ends_with("Fatal Error: Can't open REPLY.MSG\n")) << result.err;
        continue;
      }
      EXPECT_EQ(result.exit_code, 0) << result.err;
      const std::size_t at = result.err.find("Messages exported: ");
      ASSERT_NE(at, std::string::npos) << result.err;
      exported += std::stoi(result.err.substr(at + 19));
    }
    EXPECT_EQ(exported, 600);

    std::vector<std::string> in_reply;
    for (const std::string& m : reply_messages(read_file(dir / "REPLY.MSG"))) {
      std::string subject = m.substr(71, 25);
      subject.erase(subject.find_last_not_of(' ') + 1);
      in_reply.push_back(subject);
    }
    std::sort(in_reply.begin(), in_reply.end());
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(in_reply, subjects);
    for (const char* name : {"ONE", "TWO"}) {
      for (const StoredMessage& m : read_area((dir / name).string())) {
        EXPECT_EQ(m.header.attr & (ATTR_SENT | ATTR_SCANNED), ATTR_SENT | ATTR_SCANNED) << name;
      }
    }
    EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
  }
}

// An area another program keeps locked for good (the test holds its lock):
// the export waits for it once, leaves it as it is with one error, and
// exports the areas around it.
TEST_F(Concurrency, AnExportLeavesAnAreaLockedForGoodAfterOneWaitAndExportsTheOthers) {
  TempDir dir;
  for (const char* name : {"ONE", "LOCKED", "THREE"}) {
    AreaPtr area = open_area(test::session(), (dir / name).string().c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(append_message(*area, make_header("Sysop", "All", name + std::to_string(i), ATTR_LOCAL), "Hi\r"), StatusCode::ok);
    }
  }
  write_file(dir / "Tobrane.Cfg", "1 ONE REPLY\n2 LOCKED REPLY\n3 THREE REPLY\n");
  const std::string locked_data = read_file(dir / "LOCKED.sqd");
  SystemEnv other;  // the other program's
  File data;
  ASSERT_TRUE(File::open((dir / "LOCKED.sqd").string(), File::Mode::read_write, &data, nullptr, &other).ok());
  ASSERT_TRUE(data.lock_first_byte(LockKind::area).ok());

  const auto start = std::chrono::steady_clock::now();
  RunningTobrane run(dir.path(), {"OUT"});
  bool hung = false;
  // One lock wait is 10 s; one per message, as before, would be a minute.
  const RunResult result = run.wait_at_most(std::chrono::seconds(40), &hung);
  const auto took = std::chrono::steady_clock::now() - start;
  data.unlock_first_byte(LockKind::area);
  data.close();
  ASSERT_FALSE(hung) << result.err;

  std::string progress;
  for (int n = 1; n <= 6; ++n) progress += std::to_string(n) + "    \b\b\b\b\b";
  EXPECT_EQ(result.err, BANNER + "Area #1: 1-" + progress + "\n" + "Area #2: 1-1    \b\b\b\b\b" +
                            "Error: Can't mark message\n\n" + "Area #3: 1-" + progress + "\n" +
                            "\n\nMessages exported: 12, Errors: 1\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(read_file(dir / "LOCKED.sqd"), locked_data);
  EXPECT_EQ(read_file(dir / "REPLY.MSG").size(), 128u + 12 * 256);
  EXPECT_FALSE(fs::exists(dir / "REPLY.MSG.journal"));
}

// Another program changes a message's header after the export's first look
// at it, while the export waits for the area's lock to gather its group. The
// test holds the lock, as that program would, until the export has taken its
// reply file (its journal is there). The export reads the header again under
// the lock: a changed attribute stays, and a message the other program
// marked sent itself does not go out at all.
TEST_F(Concurrency, AHeaderChangedWhileTheExportWaitsForTheLockDecidesIt) {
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

    SystemEnv other;  // the other program's
    File data;
    ASSERT_TRUE(File::open((dir / "area.sqd").string(), File::Mode::read_write, &data, nullptr, &other).ok());
    ASSERT_TRUE(data.lock_first_byte(LockKind::area).ok());
    RunningTobrane run(dir.path(), {"OUT"});
    // The journal is made as the reply file is taken, just before the area's lock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(dir / "PKT.MSG.journal") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Message 1's attributes: its frame follows the base header.
    uint8_t attr[4];
    for (int i = 0; i < 4; ++i) attr[i] = static_cast<uint8_t>(c.their_attr >> (8 * i));
    ASSERT_TRUE(data.write_at(256 + 28, attr, sizeof attr).ok());
    char subject[72] = {};
    std::memcpy(subject, c.their_subject, std::strlen(c.their_subject));
    ASSERT_TRUE(data.write_at(256 + 28 + 76, subject, sizeof subject).ok());
    data.unlock_first_byte(LockKind::area);
    data.close();
    const RunResult result = run.wait();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("Messages exported: " + std::to_string(c.reply_messages) + ", Errors: 0\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(fs::exists(dir / "PKT.MSG") ? reply_messages(read_file(dir / "PKT.MSG")).size() : 0, c.reply_messages);
    EXPECT_FALSE(fs::exists(dir / "PKT.MSG.journal"));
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
    EXPECT_EQ(squish::check_area(test::env(), (dir / "area").string()).message(), "");
  }
}

}  // namespace
}  // namespace tobrane::test

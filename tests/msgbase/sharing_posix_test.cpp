// Sharing an area: two processes appending at once, another holder of the
// byte-0 lock, and another program changing the base under an open area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "msgbase/checker.h"
#include "msgbase/msgapi.h"
#include "msgbase/squish_format.h"
#include "tests/support/api_helpers.h"
#include "tests/support/header_rewriter.h"
#include "tests/support/squish_builder.h"
#include "tests/support/lock_holder_posix.h"
#include "tests/support/test_session.h"
#include "tests/support/test_support.h"

namespace tobrane {
namespace {

using test::append_message;
using test::LockHolder;
using test::make_header;
using test::read_file;
using test::read_text;
using test::write_file;

TEST(Sharing, TwoProcessesAppendingAtOnceLoseNothing) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  { ASSERT_TRUE(open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH)); }
  constexpr int PER_WRITER = 1000;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
      char go;
      if (!area || read(start[0], &go, 1) != 1) _exit(2);
      for (int i = 0; i < PER_WRITER; ++i) {
        const std::string from = w == 0 ? "writer A" : "writer B";
        if (append_message(*area, make_header(from, "All", std::to_string(i)), from + " " + std::to_string(i)) != StatusCode::ok) {
          _exit(3);
        }
      }
      _exit(0);
    }
  }
  ASSERT_EQ(write(start[1], "go", 2), 2);  // both start at once
  close(start[0]);
  close(start[1]);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  ASSERT_EQ(squish::check_area(test::env(), base).message(), "");
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->message_count, 2u * PER_WRITER);
  std::map<std::string, int> next;  // each writer's messages appear in its own order
  uint32_t last_umsgid = 0;
  int turns = 0;
  std::string previous_writer;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageHeader header;
    ASSERT_TRUE(test::read_header(*area, n, &header));
    turns += previous_writer != header.from;
    previous_writer = header.from;
    EXPECT_GT(header.umsgid, last_umsgid);
    last_umsgid = header.umsgid;
    EXPECT_EQ(header.subject, std::to_string(next[header.from]++));
    EXPECT_EQ(read_text(*area, n), std::string(header.from) + " " + header.subject + '\0');
  }
  EXPECT_EQ(next["writer A"], PER_WRITER);
  EXPECT_EQ(next["writer B"], PER_WRITER);
  RecordProperty("turns between writers", turns);  // shows how much the two overlapped
}

TEST(Sharing, ALockHeldTooLongFailsTheChangeAndChangesNothing) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  {
    AreaPtr first = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(first);
    ASSERT_EQ(append_message(*first, make_header("A", "B", "C"), "one"), StatusCode::ok);
  }
  const std::string data = read_file(dir / "area.sqd");
  const std::string index = read_file(dir / "area.sqi");
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  {
    LockWaitOverride short_wait(std::chrono::milliseconds(100));
    LockHolder holder(dir / "area.sqd");
    EXPECT_NE(append_message(*area, make_header("A", "B", "C"), "two"), StatusCode::ok);
    EXPECT_NE(set_high_water(*area, 1), StatusCode::ok);
    MessagePtr message = open_message(*area, OPEN_READ_WRITE, 1);  // reading needs no lock
    ASSERT_TRUE(message);
    MessageHeader header;
    ASSERT_EQ(read_message(*message, &header, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_NE(mark_message(*message, ATTR_SENT, 0, 0), StatusCode::ok);
  }
  EXPECT_EQ(read_file(dir / "area.sqd"), data);
  EXPECT_EQ(read_file(dir / "area.sqi"), index);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(append_message(*area, make_header("A", "B", "C"), "two"), StatusCode::ok);
}

// A group waits for the lock once: when it is not had in time, every message
// of the group fails with a result that says so, and nothing changed.
TEST(Sharing, ALockHeldTooLongFailsTheWholeGroup) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  const std::string data = read_file(dir / "area.sqd");
  const MessageHeader header = make_header("A", "B", "C");
  std::vector<StatusCode> results;
  {
    LockWaitOverride short_wait(std::chrono::milliseconds(100));
    LockHolder holder(dir / "area.sqd");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue_message(*area, &header, "queued", 7, 0, nullptr), StatusCode::ok);
    ASSERT_EQ(commit_messages(*area), StatusCode::ok);
    take_results(*area, results);
  }
  EXPECT_EQ(results, (std::vector<StatusCode>{StatusCode::busy, StatusCode::busy, StatusCode::busy}));
  EXPECT_EQ(read_file(dir / "area.sqd"), data);
  ASSERT_EQ(queue_message(*area, &header, "later", 6, 0, nullptr), StatusCode::ok);
  ASSERT_EQ(commit_messages(*area), StatusCode::ok);
  results.clear();
  take_results(*area, results);
  EXPECT_EQ(results, std::vector<StatusCode>{StatusCode::ok});
}

// A message too large for a group, queued once the lock is free again, is
// written, whatever an earlier group's results not yet taken say.
TEST(Sharing, AMessageTooLargeForAGroupTriesTheLockItself) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  const MessageHeader header = make_header("A", "B", "C");
  {
    LockWaitOverride short_wait(std::chrono::milliseconds(100));
    LockHolder holder(dir / "area.sqd");
    ASSERT_EQ(queue_message(*area, &header, "queued", 7, 0, nullptr), StatusCode::ok);
    ASSERT_EQ(commit_messages(*area), StatusCode::ok);
  }
  const std::string large(GROUP_MAX_BYTES, 'x');
  ASSERT_EQ(queue_message(*area, &header, large.c_str(), static_cast<uint32_t>(large.size() + 1), 0, nullptr), StatusCode::ok);
  std::vector<StatusCode> results;
  take_results(*area, results);
  EXPECT_EQ(results, (std::vector<StatusCode>{StatusCode::busy, StatusCode::ok}));
  EXPECT_EQ(area->message_count, 1u);
}

TEST(Sharing, AChangeWaitsForTheLockToBeReleased) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  LockHolder holder(dir / "area.sqd");
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.release();
  });
  EXPECT_EQ(append_message(*area, make_header("A", "B", "C"), "waited"), StatusCode::ok);
  releaser.join();
  EXPECT_EQ(area->message_count, 1u);
}

// Two open areas of one base in one process stand in for two programs: each
// sees the other's appends through the header it re-reads under the lock.
TEST(Sharing, AnOpenAreaFollowsAppendsOfAnotherWriter) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr first = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  AreaPtr second = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(append_message(*first, make_header("1", "B", "C"), "from first"), StatusCode::ok);
  EXPECT_EQ(read_text(*first, 1), std::string("from first\0", 11));  // loads first's numbering
  ASSERT_EQ(append_message(*second, make_header("2", "B", "C"), "from second"), StatusCode::ok);
  EXPECT_EQ(second->message_count, 2u);
  ASSERT_EQ(append_message(*first, make_header("1", "B", "C"), "first again"), StatusCode::ok);
  EXPECT_EQ(first->message_count, 3u);
  EXPECT_EQ(read_text(*first, 2), std::string("from second\0", 12));
  EXPECT_EQ(read_text(*first, 3), std::string("first again\0", 12));
  ASSERT_EQ(set_high_water(*second, 2), StatusCode::ok);
  EXPECT_EQ(get_high_water(*first), 2u);
  EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*first, 3, &header));
  EXPECT_EQ(header.umsgid, 3u);
}

// Another program deletes message 1 and so renumbers the base while we hold it
// open. Our numbers keep meaning the messages they meant when we read them.
TEST(Sharing, ARenumberedBaseIsChangedOnlyWhereOurMessageStillIs) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  test::SquishBuilder before;
  before.message(test::with_text("one", 1)).message(test::with_text("two", 2)).message(test::with_text("three", 3));
  before.write(base);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  MessagePtr third = open_message(*area, OPEN_READ_WRITE, 3);
  MessagePtr first = open_message(*area, OPEN_READ_WRITE, 1);
  ASSERT_TRUE(third && first);

  // The other program's result: message 1 gone, its frame on the free chain.
  test::SquishBuilder after;
  after.free_frame(238 + 3).message(test::with_text("two", 2)).message(test::with_text("three", 3)).uid(4);
  after.write(base);
  ASSERT_EQ(after.message_offset(2), before.message_offset(3));

  // Our number 3 still means "three", UMSGID 3, now number 2 of the file.
  ASSERT_EQ(set_high_water(*area, 3), StatusCode::ok);

  // Our own append now numbers the area afresh: 1 "two", 2 "three", 3 ours.
  ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "ours"), StatusCode::ok);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(read_text(*area, 3), std::string("ours\0", 5));

  MessageHeader header;
  ASSERT_EQ(read_message(*third, &header, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(mark_message(*third, ATTR_SENT | squish::ATTR_READ, 0, 0), StatusCode::ok);
  const std::string index = read_file(dir / "area.sqi");
  EXPECT_NE(test::get_le32(index, 20) & 0x80000000u, 0u);  // the hash of "three", now record 2
  EXPECT_EQ(test::get_le32(index, 32) & 0x80000000u, 0u);  // not of ours
  EXPECT_NE(mark_message(*first, ATTR_SENT | squish::ATTR_READ, 0, 0), StatusCode::ok);  // deleted meanwhile

  third.reset();
  first.reset();
  area.reset();
  EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
  AreaPtr fresh = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(get_high_water(*fresh), 2u);
  ASSERT_TRUE(test::read_header(*fresh, 2, &header));
  EXPECT_NE(header.attr & ATTR_SENT, 0u);
  EXPECT_EQ(test::get_le32(read_file(dir / "area.sqd"), after.free_offset(1) + 24) & 0xFFFF, 1u);
}

// Another program changes a header between our read and our mark: the mark
// adds its bits to the header as stored then, and leaves a message alone that
// the other program marked sent itself.
// Another program deletes messages of a base far larger than the part of its
// index held in memory while we scan it: the scan goes on from the messages
// it read by their UMSGIDs, so that it meets every message still there once,
// in order, and none twice.
TEST(Sharing, AScanOfALargeBaseRenumberedMeanwhileMeetsEveryMessageOnce) {
  constexpr uint32_t MESSAGES = 12000;
  const auto text_of = [](uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n));
    return std::string(text);
  };
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  test::SquishBuilder before;
  for (uint32_t n = 1; n <= MESSAGES; ++n) before.message(test::with_text(text_of(n), n));
  before.write(base);
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  std::vector<uint32_t> met;
  const auto scan = [&](uint32_t from, uint32_t to) {
    for (uint32_t n = from; n <= to; ++n) {
      MessageHeader header;
      if (test::read_header(*area, n, &header)) met.push_back(header.umsgid);
    }
  };
  scan(1, 100);

  // Messages 50 (already met) and 7000 (not yet) deleted, their frames free:
  // every other message stays where it was, one or two records lower.
  test::SquishBuilder after;
  for (uint32_t n = 1; n <= MESSAGES; ++n) {
    if (n == 50 || n == 7000) {
      after.free_frame(238 + 6);
    } else {
      after.message(test::with_text(text_of(n), n));
    }
  }
  after.uid(MESSAGES + 1).write(base);
  ASSERT_EQ(after.message_offset(MESSAGES - 2), before.message_offset(MESSAGES));
  scan(101, area->message_count);

  std::vector<uint32_t> expected;
  for (uint32_t n = 1; n <= MESSAGES; ++n) {
    if (n != 7000) expected.push_back(n);
  }
  EXPECT_EQ(met, expected);
}

TEST(Sharing, AMarkAddsItsBitsToTheHeaderAsStoredAtThatMoment) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr ours = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(ours);
  for (const char* subject : {"one", "two"}) {
    ASSERT_EQ(append_message(*ours, make_header("A", "B", subject, ATTR_LOCAL), "text"), StatusCode::ok);
  }
  MessagePtr first = open_message(*ours, OPEN_READ_WRITE, 1);
  MessagePtr second = open_message(*ours, OPEN_READ_WRITE, 2);
  ASSERT_TRUE(first && second);

  // Another program changes both headers, bits and a subject.
  const std::vector<std::pair<uint32_t, uint32_t>> changes = {
      {1, ATTR_LOCAL | squish::ATTR_READ | 0x20000000u | squish::ATTR_UMSGID_VALID},
      {2, ATTR_LOCAL | ATTR_SENT | squish::ATTR_UMSGID_VALID}};
  for (const auto& [number, attr] : changes) {
    const uint32_t stored = attr;  // clang 14 does not capture structured bindings
    const Status rewritten = test::rewrite_header(base, number, [&](MessageHeader& header) {
      header.attr = stored;
      test::set_field(header.subject, "changed elsewhere");
    });
    ASSERT_EQ(rewritten.code(), StatusCode::ok) << rewritten.message();
  }
  const std::string index_before = read_file(dir / "area.sqi");

  EXPECT_EQ(mark_message(*first, ATTR_SENT | ATTR_SCANNED, ATTR_LOCAL, ATTR_SENT | ATTR_SCANNED), StatusCode::ok);
  const std::string data_before = read_file(dir / "area.sqd");
  EXPECT_EQ(mark_message(*second, ATTR_SENT | ATTR_SCANNED, ATTR_LOCAL, ATTR_SENT | ATTR_SCANNED), StatusCode::not_selected);
  EXPECT_EQ(read_file(dir / "area.sqd"), data_before);
  EXPECT_EQ(read_file(dir / "area.sqi"), index_before);  // the read bit's hash stays

  MessageHeader header;
  ASSERT_EQ(read_message(*first, &header, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(header.attr, ATTR_LOCAL | squish::ATTR_READ | 0x20000000u | ATTR_SENT | ATTR_SCANNED |
                             squish::ATTR_UMSGID_VALID);
  first.reset();
  second.reset();
  ours.reset();
  AreaPtr fresh = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(fresh);
  MessageHeader stored;
  ASSERT_TRUE(test::read_header(*fresh, 1, &stored));
  EXPECT_EQ(stored.attr, header.attr);
  EXPECT_STREQ(stored.subject, "changed elsewhere");
  ASSERT_TRUE(test::read_header(*fresh, 2, &stored));
  EXPECT_EQ(stored.attr, ATTR_LOCAL | ATTR_SENT | squish::ATTR_UMSGID_VALID);

  // A bit that changes the index hash updates it too.
  MessagePtr second_again = open_message(*fresh, OPEN_READ_WRITE, 2);
  ASSERT_TRUE(second_again);
  EXPECT_EQ(mark_message(*second_again, squish::ATTR_READ, 0, 0), StatusCode::ok);
  EXPECT_NE(test::get_le32(read_file(dir / "area.sqi"), 12 + 8) & squish::INDEX_HASH_READ, 0u);
  EXPECT_EQ(squish::check_area(test::env(), base).message(), "");
}

// The export's hold of an area's lock: another process stays out across the
// reads and marks made under it, and headers are read from the file, not
// from what was read ahead before the lock.
TEST(Sharing, AHeldLockKeepsOthersOutAndItsReadsComeFromTheFile) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr ours = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(ours);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(append_message(*ours, make_header("A", "B", text, ATTR_LOCAL), text), StatusCode::ok);
  }
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*ours, 1, &header));  // reads 2 and 3 ahead
  {
    AreaPtr other = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
    ASSERT_TRUE(other);
    MessagePtr theirs = open_message(*other, OPEN_READ_WRITE, 2);
    ASSERT_TRUE(theirs);
    ASSERT_EQ(read_message(*theirs, &header, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(mark_message(*theirs, ATTR_SENT, 0, 0), StatusCode::ok);
  }

  ASSERT_EQ(lock_area(*ours), StatusCode::ok);
  EXPECT_THROW(LockHolder(dir / "area.sqd"), std::runtime_error);
  ASSERT_TRUE(test::read_header(*ours, 2, &header));
  EXPECT_NE(header.attr & ATTR_SENT, 0u) << "a header read ahead before the lock was used";
  MessagePtr third = open_message(*ours, OPEN_READ_WRITE, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(mark_message(*third, ATTR_SENT | ATTR_SCANNED, ATTR_LOCAL, ATTR_SENT | ATTR_SCANNED), StatusCode::ok);
  EXPECT_THROW(LockHolder(dir / "area.sqd"), std::runtime_error) << "the mark let the lock go";
  EXPECT_EQ(find_message(*ours, get_umsgid(*third)), 3u);
  EXPECT_EQ(find_message(*ours, get_umsgid(*third) + 100), 0u);
  unlock_area(*ours);
  EXPECT_EQ(sync_area(*ours), StatusCode::ok);  // never under the lock
  { LockHolder free_again(dir / "area.sqd"); }

  LockWaitOverride short_wait(std::chrono::milliseconds(100));
  LockHolder holder(dir / "area.sqd");
  EXPECT_EQ(lock_area(*ours), StatusCode::busy);
}

// Another writer that puts its base header down before its index record: an
// open in between waits for its lock and reads the base again, rather than
// calling the area broken.
TEST(Sharing, ABaseHeaderAheadOfItsIndexIsReadAgainUnderTheLock) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  {
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(append_message(*area, make_header("A", "B", "C"), "text"), StatusCode::ok);
  }
  const std::string index = read_file(dir / "area.sqi");
  write_file(dir / "area.sqi", index.substr(0, 2 * 12));  // its third record not written yet

  LockHolder writer(dir / "area.sqd");
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_file(dir / "area.sqi", index);
    writer.release();
  });
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  finish.join();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(read_text(*area, 3), std::string("text\0", 5));

  // A base that stays that way under the lock is broken.
  area.reset();
  write_file(dir / "area.sqi", index.substr(0, 2 * 12));
  EXPECT_FALSE(open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH));
}

// A scan of messages that lie one after the other reads the .sqd in large
// pieces rather than once per message.
TEST(ReadAhead, AScanReadsTheDataFileInLargePieces) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  {
    AreaPtr area = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
    ASSERT_TRUE(area);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(append_message(*area, make_header("A", "B", std::to_string(i)), std::string(100, 'x')), StatusCode::ok);
    }
  }
  AreaPtr area = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(area);
  FaultInjector counting(FaultPlan{});
  for (uint32_t n = 1; n <= 200; ++n) {
    MessageHeader header;
    ASSERT_TRUE(test::read_header(*area, n, &header));
    ASSERT_EQ(header.subject, std::to_string(n - 1));
  }
  EXPECT_LT(counting.reads(), 10u);  // the header, the index, a few pieces of the .sqd
}

// What another program changes shows when the scan comes back to it (bytes
// read ahead serve one pass forward only); what this area changes shows at
// once.
TEST(ReadAhead, ChangedHeadersAreReadAfresh) {
  test::TempDir dir;
  const std::string base = (dir / "area").string();
  AreaPtr ours = open_area(test::session(), base.c_str(), AREA_CREATE_IF_NEEDED, AREA_TYPE_SQUISH);
  ASSERT_TRUE(ours);
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(append_message(*ours, make_header("A", "B", text), text), StatusCode::ok);
  AreaPtr other = open_area(test::session(), base.c_str(), AREA_NORMAL, AREA_TYPE_SQUISH);
  ASSERT_TRUE(other);
  MessageHeader header;
  ASSERT_TRUE(test::read_header(*ours, 1, &header));  // reads 2 and 3 ahead

  const auto mark = [](AreaHandle& area, uint32_t n, uint32_t attr) {
    MessagePtr message = open_message(area, OPEN_READ_WRITE, n);
    MessageHeader h;
    ASSERT_TRUE(message);
    ASSERT_EQ(read_message(*message, &h, 0, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(mark_message(*message, attr, 0, 0), StatusCode::ok);
  };
  mark(*other, 2, ATTR_SENT);
  ASSERT_TRUE(test::read_header(*ours, 2, &header));  // the same pass: as read a moment ago
  EXPECT_EQ(header.attr & ATTR_SENT, 0u);
  ASSERT_TRUE(test::read_header(*ours, 1, &header));  // back: a new pass reads afresh
  ASSERT_TRUE(test::read_header(*ours, 2, &header));
  EXPECT_NE(header.attr & ATTR_SENT, 0u);
  mark(*ours, 3, ATTR_SCANNED);
  ASSERT_TRUE(test::read_header(*ours, 3, &header));
  EXPECT_NE(header.attr & ATTR_SCANNED, 0u);
}

}  // namespace
}  // namespace tobrane

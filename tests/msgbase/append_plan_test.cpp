// The plan of an append commit, without files: where a batch's frames and
// index records go behind the base as read, how they link, which UMSGIDs
// they get, the base header that commits them, and the batches an area
// cannot take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/little_endian.h"
#include "msgbase/append_batch.h"
#include "msgbase/append_commit.h"
#include "tests/support/api_helpers.h"

namespace tobrane::squish {
namespace {

// The size of a frame without control information, as fill() makes them: both headers plus the
// text.
constexpr std::size_t FRAME_OF_TEXT_5 = FRAME_AND_HEADER + 5;

// A batch of count messages with a 5-byte text each.
void fill(AppendBatch& batch, std::size_t count) {
  static const uint8_t text[5] = {'h', 'e', 'l', 'l', 'o'};
  const MessageHeader header = test::make_header("From", "To", "Subject");
  batch.reserve(count * FRAME_OF_TEXT_5, count);
  for (std::size_t i = 0; i < count; ++i) batch.add(NewMessage{&header, nullptr, 0, text, 5});
}

TEST(AppendPlan, FramesGoBehindTheBaseLinkedInOrderWithRisingUmsgids) {
  BaseHeader old;
  // Three messages, the last frame at 900 and the free end at 1000: the expected values below are
  // counted on from here.
  old.num_msg = 3;
  old.high_msg = 3;
  old.uid = 7;  // above the last record's UMSGID, which the plan also heeds
  old.begin_frame = 256;
  old.last_frame = 900;
  old.end_frame = 1000;
  AppendBatch batch;
  fill(batch, 2);
  std::vector<uint8_t> records;
  AppendPlan plan;
  // The 5 is the last record's UMSGID. The header's uid of 7 is higher, so numbering starts at 7.
  ASSERT_TRUE(plan_append("area", old, 5, batch, &records, &plan).ok());

  const uint32_t second_at = 1000 + FRAME_OF_TEXT_5;
  EXPECT_EQ(plan.first_at, 1000u);
  // The new records go directly behind the three that the index already holds.
  EXPECT_EQ(plan.record_at, 3u * INDEX_RECORD_SIZE);
  ASSERT_EQ(records.size(), 2 * INDEX_RECORD_SIZE);
  const IndexRecord first = decode_index_record(records.data());
  const IndexRecord second = decode_index_record(records.data() + INDEX_RECORD_SIZE);
  EXPECT_EQ(first.ofs, 1000u);
  EXPECT_EQ(first.umsgid, 7u);
  EXPECT_EQ(second.ofs, second_at);
  EXPECT_EQ(second.umsgid, 8u);

  // The plan writes the links into the heads held by the batch itself, so they are read back from
  // there and not from the plan.
  const FrameHeader head1 = decode_frame_header(batch.head(batch.entries()[0]));
  const FrameHeader head2 = decode_frame_header(batch.head(batch.entries()[1]));
  // The first new frame points back to the old last frame, the second to the first, and a
  // next_frame of 0 ends the chain.
  EXPECT_EQ(head1.prev_frame, 900u);
  EXPECT_EQ(head1.next_frame, second_at);
  EXPECT_EQ(head2.prev_frame, 1000u);
  EXPECT_EQ(head2.next_frame, 0u);
  // The UMSGID is also kept in the message header and must agree with the index record.
  EXPECT_EQ(get_u32(batch.head(batch.entries()[1]) + FRAME_HEADER_SIZE + message_header_offset::UMSGID), 8u);

  EXPECT_EQ(plan.next.num_msg, 5u);
  EXPECT_EQ(plan.next.high_msg, 5u);
  // The uid names the next free UMSGID: 7 and 8 are taken, so 9 is left.
  EXPECT_EQ(plan.next.uid, 9u);
  EXPECT_EQ(plan.next.begin_frame, 256u);
  EXPECT_EQ(plan.next.last_frame, second_at);
  EXPECT_EQ(plan.next.end_frame, second_at + FRAME_OF_TEXT_5);
  // next_bytes must be the encoded form of plan.next, so decoding it gives the same values back.
  BaseHeader encoded = decode_base_header(plan.next_bytes.data());
  EXPECT_EQ(encoded.end_frame, plan.next.end_frame);
  EXPECT_EQ(encoded.uid, plan.next.uid);
}

TEST(AppendPlan, AnEmptyAreaBeginsItsChainWithTheFirstFrameAndItsUmsgidsAtOne) {
  BaseHeader old;
  // With a uid of 0 and no last record the first message still gets 1, so 0 is not handed out as a
  // UMSGID.
  old.uid = 0;
  AppendBatch batch;
  fill(batch, 1);
  std::vector<uint8_t> records;
  AppendPlan plan;
  ASSERT_TRUE(plan_append("area", old, 0, batch, &records, &plan).ok());
  // With no frame before it, the only new frame is both first and last in the chain, directly
  // behind the base header.
  EXPECT_EQ(plan.next.begin_frame, BASE_HEADER_SIZE);
  EXPECT_EQ(plan.next.last_frame, BASE_HEADER_SIZE);
  EXPECT_EQ(decode_index_record(records.data()).umsgid, 1u);
  EXPECT_EQ(decode_frame_header(batch.head(batch.entries()[0])).prev_frame, 0u);
  EXPECT_EQ(plan.next.uid, 2u);
}

TEST(AppendPlan, ABatchTheAreaCannotTakeIsRefused) {
  struct Case {
    const char* name;
    uint32_t num_msg;
    uint32_t uid;
    uint32_t end_frame;
    const char* message;
  };
  // Each case brings one value to its limit and keeps the others harmless. Two messages on top of
  // UINT32_MAX - 1 overflow the count, two UMSGIDs from there leave no next uid, and the last
  // end_frame has room for exactly one of the two frames.
  const Case cases[] = {
      {"messages", UINT32_MAX - 1, 5, 1000, "area holds all the messages it can"},
      {"UMSGIDs", 3, UINT32_MAX - 1, 1000, "area has run out of UMSGIDs"},
      {"4 GiB", 3, 5, static_cast<uint32_t>(MAX_DATA_FILE_SIZE - FRAME_OF_TEXT_5), "area.sqd would pass 4 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseHeader old;
    old.num_msg = c.num_msg;
    old.uid = c.uid;
    old.begin_frame = 256;
    old.last_frame = 256;
    old.end_frame = c.end_frame;
    AppendBatch batch;
    fill(batch, 2);
    std::vector<uint8_t> records;
    AppendPlan plan;
    const Status status = plan_append("area", old, 4, batch, &records, &plan);
    // The three refusals share one code, so only the text shows which limit was hit.
    EXPECT_EQ(status.code(), StatusCode::too_large);
    EXPECT_EQ(status.message(), c.message);
  }
}

}  // namespace
}  // namespace tobrane::squish

// What the import's unit tests share: a header block of a chosen conference,
// and the Message-API open around a temporary directory for the areas.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "msgbase/msgapi.h"
#include "qwk/fields.h"
#include "tests/support/qwk_packet.h"
#include "tests/support/test_support.h"

namespace tobrane::test {

inline QwkHeader header_in(uint16_t conference) {
  QwkMessageFields fields;
  fields.conference = conference;
  const std::string bytes = qwk_header_block(fields);
  QwkHeader header;
  std::memcpy(header.block.data(), bytes.data(), header.block.size());
  return header;
}

class ImportFixture : public ::testing::Test {
 protected:
  std::string base(const std::string& name) { return (dir / name).string(); }

  TempDir dir;
};

}  // namespace tobrane::test

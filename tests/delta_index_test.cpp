// The delta index has one writer and one reader: what the publisher's tool writes, the launcher
// reads back as the same index, and nothing looser.

#include <gtest/gtest.h>

#include <string>

#include "product/delta_index.hpp"

namespace meridane {
namespace {

DescribedFile file(const std::string& name, std::uint64_t size, char digit) {
  return {"https://service.example/downloads/torvane/" + name, size, std::string(64, digit)};
}

TEST(DeltaIndexFormat, WhatTheWriterWritesTheReaderReadsBackEqual) {
  const DeltaIndex indexes[] = {
      {"1.4.0", file("1.4.0/files.json.zst", 713, 'a'), {}},
      {"1.4.0",
       file("1.4.0/files.json.zst", 713, 'a'),
       {{"1.3.0", file("1.3.0/files.json.zst", 700, 'b'), file("1.4.0/from-1.3.0.patch", 0, 'c')},
        {"1.2.0", file("1.2.0/files.json.zst", UINT64_MAX, 'd'),
         file("1.4.0/from-1.2.0.patch", 605, 'e')}}},
  };
  for (const DeltaIndex& index : indexes) {
    const std::string text = delta_index_text(index);
    const auto read = parse_delta_index(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    EXPECT_EQ(*read, index);
    EXPECT_EQ(read->from("1.2.0"), index.patches.empty() ? nullptr : &read->patches.back());
  }
}

// A digest in capitals or of another length is no digest the download could compare against.
TEST(DeltaIndexFormat, ADigestIsSixtyFourLowerCaseHexDigits) {
  for (const std::string& digest : {std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
    DeltaIndex index{"1.4.0", file("files.json.zst", 1, 'a'), {}};
    index.files.sha256 = digest;
    EXPECT_FALSE(parse_delta_index(delta_index_text(index))) << digest;
  }
}

}  // namespace
}  // namespace meridane

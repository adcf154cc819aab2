/*
 * Pins the catalogue's lookups by app id: the bundle folder, which fails for an unknown id, and
 * the data folders, which come back empty instead.
 */
#include "product/catalogue.hpp"

#include <gtest/gtest.h>

namespace meridane {
namespace {

TEST(Catalogue, RefusesIdsOutsideTheSuiteVerbatim) {
  // Near misses in case, white space and line ending show that the id is matched exactly, and the
  // error repeats it unaltered.
  for (std::string_view id : {"Torvane", " torvane", "launcher", "", "torvane\n"}) {
    auto r = get_app_folder_name(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Unknown app_id: " + std::string(id));
  }
}

TEST(Catalogue, BundleFolders) {
  EXPECT_EQ(*get_app_folder_name("torvane"), "Torvane.app");
  EXPECT_EQ(*get_app_folder_name("brisnel"), "Brisnel.app");
  EXPECT_EQ(*get_app_folder_name("quilmet"), "Quilmet.app");
}

TEST(Catalogue, DataFoldersInRemovalOrder) {
  const auto brisnel = app_data_folders("brisnel");
  // Vectors compare element by element, so a changed order fails just as a missing folder does.
  const std::vector<std::filesystem::path> expected{
      "Library/Application Support/Brisnel",
      "Library/Application Support/brisnel",
      "Library/Caches/Brisnel",
      "Library/Caches/com.brisnel.app",
      "Library/Saved Application State/com.brisnel.app.savedState",
      "Library/WebKit/com.brisnel.app",
  };
  EXPECT_EQ(brisnel.folders, expected);
  EXPECT_EQ(brisnel.preferences_file, "Library/Preferences/com.brisnel.app.plist");

  // "quilmet" has a bundle but no data folders; the other two are not ids at all.
  for (std::string_view none : {"quilmet", "launcher", "Brisnel"}) {
    const auto set = app_data_folders(none);
    EXPECT_TRUE(set.folders.empty()) << none;
    EXPECT_FALSE(set.preferences_file) << none;
  }
}

}  // namespace
}  // namespace meridane

// Reading the compositor's cursor metadata: position, a new picture in one of
// the 32-bit formats, a hidden cursor, and offsets and sizes that do not fit
// the metadata they come in (read as no picture, never past its end). And
// its damage metadata: the rows it says it redrew.

#include "platform/wayland/pipewire_wayland.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvane::platform::wayland {
namespace {

struct Meta {
  std::vector<std::uint64_t> storage;  // aligned as the compositor's metadata is
  std::size_t size = 0;
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(storage.data()); }
};

// A cursor at (10, 20) with hotspot (1, 2) and, unless `format` is 0, a
// width x height bitmap whose pixels are the bytes `pixel`.
Meta cursorMeta(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
  Meta m;
  const std::size_t bitmapAt = sizeof(spa_meta_cursor);
  const std::size_t pixelsAt = sizeof(spa_meta_bitmap);
  m.size = bitmapAt + pixelsAt + std::size_t{width} * height * 4;
  m.storage.resize(m.size / 8 + 2);
  auto* cursor = reinterpret_cast<spa_meta_cursor*>(m.bytes());
  cursor->id = 1;
  cursor->position = {10, 20};
  cursor->hotspot = {1, 2};
  cursor->bitmap_offset = static_cast<std::uint32_t>(bitmapAt);
  auto* bitmap = reinterpret_cast<spa_meta_bitmap*>(m.bytes() + bitmapAt);
  bitmap->format = format;
  bitmap->size = {width, height};
  bitmap->stride = static_cast<std::int32_t>(width * 4);
  bitmap->offset = static_cast<std::uint32_t>(pixelsAt);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::memcpy(m.bytes() + bitmapAt + pixelsAt + i * 4, pixel.data(), 4);
  }
  return m;
}

TEST(WaylandCursorMeta, PicturesInEachFormatBecomePremultipliedArgb) {
  struct Case {
    const char* name;
    std::uint32_t format;
    std::array<std::uint8_t, 4> bytes;
    std::optional<std::uint32_t> argb;
  };
  for (const Case& c : std::vector<Case>{
           {"RGBA", SPA_VIDEO_FORMAT_RGBA, {0x11, 0x22, 0x33, 0x44}, 0x44112233},
           {"BGRA", SPA_VIDEO_FORMAT_BGRA, {0x33, 0x22, 0x11, 0x44}, 0x44112233},
           {"ARGB", SPA_VIDEO_FORMAT_ARGB, {0x44, 0x11, 0x22, 0x33}, 0x44112233},
           {"ABGR", SPA_VIDEO_FORMAT_ABGR, {0x44, 0x33, 0x22, 0x11}, 0x44112233},
           {"a format without alpha is no picture", SPA_VIDEO_FORMAT_RGB, {1, 2, 3, 4}, std::nullopt},
       }) {
    Meta m = cursorMeta(c.format, 3, 2, c.bytes);
    CursorUpdate u = readCursorMeta(m.bytes(), m.size);
    ASSERT_TRUE(u.valid) << c.name;
    EXPECT_EQ(std::tie(u.x, u.y), std::make_tuple(10, 20)) << c.name;
    EXPECT_FALSE(u.hidden) << c.name;
    if (!c.argb) {
      EXPECT_FALSE(u.bitmap) << c.name;
      continue;
    }
    ASSERT_TRUE(u.bitmap) << c.name;
    EXPECT_EQ(std::tie(u.bitmap->width, u.bitmap->height, u.bitmap->xhot, u.bitmap->yhot),
              std::make_tuple(3u, 2u, 1, 2))
        << c.name;
    EXPECT_EQ(u.bitmap->argb, std::vector<std::uint32_t>(6, *c.argb)) << c.name;
  }
}

TEST(WaylandCursorMeta, PositionOnlyHiddenAndMetadataThatDoesNotFit) {
  {
    Meta m = cursorMeta(SPA_VIDEO_FORMAT_RGBA, 2, 2, {1, 2, 3, 4});
    reinterpret_cast<spa_meta_cursor*>(m.bytes())->id = 0;
    EXPECT_FALSE(readCursorMeta(m.bytes(), m.size).valid) << "id 0 says nothing about the cursor";
    EXPECT_FALSE(readCursorMeta(nullptr, m.size).valid);
    EXPECT_FALSE(readCursorMeta(m.bytes(), sizeof(spa_meta_cursor) - 1).valid) << "shorter than its header";
  }
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
    bool hidden;
  };
  for (const Case& c : std::vector<Case>{
           {"no bitmap offset: position only", [](Meta& m) {
              reinterpret_cast<spa_meta_cursor*>(m.bytes())->bitmap_offset = 0;
            }, false},
           {"a bitmap without a format: no new picture", [](Meta& m) {
              reinterpret_cast<spa_meta_bitmap*>(m.bytes() + sizeof(spa_meta_cursor))->format = 0;
            }, false},
           {"a bitmap without pixels: hidden", [](Meta& m) {
              reinterpret_cast<spa_meta_bitmap*>(m.bytes() + sizeof(spa_meta_cursor))->offset = 0;
            }, true},
           {"a bitmap header past the end", [](Meta& m) {
              reinterpret_cast<spa_meta_cursor*>(m.bytes())->bitmap_offset = 0xfffffff0u;
            }, false},
           {"pixels past the end", [](Meta& m) { m.size -= 1; }, false},
           {"pixel offset past the end", [](Meta& m) {
              reinterpret_cast<spa_meta_bitmap*>(m.bytes() + sizeof(spa_meta_cursor))->offset = 0xffffff00u;
            }, false},
           {"a stride shorter than a row", [](Meta& m) {
              reinterpret_cast<spa_meta_bitmap*>(m.bytes() + sizeof(spa_meta_cursor))->stride = 4;
            }, false},
           {"larger than any cursor", [](Meta& m) {
              auto* b = reinterpret_cast<spa_meta_bitmap*>(m.bytes() + sizeof(spa_meta_cursor));
              b->size = {5000, 5000};
              b->stride = 0;
            }, false},
       }) {
    Meta m = cursorMeta(SPA_VIDEO_FORMAT_RGBA, 2, 2, {1, 2, 3, 4});
    c.change(m);
    CursorUpdate u = readCursorMeta(m.bytes(), m.size);
    EXPECT_TRUE(u.valid) << c.name;
    EXPECT_EQ(u.x, 10) << c.name;
    EXPECT_FALSE(u.bitmap) << c.name;
    EXPECT_EQ(u.hidden, c.hidden) << c.name;
  }
}

// Regions to rows of a 100-row picture: clipped to it, merged, ended by the
// first empty region or the end of the metadata; no region at all says
// nothing.
TEST(WaylandDamageMeta, RegionsBecomeTheRedrawnRows) {
  struct Region {
    int x, y;
    std::uint32_t width, height;
  };
  struct Case {
    const char* what;
    std::vector<Region> regions;
    std::size_t room;  // regions the metadata has room for
    std::optional<std::vector<RowSpan>> rows;
  };
  const std::vector<Case> cases{
      {"one region", {{5, 10, 20, 4}}, 4, std::vector<RowSpan>{{10, 14}}},
      {"two apart, out of order", {{0, 60, 1, 10}, {0, 0, 1, 5}}, 4, std::vector<RowSpan>{{0, 5}, {60, 70}}},
      {"overlapping and touching merge", {{0, 10, 1, 10}, {0, 15, 1, 10}, {0, 25, 1, 5}}, 4,
       std::vector<RowSpan>{{10, 30}}},
      {"clipped to the picture", {{0, -5, 1, 10}, {0, 95, 1, 50}}, 4, std::vector<RowSpan>{{0, 5}, {95, 100}}},
      {"wholly outside: nothing redrawn here", {{0, 100, 1, 10}, {0, -20, 1, 10}}, 4, std::vector<RowSpan>{}},
      {"ended by an empty region", {{0, 10, 1, 2}, {0, 0, 0, 0}, {0, 50, 1, 2}}, 4, std::vector<RowSpan>{{10, 12}}},
      {"a region of no height ends it too", {{0, 10, 1, 2}, {0, 50, 5, 0}}, 4, std::vector<RowSpan>{{10, 12}}},
      {"only as many as fit", {{0, 10, 1, 2}, {0, 50, 1, 2}}, 1, std::vector<RowSpan>{{10, 12}}},
      {"no region: it does not say", {}, 4, std::nullopt},
      {"an empty first region: it does not say", {{0, 0, 0, 0}, {0, 10, 1, 1}}, 4, std::nullopt},
      {"no room at all", {{0, 10, 1, 2}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<spa_meta_region> meta(std::max<std::size_t>(c.regions.size(), c.room) + 1);
    std::memset(meta.data(), 0, meta.size() * sizeof(spa_meta_region));
    for (std::size_t i = 0; i < c.regions.size(); ++i) {
      meta[i].region.position.x = c.regions[i].x;
      meta[i].region.position.y = c.regions[i].y;
      meta[i].region.size.width = c.regions[i].width;
      meta[i].region.size.height = c.regions[i].height;
    }
    EXPECT_EQ(readDamageMeta(meta.data(), c.room * sizeof(spa_meta_region), 100), c.rows) << c.what;
  }
  EXPECT_EQ(readDamageMeta(nullptr, 64, 100), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform::wayland

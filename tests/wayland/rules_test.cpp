// The Wayland backend's own rules, without a compositor: which desktop is
// chosen, how the compositor's monitor state becomes displays, and how the
// change between two buffers is found.

#include "platform/linux/backends_linux.hpp"
#include "platform/wayland/displays_wayland.hpp"
#include "platform/wayland/frame_changes_wayland.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

using linux_desktop::Backend;
using wayland::FrameChanges;
using wayland::LogicalMonitorState;
using wayland::ModeState;

TEST(WaylandBackendChoice, CompositorServicesFirstThenThePortalThenX11) {
  struct Case {
    bool waylandDisplay;
    bool services;
    bool portal;
    bool portalPreferred;
    Backend expected;
  };
  for (const Case& c : std::vector<Case>{{true, true, false, false, Backend::wayland},
                                         {true, false, false, false, Backend::x11},
                                         {false, true, false, false, Backend::x11},
                                         {false, false, false, false, Backend::x11},
                                         {true, true, true, false, Backend::wayland},
                                         {true, false, true, false, Backend::portal},
                                         {true, true, true, true, Backend::portal},
                                         {true, true, false, true, Backend::wayland},
                                         {true, false, false, true, Backend::x11},
                                         {false, false, true, true, Backend::x11}}) {
    linux_desktop::Offer offer;
    offer.waylandDisplaySet = c.waylandDisplay;
    offer.compositorServices = c.services;
    offer.portalServices = c.portal;
    offer.portalPreferred = c.portalPreferred;
    EXPECT_EQ(linux_desktop::chooseBackend(offer), c.expected)
        << c.waylandDisplay << " " << c.services << " " << c.portal << " " << c.portalPreferred;
  }
}

TEST(WaylandMonitorLayout, LogicalMonitorsBecomeDisplaysPrimaryFirst) {
  struct Case {
    const char* name;
    std::vector<LogicalMonitorState> logical;
    std::vector<ModeState> modes;
    std::uint32_t layoutMode;
    std::vector<std::tuple<std::string, int, int, int, int>> expected;  // connector, x, y, w, h
  };
  const std::vector<Case> cases{
      {"one virtual monitor", {{0, 0, 1, 0, true, {"Meta-0"}}}, {{"Meta-0", 1280, 720}}, 2,
       {{"Meta-0", 0, 0, 1280, 720}}},
      {"primary first whatever its place",
       {{0, 0, 1, 0, false, {"A"}}, {1280, 0, 1, 0, true, {"B"}}},
       {{"A", 1280, 720}, {"B", 800, 600}},
       2,
       {{"B", 1280, 0, 800, 600}, {"A", 0, 0, 1280, 720}}},
      {"logical layout divides by the scale", {{0, 0, 2, 0, true, {"HiDPI"}}}, {{"HiDPI", 2560, 1440}}, 1,
       {{"HiDPI", 0, 0, 1280, 720}}},
      {"physical layout keeps the pixels", {{0, 0, 2, 0, true, {"HiDPI"}}}, {{"HiDPI", 2560, 1440}}, 2,
       {{"HiDPI", 0, 0, 2560, 1440}}},
      {"a quarter turn swaps the sides", {{0, 0, 1, 1, true, {"Turned"}}}, {{"Turned", 1920, 1080}}, 2,
       {{"Turned", 0, 0, 1080, 1920}}},
      {"no current mode, no display", {{0, 0, 1, 0, true, {"Off"}}}, {}, 2, {}},
      {"a logical monitor without monitors is left out", {{0, 0, 1, 0, true, {}}}, {{"X", 10, 10}}, 2, {}},
      {"a nonsense scale is ignored", {{0, 0, 0, 0, true, {"Z"}}}, {{"Z", 640, 480}}, 1, {{"Z", 0, 0, 640, 480}}},
  };
  for (const Case& c : cases) {
    auto monitors = wayland::layoutMonitors(c.logical, c.modes, c.layoutMode);
    ASSERT_EQ(monitors.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const auto& [connector, x, y, w, h] = c.expected[i];
      EXPECT_EQ(monitors[i].connector, connector) << c.name;
      EXPECT_EQ(std::tie(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height),
                std::tie(x, y, w, h))
          << c.name;
      EXPECT_EQ(monitors[i].id, wayland::monitorIdFor(connector)) << c.name;
    }
  }
}

TEST(WaylandMonitorLayout, AConnectorKeepsItsIdentifier) {
  const auto first = wayland::monitorIdFor("DP-7");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(wayland::monitorIdFor("DP-7"), first);
  EXPECT_NE(wayland::monitorIdFor("DP-8"), first);
}

std::vector<std::uint8_t> picture(int width, int height, std::uint8_t fill) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, fill);
}

void setPixel(std::vector<std::uint8_t>& p, int width, int x, int y, std::uint8_t value) {
  p[(static_cast<std::size_t>(y) * width + x) * 4 + 1] = value;
}

TEST(WaylandFrameChanges, FindsTheTileRowsThatChanged) {
  constexpr int w = 300, h = 200;  // not a whole number of tiles either way
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> changedPixels;
    std::vector<RowSpan> expected;
  };
  const std::vector<Case> cases{
      {"nothing changed", {}, {}},
      {"one pixel", {{10, 10}}, {{0, 64}}},
      {"the last pixel, in the short last band", {{w - 1, h - 1}}, {{192, 200}}},
      {"two bands apart", {{0, 0}, {299, 130}}, {{0, 64}, {128, 192}}},
      {"neighbouring bands merge", {{5, 63}, {5, 64}}, {{0, 128}}},
  };
  for (const Case& c : cases) {
    FrameChanges changes;
    auto before = picture(w, h, 0x40);
    ASSERT_EQ(changes.absorb(before.data(), w, h, w * 4), (std::vector<RowSpan>{{0, h}})) << "first picture";
    auto after = before;
    for (auto [x, y] : c.changedPixels) setPixel(after, w, x, y, 0x99);
    EXPECT_EQ(changes.absorb(after.data(), w, h, w * 4), c.expected) << c.name;
    // The last picture follows: the same picture again changes nothing.
    const auto again = after;
    EXPECT_TRUE(changes.absorb(again.data(), w, h, w * 4).empty()) << c.name;
  }
}

TEST(WaylandFrameChanges, ANewSizeOrPaddedRowsAndBadInput) {
  FrameChanges changes;
  auto small = picture(64, 64, 1);
  changes.absorb(small.data(), 64, 64, 64 * 4);
  auto bigger = picture(128, 64, 1);
  EXPECT_EQ(changes.absorb(bigger.data(), 128, 64, 128 * 4), (std::vector<RowSpan>{{0, 64}})) << "new size";

  // Rows with padding beyond the picture: the padding is not part of it.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(128 * 4 + 32) * 64, 1);
  for (int y = 0; y < 64; ++y) padded[y * (128 * 4 + 32) + 128 * 4 + 5] = 0xee;
  EXPECT_TRUE(changes.absorb(padded.data(), 128, 64, 128 * 4 + 32).empty());

  EXPECT_TRUE(changes.absorb(nullptr, 128, 64, 512).empty());
  EXPECT_TRUE(changes.absorb(padded.data(), 128, 64, 100).empty()) << "a stride shorter than a row";
  EXPECT_TRUE(changes.absorb(padded.data(), 0, 64, 512).empty());
}

// The comparison runs tile by tile with the rows' ragged ends apart: whatever
// the width, wherever the buffers' rows start and however much changed,
// each change is found, and the last picture is the newest buffer's rows.
TEST(WaylandFrameChanges, ChangesAreFoundAtAnyWidthAndAlignment) {
  struct Case {
    int width;
    int height;
    std::size_t offset;   // where the first row starts in the buffer
    std::size_t padding;  // bytes after each row
  };
  const std::vector<Case> cases{{1, 70, 0, 0},   {3, 70, 1, 0},   {5, 70, 7, 4},     {17, 70, 3, 12},
                                {301, 70, 1, 3}, {320, 70, 0, 0}, {333, 70, 9, 64},  {1283, 260, 1, 3},
                                {1280, 720, 0, 0}};
  for (const Case& c : cases) {
    const int h = c.height;
    const std::size_t rowBytes = static_cast<std::size_t>(c.width) * 4, stride = rowBytes + c.padding;
    // Buffers as a compositor hands them over: each new one drawn afresh
    // while the last stays as it was.
    std::vector<std::uint8_t> held(c.offset + stride * h);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<std::uint8_t>(i * 7 + 3);
    FrameChanges changes;
    const std::string name = std::to_string(c.width) + "x" + std::to_string(h);
    changes.absorb(held.data() + c.offset, c.width, h, stride);
    auto next = [&](auto&& draw, std::vector<RowSpan> expected, const char* what) {
      auto buffer = held;
      draw(buffer);
      EXPECT_EQ(changes.absorb(buffer.data() + c.offset, c.width, h, stride), expected) << what << ", " << name;
      EXPECT_EQ(changes.picture(), buffer.data() + c.offset);
      EXPECT_EQ(changes.stride(), stride);
      held = std::move(buffer);  // the same storage: the picture stays valid
    };
    next([&](std::vector<std::uint8_t>& b) { b[c.offset + stride * (h - 1) + rowBytes - 2] ^= 0x5a; },
         {{(h - 1) / 64 * 64, h}}, "the last pixel of the last row");
    next([&](std::vector<std::uint8_t>& b) { b[c.offset] ^= 0x11; }, {{0, std::min(h, 64)}}, "the first pixel");
    if (c.padding) {
      next([&](std::vector<std::uint8_t>& b) {
        for (int y = 0; y < h; ++y) b[c.offset + stride * y + rowBytes] ^= 0xff;
      }, {}, "the padding after each row");
    }
    next([&](std::vector<std::uint8_t>& b) {
      for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(byte + 1);
    }, {{0, h}}, "everything");
    next([](std::vector<std::uint8_t>&) {}, {}, "nothing");
    changes.forget();
    EXPECT_TRUE(changes.empty());
    next([](std::vector<std::uint8_t>&) {}, {{0, h}}, "after the last picture went");
  }
}

// A band that stayed the same is next checked by a hash of its rows, one
// that changed by comparison with the last buffer: whichever way each band
// is checked, through a run of buffers that change, stay, change back and
// change again, every buffer's answer is the bands in which it differs from
// the one before, and the last picture is the buffer's. Padding after the
// rows changes with every buffer and is never part of the picture.
TEST(WaylandFrameChanges, EveryBufferOfARunFindsWhatDiffersFromTheLast) {
  constexpr int w = 150, h = 300;  // five bands, the last of 44 rows
  struct Step {
    const char* name;
    std::vector<std::pair<int, int>> changedPixels;  // each to a value of its own
  };
  const std::vector<Step> steps{
      {"the same again", {}},
      {"still once more", {}},
      {"one band changes after staying the same", {{20, 70}}},
      {"the same band changes again at once", {{21, 71}}},
      {"the same again", {}},
      {"two bands far apart", {{0, 0}, {149, 299}}},
      {"back to a picture seen before", {}},  // the first buffer's picture: see below
      {"a change in the last row's last pixel", {{149, 299}}},
      {"every band", {{1, 10}, {1, 80}, {1, 140}, {1, 200}, {1, 260}}},
      {"the same again", {}},
      {"the same again", {}},
  };
  for (std::size_t padding : {std::size_t{0}, std::size_t{20}}) {
    const std::size_t rowBytes = w * 4, stride = rowBytes + padding;
    auto rowsOf = [&](const std::vector<std::uint8_t>& buffer) {
      std::vector<std::uint8_t> rows;
      for (int y = 0; y < h; ++y) rows.insert(rows.end(), buffer.begin() + stride * y, buffer.begin() + stride * y + rowBytes);
      return rows;
    };
    std::vector<std::uint8_t> buffer(stride * h);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const auto first = buffer;
    FrameChanges changes;
    ASSERT_EQ(changes.absorb(buffer.data(), w, h, stride), (std::vector<RowSpan>{{0, h}}));
    std::uint8_t value = 0;
    for (const Step& step : steps) {
      const std::string name = std::string(step.name) + (padding ? ", padded rows" : "");
      auto before = rowsOf(buffer);
      // Each buffer drawn afresh while the last stays as it was, as the
      // compositor's are.
      auto next = step.name == std::string("back to a picture seen before") ? first : buffer;
      for (auto [x, y] : step.changedPixels) next[stride * y + x * 4 + 2] = ++value;
      for (int y = 0; padding && y < h; ++y) next[stride * y + rowBytes + 3] ^= 0xff;
      std::vector<RowSpan> expected;
      const auto after = rowsOf(next);
      for (int band = 0; band < h; band += 64) {
        const int end = std::min(h, band + 64);
        if (!std::equal(before.begin() + rowBytes * band, before.begin() + rowBytes * end, after.begin() + rowBytes * band)) {
          wayland::addRows(expected, {band, end});
        }
      }
      EXPECT_EQ(changes.absorb(next.data(), w, h, stride), expected) << name;
      buffer = std::move(next);  // the same storage: the picture stays valid
      EXPECT_EQ(changes.picture(), buffer.data()) << name;
    }
  }
}

// Where the compositor says which rows it redrew, only the bands those reach
// are compared: a band it did not redraw is the last picture's (even were it
// to differ), and one it redrew the same is not a change.
TEST(WaylandFrameChanges, OnlyTheRedrawnBandsAreCompared) {
  constexpr int w = 100, h = 300;  // five bands, the last of 44 rows
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> changedPixels;
    std::vector<RowSpan> redrawn;
    std::vector<RowSpan> expected;
  };
  const std::vector<Case> cases{
      {"a change where it redrew", {{5, 70}}, {{65, 75}}, {{64, 128}}},
      {"redrawn the same", {}, {{0, 300}}, {}},
      {"a difference it did not redraw is not looked at", {{5, 10}, {5, 200}}, {{190, 210}}, {{192, 256}}},
      {"nothing redrawn", {{5, 10}}, {}, {}},
      {"a redrawn row on a band's edge", {{5, 64}}, {{63, 65}}, {{64, 128}}},
      {"the short last band", {{99, 299}}, {{299, 300}}, {{256, 300}}},
  };
  for (const Case& c : cases) {
    FrameChanges changes;
    auto before = picture(w, h, 0x40);
    ASSERT_EQ(changes.absorb(before.data(), w, h, w * 4), (std::vector<RowSpan>{{0, h}})) << c.what;
    auto after = before;
    for (auto [x, y] : c.changedPixels) setPixel(after, w, x, y, 0x99);
    EXPECT_EQ(changes.absorb(after.data(), w, h, w * 4, &c.redrawn), c.expected) << c.what;
    // Told nothing next time, every band is compared with the buffer taken in.
    const auto again = after;
    EXPECT_TRUE(changes.absorb(again.data(), w, h, w * 4).empty()) << c.what;
  }
}

TEST(WaylandChangedRows, AddingAndScalingRows) {
  std::vector<RowSpan> rows;
  for (RowSpan r : {RowSpan{50, 60}, RowSpan{0, 10}, RowSpan{10, 20}, RowSpan{55, 70}, RowSpan{30, 30}}) {
    wayland::addRows(rows, r);
  }
  EXPECT_EQ(rows, (std::vector<RowSpan>{{0, 20}, {50, 70}}));
  wayland::addRows(rows, {15, 55});
  EXPECT_EQ(rows, (std::vector<RowSpan>{{0, 70}}));

  struct Case {
    std::vector<RowSpan> rows;
    int from, to;
    std::vector<RowSpan> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{{64, 128}}, 720, 720, {{63, 129}}},
           {{{0, 720}}, 720, 540, {{0, 540}}},
           {{{64, 128}}, 720, 360, {{31, 65}}},
           {{{0, 64}, {640, 720}}, 720, 360, {{0, 33}, {319, 360}}},
           {{{10, 20}}, 0, 100, {}},
       }) {
    EXPECT_EQ(wayland::scaleRows(c.rows, c.from, c.to), c.expected) << c.from << "->" << c.to;
  }
}

}  // namespace
}  // namespace corvane::platform

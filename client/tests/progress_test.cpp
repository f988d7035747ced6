/*
 * Checks the texts of the progress line first and then the bar that draws them. The text functions
 * are pure, so tables of inputs and exact strings cover them. The bar writes to a string stream
 * and takes its time from a clock the test moves by hand, so redraw limits and rates come out the
 * same on each run. A drawing starts with a carriage return, and only a finished bar ends its line
 * with a newline.
 */
#include "client/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace brenlo::client {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ByteSizeText, Table) {
  // 1536 / 1024 gives "1.5 KiB". One byte below a MiB is 1023.999 KiB, which would round to
  // 1024.0, so the next unit is used. The largest 64-bit value must not overflow on the way to
  // EiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {12897485, "12.3 MiB"},
      {5 * (kMiB << 10), "5.0 GiB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

TEST(DurationText, Table) {
  // Seconds are rounded before they are split, so 59.6 becomes 60 and then "1:00". Negative and
  // NaN input reads as zero, while an endless or absurdly long time shows dashes.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},      {4.4, "0:04"},    {59.6, "1:00"},       {750, "12:30"},
      {3723, "1:02:03"}, {-1, "0:00"},    {std::nan(""), "0:00"}, {1e9, "--:--"},
      {std::numeric_limits<double>::infinity(), "--:--"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(ProgressText, Table) {
  struct Case {
    const char* label;
    uint64_t done;
    uint64_t total;
    double seconds;
    bool finished;
    const char* text;
  };
  // In the second row 13.5 MiB in 3 s make 4.5 MiB/s, the remaining 13.5 MiB take 3 s more, and
  // half of the 12 cells are filled. With zero seconds there is no rate to work out, so dashes
  // stand in.
  const Case cases[] = {
      {"Uploading", 0, 27 * kMiB, 0, false, "Uploading     0% [            ] 0 B / 27.0 MiB  -- B/s  --:-- left"},
      {"Uploading", 27 * kMiB / 2, 27 * kMiB, 3, false,
       "Uploading    50% [######      ] 13.5 MiB / 27.0 MiB  4.5 MiB/s  0:03 left"},
      {"Uploading", 27 * kMiB, 27 * kMiB, 6, true,
       "Uploading   100% [############] 27.0 MiB / 27.0 MiB  4.5 MiB/s  in 0:06"},
      // More than the announced whole: full, nothing left.
      {"Downloading", 30 * kMiB, 27 * kMiB, 10, false,
       "Downloading 100% [############] 30.0 MiB / 27.0 MiB  3.0 MiB/s  0:00 left"},
      // A whole that is not known (0): bytes and rate only.
      {"Packing", 5 * kMiB, 0, 2, false, "Packing     5.0 MiB  2.5 MiB/s"},
      {"Packing", 5 * kMiB, 0, 2, true, "Packing     5.0 MiB  2.5 MiB/s  in 0:02"},
      {"Downloading", 0, 0, 0, false, "Downloading 0 B  -- B/s"},
      {"Downloading", 0, 0, 0, true, "Downloading 0 B  -- B/s  in 0:00"},
      // A crawl: the time left is too long to be worth showing.
      {"Uploading", 1, 8 * kMiB, 100, false, "Uploading     0% [            ] 1 B / 8.0 MiB  0 B/s  --:-- left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_text(c.label, c.done, c.total, c.seconds, c.finished), c.text) << c.text;
}

// A bar on a string stream with a clock the test moves.
struct Screen {
  std::ostringstream out;
  double now = 100;
  // The returned clock holds a pointer to this Screen, so the Screen must outlive the bar and stay
  // where it is.
  ProgressBar::Clock clock() {
    return [this] { return now; };
  }
  std::string text() const { return out.str(); }
  // The drawings, each the text after a "\r".
  std::vector<std::string> drawings() const {
    std::vector<std::string> parts;
    std::string s = text();
    size_t at = s.find('\r');
    while (at != std::string::npos) {
      size_t next = s.find('\r', at + 1);
      // Takes the text between two carriage returns, or up to the end for the last drawing.
      // Padding spaces and a final newline stay in it.
      parts.push_back(s.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    return parts;
  }
};

TEST(ProgressBar, SilentWhenNotShownOrSmall) {
  struct Case {
    bool show;
    uint64_t done;
    uint64_t total;
  };
  const Case cases[] = {
      {false, 100 * kMiB, 100 * kMiB},       // not a terminal
      {true, kProgressThreshold, kProgressThreshold},  // not over the threshold
      {true, kProgressThreshold, 0},         // unknown whole, not over the threshold
  };
  for (const Case& c : cases) {
    Screen screen;
    {
      ProgressBar bar(screen.out, "Uploading", c.show, screen.clock());
      for (int i = 0; i <= 10; ++i) {
        bar.update(c.done * i / 10, c.total);
        // Half a second between reports rules out the redraw limit as the cause of the silence.
        screen.now += 0.5;
      }
      bar.finish();
    }
    {
      // Destroyed without finish: a bar that drew nothing must not write wiping characters either.
      ProgressBar unfinished(screen.out, "Uploading", c.show, screen.clock());
      unfinished.update(c.done, c.total);
    }
    EXPECT_EQ(screen.text(), "") << c.show << " " << c.done << " " << c.total;
  }
}

TEST(ProgressBar, RedrawsAtMostTenTimesASecondAndEndsWithTheFinishedLine) {
  Screen screen;
  ProgressBar bar(screen.out, "Uploading", true, screen.clock());
  const uint64_t total = 20 * kMiB;
  for (int i = 0; i <= 200; ++i) {  // two seconds, a report every 10 ms
    bar.update(total * i / 200, total);
    screen.now += 0.01;
  }
  EXPECT_EQ(screen.text().find('\n'), std::string::npos);
  const size_t drawn = screen.drawings().size();
  // Ten drawings a second over two seconds, plus the first, give at most 21. The lower bound
  // leaves room for intervals that slip past a 10 ms step.
  EXPECT_GE(drawn, 15u);
  EXPECT_LE(drawn, 21u);
  // The bar started at 100, so finishing at 104 makes the 4 seconds used for the expected line.
  screen.now = 104;
  bar.finish();
  bar.update(total, total);  // too late: nothing more
  bar.finish();
  const std::string text = screen.text();
  const std::string last = progress_text("Uploading", total, total, 4, true);
  ASSERT_GE(text.size(), last.size() + 2);
  EXPECT_EQ(text.substr(text.size() - 1), "\n");
  // Compares just the length of the text, since spaces covering a longer earlier line may follow
  // before the newline.
  EXPECT_EQ(text.substr(text.rfind('\r') + 1, last.size()), last);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(screen.drawings().size(), drawn + 1);
}

TEST(ProgressBar, AShorterLineCoversTheLongerOneBeforeIt) {
  Screen screen;
  ProgressBar bar(screen.out, "Uploading", true, screen.clock());
  const uint64_t total = 10000 * kMiB;
  screen.now += 1;
  // 1 MiB in one second leaves 9999 MiB, or 9999 s, which needs an hours field.
  bar.update(kMiB, total);  // hours left
  screen.now += 1000;
  // Now 10 MiB remain at about 10 MiB/s, so the time left loses its hours and the line gets
  // shorter.
  bar.update(9990 * kMiB, total);  // a second left
  const std::vector<std::string> drawings = screen.drawings();
  ASSERT_EQ(drawings.size(), 2u);
  const std::string longer = progress_text("Uploading", kMiB, total, 1, false);
  const std::string shorter = progress_text("Uploading", 9990 * kMiB, total, 1001, false);
  ASSERT_GT(longer.size(), shorter.size());
  EXPECT_EQ(drawings[0], longer);
  // Without these spaces the end of the longer line would stay on the screen.
  EXPECT_EQ(drawings[1], shorter + std::string(longer.size() - shorter.size(), ' '));
}

TEST(ProgressBar, AnUnfinishedBarIsWipedFromItsLine) {
  Screen screen;
  size_t widest = 0;
  {
    ProgressBar bar(screen.out, "Packing", true, screen.clock());
    bar.update(5 * kMiB, 0);  // over the threshold with an unknown whole
    widest = screen.drawings().at(0).size();
    EXPECT_EQ(screen.drawings().at(0), progress_text("Packing", 5 * kMiB, 0, 0, false));
  }
  // Return, blanks as wide as the drawing, return: widest + 2 characters, leaving the cursor at
  // the start of an empty line.
  EXPECT_EQ(screen.text().substr(screen.text().size() - widest - 2), "\r" + std::string(widest, ' ') + "\r");
  EXPECT_EQ(screen.text().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace brenlo::client

/*
 * These tests check how a run event becomes a desktop notification's title and body, and when one
 * is shown at all. A fake window reports whether the application is in front, and a recording
 * notifier keeps every notification that notify_run hands it. Kind 2 gives the "needs you …
 * waiting for approval" text and kind 5 the "failed … did not finish" text.
 */
#include "services/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::services {
namespace {

// Each case sets in_front, so notify_run's choice can be checked without a real window.
struct FakeWindow : WindowFocus {
  bool in_front = false;
  bool window_is_in_front() const override { return in_front; }
};

// Keeps every title and body in order, so a test can count them or compare them whole.
struct RecordingNotifier : DesktopNotifier {
  std::vector<NotificationText> shown;
  void show_desktop_notification(const std::string& title, const std::string& body) override {
    shown.push_back({title, body});
  }
};

// Expected at the end of a failure detail that is cut at 120 characters.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(NotificationText, TitlesAndBodies) {
  const std::string c120(120, 'c');
  const std::string e119 = std::string(119, 'e') + "\xC3\xA9";  // 120 characters, 121 bytes
  struct Case {
    std::uint8_t kind;
    std::string detail;
    NotificationText want;
  };
  // Only the first non-blank line of a failure detail is kept, trimmed. For example, c120 stays
  // whole, while c120 plus "d" (121 characters) keeps 120 and gains kEllipsis. The waiting text
  // appends a detail only when it is not blank.
  const Case cases[] = {
      {2, "", {"api needs you", "Commit is waiting for approval"}},
      {2, " \n\t\n", {"api needs you", "Commit is waiting for approval"}},
      {2, "3 files", {"api needs you", "Commit is waiting for approval \xE2\x80\x94 3 files"}},
      {5, "", {"api failed", "Commit did not finish"}},
      {5, "  \r\n\n", {"api failed", "Commit did not finish"}},
      {5,
       "\n  \n  fatal: not a git repository  \r\nsecond line",
       {"api failed", "Commit: fatal: not a git repository"}},
      {5, c120, {"api failed", "Commit: " + c120}},
      {5, c120 + "d", {"api failed", "Commit: " + c120 + kEllipsis}},
      {5, e119, {"api failed", "Commit: " + e119}},  // counted in characters, not bytes
      {5, e119 + "\xC3\xA9", {"api failed", "Commit: " + e119 + kEllipsis}},
      {5, "\xC2\xA0x\xE2\x80\x83", {"api failed", "Commit: x"}},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_text(c.kind, "api", "Commit", c.detail), c.want)
        << int(c.kind) << " [" << c.detail << "]";
  }
}

TEST(NotifyRun, OnlyWaitingOrFailedNodesOfABackgroundWindow) {
  struct Case {
    std::uint8_t kind;
    bool in_front;
    bool shown;
  };
  // Only kinds 2 and 5 in a background window give exactly one notification; any other kind, even
  // 255, gives none.
  const Case cases[] = {
      {2, false, true},  {5, false, true},  {2, true, false},    {5, true, false},
      {0, false, false}, {1, false, false}, {3, false, false},   {4, false, false},
      {6, false, false}, {7, false, false}, {255, false, false},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    window.in_front = c.in_front;
    RecordingNotifier notifier;
    notify_run(c.kind, "/work/api", "Push", "boom", window, notifier);
    EXPECT_EQ(notifier.shown.size(), c.shown ? 1u : 0u)
        << "kind " << int(c.kind) << " in front " << c.in_front;
  }
}

TEST(NotifyRun, NamesTheRepositoryByItsFolder) {
  struct Case {
    const char* repo;
    const char* title;
  };
  // The title uses the last folder name and ignores a trailing slash, but "/" and a path ending in
  // ".." are used whole.
  const Case cases[] = {
      {"/work/api", "api needs you"},
      {"/work/api/", "api needs you"},
      {"/", "/ needs you"},
      {"/work/..", "/work/.. needs you"},
      {"/work/caf\xFF", "caf\xEF\xBF\xBD needs you"},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    RecordingNotifier notifier;
    notify_run(2, c.repo, "Scan changes", "", window, notifier);
    EXPECT_EQ(notifier.shown,
              (std::vector<NotificationText>{{c.title, "Scan changes is waiting for approval"}}))
        << c.repo;
  }
}

}  // namespace
}  // namespace quenlith::services

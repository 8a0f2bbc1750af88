// Message boxes that answer through a callback: the test finds the box window the way a user's
// click would reach it and presses a button.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "backends/win32/sys/message_box.hpp"

namespace lumora::platform::win32 {
namespace {

// Stands in for the UI queue: posted work waits here until the test runs it.
struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> work;
  MessageBoxes::Post post() {
    return [this](std::function<void()> w) {
      std::lock_guard hold(m);
      work.push_back(std::move(w));
    };
  }
  // Runs posted work until `done` or ~10 s.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard hold(m);
        now.swap(work);
      }
      for (auto& w : now) w();
      if (!done()) Sleep(10);
    }
    return done();
  }
  size_t pending() {
    std::lock_guard hold(m);
    return work.size();
  }
};

HWND find_box(const std::wstring& title) {
  for (int i = 0; i < 1000; ++i) {
    if (HWND box = FindWindowW(L"#32770", title.c_str())) return box;
    Sleep(10);
  }
  return nullptr;
}

std::wstring button_text(HWND box, int id) {
  wchar_t text[64] = {};
  GetDlgItemTextW(box, id, text, 64);
  return text;
}

TEST(Win32MessageBox, AnswersThroughTheCallbackWithoutBlocking) {
  struct Case {
    const char* title;
    bool ask;
    int press;
    bool answer;
  };
  const Case cases[] = {
      {"Lumora info", false, IDOK, true},
      {"Lumora ask yes", true, IDYES, true},
      {"Lumora ask no", true, IDNO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Queue queue;
    MessageBoxes boxes(queue.post());
    std::optional<bool> answer;
    MessageBox box{c.title, "Body text", c.ask, MessageKind::Info, {}, {}};
    boxes.show(box, nullptr, [&](bool yes) { answer = yes; });
    // show() returned at once; the box is open on its own thread.
    HWND window = find_box(std::wstring(c.title, c.title + strlen(c.title)));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(boxes.open_count(), 1u);
    EXPECT_FALSE(answer.has_value());
    PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(c.press), 0);
    ASSERT_TRUE(queue.run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST(Win32MessageBox, QuestionsCarryTheirOwnLabels) {
  Queue queue;
  MessageBoxes boxes(queue.post());
  std::optional<bool> answer;
  MessageBox box{"Update ready", "Restart to finish.", true, MessageKind::Warning, "Restart now",
                 "Later"};
  boxes.show(box, nullptr, [&](bool yes) { answer = yes; });
  HWND window = find_box(L"Update ready");
  ASSERT_NE(window, nullptr);
  for (int i = 0; i < 100 && button_text(window, IDYES) != L"Restart now"; ++i) Sleep(10);
  EXPECT_EQ(button_text(window, IDYES), L"Restart now");
  EXPECT_EQ(button_text(window, IDNO), L"Later");
  PostMessageW(window, WM_COMMAND, IDYES, 0);
  ASSERT_TRUE(queue.run_until([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
}

TEST(Win32MessageBox, ClosingDropsTheAnswersAndEndsTheBoxes) {
  Queue queue;
  std::atomic<int> answers = 0;
  {
    MessageBoxes boxes(queue.post());
    boxes.show({"Lumora open 1", "x", true}, nullptr, [&](bool) { ++answers; });
    boxes.show({"Lumora open 2", "x", false}, nullptr, [&](bool) { ++answers; });
    ASSERT_NE(find_box(L"Lumora open 1"), nullptr);
    ASSERT_NE(find_box(L"Lumora open 2"), nullptr);
    EXPECT_EQ(boxes.open_count(), 2u);
    // The destructor closes both and waits for their threads; a hang fails the test's time-out.
  }
  EXPECT_EQ(FindWindowW(L"#32770", L"Lumora open 1"), nullptr);
  EXPECT_EQ(FindWindowW(L"#32770", L"Lumora open 2"), nullptr);
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace lumora::platform::win32

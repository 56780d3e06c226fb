// The Windows shell's decisions, apart from the engine: where the main window goes on a scaled
// screen, which start-up failure an HRESULT means, the window thread's wake-ups, and what the
// shipped executable's manifest declares.
#include <windows.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/browser_keys.h"
#include "platform/windows/com_object.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/committed_document.h"
#include "platform/windows/webview2_runtime.h"
#include "platform/windows/window_placement.h"
#include "platform/windows/window_thread.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform::windows {
namespace {

// Checks the shell's rules without opening a web view, mostly as functions fed from tables in
// which a row holds the input and the expected answer. The COM test compares interface pointers of
// small objects made for it. The queue tests make their own thread the window thread between
// attach_window_thread() and detach_window_thread(), post tasks from a second thread and pump
// messages on the first. The last test reads the manifest out of the built program as data.
TEST(WindowsShellPlacement, FitsTheWorkAreaAndKeepsTheMinimum) {
  struct Case {
    const char* name;
    SIZE wanted;
    SIZE minimum;
    // In screen coordinates, so a second monitor's area starts at its own left edge, such as 1920,
    // and the expected window is shifted with it.
    RECT work;
    bool centered;
    RECT expected;
  };
  // 1400x900 at 150 % is 2100x1350 of client area; with a frame about 2126x1389. A 1080p screen
  // at 150 % has a work area of 1920x1032 (the task bar takes the rest).
  const Case cases[] = {
      {"1400x900 at 150 % on 1080p: the work area's width, the minimum height",
       {2126, 1389},
       {1526, 1089},
       {0, 0, 1920, 1032},
       true,
       {0, 0, 1920, 1089}},
      {"fits as wanted, centred",
       {1426, 939},
       {1026, 739},
       {0, 0, 1920, 1040},
       true,
       {247, 50, 1673, 989}},
      {"second monitor to the right, centred there",
       {1426, 939},
       {1026, 739},
       {1920, 0, 3840, 1040},
       true,
       {2167, 50, 3593, 989}},
      {"wider than the work area only",
       {2126, 900},
       {1000, 700},
       {0, 0, 1920, 1040},
       true,
       {0, 70, 1920, 970}},
      {"work area smaller than the minimum keeps the minimum",
       {1426, 939},
       {1526, 1089},
       {0, 0, 1366, 728},
       true,
       {0, 0, 1526, 1089}},
      {"not centred: the work area's corner",
       {800, 600},
       {400, 300},
       {0, 40, 1920, 1080},
       false,
       {0, 40, 800, 640}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each side is cut to the work area, then raised to the minimum, which wins. In the first row
    // the height 1389 is cut to 1032 and raised to 1089; the top stays at 0 rather than going
    // negative. When centred, the spare room is halved: (1920 - 1426) / 2 = 247 and (1040 - 939) /
    // 2 = 50, rounded down.
    const RECT got = fit_in_work_area(c.wanted, c.minimum, c.work, c.centered);
    EXPECT_EQ(got.left, c.expected.left);
    EXPECT_EQ(got.top, c.expected.top);
    EXPECT_EQ(got.right, c.expected.right);
    EXPECT_EQ(got.bottom, c.expected.bottom);
  }
  // 96 dpi is 100 %, so 144 scales by 1.5: 1400 becomes 2100 and 900 becomes 1350.
  const SIZE scaled = scale_for_dpi(SIZE{1400, 900}, 144);
  EXPECT_EQ(scaled.cx, 2100);
  EXPECT_EQ(scaled.cy, 1350);
}

TEST(WindowsShellStartup, FailuresAreToldApart) {
  struct Case {
    HRESULT failure;
    StartupFailure kind;
    // A part of the message that tells this kind of failure from the others.
    const char* says;
  };
  // Several codes share one kind: a missing file, a missing path and an unregistered class all
  // mean that there is no runtime. Codes without a kind of their own, such as a timeout, fall to
  // other.
  const Case cases[] = {
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), StartupFailure::no_runtime,
       "WebView2 Runtime is not installed"},
      {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), StartupFailure::no_runtime,
       "WebView2 Runtime is not installed"},
      {REGDB_E_CLASSNOTREG, StartupFailure::no_runtime, "WebView2 Runtime is not installed"},
      {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), StartupFailure::data_folder_in_use,
       "data folder is in use by another program"},
      {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), StartupFailure::data_folder_in_use,
       "data folder is in use by another program"},
      {E_ACCESSDENIED, StartupFailure::access_denied, "access to its web view data folder"},
      {HRESULT_FROM_WIN32(ERROR_DISK_FULL), StartupFailure::disk_full, "is full"},
      {E_FAIL, StartupFailure::other, "could not be started"},
      {E_OUTOFMEMORY, StartupFailure::other, "could not be started"},
      {HRESULT_FROM_WIN32(ERROR_TIMEOUT), StartupFailure::other, "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<unsigned long>(c.failure));
    EXPECT_EQ(classify_startup_failure(c.failure), c.kind);
    const std::string text =
        startup_failure_text(c.kind, "Mervo Studio", "the detail", "C:\\Users\\u\\AppData\\x");
    // Finding the text at 0 with the search limited to position 0 is a test of how the message
    // starts.
    EXPECT_EQ(text.rfind("Mervo Studio cannot start: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("(the detail)"), std::string::npos) << text;
    const bool names_folder = c.kind == StartupFailure::data_folder_in_use ||
                              c.kind == StartupFailure::access_denied ||
                              c.kind == StartupFailure::disk_full;
    // Compares two truth values, so the row fails both when the folder is left out and when it is
    // named for a failure it has no part in.
    EXPECT_EQ(text.find("C:\\Users\\u\\AppData\\x") != std::string::npos, names_folder) << text;
    // Only the missing runtime sends the user to install it.
    EXPECT_EQ(text.find("Install the WebView2 Runtime") != std::string::npos,
              c.kind == StartupFailure::no_runtime)
        << text;
  }
}

// A runtime older than the shell needs is told apart from a missing one: its version and the
// needed one are in the message.
TEST(WindowsShellStartup, ARuntimeOlderThanNeededIsToldSo) {
  struct Case {
    const wchar_t* found;
    bool older;
  };
  // Versions are compared number by number, not as text: 1000 is newer than 110, though it sorts
  // before it as a string. A missing last part counts as lower, so 110.0.1587 is older than
  // 110.0.1587.40. Words after the number are ignored, and text without a number is not called
  // older.
  const Case cases[] = {
      {L"109.0.1518.78", true},      {L"110.0.1587.39", true},      {L"110.0.1587", true},
      {L"110.0.1587.40", false},     {L"110.0.1587.40.0", false},   {L"110.0.1587.41", false},
      {L"110.1.0.0", false},         {L"131.0.2903.40", false},     {L"1000.0.0.0", false},
      {L"109.0.1518.78 beta", true}, {L"120.0.2210.55 dev", false}, {L"", false},
      {L"unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.found));
    EXPECT_EQ(runtime_older_than(c.found, kOldestUsableRuntime), c.older);
  }
  // Pins the constant, because the rows ending in 39, 40 and 41 are chosen to lie just around it.
  EXPECT_EQ(std::wstring(kOldestUsableRuntime), L"110.0.1587.40");
  const std::string text = old_runtime_text("Mervo Studio", "109.0.1518.78", "110.0.1587.40");
  EXPECT_EQ(text.rfind("Mervo Studio cannot start: ", 0), 0u) << text;
  EXPECT_NE(text.find("too old: found 109.0.1518.78, need 110.0.1587.40"), std::string::npos)
      << text;
  // The user has a runtime, so the text must not read like the one for a missing runtime.
  EXPECT_EQ(text.find("not installed"), std::string::npos) << text;
}

TEST(WindowsShellCommittedDocument, OnlyANewDocumentChangesIt) {
  struct Event {
    enum Kind { starting, content_loading, error_page, ended } kind;
    // Ties the events of one navigation together. A second start under the same id is a redirect
    // and replaces the URL remembered for it.
    uint64_t id;
    // Used only by starting; the other events carry just the id.
    const char* uri;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    const char* committed;
  };
  // Starting only remembers a URL; content loading under the same id commits it. In the redirect
  // row id 1 starts with /old, then /new, and loading commits /new. Loading under an id that has
  // ended or never started does not keep the earlier document's URL, since the page shown is no
  // longer that one.
  const std::string studio = "http://127.0.0.1:43175/";
  const Case cases[] = {
      {"a navigation commits its URL",
       {{Event::starting, 1, "http://127.0.0.1:43175/"}, {Event::content_loading, 1, ""}},
       "http://127.0.0.1:43175/"},
      {"started but not yet loading: the earlier document",
       {{Event::starting, 1, "http://127.0.0.1:43175/"},
        {Event::content_loading, 1, ""},
        {Event::starting, 2, "http://127.0.0.1:43175/other"}},
       "http://127.0.0.1:43175/"},
      {"a redirect commits where it led",
       {{Event::starting, 1, "http://127.0.0.1:43175/old"},
        {Event::starting, 1, "http://127.0.0.1:43175/new"},
        {Event::content_loading, 1, ""}},
       "http://127.0.0.1:43175/new"},
      {"a cancelled navigation commits nothing",
       {{Event::starting, 1, "http://127.0.0.1:43175/"},
        {Event::content_loading, 1, ""},
        {Event::starting, 2, "https://example.com/"},
        {Event::ended, 2, ""},
        {Event::content_loading, 2, ""}},
       ""},
      {"an error page is no document of the server",
       {{Event::starting, 1, "http://127.0.0.1:43175/"}, {Event::error_page, 1, ""}},
       ""},
      {"content of a navigation never seen starting",
       {{Event::starting, 1, "http://127.0.0.1:43175/"},
        {Event::content_loading, 1, ""},
        {Event::content_loading, 7, ""}},
       ""},
      {"a back navigation loads its entry's URL again",
       {{Event::starting, 1, "http://127.0.0.1:43175/"},
        {Event::content_loading, 1, ""},
        {Event::starting, 2, "data:text/html,splash"},
        {Event::content_loading, 2, ""}},
       "data:text/html,splash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so that ids and URLs do not carry over from the row before.
    CommittedDocument document;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::starting:
          document.starting(e.id, e.uri);
          break;
        case Event::content_loading:
          document.content_loading(e.id, false);
          break;
        case Event::error_page:
          // The flag marks the loaded content as an error page, which must not be taken for the
          // page at the URL that was asked for.
          document.content_loading(e.id, true);
          break;
        case Event::ended:
          document.ended(e.id);
          break;
      }
    }
    EXPECT_EQ(document.url(), c.committed);
  }
}

TEST(WindowsShellKeys, PrintAndHistoryKeysAreKeptFromTheEngine) {
  struct Case {
    const char* name;
    UINT key;
    // The values stand in the order Ctrl, Alt, Shift, as the row names show.
    KeyModifiers modifiers;
    bool blocked;
  };
  // The modifiers decide as much as the key. Windows reports AltGr as Ctrl+Alt, so Ctrl+P is
  // blocked only without Alt; otherwise a character typed with AltGr+P would be lost. The arrows
  // are blocked with Alt alone and keep their use in text editing.
  const Case cases[] = {
      {"Ctrl+P", 'P', {true, false, false}, true},
      {"Ctrl+Shift+P", 'P', {true, false, true}, true},
      {"P typed", 'P', {false, false, false}, false},
      {"Shift+P typed", 'P', {false, false, true}, false},
      {"AltGr+P (Ctrl+Alt) types a character", 'P', {true, true, false}, false},
      {"Alt+Left", VK_LEFT, {false, true, false}, true},
      {"Alt+Right", VK_RIGHT, {false, true, false}, true},
      {"Left moves the caret", VK_LEFT, {false, false, false}, false},
      {"Ctrl+Left moves by word", VK_LEFT, {true, false, false}, false},
      {"the keyboard's Back key", VK_BROWSER_BACK, {}, true},
      {"the keyboard's Forward key", VK_BROWSER_FORWARD, {}, true},
      {"F5 reloads", VK_F5, {}, false},
      {"Ctrl+R reloads", 'R', {true, false, false}, false},
      {"Ctrl+F finds", 'F', {true, false, false}, false},
      {"Backspace edits", VK_BACK, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocked_browser_key(c.key, c.modifiers), c.blocked);
  }
}

// An object of two interfaces: the pointer to the second is not the pointer to the first.
class TwoFaced final : public ComObject<IStream, IPersist> {
 public:
  // The interfaces' methods must be defined before an object can be made, but the test is about
  // identity only, so they all just refuse.
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
};

TEST(WindowsShellComIdentity, SameObjectThroughAnyInterface) {
  auto one = Com<IStream>::adopt(new TwoFaced);
  auto other = Com<IStream>::adopt(new TwoFaced);
  Com<IPersist> one_persist = one.as<IPersist>(IID_IPersist);
  ASSERT_TRUE(one_persist);
  // Makes sure that the two addresses differ; if they were equal, a plain pointer comparison would
  // pass the checks below as well.
  ASSERT_NE(static_cast<void*>(one_persist.get()), static_cast<void*>(one.get()));
  EXPECT_TRUE(same_com_object(one.get(), one_persist.get()));
  EXPECT_TRUE(same_com_object(one_persist.get(), one.get()));
  EXPECT_FALSE(same_com_object(other.get(), one_persist.get()));
  // Null is the same as null only, never the same as a live object.
  EXPECT_FALSE(same_com_object(nullptr, one.get()));
  EXPECT_TRUE(same_com_object(nullptr, nullptr));
}

// Counts the messages the calling thread receives until its queue is empty, dispatching them.
int dispatch_pending() {
  int count = 0;
  MSG message;
  // Does not wait: it returns zero as soon as the queue is empty. Messages posted by a task during
  // dispatch are still picked up by this loop.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // System messages are dispatched but not counted, so they cannot disturb the number of
    // wake-ups.
    if (message.message >= WM_APP) ++count;
    DispatchMessageW(&message);
  }
  return count;
}

TEST(WindowsShellQueue, OneWakeUpPerBatchOfTasks) {
  // Makes this thread the window thread, which has to happen before the first post.
  ASSERT_TRUE(attach_window_thread());
  // Touched only by tasks, which run on this thread, and by the checks after them, so it needs no
  // lock.
  std::vector<int> ran;
  // Sets the limit below to 3000 / 100 = 30 messages.
  constexpr int kTasks = 3000;
  std::thread poster([&] {
    for (int i = 0; i < kTasks; ++i)
      ASSERT_TRUE(post_to_window_thread([&ran, i] { ran.push_back(i); }));
  });
  // All tasks are queued before the first message is dispatched; otherwise the thread could run
  // empty between posts and need more wake-ups.
  poster.join();
  // One message, or a few where a slice of the queue ran out of time: never one per task.
  EXPECT_LE(dispatch_pending(), kTasks / 100);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks));
  // Tasks run in the order they were posted.
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ran[i], i);

  // Once the queue has run empty, the next task wakes the thread again; a task that a running
  // task queues runs too.
  ASSERT_TRUE(post_to_window_thread([&ran] {
    // Recorded before the inner post, so -1 must come ahead of -2.
    ran.push_back(-1);
    (void)post_to_window_thread([&ran] { ran.push_back(-2); });
  }));
  EXPECT_GE(dispatch_pending(), 1);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTasks + 2));
  EXPECT_EQ(ran[kTasks], -1);
  EXPECT_EQ(ran[kTasks + 1], -2);
  detach_window_thread();
}

// Work that runs a message loop of its own (a file dialog's) runs outside the queue's slices:
// tasks another thread posts while it runs wake the thread, and that inner loop runs them. Here
// the inner loop is the test's own, and it ends once the other thread's task has run (or after
// a minute, when the task never came).
TEST(WindowsShellQueue, TasksRunWhileModalWorkPumpsMessages) {
  ASSERT_TRUE(attach_window_thread());
  // Manual reset and not set at first: it holds the poster back until the modal work is really
  // running.
  HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(inside, nullptr);
  // Both flags are written and read on the window thread only; the poster merely passes on the
  // task that sets this one.
  bool arrived = false;
  bool modal_ran = false;
  std::thread poster([&] {
    WaitForSingleObject(inside, INFINITE);
    ASSERT_TRUE(post_to_window_thread([&arrived] { arrived = true; }));
  });
  ASSERT_TRUE(post_modal_to_window_thread([&] {
    modal_ran = true;
    SetEvent(inside);
    const ULONGLONG give_up = GetTickCount64() + 60000;
    MSG message;
    while (!arrived && GetTickCount64() < give_up) {
      // Sleeps until a message comes, but for at most 100 ms, so the time limit is checked even
      // when nothing arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
  }));
  // The modal task is in a window message of its own, not in a slice of the queue.
  pump_messages_until([&] { return modal_ran; });
  // Joined only after the pumping: the poster waits for an event that the modal work sets, so
  // joining earlier would block for ever.
  poster.join();
  EXPECT_TRUE(arrived) << "a task posted while the modal work ran waited until it ended";
  // Closed after the join, when the poster can no longer be waiting on it.
  CloseHandle(inside);
  detach_window_thread();
}

TEST(WindowsShellManifest, DeclaresPerMonitorDpiAndLongPaths) {
  // Maps the program as data for its resources; none of its code runs.
  HMODULE exe = LoadLibraryExW(std::filesystem::path(MERVO_STUDIO_EXE).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << MERVO_STUDIO_EXE;
  HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const DWORD size = SizeofResource(exe, found);
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(exe, found)));
  ASSERT_NE(bytes, nullptr);
  // Copied with its size, as the resource has no ending zero to rely on, and before FreeLibrary()
  // takes the memory away.
  const std::string manifest(bytes, size);
  FreeLibrary(exe);
  // Looks for the value with its closing tag, so attributes on the opening tag do not matter.
  EXPECT_NE(manifest.find(">PerMonitorV2</dpiAwareness>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
}

}  // namespace
}  // namespace mervo::platform::windows

// The window thread's task queue (platform/task_queue.h) on Windows. The thread that attaches it
// owns a message-only window; a task posted from any thread goes into the queue, and one message
// to that window, posted when the queue had no wake-up on its way, makes the thread's message
// loop run what is queued, in order, a slice at a time (each slice that leaves tasks posts the
// next message). Work that runs a message loop of its own (a file dialog, a message box,
// ShellExecuteW) goes through a message of its own instead, outside every slice: while it runs,
// tasks posted meanwhile still wake the thread, and that inner loop runs them. The shell
// attaches it on its main thread; a test attaches it on its own thread and pumps messages.
#pragma once

#include <functional>

#include "base/error.h"

namespace mervo::platform::windows {

// Makes the calling thread the window thread. Fails when the window cannot be created or a
// window thread is already attached.
Result<void> attach_window_thread();

// Runs `task` on the window thread, later (never inside this call). Any thread. Fails when no
// window thread is attached.
Result<void> post_to_window_thread(std::function<void()> task);

// Runs `task` on the window thread, later and outside the queue's slices, for work that may run
// a message loop of its own: tasks posted while it runs are run by that loop. Such tasks run one
// at a time, in order (one posted while another runs waits for it to end). One message per task
// (such work is rare). Any thread. Fails when no window thread is attached.
Result<void> post_modal_to_window_thread(std::function<void()> task);

// Ends the queue: later posts fail, and tasks still queued (modal ones too) are dropped. Window
// thread only.
void detach_window_thread();

// Pumps the calling thread's messages until `done()` holds (checked after each message).
void pump_messages_until(const std::function<bool()>& done);

}  // namespace mervo::platform::windows

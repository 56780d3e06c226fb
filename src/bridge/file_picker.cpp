#include "bridge/file_picker.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>

namespace mervo {
namespace {

// Hands the one answer on. Whoever drops the last reference without having answered answers
// that no result will come, so the waiting side never hangs.
class PickAnswer {
 public:
  PickAnswer(std::string picker, std::function<void(PickResult)> then)
      : picker_(std::move(picker)), then_(std::move(then)) {}
  ~PickAnswer() {
    if (!answered_)
      answer(
          std::unexpected(fmt::format("The {} did not return a result: {}", picker_,
                                      std::future_error(std::future_errc::broken_promise).what())));
  }
  PickAnswer(const PickAnswer&) = delete;
  PickAnswer& operator=(const PickAnswer&) = delete;

  void answer(PickResult result) {
    std::function<void(PickResult)> then;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      then = std::move(then_);
    }
    then(std::move(result));
  }

 private:
  std::string picker_;
  std::mutex mutex_;
  bool answered_ = false;
  std::function<void(PickResult)> then_;
};

}  // namespace

void pick_files(platform::App& app, platform::OpenDialogSpec spec, std::string_view picker,
                std::function<void(PickResult)> then) {
  auto pending = std::make_shared<PickAnswer>(std::string(picker), std::move(then));
  // Only the posted task keeps the answer alive: dropped unrun, it answers "no result".
  auto posted = app.post_to_window_thread([&app, spec = std::move(spec), pending]() mutable {
    if (app.window(spec.owner_window) == nullptr) {
      pending->answer(std::unexpected(std::string("The Studio window is not available.")));
      return;
    }
    app.show_open_dialog(
        spec, [pending](platform::DialogResult chosen) { pending->answer(std::move(chosen)); });
  });
  if (!posted)
    pending->answer(
        std::unexpected(fmt::format("Could not open the {}: {}", picker, posted.error())));
}

}  // namespace mervo

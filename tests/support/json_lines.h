// Lines a node script prints on its standard output, one JSON value each, read on a thread of
// their own; the test waits for the one it needs. Header-only (it uses the tests' node helpers).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../node_fixture.h"
#include "platform/process.h"

namespace mervo::testing {

using nlohmann::json;

// Lines a node script prints, one JSON value each, read on a thread of their own.
class Reports {
 public:
  explicit Reports(std::unique_ptr<platform::Process> process) : process_(std::move(process)) {
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        auto n = process_->read(platform::Pipe::out, buffer);
        if (!n || *n == 0) return;
        pending.append(buffer, *n);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::lock_guard lock(mutex_);
          lines_.push_back(json::parse(pending.substr(0, nl), nullptr, false));
        }
      }
    });
  }
  ~Reports() {
    (void)process_->kill();
    (void)process_->wait();
    reader_.join();
  }

  // The first report whose `key` satisfies `wanted`, waiting up to `limit` for it; null when
  // none came.
  template <class Wanted>
  json wait_for(const std::string& key, Wanted&& wanted, std::chrono::milliseconds limit) {
    json found;
    eventually(
        [&] {
          std::lock_guard lock(mutex_);
          for (const auto& line : lines_)
            if (found.is_null() && line.is_object() && line.contains(key) && wanted(line[key]))
              found = line;
          return !found.is_null();
        },
        limit);
    return found;
  }

  // Every line so far.
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::unique_ptr<platform::Process> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> lines_;
};

}  // namespace mervo::testing

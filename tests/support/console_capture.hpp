#pragma once
// Takes the console's output for the lifetime of the object and keeps its lines, so that a test
// can read them while other threads still log.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/console.hpp"

namespace norvane::test {

class ConsoleCapture {
 public:
  ConsoleCapture() : out_(&buffer_) { platform::Console::RedirectOutput(&out_); }
  ~ConsoleCapture() { platform::Console::RedirectOutput(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Every complete line written so far.
  std::vector<std::string> Lines() const { return buffer_.Lines(); }
  // The messages of the lines logged under tag ("[tag][time] message"), in order.
  std::vector<std::string> Messages(const std::string& tag) const { return MessagesIn(Lines(), tag); }
  static std::vector<std::string> MessagesIn(const std::vector<std::string>& lines, const std::string& tag) {
    std::vector<std::string> messages;
    const std::string prefix = "[" + tag + "][";
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) != 0) continue;
      const auto end = line.find("] ", prefix.size());
      if (end != std::string::npos) messages.push_back(line.substr(end + 2));
    }
    return messages;
  }
  // Waits until condition holds on the lines, or the limit has passed; returns its last value.
  // The condition runs under the capture's lock: it reads the lines it is given, nothing else
  // of the capture.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return buffer_.WaitFor(condition, limit);
  }
  // Forgets the lines written so far.
  void Clear() { buffer_.Clear(); }

 private:
  class Buffer : public std::streambuf {
   public:
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
                 std::chrono::milliseconds limit) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] { return condition(lines_); });
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        const char ch = traits_type::to_char_type(c);
        Append(&ch, 1);
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      Append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    void Append(const char* s, std::size_t n) {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == '\n') {
          lines_.push_back(std::move(partial_));
          partial_.clear();
          changed_.notify_all();
        } else {
          partial_ += s[i];
        }
      }
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string partial_;
    std::vector<std::string> lines_;
  };

  Buffer buffer_;
  std::ostream out_;
};

}  // namespace norvane::test

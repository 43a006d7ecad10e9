// ErrorText: the error text an operation captures, kept only when there is one. A
// queued call holds its record until it runs, and most calls succeed: a pointer
// costs 8 bytes of the record where a std::string costs 32. The text is made on
// the thread that fails (a worker) and freed with the record.
#pragma once

#include <memory>
#include <string>

namespace tarnwick {

class ErrorText {
 public:
  ErrorText& operator=(const char* text) {
    text_ = std::make_unique<std::string>(text);
    return *this;
  }
  ErrorText& operator=(std::string text) {
    text_ = std::make_unique<std::string>(std::move(text));
    return *this;
  }
  // The text ("" when none was captured).
  const std::string& str() const { return text_ != nullptr ? *text_ : none(); }
  operator const std::string&() const { return str(); }
  bool empty() const { return text_ == nullptr || text_->empty(); }
  // The text to write into (made empty when none was captured yet): for the steps
  // of rare operations (open, close) that report their text through a string.
  std::string& text() {
    if (text_ == nullptr) text_ = std::make_unique<std::string>();
    return *text_;
  }
  void clear() { text_.reset(); }

 private:
  static const std::string& none() {
    static const std::string none;
    return none;
  }
  std::unique_ptr<std::string> text_;
};

}  // namespace tarnwick

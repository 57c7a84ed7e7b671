// Captures what the process writes to descriptors 1 and 2 while it lives, for
// tests of code that writes to the standard descriptors itself.
#pragma once

#include <string>

namespace vorn_test {

class std_capture {
 public:
  std_capture();
  ~std_capture();
  std_capture(const std_capture&) = delete;
  std_capture& operator=(const std_capture&) = delete;

  // Ends the capture (restoring the descriptors) and returns what was written.
  void stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  int savedOut_ = -1, savedErr_ = -1;
  int fileOut_ = -1, fileErr_ = -1;
  std::string out_, err_;
};

}  // namespace vorn_test

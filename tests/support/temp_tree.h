// A directory tree in /tmp for one test, removed with everything in it
// (unreadable parts included) when the test ends.
#pragma once

#include <string>
#include <sys/types.h>

namespace vorn_test {

class temp_tree {
 public:
  temp_tree();
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Relative paths; parent directories are made as needed.
  void dir(const std::string& relative);
  void file(const std::string& relative, const std::string& bytes);
  void link(const std::string& relative, const std::string& target);
  void mode(const std::string& relative, mode_t mode);

  // Lets every user enter and read the tree, for runs as another user.
  void openToAll();

 private:
  std::string root_;
};

}  // namespace vorn_test

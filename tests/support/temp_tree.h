// A directory tree in the temporary folder for one test, removed with
// everything in it (unreadable parts included) when the test ends.
#pragma once

#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace vorn_test {

class temp_tree {
 public:
  temp_tree();
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::string& root() const { return root_; }
  // Relative paths are written with '/'; on Win32 they are joined and
  // returned with the backslash.
  std::string path(const std::string& relative) const;

  // Parent directories are made as needed.
  void dir(const std::string& relative);
  void file(const std::string& relative, const std::string& bytes);
  // An entry that listings show and nobody can open: a link to nothing on
  // POSIX; on Win32, which has no links, a file held open sharing nothing.
  void unopenable(const std::string& relative);
  // The library's code and text of that open's failure, as an exception's
  // line shows them after "errorCode=".
  static const char* unopenableError();
#ifdef _WIN32
  // Sets or clears the read-only attribute.
  void readOnly(const std::string& relative, bool on);
  // Holds the file open, sharing nothing, until the tree goes: no other
  // process may open it meanwhile.
  void lock(const std::string& relative);
#else
  void link(const std::string& relative, const std::string& target);
  void mode(const std::string& relative, mode_t mode);

  // Lets every user enter and read the tree, for runs as another user.
  void openToAll();
#endif

 private:
  std::string root_;
#ifdef _WIN32
  std::vector<void*> locks_;
#endif
};

}  // namespace vorn_test

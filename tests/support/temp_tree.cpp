/*
 * Builds a throwaway directory tree for a test and removes it again. The constructor makes a
 * uniquely named root, and the other methods resolve relative names under it; file and link make
 * missing parents first, while mode needs an entry that exists. The destructor ignores errors,
 * since it must not throw.
 */
#include "temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vorn_test {

temp_tree::temp_tree() {
  std::string pattern = (fs::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

temp_tree::~temp_tree() {
  std::error_code ec;
  // Restore access everywhere first, without following links out of the tree.
  ::chmod(root_.c_str(), 0700);
  // Each directory is opened up before the increment descends into it, so one left at mode 0 can
  // still be listed and emptied.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root_, ec);
}

std::string temp_tree::path(const std::string& relative) const { return root_ + "/" + relative; }

void temp_tree::dir(const std::string& relative) { fs::create_directories(path(relative)); }

void temp_tree::file(const std::string& relative, const std::string& bytes) {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The target counts from the link's own directory, so no entry called "nowhere" may be made beside
// it.
void temp_tree::unopenable(const std::string& relative) { link(relative, "nowhere"); }

const char* temp_tree::unopenableError() { return "45:\"No such file or directory\""; }

void temp_tree::link(const std::string& relative, const std::string& target) {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

void temp_tree::mode(const std::string& relative, mode_t mode) {
  if (::chmod(path(relative).c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

// Reaches only what exists at the call, so it belongs after the tree is filled and before a mode()
// that is to last.
void temp_tree::openToAll() {
  ::chmod(root_.c_str(), 0755);
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_symlink()) continue;
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
}

}  // namespace vorn_test

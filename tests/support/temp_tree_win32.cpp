// Temporary trees on Win32, made and removed through the ANSI calls, so that
// names reach the file system as the programs under test see them.
#include "temp_tree.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>

namespace vorn_test {

namespace {

std::string native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Makes every missing directory of path, the last one included.
void makeDirs(const std::string& path) {
  // The search starts at 3, past a drive root such as C:\, which is not to be created. For C:\t\a
  // it makes C:\t, then finds no further backslash, makes the whole path and returns.
  for (std::size_t at = path.find('\\', 3); ; at = path.find('\\', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!CreateDirectoryA(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("CreateDirectory failed for " + prefix);
    }
    if (at == std::string::npos) return;
  }
}

void makeParents(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  if (slash != std::string::npos) makeDirs(path.substr(0, slash));
}

// Works depth first, because RemoveDirectory takes only empty directories, and resets attributes
// first, because DeleteFile refuses read-only files. The search handle is closed before the
// directory goes, as it would hold it open. Failures are passed over, so what cannot be deleted
// stays behind.
void removeAll(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following "." would recurse into the same directory without end, and ".." would lead out
      // of the tree.
      if (name == "." || name == "..") continue;
      const std::string full = path + "\\" + name;
      SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeAll(full);
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryA(path.c_str());
}

}  // namespace

temp_tree::temp_tree() {
  char base[MAX_PATH];
  const DWORD n = GetTempPathA(sizeof base, base);
  // A result as large as the buffer or larger is the size needed, and base then holds no path.
  if (n == 0 || n >= sizeof base) throw std::runtime_error("GetTempPath failed");
  std::string prefix(base, n);
  if (prefix.back() != '\\') prefix += '\\';
  static unsigned counter = 0;
  // CreateDirectory fails on an existing name, so success means the directory is new. A taken name
  // leads to another try with the next counter value, which also keeps trees made within one tick
  // apart; other errors end the loop at once.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = prefix + "vorn-test-" + std::to_string(GetCurrentProcessId()) +
                                  "-" + std::to_string(GetTickCount()) + "-" +
                                  std::to_string(counter++);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      root_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary directory in " + prefix);
}

temp_tree::~temp_tree() {
  // The locked files were opened without sharing, so they cannot be deleted until these handles
  // are closed.
  for (void* h : locks_) CloseHandle(h);
  removeAll(root_);
}

std::string temp_tree::path(const std::string& relative) const { return root_ + "\\" + native(relative); }

void temp_tree::dir(const std::string& relative) { makeDirs(path(relative)); }

void temp_tree::file(const std::string& relative, const std::string& bytes) {
  const std::string p = path(relative);
  makeParents(p);
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile failed for " + p);
  std::size_t written = 0;
  DWORD n = 0;
  // Continues after a partial write and stops on failure or when nothing was written. Empty bytes
  // skip the loop and leave an empty file.
  while (written < bytes.size() &&
         WriteFile(h, bytes.data() + written, static_cast<DWORD>(bytes.size() - written), &n, nullptr) &&
         n > 0) {
    written += n;
  }
  CloseHandle(h);
  if (written != bytes.size()) throw std::runtime_error("WriteFile failed for " + p);
}

void temp_tree::readOnly(const std::string& relative, bool on) {
  const std::string p = path(relative);
  // The entry must exist already. Clearing sets FILE_ATTRIBUTE_NORMAL, which drops other settable
  // attributes such as hidden too.
  if (!SetFileAttributesA(p.c_str(), on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL)) {
    throw std::runtime_error("SetFileAttributes failed for " + p);
  }
}

void temp_tree::unopenable(const std::string& relative) {
  // Written before it is locked: lock opens only an existing file, and afterwards file() could not
  // open it either.
  file(relative, "locked\n");
  lock(relative);
}

const char* temp_tree::unopenableError() { return "2:\"Permission denied\""; }

void temp_tree::lock(const std::string& relative) {
  const std::string p = path(relative);
  HANDLE h = CreateFileA(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile failed for " + p);
  // The handle stays open on purpose; locks_ owns it until the destructor closes it.
  locks_.push_back(h);
}

}  // namespace vorn_test

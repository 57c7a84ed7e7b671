// The process runner on Win32: CreateProcess with three pipes, a thread per
// pipe so that neither output can fill up and stall the child, and
// TerminateProcess at the time limit.
#include "process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace vorn_test {

namespace {

struct handle {
  HANDLE h = nullptr;
  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { close(); }
  void close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// A pipe whose one end (the child's) is inherited.
void makePipe(handle& parentEnd, handle& childEnd, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &inherit, 1 << 16)) throw std::runtime_error("CreatePipe failed");
  parentEnd.h = childReads ? w : r;
  childEnd.h = childReads ? r : w;
  SetHandleInformation(parentEnd.h, HANDLE_FLAG_INHERIT, 0);
}

// One argument as the C run time's parser splits it back: quoted when it is
// empty or holds a blank or a quote; backslashes are doubled before a quote.
void appendArgument(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

void readAll(HANDLE from, std::string* into) {
  char buffer[65536];
  DWORD n;
  while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

}  // namespace

std::string hostPath(const std::string& path) {
  std::string native = path;
  // A Unix path of the build (Wine): the whole Unix tree is drive Z:.
  if (!native.empty() && native[0] == '/') native = "Z:" + native;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

run_result runProgram(const std::string& exe, const std::vector<std::string>& args,
                      const run_options& options) {
  const std::string program = hostPath(exe);
  std::string commandLine;
  appendArgument(commandLine, program);
  for (const auto& a : args) appendArgument(commandLine, a);

  // The parent's environment with the options' entries put in their place.
  std::string environment;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) {
      const std::string entry = e;
      const std::string name = entry.substr(0, entry.find('=', 1));
      bool replaced = false;
      for (const auto& o : options.env) replaced = replaced || o.substr(0, o.find('=')) == name;
      if (!replaced) environment.append(entry).push_back('\0');
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& o : options.env) environment.append(o).push_back('\0');
  environment.push_back('\0');

  handle inParent, inChild, outParent, outChild, errParent, errChild;
  makePipe(inParent, inChild, true);
  if (options.outFile.empty()) {
    makePipe(outParent, outChild, false);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    outChild.h = CreateFileA(hostPath(options.outFile).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outChild.h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + options.outFile);
  }
  makePipe(errParent, errChild, false);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inChild.h;
  startup.hStdOutput = outChild.h;
  startup.hStdError = errChild.h;
  PROCESS_INFORMATION info{};
  const std::string cwd = hostPath(options.cwd);
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                      environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    throw std::runtime_error("CreateProcess failed for " + program);
  }
  handle process, thread;
  process.h = info.hProcess;
  thread.h = info.hThread;
  inChild.close();
  outChild.close();
  errChild.close();

  run_result result;
  std::thread outReader;
  if (outParent.h != nullptr) outReader = std::thread(readAll, outParent.h, &result.out);
  std::thread errReader(readAll, errParent.h, &result.err);
  // A child that leaves its input unread ends the write with an error.
  std::thread inWriter([&] {
    std::size_t written = 0;
    DWORD n;
    while (written < options.input.size() &&
           WriteFile(inParent.h, options.input.data() + written,
                     static_cast<DWORD>(options.input.size() - written), &n, nullptr)) {
      written += n;
    }
    inParent.close();
  });

  if (WaitForSingleObject(process.h, static_cast<DWORD>(options.timeoutSeconds) * 1000) ==
      WAIT_TIMEOUT) {
    result.timedOut = true;
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  if (!result.timedOut) result.exitCode = static_cast<int>(code);
  if (inWriter.joinable()) {
    // The child is gone: its end of the input pipe is closed, so a blocked write fails.
    inWriter.join();
  }
  if (outReader.joinable()) outReader.join();
  errReader.join();
  return result;
}

std::string findOnPath(const std::string& name) {
  char found[MAX_PATH];
  DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr);
  return n > 0 && n < sizeof found ? std::string(found, n) : std::string();
}

}  // namespace vorn_test

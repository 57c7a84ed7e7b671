#include <program/chosen_files>

#include <program/messages>

#include <vorn/error>
#include <vorn/file>

#include <cerrno>

namespace program {

namespace {

struct protected_output {
  bool known = false;
  vorn::file_identity id{};
  const char* name;
};

// Standard output's and standard error's files, asked before any thread of a
// pass exists and only read afterwards.
protected_output outputs[2] = {{false, {}, "standard output"}, {false, {}, "standard error"}};

// The open of a chosen file never waits, and keepChosen closes at once what
// is not a regular file, whose reads would not wait anyway.
const int chosenFlags = vorn::file::noWaitFlag | vorn::file::regularOnlyFlag;

// After an open without waiting: keeps `in` open when it is a file to read.
bool keepChosen(vorn::file& in, const vorn::ch_range& path, const skip_notice& notice, vorn::file_status* status) {
  vorn::mem_pool& pool = *in.pool;
  vorn::file_status chosen;
  const int code = vorn::statusOf(in.fd, chosen);
  if (code != 0) {
    in.close();
    throw cannotOpen(pool, path, code);
  }
  if (!chosen.id.regular) {
    in.close();
    return false;
  }
  if (isOwnOutput(pool, chosen.id, path, notice)) {
    in.close();
    return false;
  }
  if (status != nullptr) *status = chosen;
  return true;
}

// What a socket, or a device without its driver, gives: special files too.
bool isSpecialFileError(int code) {
  return code == vorn::errnoToError(ENXIO) || code == vorn::errnoToError(ENODEV);
}

}  // namespace

vorn::sh_ptr<vorn::Exception> cannotOpen(vorn::mem_pool& pool, const vorn::ch_range& path, int code) {
  return vorn::newFileErrorException(pool, vorn::cannotOpenSite, "Can't open file", code, path);
}

void protectOutputs() {
  for (int fd = 1; fd <= 2; ++fd) {
    protected_output& o = outputs[fd - 1];
    o.known = vorn::identifyFile(fd, o.id) == 0;
  }
}

bool isOwnOutput(vorn::mem_pool& pool, const vorn::file_identity& id, const vorn::ch_range& name,
                 const skip_notice& notice) {
  for (const protected_output& o : outputs) {
    if (!o.known || !vorn::sameFile(id, o.id)) continue;
    vorn::sh_ptr<vorn::text> line = vorn::newText(pool, name);
    line << ": not " << notice.done << ", it is the file " << o.name << " writes to\n";
    vorn::file err(pool, 2);
    if (notice.opers != nullptr) {
      writeReport(*notice.opers, err, *line);
    } else {
      err.write(line->buf, line->length);
    }
    return true;
  }
  return false;
}

bool openChosenFile(vorn::file& in, const vorn::ch_range& path, vorn::task_opers* opers) {
  if (!in.open(path, vorn::file::readOnly, chosenFlags)) {
    if (isSpecialFileError(in.error)) return false;
    throw cannotOpen(*in.pool, path, in.error);
  }
  return keepChosen(in, path, {opers}, nullptr);
}

bool openChosenFileIn(vorn::file& in, const vorn::tree_dir& dir, const vorn::ch_range& entry,
                      const vorn::ch_range& path, vorn::task_opers* opers, int flags, vorn::file_status* status) {
  if (!in.openIn(dir, entry, path, vorn::file::readOnly, chosenFlags | flags)) {
    if (isSpecialFileError(in.error)) return false;
    throw cannotOpen(*in.pool, path, in.error);
  }
  return keepChosen(in, path, {opers}, status);
}

file_to_rewrite::file_to_rewrite(vorn::mem_pool& pool, const vorn::tree_dir& listed, const vorn::ch_range& name)
    : in(pool), listed_(&listed), elsewhere_(pool), entry_(vorn::newText(pool, name)) {}

bool openFileToRewrite(file_to_rewrite& file, const vorn::ch_range& path, vorn::task_opers* opers) {
  vorn::file& in = file.in;
  const vorn::tree_dir& dir = *file.listed_;
  file.throughLink_ = false;
  const int flags = chosenFlags | vorn::file::noLinkFlag;
  if (in.openIn(dir, file.entry(), path, vorn::file::readOnly, flags)) {
    return keepChosen(in, path, {opers}, &file.before);
  }
  if (isSpecialFileError(in.error)) return false;
  // Held by a rewrite in place (of another of its names, in this run too):
  // waited for, as any reader would. Only a file gives that failure.
  if (vorn::isGuardRefusal(in.error) &&
      in.openIn(dir, file.entry(), path, vorn::file::readOnly, vorn::file::noLinkFlag)) {
    return keepChosen(in, path, {opers}, &file.before);
  }
  if (!vorn::isLinkRefusal(in.error)) throw cannotOpen(*in.pool, path, in.error);
  // A link: the file it names is read and replaced, in its own directory.
  int code = file.elsewhere_.openBelow(dir, "");
  if (code == 0) code = vorn::followLinksIn(file.elsewhere_, file.entry_);
  if (code != 0) throw cannotOpen(*in.pool, path, code);
  file.throughLink_ = true;
  return openChosenFileIn(in, file.elsewhere_, file.entry(), path, opers, vorn::file::noLinkFlag, &file.before);
}

}  // namespace program

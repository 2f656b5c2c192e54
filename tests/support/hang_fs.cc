// A FUSE file system for tests whose calls can hang, as a network share
// does when its server stops answering. It serves:
//
//   PLAY.WAV         the bytes of WAV, answered normally
//   LOOKUP/HANG.WAV  its lookup is never answered
//   STAT/HANG.WAV    looked up and opened, but its attributes are never
//                    answered once the lookup's have lapsed (fstat hangs)
//   OPEN/HANG.WAV    looked up, but its open is never answered
//   READ/HANG.WAV    looked up and opened, but no read is ever answered
//   LATER/HANG.WAV   the bytes of WAV up to CUT, then no read is answered
//
// Each HANG.WAV has WAV's size and is read without the page cache, so that
// every read reaches the daemon. Each lies in a directory of its own: the
// kernel lets only one lookup at a time wait in a directory of this file
// system, so a lookup left hanging holds up only those in its directory.
//
// Usage: chime_hang_fs [--ignore-interrupts] [--lifetime SECONDS]
//                      [--cut BYTES] [--debug] WAV MOUNTPOINT
//
// A request left unanswered is answered with EINTR when the kernel
// interrupts it (its caller got a signal), unless --ignore-interrupts is
// given: then it is never answered, and its caller waits even through
// SIGKILL, as for a daemon that is stuck itself. CUT defaults to half of
// WAV's size. The daemon stays in the foreground, prints "ready" on
// standard output once mounted, and runs until SIGTERM or SIGINT (which
// unmount), until killed (which leaves the mount dead: run it in a mount
// namespace of its own), or for at most SECONDS (default 600), after which
// it ends by SIGALRM so that no test can wait on it for ever. --debug
// prints libfuse's trace of every request on standard error. Mounting
// needs root (or a user namespace's root) and /dev/fuse.
#define FUSE_USE_VERSION 34

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Kind {
  kDirectory,
  kPlay,
  kHangLookup,
  kHangStat,
  kHangOpen,
  kHangRead,
  kHangLater
};

struct Node {
  fuse_ino_t parent;
  const char* name;
  Kind kind;
};

// Inode numbers are the index here plus 2; 1 is the root directory.
constexpr Node kNodes[] = {
    {1, "PLAY.WAV", Kind::kPlay},
    {1, "LOOKUP", Kind::kDirectory}, {3, "HANG.WAV", Kind::kHangLookup},
    {1, "STAT", Kind::kDirectory},   {5, "HANG.WAV", Kind::kHangStat},
    {1, "OPEN", Kind::kDirectory},   {7, "HANG.WAV", Kind::kHangOpen},
    {1, "READ", Kind::kDirectory},   {9, "HANG.WAV", Kind::kHangRead},
    {1, "LATER", Kind::kDirectory},  {11, "HANG.WAV", Kind::kHangLater},
};
constexpr fuse_ino_t kFirstNode = 2;
constexpr double kLongTimeout = 3600;

std::vector<char> wav;
std::size_t cut = 0;
bool honour_interrupts = true;

const Node* NodeOf(fuse_ino_t ino) {
  if (ino < kFirstNode || ino >= kFirstNode + std::size(kNodes)) return nullptr;
  return &kNodes[ino - kFirstNode];
}

bool IsDirectory(fuse_ino_t ino) {
  const Node* node = NodeOf(ino);
  return ino == FUSE_ROOT_ID ||
         (node != nullptr && node->kind == Kind::kDirectory);
}

struct stat AttributesOf(fuse_ino_t ino) {
  struct stat attr {};
  attr.st_ino = ino;
  if (IsDirectory(ino)) {
    attr.st_mode = S_IFDIR | 0755;
    attr.st_nlink = 2;
  } else {
    attr.st_mode = S_IFREG | 0444;
    attr.st_nlink = 1;
    attr.st_size = static_cast<off_t>(wav.size());
  }
  return attr;
}

void AnswerInterrupt(fuse_req_t req, void*) { fuse_reply_err(req, EINTR); }

// Leaves the request unanswered, unless the kernel interrupts it and
// interrupts are honoured.
void Hang(fuse_req_t req) {
  if (honour_interrupts) fuse_req_interrupt_func(req, AnswerInterrupt, nullptr);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  for (std::size_t i = 0; i < std::size(kNodes); ++i) {
    const Node& node = kNodes[i];
    if (node.parent != parent || std::strcmp(node.name, name) != 0) continue;
    if (node.kind == Kind::kHangLookup) return Hang(req);
    fuse_entry_param entry{};
    entry.ino = kFirstNode + i;
    entry.attr = AttributesOf(entry.ino);
    entry.entry_timeout = kLongTimeout;
    entry.attr_timeout = node.kind == Kind::kHangStat ? 0 : kLongTimeout;
    fuse_reply_entry(req, &entry);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const Node* node = NodeOf(ino);
  if (ino != FUSE_ROOT_ID && node == nullptr) {
    return static_cast<void>(fuse_reply_err(req, ENOENT));
  }
  if (node != nullptr && node->kind == Kind::kHangStat) return Hang(req);
  const struct stat attr = AttributesOf(ino);
  fuse_reply_attr(req, &attr, kLongTimeout);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Node* node = NodeOf(ino);
  if (node == nullptr || IsDirectory(ino)) {
    return static_cast<void>(fuse_reply_err(req, EISDIR));
  }
  if (node->kind == Kind::kHangOpen) return Hang(req);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    return static_cast<void>(fuse_reply_err(req, EACCES));
  }
  fi->direct_io = node->kind != Kind::kPlay;
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
          fuse_file_info*) {
  const Node* node = NodeOf(ino);
  if (node == nullptr || IsDirectory(ino)) {
    return static_cast<void>(fuse_reply_err(req, EISDIR));
  }
  std::size_t end = wav.size();
  if (node->kind == Kind::kHangRead) return Hang(req);
  if (node->kind == Kind::kHangLater) {
    if (static_cast<std::size_t>(offset) >= cut) return Hang(req);
    end = cut;
  }
  const std::size_t from = std::min(static_cast<std::size_t>(offset), end);
  fuse_reply_buf(req, wav.data() + from, std::min(size, end - from));
}

// The entries of a directory; an offset is the index of the next node.
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, std::size_t size,
                   off_t offset, fuse_file_info*) {
  if (!IsDirectory(ino)) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(offset); i < std::size(kNodes);
       ++i) {
    if (kNodes[i].parent != ino) continue;
    const struct stat attr = AttributesOf(kFirstNode + i);
    const std::size_t added =
        fuse_add_direntry(req, buffer.data() + used, size - used,
                          kNodes[i].name, &attr, static_cast<off_t>(i + 1));
    if (added > size - used) break;
    used += added;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: chime_hang_fs [--ignore-interrupts] [--lifetime SECONDS]"
               " [--cut BYTES] [--debug] WAV MOUNTPOINT\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned lifetime = 600;
  bool cut_given = false;
  bool debug = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ignore-interrupts") {
      honour_interrupts = false;
    } else if (arg == "--debug") {
      debug = true;
    } else if (arg == "--lifetime" && i + 1 < argc) {
      lifetime = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--cut" && i + 1 < argc) {
      cut = std::strtoull(argv[++i], nullptr, 10);
      cut_given = true;
    } else if (arg.starts_with("--")) {
      Usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) Usage();
  std::ifstream in(positional[0], std::ios::binary);
  if (!in) Usage();
  wav.assign(std::istreambuf_iterator<char>(in), {});
  if (!cut_given) cut = wav.size() / 2;
  alarm(lifetime);

  fuse_lowlevel_ops ops{};
  ops.lookup = Lookup;
  ops.getattr = GetAttributes;
  ops.open = Open;
  ops.read = Read;
  ops.readdir = ReadDirectory;
  char debug_option[] = "-d";
  char* fuse_argv[] = {argv[0], debug ? debug_option : nullptr, nullptr};
  fuse_args args = FUSE_ARGS_INIT(debug ? 2 : 1, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 1;
  if (fuse_set_signal_handlers(session) != 0 ||
      fuse_session_mount(session, positional[1].c_str()) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const int status = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  return status == 0 ? 0 : 1;
}

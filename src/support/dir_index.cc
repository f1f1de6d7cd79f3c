#include "support/dir_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "support/file.h"
#include "support/str.h"

namespace wavecall {

namespace {

// What a watch reports: entries coming and going, and the directory itself
// going away.
constexpr uint32_t kWatchEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

// File systems whose every change passes through this kernel, so that a
// watch sees what other programs write. Network and FUSE file systems are
// left out: writes of their other clients are never reported.
bool IsLocalFileSystem(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x52654973:  // reiserfs
    case 0x3153464A:  // jfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

std::string StemKey(std::string_view name) {
  return StrUpper(JustFileName(name));
}

bool MatchesAny(const Masks& masks, std::string_view name) {
  return std::any_of(masks.begin(), masks.end(), [name](std::string_view mask) {
    return WildMatch(mask, name);
  });
}

// What a listing says an entry is: a symbolic link, or an entry of a file
// system that does not say, is looked up when it matters.
enum class Kind : uint8_t { kFile, kDir, kUnknown };

Kind KindOfListed(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return Kind::kDir;
    case DT_LNK:
    case DT_UNKNOWN:
      return Kind::kUnknown;
    default:
      return Kind::kFile;
  }
}

// Settles kUnknown by a look at the entry itself; one that is gone counts
// as a directory, so that it is left out.
Kind Settle(Kind kind, int dir_fd, const char* name) {
  if (kind != Kind::kUnknown) return kind;
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0 &&
      ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Kind::kDir;
  }
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kFile;
}

// A fresh listing of `dir`, the entries `keep` passes and that are not
// directories.
std::vector<std::string> ListNames(
    const std::string& dir, const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return names;
  while (const struct dirent* ent = ::readdir(handle)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == ".." || !keep(name)) continue;
    if (Settle(KindOfListed(ent->d_type), ::dirfd(handle), ent->d_name) !=
        Kind::kDir) {
      names.emplace_back(name);
    }
  }
  ::closedir(handle);
  return names;
}

}  // namespace

// The names of the watched directories by base name, kept current from the
// kernel's reports.
class DirIndexScope::Index {
 public:
  Index() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Index() {
    if (fd_ >= 0) ::close(fd_);
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The names in `dir` whose upper-cased base name is `stem` and that
  // match one of `masks`, directories left out, as the directory holds them
  // now; nothing when the directory cannot be indexed.
  std::optional<std::vector<std::string>> Find(const std::string& dir,
                                               const std::string& stem,
                                               const Masks& masks) {
    if (fd_ < 0) return std::nullopt;
    Drain();
    auto watch = watches_.find(dir);
    if (watch == watches_.end()) {
      if (!Watch(dir)) return std::nullopt;
      watch = watches_.find(dir);
    }
    std::vector<std::string> names;
    Names& stems = dirs_.at(watch->second);
    const auto found = stems.find(stem);
    if (found == stems.end()) return names;
    for (Entry& entry : found->second) {
      if (!MatchesAny(masks, entry.name)) continue;
      entry.kind = Settle(entry.kind, AT_FDCWD, (dir + entry.name).c_str());
      if (entry.kind != Kind::kDir) names.push_back(entry.name);
    }
    return names;
  }

 private:
  struct Entry {
    std::string name;
    Kind kind;
  };
  using Names = std::unordered_map<std::string, std::vector<Entry>>;

  static void Insert(Names& names, std::string_view name, Kind kind) {
    std::vector<Entry>& same = names[StemKey(name)];
    const auto found =
        std::find_if(same.begin(), same.end(),
                     [name](const Entry& e) { return e.name == name; });
    if (found != same.end()) {
      found->kind = kind;
      return;
    }
    same.push_back({std::string(name), kind});
  }

  static void Erase(Names& names, std::string_view name) {
    const auto found = names.find(StemKey(name));
    if (found == names.end()) return;
    std::erase_if(found->second,
                  [name](const Entry& e) { return e.name == name; });
  }

  bool Watch(const std::string& dir) {
    if (!IsLocalFileSystem(dir)) return false;
    // The watch comes first: a change made while the directory is read is
    // then reported, and applied on top of what the reading saw.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchEvents);
    if (wd < 0) return false;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      Forget(wd);
      return false;
    }
    Names& names = dirs_[wd];  // the same directory under another path
    while (const struct dirent* ent = ::readdir(handle)) {
      const std::string_view name = ent->d_name;
      if (name != "." && name != "..")
        Insert(names, name, KindOfListed(ent->d_type));
    }
    ::closedir(handle);
    watches_[dir] = wd;
    return true;
  }

  // Drops a watch and what it indexed; the directory is read afresh when
  // it is next listed.
  void Forget(int wd) {
    ::inotify_rm_watch(fd_, wd);
    dirs_.erase(wd);
    std::erase_if(watches_, [wd](const auto& w) { return w.second == wd; });
  }

  void ForgetAll() {
    for (const auto& [wd, names] : dirs_) ::inotify_rm_watch(fd_, wd);
    dirs_.clear();
    watches_.clear();
  }

  void Apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {  // reports were lost
      ForgetAll();
      return;
    }
    const auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      Forget(event.wd);
      return;
    }
    const std::string_view name(event.name, ::strnlen(event.name, event.len));
    // A new entry that is no directory may still be a link to one.
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      Insert(dir->second, name,
             (event.mask & IN_ISDIR) ? Kind::kDir : Kind::kUnknown);
    }
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) Erase(dir->second, name);
  }

  // Applies every report the kernel holds. A read fills the buffer with
  // as many reports as it holds: one that left room for the longest report
  // took them all.
  void Drain() {
    alignas(inotify_event) char buf[65536];
    constexpr ssize_t kLongest = sizeof(inotify_event) + NAME_MAX + 1;
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        Apply(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (got <= static_cast<ssize_t>(sizeof buf) - kLongest) return;
    }
  }

  int fd_;
  std::unordered_map<int, Names> dirs_;           // by watch descriptor
  std::unordered_map<std::string, int> watches_;  // path -> descriptor
};

namespace {

DirIndexScope::Index* active_index = nullptr;

}  // namespace

DirIndexScope::DirIndexScope()
    : index_(std::make_unique<Index>()), previous_(active_index) {
  active_index = index_.get();
}

DirIndexScope::~DirIndexScope() { active_index = previous_; }

std::vector<std::string> DirListStem(const std::string& dir,
                                     std::string_view stem,
                                     const Masks& masks) {
  const std::string key = StrUpper(stem);
  if (active_index != nullptr) {
    if (auto names = active_index->Find(dir, key, masks)) return *names;
  }
  return ListNames(dir, [&](std::string_view name) {
    return MatchesAny(masks, name) && StemKey(name) == key;
  });
}

}  // namespace wavecall

#ifndef WAVECALL_SUPPORT_DIR_INDEX_H_
#define WAVECALL_SUPPORT_DIR_INDEX_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wavecall {

// Wildcard patterns as DirList takes them ("*.?ut").
using Masks = std::initializer_list<std::string_view>;

// The names of the entries of the directory Dir (a path with its trailing
// separator) whose name matches one of Masks (as in DirList) and whose base
// name (JustFileName) equals Stem regardless of case, in listing order;
// directories are left out. An entry is looked up only where the listing
// does not tell a directory from a file (a symbolic link, say). While a
// DirIndexScope is alive the names come from its index rather than from a
// fresh listing.
std::vector<std::string> DirListStem(const std::string& dir,
                                     std::string_view stem, const Masks& masks);

// While it lives, DirListStem reads each directory once and keeps its
// names, by base name, in memory: a run over many nodes that share an
// outbound lists it once instead of once per node.
//
// The kernel reports every change made to an indexed directory (inotify),
// and each lookup applies the changes reported so far, so a lookup gives
// what a fresh listing would: a file another program wrote after the
// directory was read is listed, one it removed or renamed is not. Where
// the kernel cannot report every change (a network or FUSE file system,
// whose other clients' writes it never sees; no notification instance to
// be had) and after lost reports, directories are listed afresh.
//
// One scope at a time, on one thread. A child process must not use the
// scope of its parent: they would share the reports.
class DirIndexScope {
 public:
  DirIndexScope();
  ~DirIndexScope();
  DirIndexScope(const DirIndexScope&) = delete;
  DirIndexScope& operator=(const DirIndexScope&) = delete;

  class Index;

 private:
  std::unique_ptr<Index> index_;
  Index* previous_;
};

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_DIR_INDEX_H_

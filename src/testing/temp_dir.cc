/*
 * Gives tests a throwaway directory and the file access they need inside it. A failed read, write
 * or time change is reported as a non-fatal gtest failure, so the helper returns normally and the
 * test runs on.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/file.h"

namespace wavecall::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/wavecall-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable string.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  const std::optional<std::string> content = FileReadAll(path);
  EXPECT_TRUE(content) << "cannot read " << path;
  return content.value_or("");
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void SetFileTime(const std::string& path, int64_t mtime) {
  const timespec times[2] = {{static_cast<time_t>(mtime), 0},
                             {static_cast<time_t>(mtime), 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
      << "cannot set the time of " << path;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() +
                    (e.is_directory() ? "/" : ""));
  }
  // The slash takes part in the order: the file "a.txt" comes before the directory "a/".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wavecall::testing

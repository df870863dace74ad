// The test process's own directory, made fresh (mkdtemp) at its first use and
// removed with all it holds when the process ends: a name in it meets no other
// process's (ctest runs several at once, tools/test three builds' ctest), nor
// what an earlier process of the same pid left behind.
#ifndef ARP_FILTER_TESTS_CTL_SCRATCH_H
#define ARP_FILTER_TESTS_CTL_SCRATCH_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace aftest {

inline const std::string& scratch_dir() {
  struct Dir {
    std::string path;
    pid_t owner = getpid();
    Dir() {
      std::string name = ::testing::TempDir() + "arpfilterctl-test.XXXXXX";
      if (mkdtemp(name.data()) == nullptr) {
        std::perror(name.c_str());
        std::abort();
      }
      path = name + "/";
    }
    // A forked child that exits normally leaves it to its parent.
    ~Dir() {
      std::error_code ignored;
      if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline std::string scratch(const std::string& name) { return scratch_dir() + name; }

}  // namespace aftest

#endif

// The writers' lock on its own: one holder at a time, the bounded wait, and
// the lock's end with its holder.
#include "ctl/files/writer_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/ctl/scratch.h"

namespace ctl {
namespace {

using std::chrono::milliseconds;

// The first test calls this afresh for each acquire, so it must give the same path every time, or
// the two locks would never contend.
std::string lock_path() { return aftest::scratch("writer-lock-test"); }

TEST(CtlWriterLock, OneHolderAtATimeAndTheWaitIsBounded) {
  WriterLock first, second;
  ASSERT_EQ(first.acquire(lock_path(), milliseconds(0)), 0);
  EXPECT_TRUE(first.held());
  // Only the lower bound is checked: a busy machine may wake the waiter well after 40 ms, but
  // giving up sooner would break the promised wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.acquire(lock_path(), milliseconds(40)), -ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
  EXPECT_FALSE(second.held());
  // The move hands over the lock without a gap: first stops holding, yet second still times out
  // until moved releases.
  WriterLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.acquire(lock_path(), milliseconds(0)), -ETIMEDOUT);
  moved.release();
  EXPECT_EQ(second.acquire(lock_path(), milliseconds(0)), 0);
}

TEST(CtlWriterLock, AWaiterGetsItWhenTheHolderEnds) {
  const std::string path = lock_path();
  // The child writes its byte only once it holds the lock, so the parent's read keeps it from
  // acquiring first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    WriterLock held;
    if (held.acquire(path, milliseconds(0)) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(100 * 1000);
    // _exit skips destructors, so held's cannot run and only the end of the process can free the
    // lock.
    _exit(0);  // no release: the lock goes with the process
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  WriterLock waiter;
  // The 10 s limit far exceeds the child's 100 ms hold, leaving room for slow scheduling.
  EXPECT_EQ(waiter.acquire(path, milliseconds(10000)), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(CtlWriterLock, Messages) {
  WriterLock lock;
  const std::string missing = ::testing::TempDir() + "no-such-dir/arpfilterctl.lock";
  EXPECT_EQ(lock.acquire(missing, milliseconds(0)), -ENOENT);
  EXPECT_EQ(writer_lock_error(missing, -ENOENT, milliseconds(0)),
            "cannot take the writers' lock " + missing + ": No such file or directory");
  EXPECT_EQ(writer_lock_error("/run/l", -EACCES, milliseconds(0)),
            "cannot take the writers' lock /run/l: Permission denied (changing the filter needs root)");
  // The last argument selects the wording for save; the same -EACCES without it gives the general
  // root hint above.
  EXPECT_EQ(writer_lock_error("/run/l", -EACCES, milliseconds(0), true),
            "save FILE needs root: it takes the writers' lock /run/l (Permission denied), so that what it saves is "
            "never halfway through another writer's changes; without FILE, save writes to standard output and needs "
            "no lock");
  // The wait is passed in milliseconds but reported in seconds: 30000 becomes "30 s".
  EXPECT_EQ(writer_lock_error("/run/l", -ETIMEDOUT, milliseconds(30000)),
            "another arpfilterctl is changing the filter (it holds /run/l); gave up after waiting 30 s, nothing "
            "written");
}

}  // namespace
}  // namespace ctl

// A program ended by a signal in the middle of writing a file leaves no new
// file behind.
#include <support/process.h>
#include <support/temp_tree.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using vorn_test::run_options;
using vorn_test::run_result;
using vorn_test::temp_tree;

TEST(Interrupt, ASignalDuringACopyLeavesNoNewFileBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
  GTEST_SKIP() << "the stall is a preloaded read(), which a sanitizer's own read() comes before";
#else
  // The copy of big.readstall has its first block written when the read of
  // the next one stalls; the signal comes then.
  // (SIGINT cannot be shown here: a background job of sh ignores it.)
  for (const char* sig : {"TERM", "HUP"}) {
    temp_tree tree;
    tree.dir("old");
    tree.file("new/big.readstall", std::string((2 << 20) + 5, 'x'));
    tree.dir("diff/add");
    run_options options;
    options.cwd = tree.root();
    options.timeoutSeconds = 30;
    options.env = {std::string("READ_FAULT_LIB=") + READ_FAULT_LIB};
    const std::string script =
        "LD_PRELOAD=$READ_FAULT_LIB \"$0\" old new diff & pid=$!\n"
        "until [ -e new/big.readstall.stalled ]; do sleep 0.01; done\n"
        "ls -A diff/add | grep -c readstall\n"
        "kill -" + std::string(sig) + " $pid; wait $pid 2>/dev/null; echo \"status $?\"\n"
        "ls -A diff/add\n";
    run_result r = vorn_test::runProgram("/bin/sh", {"-c", script, TREECOMPARE_BIN}, options);
    EXPECT_FALSE(r.timedOut) << sig;
    // The half-written copy has no name yet. Killed by the signal it got
    // (128 + its number), nothing left in diff/add.
    const int number = std::string(sig) == "TERM" ? 15 : 1;
    EXPECT_EQ(r.out, "0\nstatus " + std::to_string(128 + number) + "\n") << sig;
    EXPECT_EQ(r.err, "") << sig;
  }
#endif
}

}  // namespace

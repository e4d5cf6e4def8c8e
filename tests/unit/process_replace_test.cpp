// replace_process: the restart's way into the new executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process.hpp"

namespace velmora::proc {
namespace {

TEST(ReplaceProcess, BecomesTheProgramOrSaysWhyNot) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If it works, this call does not come back and the 7 is sh's; a failed one returns, and
        // 99 gives it away.
        replace_process("sh", {"-c", "exit 7"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // Needs no fork: a failed replacement returns to this process.
    EXPECT_EQ(replace_process("/nonexistent/velmora", {}), "No such file or directory (os error 2)");
}

} // namespace
} // namespace velmora::proc

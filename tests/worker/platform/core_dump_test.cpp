/*
 * Forks a child that calls platform::disable_core_dumps and checks the results; the child returns
 * each failed check as one bit of its exit status, which the parent reads.
 */
#include "worker/platform/platform.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

TEST(CoreDumps, AreSwitchedOffForTheProcess)
{
    // In a child, so that this test program stays as it was.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::disable_core_dumps();
        rlimit core{};
        // Bit 1 means the core size limits are not both zero and bit 2 means the process is still
        // dumpable, so the parent can report each one on its own.
        int failures = 0;
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
            failures |= 1;
#ifdef __linux__
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
            failures |= 2;
#endif
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the core size limit is not 0";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the process is still dumpable";
}

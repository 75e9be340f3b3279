// The process ended while another thread is inside a call into a module that holds a
// lock of its own, which the module's unloading would wait for: ExitProcess (and so
// _Exit) would run the module's DLL_PROCESS_DETACH and wait forever; the process must
// end at once, with the status asked for. A hang here shows as the test's time-out.
//   end_process_win_test STALLING_MODULE

#include "worker/platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: end_process_win_test STALLING_MODULE\n");
        return 1;
    }
    // Loaded by a full path with backslashes, as the program loads its module.
    std::string path = argv[1];
    for (char& c : path)
        if (c == '/')
            c = '\\';
    platform::LibraryFailure failure;
    void* module = platform::load_library(path, &failure);
    using Stall = void (*)(HANDLE);
    auto stall = reinterpret_cast<Stall>(platform::find_symbol(module, "stall"));
    if (!stall) {
        std::fprintf(stderr, "%s did not load: %s\n", path.c_str(), failure.reason.c_str());
        return 1;
    }
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([stall, entered] { stall(entered); }).detach();
    if (WaitForSingleObject(entered, INFINITE) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "the call did not begin\n");
        return 1;
    }
    std::printf("inside the module's call; ending the process\n");
    std::fflush(stdout);
    platform::end_process_now(0);
}

// Runs a command as a user without administrator rights runs it: with the limited
// token that User Account Control links to the administrator's elevated one, so that
// a program asking for the highest level it may have is not elevated. Waits for it and
// ends with its exit status; 125 when it could not be started.
//   run_unelevated.exe PROGRAM [ARGUMENT...]

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Handle {
    HANDLE value = nullptr;
    ~Handle()
    {
        if (value)
            CloseHandle(value);
    }
};

// The command line after this program's own name, as it was given.
const wchar_t* arguments_after_program()
{
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"')
            quoted = !quoted;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

int fail(const char* what)
{
    std::fprintf(stderr, "run_unelevated: %s: error %lu\n", what, GetLastError());
    return 125;
}

}

int main()
{
    std::wstring command = arguments_after_program();
    if (command.empty()) {
        std::fprintf(stderr, "usage: run_unelevated.exe PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    Handle own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own.value))
        return fail("OpenProcessToken");
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!GetTokenInformation(own.value, TokenLinkedToken, &linked, sizeof linked, &size))
        return fail("GetTokenInformation(TokenLinkedToken)");
    Handle limited{linked.LinkedToken};
    TOKEN_ELEVATION elevation{};
    if (!GetTokenInformation(limited.value, TokenElevation, &elevation, sizeof elevation, &size))
        return fail("GetTokenInformation(TokenElevation)");
    if (elevation.TokenIsElevated) {
        std::fprintf(stderr, "run_unelevated: the linked token is the elevated one\n");
        return 125;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessAsUserW(limited.value, nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process))
        return fail("CreateProcessAsUserW");
    Handle thread{process.hThread};
    Handle child{process.hProcess};
    WaitForSingleObject(child.value, INFINITE);
    DWORD status = 125;
    GetExitCodeProcess(child.value, &status);
    return static_cast<int>(status);
}

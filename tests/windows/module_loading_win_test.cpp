// The token's module as Windows loads it for the worker: its dependencies only from
// beside it and from the system folder, never from the working folder or along PATH,
// a failure logged with the system's reason, and a module that is there as 32-bit
// software only (a 32-bit DLL at its path, or a copy in SysWOW64 alone) reported as
// such instead of "no token". The test modules stand beside this program; the
// dependency of dependent_module.dll in planted\.

#include "fixtures/test_support.h"
#include "fixtures/worker_harness.h"
#include "worker/module_loading.h"
#include "worker/platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path program_folder()
{
    wchar_t name[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    return fs::path(std::wstring(name, length)).parent_path();
}

// The system's text for an error, as the log gives it: its inserts ("%1") left as they
// are, without the closing full stop, in UTF-8.
std::string reason_of(DWORD error)
{
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, 512, nullptr);
    while (length > 0 && (text[length - 1] == L'.' || text[length - 1] == L'\n' || text[length - 1] == L'\r'))
        --length;
    char bytes[2048];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes, sizeof bytes, nullptr, nullptr);
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::string failure_lines(const std::string& path, DWORD error)
{
    return "PKCS#11 module failed to load " + path + "\n" + reason_of(error) + "\n";
}

// A file copied for the length of a test, removed at the end.
class CopiedFile {
public:
    CopiedFile(const fs::path& from, fs::path to) : path_(std::move(to)) { fs::copy_file(from, path_); }
    ~CopiedFile()
    {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    CopiedFile(const CopiedFile&) = delete;
    CopiedFile& operator=(const CopiedFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}

// In one test, in this order: once the dependency is loaded, the process would find
// it among its loaded modules by name, wherever it came from.
TEST(WindowsModuleLoading, DependenciesComeOnlyFromBesideTheModule)
{
    const fs::path dependency = program_folder() / "planted" / "planted_dependency.dll";
    TempDir module_folder;
    TempDir planted;
    // Under a name of its own, so that no earlier load of the same file is reused.
    CopiedFile module(program_folder() / "dependent_module.dll", module_folder.path() / "vendor_module.dll");
    fs::copy_file(dependency, planted.path() / dependency.filename());
    const std::string path = module.path().string();
    {
        LogCapture log;
        CwdGuard in_planted(planted.path());
        EXPECT_EQ(load_module(path), nullptr) << "the dependency was taken from the working folder";
        EXPECT_EQ(log.messages(), failure_lines(path, ERROR_MOD_NOT_FOUND));
    }
    {
        LogCapture log;
        const char* old_path = std::getenv("PATH");
        EnvGuard on_path("PATH", planted.str() + ";" + (old_path ? old_path : ""));
        EXPECT_EQ(load_module(path), nullptr) << "the dependency was taken from PATH";
        EXPECT_EQ(log.messages(), failure_lines(path, ERROR_MOD_NOT_FOUND));
    }
    {
        // The same module with the dependency beside it: it loads.
        CopiedFile beside(dependency, module_folder.path() / dependency.filename());
        LogCapture log;
        EXPECT_NE(load_module(path), nullptr);
        EXPECT_EQ(log.messages(), "");
    }
}

// Without the search flags, Windows' default order takes the dependency from the
// working folder: what the test above would have caught. In a test of its own, since
// the planted DLL then stays loaded in the process.
TEST(WindowsModuleLoading, DefaultSearchOrderTakesThePlantedDependency)
{
    const fs::path dependency = program_folder() / "planted" / "planted_dependency.dll";
    TempDir module_folder;
    TempDir planted;
    CopiedFile module(program_folder() / "dependent_module.dll", module_folder.path() / "vendor_module.dll");
    fs::copy_file(dependency, planted.path() / dependency.filename());
    CwdGuard in_planted(planted.path());
    EXPECT_NE(LoadLibraryW(module.path().wstring().c_str()), nullptr);
}

TEST(WindowsModuleLoading, FailureGivesTheSystemsReason)
{
    struct Case {
        fs::path file;
        DWORD error;
        bool other_architecture;
    };
    TempDir dir;
    const std::vector<Case> cases{
        {dir.path() / "missing.dll", ERROR_MOD_NOT_FOUND, false},
        {program_folder() / "module_32_bit.dll", ERROR_BAD_EXE_FORMAT, true},
    };
    for (const Case& c : cases) {
        platform::LibraryFailure failure;
        EXPECT_EQ(platform::load_library(c.file.string(), &failure), nullptr) << c.file;
        EXPECT_EQ(failure.reason, reason_of(c.error)) << c.file;
        EXPECT_EQ(failure.other_architecture, c.other_architecture) << c.file;
    }
}

// A 32-bit DLL at the module's path is found, but no token can be listed through it:
// the wizard is told that the 64-bit software is missing, not that no token is in.
TEST(WindowsModuleLoading, ThirtyTwoBitModuleAtThePathIsToldApart)
{
    TempDir dir;
    CopiedFile module(program_folder() / "module_32_bit.dll", dir.path() / "eTPKCS11.dll");
    const std::string path = module.path().string();
    LogCapture log;
    WorkerHarness h({path});
    h.run(command::findPKCS11Lib);
    EXPECT_EQ(h.messages(), std::vector<std::string>{message::pkcs11libsFound});
    h.run(command::findQSCD);
    EXPECT_EQ(h.messages(), std::vector<std::string>{message::pkcs11libOnly32Bit});
    EXPECT_EQ(log.messages(), failure_lines(path, ERROR_BAD_EXE_FORMAT) + "Couldn't find any tokens\n");
}

// The module's path in System32 against a copy in SysWOW64 only, the vendor's 32-bit
// package; with nothing in either, the module is simply not found.
TEST(WindowsModuleLoading, ModuleOnlyInSysWow64IsToldApart)
{
    wchar_t system[MAX_PATH], system_32_bit[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    ASSERT_NE(GetSystemWow64DirectoryW(system_32_bit, MAX_PATH), 0u);
    const std::wstring name = L"ormelid-test-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    // Named as the vendor names it, in capitals the system folder's name may not have.
    std::wstring system_folder = system;
    for (wchar_t& c : system_folder)
        c = static_cast<wchar_t>(towupper(c));
    const std::string wanted = fs::path(system_folder + L"\\" + name).string();
    ASSERT_TRUE(platform::file_absent(wanted));
    {
        WorkerHarness h({wanted});
        h.run(command::findPKCS11Lib);
        EXPECT_EQ(h.messages(), std::vector<std::string>{message::pkcs11libsNotFound});
    }
    // A prefix of wine without its 32-bit half may lack the folder, which 64-bit Windows has.
    fs::create_directories(system_32_bit);
    CopiedFile copy(program_folder() / "module_32_bit.dll", fs::path(system_32_bit) / name);
    EXPECT_EQ(platform::only_32_bit_copy(wanted), copy.path().string());
    // Only a path inside the system folder has a 32-bit twin.
    EXPECT_EQ(platform::only_32_bit_copy("C:\\ormelid\\" + fs::path(name).string()), std::nullopt);
    LogCapture log;
    WorkerHarness h({wanted});
    h.run(command::findPKCS11Lib);
    EXPECT_EQ(h.messages(), std::vector<std::string>{message::pkcs11libOnly32Bit});
    EXPECT_EQ(log.messages(), "PKCS#11 module installed only as 32-bit software: " + copy.path().string() + "\n");
}

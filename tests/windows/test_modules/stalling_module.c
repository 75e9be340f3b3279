/* A module whose call never returns while it holds the module's lock, and whose
   unloading (DLL_PROCESS_DETACH) waits for that lock: a process that ends through
   ExitProcess while the call runs waits forever. */
#include <windows.h>

static SRWLOCK lock = SRWLOCK_INIT;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_DETACH) {
        AcquireSRWLockExclusive(&lock);
        ReleaseSRWLockExclusive(&lock);
    }
    return TRUE;
}

/* Sets `entered` once it holds the lock. */
__declspec(dllexport) void stall(HANDLE entered)
{
    AcquireSRWLockExclusive(&lock);
    SetEvent(entered);
    Sleep(INFINITE);
}

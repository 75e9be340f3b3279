/* A DLL that a test module imports, put where the program must not look for it: the
   working folder, or a folder on PATH. */
__declspec(dllexport) int planted_dependency_value(void)
{
    return 1;
}

/* A PKCS#11 module that cannot load without planted_dependency.dll. Its function list
   is a version (2.40) and empty entries: only whether the module loads is of interest. */
__declspec(dllimport) int planted_dependency_value(void);

static struct {
    unsigned char version[2];
    void* entries[68];
} functions = {{2, 40}, {0}};

__declspec(dllexport) unsigned long C_GetFunctionList(void** list)
{
    *list = planted_dependency_value() ? &functions : 0;
    return 0;
}

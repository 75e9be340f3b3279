/* A PKCS#11 module built as 32-bit software, as a vendor's 32-bit package installs it,
   which a 64-bit program cannot load. Built with the i686 compiler; it is never run. */
__declspec(dllexport) unsigned long C_GetFunctionList(void** list)
{
    *list = 0;
    return 0;
}

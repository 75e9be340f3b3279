#pragma once
// The PKCS#11 interface. On Windows, modules are built with structures packed to 1 byte.

#ifdef _WIN32
#pragma pack(push, cryptoki, 1)
#endif
#include <p11-kit/pkcs11.h>
#ifdef _WIN32
#pragma pack(pop, cryptoki)
#endif

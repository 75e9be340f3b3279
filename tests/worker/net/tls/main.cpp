// The TLS policy tests run in a process of their own whose OpenSSL configuration
// allows everything (TLS 1.0, any suite, security level 0) and which names a key
// log file: what the client refuses here, it refuses whatever the system allows.
// Both must be in place before OpenSSL and libcurl initialize.

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv)
{
    TempDir dir;
    const std::filesystem::path config = dir.path() / "openssl.cnf";
    std::ofstream(config) << "openssl_conf = default_conf\n"
                             "[default_conf]\n"
                             "ssl_conf = ssl_sect\n"
                             "[ssl_sect]\n"
                             "system_default = system_default_sect\n"
                             "[system_default_sect]\n"
                             "MinProtocol = TLSv1\n"
                             "CipherString = ALL:@SECLEVEL=0\n";
    setenv("OPENSSL_CONF", config.c_str(), 1);
    setenv("SSLKEYLOGFILE", (dir.path() / "keys.log").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

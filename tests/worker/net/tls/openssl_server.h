#pragma once
// `openssl s_server` as a test's peer: started on 127.0.0.1 with a port of the
// system's choosing, answering GET with its status page, stopped with the object.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

class OpenSslServer {
public:
    // The arguments after "s_server -accept 127.0.0.1:0 -www"; waits until it listens.
    OpenSslServer(const std::vector<std::string>& arguments, const std::filesystem::path& log_file);
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

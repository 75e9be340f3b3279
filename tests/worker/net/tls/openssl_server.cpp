#include "openssl_server.h"

#include "fixtures/child_process.h"
#include "fixtures/test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

OpenSslServer::OpenSslServer(const std::vector<std::string>& arguments, const std::filesystem::path& log_file)
{
    std::vector<std::string> words{"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-naccept", "16"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start openssl s_server");

    // It prints "ACCEPT 127.0.0.1:PORT" once it listens.
    const std::string mark = "ACCEPT 127.0.0.1:";
    await_child_ready(
        pid_, std::chrono::seconds(30),
        [&] {
            const std::string output = read_file(log_file);
            const auto at = output.find(mark);
            if (at == std::string::npos || output.find('\n', at) == std::string::npos)
                return false;
            port_ = std::stoi(output.substr(at + mark.size()));
            return true;
        },
        [&] { return "openssl s_server did not start:\n" + read_file(log_file); });
}

OpenSslServer::~OpenSslServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

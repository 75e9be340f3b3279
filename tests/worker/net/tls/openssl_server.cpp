#include "openssl_server.h"

#include "fixtures/test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::string output = read_file(log_file);
        if (const auto at = output.find(mark); at != std::string::npos && output.find('\n', at) != std::string::npos) {
            port_ = std::stoi(output.substr(at + mark.size()));
            return;
        }
        int status = 0;
        const bool exited = waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited || std::chrono::steady_clock::now() > deadline) {
            if (!exited) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
            throw std::runtime_error("openssl s_server did not start:\n" + output);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

OpenSslServer::~OpenSslServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

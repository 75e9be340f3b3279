// No copy of a credential outlives the exchange that carried it: after an issue over
// HTTP/1.1 and over HTTP/2, the process's writable memory is searched for the
// enrollment code, which the program wipes wherever it kept it.

#include "worker/ca_service_worker.h"
#include "worker/net/http2_allocation.h"

#include "worker/net/https_client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// How often `needle` occurs in the heap and the anonymous mappings of this process
// (thread stacks and the C library's other arenas among them).
std::size_t copies_in_memory(const std::string& needle)
{
    constexpr std::size_t largest = std::size_t(1) << 30;
    // Read into a mapping of its own, which the search passes over.
    void* scratch = mmap(nullptr, largest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (scratch == MAP_FAILED)
        throw std::runtime_error("no room to read the process's memory into");
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::size_t found = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields, path);
        const bool anonymous = path.find_first_not_of(' ') == std::string::npos;
        if (permissions.substr(0, 2) != "rw" || !(anonymous || path.find("[heap]") != std::string::npos))
            continue;
        const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (start == reinterpret_cast<std::uintptr_t>(scratch) || end - start > largest)
            continue;
        const ssize_t read = pread(mem, scratch, end - start, static_cast<off_t>(start));
        if (read <= 0)
            continue;
        const std::string_view memory(static_cast<const char*>(scratch), static_cast<std::size_t>(read));
        for (auto at = memory.find(needle); at != std::string_view::npos; at = memory.find(needle, at + 1))
            ++found;
    }
    close(mem);
    munmap(scratch, largest);
    return found;
}

}

TEST_F(CaServiceTest, NoCopyOfTheEnrollmentCodeOutlivesTheExchange)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks out of reuse, unwiped, for a long while: what
    // the TLS library freed stays readable where the C library would have reused it, so
    // the image is the sanitizer's, not the one users run.
    GTEST_SKIP() << "the memory image of an AddressSanitizer build is not the program's";
#endif
    struct Route {
        const char* name;
        std::optional<int> port;
    };
    const Route routes[] = {
        {"HTTP/1.1", service->port()},
        // nghttp2 keeps the frames it sent in buffers of its own.
        {"HTTP/2", service->http2_port()},
    };
    for (const Route& route : routes) {
        if (!route.port) {
            std::cout << "nghttp2-proxy is not installed: " << route.name << " not tried\n";
            continue;
        }
        worker.api_host.set("127.0.0.1:" + std::to_string(*route.port));
        // The marker is put together here so that no literal holds it whole.
        const std::string marker = std::string("mem") + "Code" + route.name;
        {
            Secret code(marker + "-rest-of-the-enrollment-code");
            worker.https = std::make_shared<HttpsClient>();
            worker.get_cert("alice", code);
            EXPECT_EQ(sent().size(), 4u) << route.name;  // refused: the request is no real one
            worker.https.reset();
        }
        // The marker itself sits on the stack, not in the memory searched.
        EXPECT_EQ(copies_in_memory(marker), 0u) << route.name;
    }
    // libcurl made its HTTP/2 session through the program's own constructor, and the
    // log has no word of buffers left unwiped.
    if (service->http2_port()) {
        EXPECT_TRUE(http2_sessions_wiped());
        EXPECT_EQ(log.text().find("without the program's memory functions"), std::string::npos) << log.text();
    }
}

// The real service binary started as a process for end-to-end tests, with its output captured.
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrovan::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the server binary as a child process and talks to it over loopback sockets. The constructor
// forks, points the child's output at files in a scratch directory and can poll the port until a
// connection succeeds; the waiting methods then poll those files or the child's exit status. The
// destructor kills a child that still runs and removes the directory. The free functions below
// need no ServiceProcess: raw_exchange carries bytes to a port and back, and http_request builds
// its request text and parses the reply on top of it.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa", at 0 and 2. The needle must not be empty, or the search would never advance.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace

// A file that cannot be opened reads as an empty string, so the polling functions may start before
// it exists.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool wait_for_file_text(const fs::path& path, std::string_view text, std::size_t count,
                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The text is checked before the clock, so even a zero timeout gets one look at the file.
        if (count_occurrences(read_text_file(path), text) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, which lets the kernel pick a free one at bind; getsockname then reads back
    // its choice.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

ServiceProcess::ServiceProcess(Options options) {
    static int counter = 0;
    // The process id keeps parallel test processes apart and the counter keeps instances within
    // one process apart. A directory left by an earlier process with the same id is cleared first.
    scratch_ = fs::temp_directory_path() / ("kestrovan-service-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(++counter));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    // An empty string asks for a free port, while nullopt skips this and leaves PORT unset. Text
    // that is not a number still reaches the child as PORT; only port_ falls back to 0.
    if (options.port && options.port->empty()) options.port = std::to_string(free_loopback_port());
    if (options.port) {
        try {
            port_ = static_cast<std::uint16_t>(std::stoul(*options.port));
        } catch (...) {
            port_ = 0;
        }
    }
    const std::string out_path = (scratch_ / "stdout").string();
    const std::string err_path = (scratch_ / "stderr").string();

    std::vector<std::string> argv_text{KESTROVAN_SERVER_BINARY};
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // The child leaves through _exit, so it runs none of the exit handlers and flushes none of
        // the stdio buffers copied from the test process. A failed chdir shows up as status 126, a
        // failed exec as 127.
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0)
            ::_exit(126);
        if (options.port) {
            ::setenv("PORT", options.port->c_str(), 1);
        } else {
            ::unsetenv("PORT");
        }
        // Applied after PORT, so an entry of that name here overrides options.port.
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        // The pointers refer to the strings in argv_text, which must stay unchanged until execv;
        // the list has to end with a null pointer.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Runs after the dup2 calls, which would otherwise undo a stream the hook had closed or
        // replaced.
        if (options.in_child_before_exec) options.in_child_before_exec();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (options.wait_until_listening) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!accepts_connections()) {
            // With 0ms this is a single non-blocking check, so a binary that exits at startup ends
            // the wait at once instead of after 30 s.
            if (std::chrono::steady_clock::now() > deadline || wait_for_exit(0ms))
                throw std::runtime_error("the service did not start listening; stderr: " +
                                         standard_error());
            std::this_thread::sleep_for(10ms);
        }
    }
}

ServiceProcess::~ServiceProcess() {
    // A recorded exit status means the child has been reaped and its id may belong to another
    // process by now, so it must not be signalled. After the kill, waitpid keeps the child from
    // staying a zombie.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    // The overload with an error code reports a failed removal without throwing out of the
    // destructor.
    fs::remove_all(scratch_, ignored);
}

std::string ServiceProcess::standard_output() const {
    return read_text_file(scratch_ / "stdout");
}
std::string ServiceProcess::standard_error() const {
    return read_text_file(scratch_ / "stderr");
}

bool ServiceProcess::wait_for_output(std::string_view text,
                                     std::chrono::milliseconds timeout) const {
    return wait_for_output_count(text, 1, timeout);
}

bool ServiceProcess::wait_for_output_count(std::string_view text, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count_occurrences(standard_output(), text) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A normal exit gives its own code; death by a signal gives 128 plus its number, as
            // shells do: SIGKILL (9) becomes 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool ServiceProcess::accepts_connections() const {
    // This makes a real connection, which the server sees opened and then closed without a byte.
    int fd = connect_loopback(port_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the peer may have answered before taking the
        // whole request, and that answer is still read below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        // The timeout covers the whole reply, not each read; when it passes, the bytes received so
        // far are returned.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// The lookup is exact and the parsed names are in lower case, so `name` must be too.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        request.append(name).append(": ").append(value).append("\r\n");
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // A caller who supplies either header controls the framing, so no content-length is added,
        // even if the given one does not match the body.
        has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
    }
    if (!has_length && !body.empty())
        request.append("content-length: " + std::to_string(body.size()) + "\r\n");
    // Asks the server to close after its answer, which lets raw_exchange finish at the end of the
    // stream rather than at its timeout.
    request.append("connection: close\r\n\r\n").append(body);

    const std::string raw = raw_exchange(port, request);
    HttpReply reply;
    const auto head_end = raw.find("\r\n\r\n");
    // Without a complete head the reply keeps status 0 and stays empty.
    if (head_end == std::string::npos) return reply;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so the line needs at least 12
    // characters.
    if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search gives npos, and erase then clears the whole
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        reply.headers.emplace(name, value);
    }
    // Skips the four bytes of the blank line. The body is kept as it came, so chunked framing
    // would still be in it.
    reply.body = raw.substr(head_end + 4);
    return reply;
}

}  // namespace kestrovan::testing

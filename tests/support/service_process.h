// The real service binary started as a process for end-to-end tests, with its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::testing {

// A free TCP port on 127.0.0.1 at the moment of asking.
std::uint16_t free_loopback_port();

// The real service binary started as a child process, with its standard
// output and standard error captured in files. Killed when destroyed.
class ServiceProcess {
  public:
    struct Options {
        std::vector<std::string> arguments;  // after the program name
        // PORT: a free port by default; nullopt leaves PORT unset.
        std::optional<std::string> port = std::string();
        std::map<std::string, std::string> environment;  // further variables
        std::filesystem::path working_directory;         // empty: the test's own
        bool wait_until_listening = true;
        // Runs in the child just before exec, after its standard streams are
        // set up: to close or replace one of them, or to drop privileges.
        // Only async-signal-safe calls belong here.
        std::function<void()> in_child_before_exec;
    };

    explicit ServiceProcess(Options options);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string standard_output() const;
    std::string standard_error() const;

    // Waits until standard output holds `text`; false after the timeout.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until standard output holds `text` `count` times.
    bool wait_for_output_count(std::string_view text, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The exit status once the process has ended by itself, or nullopt.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Whether a connection to the port is accepted.
    bool accepts_connections() const;

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path scratch_;
    std::optional<int> exit_status_;
};

// Sends raw bytes to 127.0.0.1:port and returns everything the peer sends
// until it closes the connection (or the timeout passes).
std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A parsed HTTP/1 response.
struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

// One request on a fresh connection with "connection: close"; the body is
// read up to the end of the stream.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {});

std::string read_text_file(const std::filesystem::path& path);

// Waits until the file holds `text` `count` times, as the activity log file
// does a little after each line is logged (its own thread writes it).
bool wait_for_file_text(const std::filesystem::path& path, std::string_view text,
                        std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kestrovan::testing

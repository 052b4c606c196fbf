#pragma once
// Single instance over a Unix-domain socket in a folder private to the user.
//
// The running instance holds an exclusive lock on "<identifier>.lock" for its whole life
// (the system drops it when the process ends, however it ends) and listens on
// "<identifier>.sock" beside it. A launch that cannot take the lock connects to the socket
// instead. A socket file left by an instance that crashed is removed by the next one that
// takes the lock. Both ends check that the peer runs as the same user, and a launch
// message has a size limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "platform/single_instance.hpp"

namespace qf {

class MainLoop;

struct SingleInstanceConfig {
    // How long either end waits for the other to send (launch message, answer).
    std::chrono::milliseconds peer_timeout{5000};
    // How long a later launch keeps trying to reach a running instance that holds the
    // lock but does not listen yet (it may be starting).
    std::chrono::milliseconds connect_patience{5000};
    std::size_t max_message_bytes = 64 * 1024;
    // The user a peer must run as; none: this process's own effective user.
    std::optional<std::uint32_t> peer_uid{};
};

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute folder
// of this user closed to others; otherwise "<identifier>-<uid>" in $TMPDIR (when
// absolute) or /tmp, created 0700 and refused unless it is a real folder of this user
// closed to others.
[[nodiscard]] Result<std::filesystem::path> single_instance_folder(std::string_view identifier);

// The launch message's body, and its strict reader (every length within the body,
// nothing left over).
[[nodiscard]] std::string encode_launch(const Launch& launch);
[[nodiscard]] Result<Launch> decode_launch(std::string_view body);

// The 4-byte tag that opens every launch message, followed by the body's length as 4
// bytes, most significant first.
inline constexpr std::string_view LAUNCH_MESSAGE_TAG = "QFL1";

class UnixSocketSingleInstance final : public SingleInstance {
public:
    UnixSocketSingleInstance(MainLoop& main_loop, std::string identifier, SingleInstanceConfig config = {});
    ~UnixSocketSingleInstance() override;  // stops listening, removes the socket, drops the lock
    UnixSocketSingleInstance(const UnixSocketSingleInstance&) = delete;
    UnixSocketSingleInstance& operator=(const UnixSocketSingleInstance&) = delete;

    Result<InstanceRole> start(const Launch& self, LaunchHandler handler) override;

    // Where the socket is (or would be).
    [[nodiscard]] Result<std::filesystem::path> socket_path() const;

private:
    [[nodiscard]] Result<InstanceRole> hand_over(const std::filesystem::path& socket, const Launch& self);
    [[nodiscard]] Status listen_on(const std::filesystem::path& socket);
    void serve();
    void serve_one(int connection);
    [[nodiscard]] std::uint32_t expected_uid() const;

    MainLoop& m_main_loop;
    std::string m_identifier;
    SingleInstanceConfig m_config;
    LaunchHandler m_handler;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    int m_wake_read = -1;
    int m_wake_write = -1;
    std::filesystem::path m_socket;
    ThreadHandle m_server;
};

}  // namespace qf

#pragma once
// Helpers shared by the tests: private temporary folders and environment overrides.

#include <filesystem>
#include <optional>
#include <string>

namespace qf::test {

// A fresh folder under the system's temporary folder, removed with its contents on drop.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets (or unsets, with nullopt) an environment variable and restores it on drop.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// APPDATA pointed at a fresh temporary folder for the length of a test.
class ScopedAppData {
public:
    ScopedAppData() : m_env("APPDATA", m_dir.path().string()) {}
    [[nodiscard]] const std::filesystem::path& root() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path app_dir() const { return m_dir.path() / "Quillfen"; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

[[nodiscard]] std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

// Makes a state file of the app-data folder (settings.json, history.json) impossible to
// write: a folder stands at its path and a folder that is not empty where the writer would
// set it aside. Reading it gives what an unreadable file gives.
void block_state_file(const std::filesystem::path& file);

// A file under tests/data.
[[nodiscard]] std::filesystem::path data_file(const std::string& name);

}  // namespace qf::test

/*
 * Gives tests temporary folders, environment overrides and whole-file reading and writing. The two
 * scoped classes make their change in the constructor and undo it in the destructor, so nested
 * overrides of one variable must end in reverse order.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qf::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillfen-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first so read-only fixtures can be removed.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A folder gets its access back when it is visited, before the increment descends into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // Copied before the variable changes, since getenv's pointer may not survive that. An unset
    // variable leaves m_old empty, unlike one set to "".
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return out.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void block_state_file(const fs::path& file) {
    // Whatever stands at the path goes first, because create_directories fails on a regular file.
    fs::remove_all(file);
    fs::create_directories(file);
    fs::path aside = file;
    aside += ".unreadable";
    fs::create_directories(aside);
    write_all(aside / "kept", "x");
}

fs::path data_file(const std::string& name) { return fs::path(QUILLFEN_TEST_DATA_DIR) / name; }

}  // namespace qf::test

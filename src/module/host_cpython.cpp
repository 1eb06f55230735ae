#include "module/host_cpython.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel/machine.h"
#include "module/host_import.h"
#include "shell/variables.h"

namespace tw {
namespace {

constexpr std::array<std::string_view, 2> kLauncherDirectories = {"/bin", "/usr/bin"};
constexpr std::array<std::string_view, 3> kLauncherNames = {"python", "python3", "python3.13"};
constexpr std::array<std::string_view, 4> kReservedVenvRoots = {"/usr", "/bin", "/dev", "/proc"};

constexpr std::uint32_t kVenvFileMode = 0644;

std::unexpected<std::string> failed(const VfsError& error) { return std::unexpected(error_text(error)); }

// A venv file that must hold exactly `text`: kept when it already does, written when nothing
// readable is there, a conflict (`conflict_message`) when it holds anything else.
Result<void, std::string> keep_or_write(Vfs& vfs, const std::string& path, std::string_view text,
                                        std::string_view conflict_message) {
    if (vfs.is_file_at("/", path)) {
        auto existing = vfs.file_view("/", path, std::numeric_limits<std::uint64_t>::max());
        if (!existing) return failed(existing.error());
        if (*existing != text) return std::unexpected(std::string(conflict_message));
        return {};
    }
    if (auto r = vfs.write_file(path, Bytes(text), kVenvFileMode); !r) return failed(r.error());
    return {};
}

// Steps 5 to 10 of the mount, all on the working copy.
Result<void, std::string> lay_out(Vfs& vfs, const std::optional<std::string>& venv) {
    for (std::string_view dir : kLauncherDirectories)
        for (std::string_view name : kLauncherNames)
            if (auto r = install_cpython_launcher(vfs, fmt::format("{}/{}", dir, name), name); !r) return r;
    if (!venv) return {};

    const std::string& root = *venv;
    if (!cpython_venv_path_valid(root)) return std::unexpected(std::string("CPython venv must have a separate absolute VFS path"));
    for (const std::string& dir : {fmt::format("{}/bin", root), fmt::format("{}/lib/python3.13/site-packages", root)})
        if (auto r = vfs.create_dir_all("/", dir); !r) return failed(r.error());
    if (auto r = keep_or_write(vfs, fmt::format("{}/pyvenv.cfg", root), kCpythonVenvConfig,
                               "CPython venv configuration conflicts with an existing file");
        !r)
        return r;
    for (std::string_view name : kLauncherNames)
        if (auto r = install_cpython_launcher(vfs, fmt::format("{}/bin/{}", root, name), std::nullopt); !r) return r;
    return keep_or_write(vfs, fmt::format("{}/bin/activate", root), cpython_activate_text(root),
                         "CPython venv activation conflicts with an existing file");
}

// The venv's bin directory first in PATH, once; VIRTUAL_ENV set; both exported.
void activate_venv(ProcessState& state, const std::string& venv) {
    const std::string bin = venv + "/bin";
    std::string path = bin;
    if (auto it = state.variables.find("PATH"); it != state.variables.end()) {
        const std::string_view old = it->second;
        for (std::size_t start = 0;;) {
            const std::size_t colon = old.find(':', start);
            const std::string_view piece = old.substr(start, colon == std::string_view::npos ? colon : colon - start);
            if (piece != bin) {
                path.push_back(':');
                path.append(piece);
            }
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    set_variable(state, "PATH", std::move(path));
    state.export_variable("PATH");
    set_variable(state, "VIRTUAL_ENV", venv);
    state.export_variable("VIRTUAL_ENV");
}

}  // namespace

const std::string_view kCpythonVenvConfig =
    "home = /usr/bin\n"
    "include-system-site-packages = false\n"
    "version = 3.13.7\n"
    "executable = /usr/bin/python3.wasm\n";

std::string cpython_activate_text(std::string_view venv) {
    std::string text = "VIRTUAL_ENV='";
    for (char c : venv) {
        if (c == '\'') text += "'\\''";
        else text.push_back(c);
    }
    text += "'; export VIRTUAL_ENV; PATH=\"$VIRTUAL_ENV/bin:$PATH\"; export PATH\n";
    return text;
}

bool cpython_venv_path_valid(std::string_view venv) {
    if (!venv.starts_with('/') || venv == "/" || venv.size() > kCpythonVenvPathBytes) return false;
    for (std::string_view reserved : kReservedVenvRoots)
        if (venv == reserved || (venv.starts_with(reserved) && venv[reserved.size()] == '/')) return false;
    if (venv.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 1; start <= venv.size();) {
        const std::size_t slash = std::min(venv.size(), venv.find('/', start));
        const std::string_view component = venv.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = slash + 1;
    }
    return true;
}

Result<void, std::string> install_cpython_launcher(Vfs& vfs, std::string_view link,
                                                   std::optional<std::string_view> replaceable_stub) {
    auto found = vfs.lookup("/", link, false);
    if (found) {
        const VfsNode& node = **found;
        if (const std::string* target = node.link_target(); target != nullptr && *target == kCpythonImagePath)
            return {};
        const NativeProgram* program = node.program();
        if (program == nullptr || !replaceable_stub || program->name() != *replaceable_stub)
            return std::unexpected(fmt::format("CPython launcher conflicts with an existing VFS node: {}", link));
        if (auto r = vfs.remove_file("/", link); !r) return failed(r.error());
    }
    if (auto r = vfs.symlink("/", kCpythonImagePath, link); !r) return failed(r.error());
    return {};
}

Result<void, std::string> mount_cpython(Machine& machine, std::string_view host_root,
                                        const std::optional<std::string>& venv) {
    machine.sync_vfs_clock();
    Vfs backup = machine.vfs;
    // The import puts the filesystem back itself when it fails.
    if (auto imported = import_host_tree(machine, host_root, "/", true, nullptr); !imported)
        return std::unexpected(std::move(imported.error().message));
    auto restore = [&](std::string message) -> Result<void, std::string> {
        machine.vfs = std::move(backup);
        return std::unexpected(std::move(message));
    };
    if (!machine.vfs.is_file_at("/", kCpythonImagePath)) return restore("CPython WASI image is not mounted");

    machine.sync_vfs_clock();
    Vfs working = machine.vfs;
    if (auto r = lay_out(working, venv); !r) return restore(std::move(r.error()));
    machine.vfs = std::move(working);

    if (venv) activate_venv(machine.states.active_mut(), *venv);
    return {};
}

}  // namespace tw

// Installing a CPython built for WASI: a host bundle laid out like the machine's root filesystem
// is imported onto "/", its interpreter module /usr/bin/python3.wasm becomes `python`, `python3`
// and `python3.13` in /bin and /usr/bin, and an optional virtual environment gets the usual prefix
// metadata, launchers and activation script. The whole operation is one filesystem transaction;
// running the module is the WebAssembly layer's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kernel/vfs.h"

namespace tw {

struct Machine;

inline constexpr std::string_view kCpythonImagePath = "/usr/bin/python3.wasm";
inline constexpr std::size_t kCpythonVenvPathBytes = 4096;

// "home = /usr/bin\n..." exactly as a venv's pyvenv.cfg holds it.
extern const std::string_view kCpythonVenvConfig;

// The one-line activation script of a venv at `venv` (single quotes in the path escaped).
std::string cpython_activate_text(std::string_view venv);

// Whether `venv` may hold a virtual environment: absolute, not "/", at most 4096 bytes, no NUL,
// outside /usr, /bin, /dev and /proc, and with no empty, "." or ".." component.
bool cpython_venv_path_valid(std::string_view venv);

// Makes `link` a symbolic link to /usr/bin/python3.wasm: created when nothing is there, kept when
// it is already that link, put in place of a built-in command stub named `replaceable_stub`;
// anything else is a conflict (the message names `link`).
Result<void, std::string> install_cpython_launcher(Vfs& vfs, std::string_view link,
                                                   std::optional<std::string_view> replaceable_stub);

// The whole mount: either every step succeeds, or the filesystem is exactly as before and the
// failure's message is returned. With a venv, the active shell's PATH and VIRTUAL_ENV are set
// after the filesystem change is committed.
Result<void, std::string> mount_cpython(Machine& machine, std::string_view host_root,
                                        const std::optional<std::string>& venv);

}  // namespace tw

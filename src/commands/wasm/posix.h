// The machine's own guest functions beyond WASI preview 1: the POSIX descriptor and process
// functions of tarnwick_posix_v1 with image replacement, the WASI path functions with
// path_chmod, and the display and key input functions of the module tarnwick.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/wasm/host.h"

namespace tw::wasm {

// ---- shared routines of the path functions ----

// The directory text a descriptor names: 3 the start directory, 4 "/", any other the directory
// behind it. Errno 8 for a descriptor that is closed or not a directory.
Result<std::string, std::int32_t> descriptor_base_path(GuestStoreData& data, Machine& machine, std::int32_t fd);
// 1 to 4096 bytes of UTF-8 without a zero byte at pointer: errno 28 for a bad length or bytes,
// 21 without memory or for a range outside it.
Result<std::string, std::int32_t> read_guest_path(HostCall& call, std::uint32_t pointer, std::uint32_t length);

// ---- shared by spawn and exec ----

inline constexpr std::uint32_t kMaxArguments = 4096, kMaxEnvironment = 256;
// The bytes one request's path, arguments, environment and action paths may take with their NULs.
inline constexpr std::uint64_t kSpawnByteBudget = 131'072;

// What a request of argc arguments and envc environment entries is charged up front.
struct RequestCharge {
    std::uint64_t work = 0;
    std::uint64_t memory = 0;
};
RequestCharge request_charge(std::uint32_t argc, std::uint32_t envc);

// A NUL-terminated UTF-8 string of a spawn: errno 21 for a pointer beyond the memory, 28 for one
// without its NUL within the budget or not UTF-8; the budget goes down by its length and NUL.
Result<std::string, std::int32_t> read_spawn_string(const GuestMemory& mem, std::uint32_t pointer,
                                                   std::uint64_t& budget);
// count string pointers followed by a null one, each read as a spawn string.
Result<std::vector<std::string>, std::int32_t> read_spawn_array(const GuestMemory& mem, std::uint32_t pointer,
                                                                std::uint32_t count, std::uint32_t maximum,
                                                                std::uint64_t& budget);
// "NAME=VALUE" entries as a map, a later entry winning; errno 28 for an entry without "=" or
// with an empty name.
Result<std::map<std::string, std::string>, std::int32_t> split_environment(const std::vector<std::string>& entries);

// ---- tarnwick_posix_v1: descriptors ----
std::int32_t posix_descriptor_open(HostCall& call);
std::int32_t posix_descriptor_control(HostCall& call);
std::int32_t posix_descriptor_flock(HostCall& call);
std::int32_t posix_umask(HostCall& call);
std::int32_t posix_cwd_get(HostCall& call);
std::int32_t posix_cwd_set(HostCall& call);

// ---- tarnwick_posix_v1: processes ----
std::int32_t posix_process_identity(HostCall& call);
std::int32_t posix_process_pipe(HostCall& call);
std::int32_t posix_process_spawn(HostCall& call);
std::int32_t posix_process_wait(HostCall& call);
std::int32_t posix_process_kill(HostCall& call);
std::int32_t posix_process_signal_disposition(HostCall& call);
// Never returns 0: success ends the guest with the image replacement request in its store data.
std::int32_t posix_process_exec(HostCall& call);

// ---- wasi_snapshot_preview1: paths; tarnwick: path_chmod ----
std::int32_t wasi_path_open(HostCall& call);
std::int32_t wasi_path_filestat_get(HostCall& call);
std::int32_t wasi_path_filestat_set_times(HostCall& call);
std::int32_t wasi_path_unlink_file(HostCall& call);
std::int32_t wasi_path_create_directory(HostCall& call);
std::int32_t wasi_path_remove_directory(HostCall& call);
std::int32_t wasi_path_readlink(HostCall& call);
std::int32_t wasi_path_rename(HostCall& call);
std::int32_t own_path_chmod(HostCall& call);

// ---- tarnwick: display and key input ----
std::int32_t own_display_open(HostCall& call);
// The synchronous form (guest threads) and the form that yields after every frame (the main
// store of a program without guest threads).
std::int32_t own_display_present(HostCall& call);
std::int32_t own_display_present_yielding(HostCall& call);
std::int32_t own_input_poll_key(HostCall& call);
std::int32_t own_display_close(HostCall& call);

}  // namespace tw::wasm

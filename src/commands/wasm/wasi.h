// WASI preview 1: arguments, environment, clocks, randomness, yield and exit; the descriptor
// functions; and the blocking waits of poll_oneoff.
#pragma once

#include <array>
#include <cstdint>

#include "commands/wasm/host.h"
#include "kernel/vfs.h"

namespace tw::wasm {

// What the guest's view of a descriptor allows.
struct DescriptorInfo {
    bool readable = false;
    bool writable = false;
    bool nonblocking = false;
    std::uint8_t kind = 0;  // 0 regular file, 1 directory, 2 pipe end or device, 3 buffered input or capture
};

// A descriptor the guest may use: a standard one it has not closed, or one it owns; errno 8 or
// the kernel's errno otherwise.
Result<DescriptorInfo, std::int32_t> check_guest_descriptor(GuestStoreData& data, Machine& m, std::int32_t fd);

// The 64-byte WASI filestat record of a file's metadata.
std::array<char, 64> filestat_record(const FileStat& st);

std::int32_t wasi_proc_exit(HostCall& call);
std::int32_t wasi_args_sizes_get(HostCall& call);
std::int32_t wasi_args_get(HostCall& call);
std::int32_t wasi_environ_sizes_get(HostCall& call);
std::int32_t wasi_environ_get(HostCall& call);
std::int32_t wasi_clock_res_get(HostCall& call);
std::int32_t wasi_clock_time_get(HostCall& call);
std::int32_t wasi_random_get(HostCall& call);
std::int32_t wasi_sched_yield(HostCall& call);

std::int32_t wasi_fd_write(HostCall& call);
std::int32_t wasi_fd_read(HostCall& call);
std::int32_t wasi_fd_pread(HostCall& call);
std::int32_t wasi_fd_close(HostCall& call);
std::int32_t wasi_fd_seek(HostCall& call);
std::int32_t wasi_fd_tell(HostCall& call);
std::int32_t wasi_fd_sync(HostCall& call);
std::int32_t wasi_fd_fdstat_get(HostCall& call);
std::int32_t wasi_fd_fdstat_set_flags(HostCall& call);
std::int32_t wasi_fd_filestat_get(HostCall& call);
std::int32_t wasi_fd_filestat_set_size(HostCall& call);
std::int32_t wasi_fd_prestat_get(HostCall& call);
std::int32_t wasi_fd_prestat_dir_name(HostCall& call);
std::int32_t wasi_fd_readdir(HostCall& call);

std::int32_t wasi_poll_oneoff(HostCall& call);

}  // namespace tw::wasm

// The guest host-function registry and what every host function receives: the call with its
// arguments and results, the store data, and the guest's linear memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "commands/wasm/guest.h"
#include "kernel/syscall_error.h"

namespace tw::wasm {

// WASI errno values the layer returns.
namespace errno_value {
inline constexpr std::int32_t kSuccess = 0, kAgain = 6, kBadf = 8, kExist = 20, kFault = 21, kInval = 28, kIsdir = 31,
                              kNoent = 44, kNoexec = 45, kNospc = 51, kNosys = 52, kNotdir = 54, kNotempty = 55,
                              kPerm = 63, kPipe = 64, kSpipe = 70;
}

// The one table from kernel errors to WASI errno values.
std::int32_t syscall_error_errno(const SyscallError& error);

inline constexpr std::string_view kOutOfBounds = "guest memory access out of bounds";

// A view of the calling guest's linear memory, bounds-checked on every access at the length
// current at that moment.
class GuestMemory {
public:
    GuestMemory(std::uint8_t* base, std::uint64_t length, bool shared) : base_(base), length_(length), shared_(shared) {}

    std::uint64_t len() const { return length_; }
    bool check_range(std::uint64_t offset, std::uint64_t length) const {
        std::uint64_t end;
        return !__builtin_add_overflow(offset, length, &end) && end <= length_;
    }
    // Appends [offset, offset + length) to `out`; false (nothing appended) when out of bounds.
    bool read(std::uint64_t offset, std::uint64_t length, Bytes& out) const;
    // Copies [offset, offset + length) to `out`; false (nothing copied) when out of bounds.
    bool read_into(std::uint64_t offset, std::uint64_t length, std::uint8_t* out) const;
    bool write(std::uint64_t offset, BytesView bytes);
    std::optional<std::uint32_t> read_u32(std::uint64_t offset) const;
    bool write_u32(std::uint64_t offset, std::uint32_t value);
    bool write_u64(std::uint64_t offset, std::uint64_t value);
    // The bytes before the first NUL within `maximum`: "guest string out of bounds" or
    // "unterminated guest string".
    Result<std::string, std::string> read_c_string(std::uint64_t offset, std::uint64_t maximum) const;

private:
    std::uint8_t* base_;
    std::uint64_t length_;
    bool shared_;
};

// A NUL-terminated UTF-8 string at `pointer` charged against `budget` (its bytes and the NUL):
// errno 21 for a null or out-of-memory pointer, 28 for an unterminated, oversized or invalid one.
Result<std::string, std::int32_t> read_guest_string_budgeted(const GuestMemory& memory, std::uint32_t pointer,
                                                             std::uint64_t& budget);
// `count` string pointers at `array` followed by a null pointer, each string read as above with
// the one budget: errno 28 for more than `maximum` or a missing terminator, 21 for an array out
// of memory, or the first string's errno.
Result<std::vector<std::string>, std::int32_t> read_guest_pointer_array(const GuestMemory& memory, std::uint32_t array,
                                                                        std::uint32_t count, std::uint32_t maximum,
                                                                        std::uint64_t& budget);

// Per-call state of an asynchronous host function, kept across the polls of its guest.
struct HostCallState {
    virtual ~HostCallState() = default;
};

// One host call as a host function sees it.
class HostCall {
public:
    HostCall(tw_hostcall* call, GuestStoreData& data, const tw_val* args, tw_val* results)
        : call_(call), data_(data), args_(args), results_(results) {}

    GuestStoreData& data() { return data_; }
    tw_hostcall* raw() { return call_; }
    void set_result(tw_val value) { results_[0] = value; }
    std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(args_[i].bits); }
    std::int32_t i32(std::size_t i) const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(args_[i].bits)); }
    std::uint64_t u64(std::size_t i) const { return args_[i].bits; }
    std::optional<GuestMemory> memory();
    MachineBorrow borrow() { return MachineBorrow(*data_.poll_cell); }
    // The number of times this call has run (1 on its first run, more after waits).
    std::uint32_t runs() { return tw_hostcall_poll_count(call_) - runs_before_; }
    // Runs spent before the function's own first run (a thread store's catch-up).
    void set_runs_before(std::uint32_t n) { runs_before_ = n; }
    tw_val result() const { return results_[0]; }
    HostCallState* state() { return static_cast<HostCallState*>(tw_hostcall_state(call_)); }
    void set_state(HostCallState* state) { tw_hostcall_set_state(call_, state); }

    // The answers of a host function.
    std::int32_t ret(std::int32_t value) {
        results_[0] = tw_val{TW_I32, static_cast<std::uint32_t>(value)};
        return TW_HOST_READY;
    }
    std::int32_t done() { return TW_HOST_READY; }
    std::int32_t trap(std::string_view text) { return tw_hostcall_trap(call_, std::string(text).c_str()); }
    std::int32_t budget_trap() { return trap(kBudgetExhausted); }
    std::int32_t exit(std::int32_t status) { return tw_hostcall_exit(call_, status); }
    // Records the wait item and suspends the guest; the call runs again when it is stepped next.
    std::int32_t wait(WaitReason reason);
    std::int32_t yield_now();

private:
    tw_hostcall* call_;
    GuestStoreData& data_;
    const tw_val* args_;
    tw_val* results_;
    std::uint32_t runs_before_ = 0;
};

using HostFunction = std::int32_t (*)(HostCall& call);

// Defines one function in a table; failing to is an internal fault with `fault_text`.
void define_host_function(tw_linker* table, const char* module, const char* name, std::string_view params,
                          std::string_view results, bool suspends, HostFunction function, std::string_view fault_text);

// A new table with the base set of definitions (WASI preview 1 and the machine's own modules).
HostImportTable register_host_functions();
// Whether the base set defines `module`.`name` (what admission checks before it compiles).
bool base_host_function_defined(std::string_view module, std::string_view name);
// The groups the main store of a program without guest threads receives after the base set.
void register_main_store_functions(tw_linker* table);
// Whether the main store's table (the base set and those groups) defines `module`.`name`.
bool main_store_function_defined(std::string_view module, std::string_view name);

}  // namespace tw::wasm
